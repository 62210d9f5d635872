// Hot paths of the bus-core records: the CRC-16 of every frame and the answer
// decoders, which run after every received chunk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "buscore/records/Crc.h"
#include "buscore/records/PackageManagerRS485RTU.h"
#include "buscore/records/PackageManagerUSB_CAN.h"
#include "velkor/platform/clock.h"

namespace {

// The bit-by-bit CRC-16/MODBUS (reflected 0xA001), returned in the same
// exchanged-byte form as Crc16Modbus.
std::uint16_t BitwiseCrc16(const std::uint8_t* data, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<std::uint16_t>(crc << 8 | crc >> 8);
}

std::vector<std::uint8_t> Payload(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
}

template <class F>
double SecondsFor(int reps, F&& f) {
    auto& clock = velkor::platform::Clock();
    const auto start = clock.SteadyNow();
    for (int i = 0; i < reps; ++i)
        f();
    return std::chrono::duration<double>(clock.SteadyNow() - start).count();
}

// Table CRC throughput, plus the bitwise reference timed the same way in the
// same run: `ratio` is how many times faster the table form is.
void BM_Crc16Modbus(benchmark::State& state) {
    const auto data = Payload(static_cast<std::size_t>(state.range(0)));
    if (Crc16Modbus(0xFFFF, data.data(), data.size()) != BitwiseCrc16(data.data(), data.size())) {
        state.SkipWithError("table and bitwise CRC disagree");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Crc16Modbus(0xFFFF, data.data(), data.size()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));

    const int reps = static_cast<int>(std::max<std::int64_t>(1, (1 << 22) / state.range(0)));
    const double table = SecondsFor(
        reps, [&] { benchmark::DoNotOptimize(Crc16Modbus(0xFFFF, data.data(), data.size())); });
    const double bitwise =
        SecondsFor(reps, [&] { benchmark::DoNotOptimize(BitwiseCrc16(data.data(), data.size())); });
    const double bytes = static_cast<double>(reps) * static_cast<double>(data.size());
    state.counters["reference_bytes_per_second"] = bytes / bitwise;
    state.counters["ratio"] = bitwise / table;
}
BENCHMARK(BM_Crc16Modbus)->Arg(8)->Arg(256)->Arg(2048);

// An answer frame: the header, `dataLength` payload bytes and the CRC.
std::vector<std::uint8_t> AnswerFrame(std::vector<std::uint8_t> frame, std::size_t dataLength) {
    const auto data = Payload(dataLength);
    frame.insert(frame.end(), data.begin(), data.end());
    const std::uint16_t crc = Crc16Modbus(0xFFFF, frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc));
    return frame;
}

// A 245-byte answer: function 3 with 120 registers.
std::vector<std::uint8_t> RtuAnswer() {
    return AnswerFrame({0x01, 0x03, 240}, 240);
}

void ReportPerByte(benchmark::State& state, std::size_t frameBytes) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameBytes));
    state.counters["per_byte"] = benchmark::Counter(
        static_cast<double>(frameBytes),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

ExchangePackage ReadRequest() {
    ExchangePackage request;
    request.kind = 9;
    request.address = 1;
    request.function = 3;
    request.count = 120;
    return request;
}

// The resumable decoder fed in chunks of range(0) bytes, decoding after each
// chunk as the worker loops do. `per_byte` must stay flat across chunk sizes.
void BM_RtuDecodeChunked(benchmark::State& state) {
    const auto frame = RtuAnswer();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    CPackageManagerRS485RTU pm;
    pm.SetRequest(ReadRequest());
    ExchangePackage answer;
    for (auto _ : state) {
        pm.ClearReceived();
        int result = -1;
        for (std::size_t fed = 0; fed < frame.size(); fed += chunk) {
            pm.AppendReceived(frame.data() + fed, std::min(chunk, frame.size() - fed));
            result = pm.Decode(answer);
        }
        if (result != 0)
            state.SkipWithError("frame did not decode");
        benchmark::DoNotOptimize(answer);
    }
    ReportPerByte(state, frame.size());
}
BENCHMARK(BM_RtuDecodeChunked)->Arg(1)->Arg(16)->Arg(245);

// Baseline: a decoder without resumable state re-reads the whole received
// sequence after every chunk (a fresh decode of each prefix).
void BM_RtuDecodeRescanBaseline(benchmark::State& state) {
    const auto frame = RtuAnswer();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const ExchangePackage request = ReadRequest();
    ExchangePackage answer;
    for (auto _ : state) {
        int result = -1;
        for (std::size_t fed = 0; fed < frame.size(); fed += chunk) {
            CPackageManagerRS485RTU pm;
            pm.SetRequest(request);
            pm.AppendReceived(frame.data(), std::min(fed + chunk, frame.size()));
            result = pm.Decode(answer);
        }
        if (result != 0)
            state.SkipWithError("frame did not decode");
        benchmark::DoNotOptimize(answer);
    }
    ReportPerByte(state, frame.size());
}
BENCHMARK(BM_RtuDecodeRescanBaseline)->Arg(1)->Arg(16)->Arg(245);

// Long answers in 1-byte chunks: the cost per byte must not grow with the
// frame length (range(0) data bytes of a USB-CAN answer).
void BM_UsbCanDecodeByteByByte(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto frame = AnswerFrame(
        {0x07, 0x03, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, n);
    ExchangePackage request = ReadRequest();
    request.address = 7;
    CPackageManagerUSB_CAN pm;
    pm.SetRequest(request);
    ExchangePackage answer;
    for (auto _ : state) {
        pm.ClearReceived();
        int result = -1;
        for (std::size_t fed = 0; fed < frame.size(); ++fed) {
            pm.AppendReceived(frame.data() + fed, 1);
            result = pm.Decode(answer);
        }
        if (result != 0)
            state.SkipWithError("frame did not decode");
        benchmark::DoNotOptimize(answer);
    }
    ReportPerByte(state, frame.size());
}
BENCHMARK(BM_UsbCanDecodeByteByByte)->Arg(240)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
