// Round trip of a 120-register read over a serial port to a simulated device
// behind a pseudo-terminal, against the physical line time and against
// libmodbus reading the same registers through the same pty. libmodbus leaves
// the line's inter-frame gap (3.5 characters, 2 ms above 19200 baud) to its
// caller, while our exchange keeps it after every answer; the second peer
// figure is libmodbus with that same gap after each read, the like-for-like
// baseline.
#include <benchmark/benchmark.h>
#include <modbus.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "../buscore/tests/masters/ComportProbe.h"
#include "buscore/masters/ComportMaster.h"
#include "buscore/records/PackageManagerRS485RTU.h"
#include "buscore/records/ResultCodes.h"
#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/PtyLineServer.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/testing/Wait.h"

namespace {

constexpr std::uint8_t kAddress = 5;
constexpr std::uint16_t kRegisters = 120;
constexpr double kRequestBytes = 8;
constexpr double kAnswerBytes = 5 + 2 * kRegisters;  // 245
// The three readers take turns in blocks, so that a change of the machine's
// load during the run falls on all of them alike.
constexpr int kBlocks = 4;
constexpr int kRounds = 8;

using velkor::testing::NowMs;

// Total ms of `kRounds` libmodbus reads of the same registers, each followed by
// `gapMs` of silence; nullopt on failure.
std::optional<double> PeerBlockMs(const std::string& tty, int baud, double gapMs) {
    modbus_t* ctx = modbus_new_rtu(tty.c_str(), baud, 'O', 8, 1);
    if (ctx == nullptr)
        return std::nullopt;
    std::optional<double> result;
    if (modbus_set_slave(ctx, kAddress) == 0 && modbus_connect(ctx) == 0) {
        std::uint16_t words[kRegisters];
        // One read to settle the line before timing.
        bool ok = modbus_read_registers(ctx, 0, kRegisters, words) == kRegisters;
        const double start = NowMs();
        for (int i = 0; ok && i < kRounds; ++i) {
            ok = modbus_read_registers(ctx, 0, kRegisters, words) == kRegisters;
            if (gapMs > 0)
                std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(gapMs));
        }
        if (ok)
            result = NowMs() - start;
        modbus_close(ctx);
    }
    modbus_free(ctx);
    return result;
}

// Total ms of `kRounds` exchanges of the master; nullopt on failure. The port
// is open only for the block, so the peer library can have it in between.
std::optional<double> OurBlockMs(CComportMaster& master) {
    if (master.Open() != Result::Done)
        return std::nullopt;
    CPackageManagerRS485RTU manager;
    ExchangePackage request;
    request.kind = 3;
    request.address = kAddress;
    request.function = 3;
    request.count = kRegisters;
    ExchangePackage answer;
    modbus::diagnostic::CExchangeInfo info;
    const auto exchange = [&] {
        return ComportMasterProbe::Exchange(master, manager, request, answer, info) ==
                   ExchangeResult::Answered &&
               answer.dataLength == 2 * kRegisters;
    };
    bool ok = exchange();  // settles the line, as for the peer
    const double start = NowMs();
    for (int i = 0; ok && i < kRounds; ++i)
        ok = exchange();
    const double ms = NowMs() - start;
    master.Close();
    return ok ? std::optional<double>(ms) : std::nullopt;
}

void BM_ComportReadRegisters(benchmark::State& state) {
    const auto baud = static_cast<std::uint32_t>(state.range(0));
    comport_test::ScopedPortsDir ports;
    velkor::sim::SimLine line(velkor::sim::LineSettings{baud, 1});
    velkor::sim::DeviceDescription description;
    description.addresses = {kAddress};
    description.type = 11;
    description.serial = 0x1a2b;
    description.registers = 200;
    std::string error;
    auto device = velkor::sim::BuildDevice(description, line.Settings(), error);
    if (!device || line.AddDevice(std::move(*device)) != 0) {
        state.SkipWithError(("simulated device: " + error).c_str());
        return;
    }
    velkor::sim::PtyLineServer server(line);
    if (server.Start(0, ports.Path()) != 0) {
        state.SkipWithError(("pty line: " + server.Error()).c_str());
        return;
    }

    CComportMaster master(server.Com());
    master.SetBaudRate(baud);  // stored while closed; Open configures it
    const double silentMs = master.SilentIntervalMs();
    double ours = 0, peer = 0, peerGap = 0;
    for (auto _ : state) {
        for (int block = 0; block < kBlocks; ++block) {
            const auto o = OurBlockMs(master);
            const auto p = PeerBlockMs(server.TtyPath(), static_cast<int>(baud), 0);
            const auto g = PeerBlockMs(server.TtyPath(), static_cast<int>(baud), silentMs);
            if (!o || !p || !g) {
                state.SkipWithError(!o ? "our exchange failed" : "libmodbus could not read");
                return;
            }
            ours += *o;
            peer += *p;
            peerGap += *g;
        }
        state.SetIterationTime(ours / 1000 / (kBlocks * kRounds));
    }
    server.Stop();

    const double rounds = kBlocks * kRounds;
    const double ourMs = ours / rounds;
    const double lineMs = (kRequestBytes + kAnswerBytes) * 11 * 1000 / baud + silentMs;
    state.counters["round_trip_ms"] = ourMs;
    state.counters["line_ms"] = lineMs;
    state.counters["ratio_to_line"] = ourMs / lineMs;
    state.counters["libmodbus_ms"] = peer / rounds;
    state.counters["ratio_to_libmodbus"] = ours / peer;
    state.counters["libmodbus_gap_ms"] = peerGap / rounds;
    state.counters["ratio_to_libmodbus_gap"] = ours / peerGap;
}
BENCHMARK(BM_ComportReadRegisters)
    ->Arg(19200)
    ->Arg(115200)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
