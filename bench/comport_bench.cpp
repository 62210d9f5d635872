// Round trip of a 120-register read over a serial port to a simulated device
// behind a pseudo-terminal, against the physical line time and against
// libmodbus reading the same registers through the same pty.
#include <benchmark/benchmark.h>
#include <modbus.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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
constexpr int kPeerRounds = 20;

using velkor::testing::NowMs;

// Mean ms of one libmodbus read of the same registers; nullopt on failure.
std::optional<double> PeerRoundTripMs(const std::string& tty, int baud) {
    modbus_t* ctx = modbus_new_rtu(tty.c_str(), baud, 'O', 8, 1);
    if (ctx == nullptr)
        return std::nullopt;
    std::optional<double> result;
    if (modbus_set_slave(ctx, kAddress) == 0 && modbus_connect(ctx) == 0) {
        std::uint16_t words[kRegisters];
        // One read to settle the line before timing.
        bool ok = modbus_read_registers(ctx, 0, kRegisters, words) == kRegisters;
        const double start = NowMs();
        for (int i = 0; ok && i < kPeerRounds; ++i)
            ok = modbus_read_registers(ctx, 0, kRegisters, words) == kRegisters;
        if (ok)
            result = (NowMs() - start) / kPeerRounds;
        modbus_close(ctx);
    }
    modbus_free(ctx);
    return result;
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

    double ourMs = 0;
    double silentMs = 0;
    {
        CComportMaster master(server.Com());
        master.SetBaudRate(baud);  // stored while closed; Open configures it
        if (master.Open() != Result::Done) {
            state.SkipWithError("the master could not open the pty");
            return;
        }
        silentMs = master.SilentIntervalMs();
        CPackageManagerRS485RTU manager;
        ExchangePackage request;
        request.kind = 3;
        request.address = kAddress;
        request.function = 3;
        request.count = kRegisters;
        ExchangePackage answer;
        modbus::diagnostic::CExchangeInfo info;
        std::int64_t rounds = 0;
        const double start = NowMs();
        for (auto _ : state) {
            if (ComportMasterProbe::Exchange(master, manager, request, answer, info) !=
                    ExchangeResult::Answered ||
                answer.dataLength != 2 * kRegisters) {
                state.SkipWithError("exchange failed");
                break;
            }
            ++rounds;
        }
        if (rounds == 0)
            return;
        ourMs = (NowMs() - start) / static_cast<double>(rounds);
    }  // the port is free again for the peer library

    const double lineMs = (kRequestBytes + kAnswerBytes) * 11 * 1000 / baud + silentMs;
    state.counters["round_trip_ms"] = ourMs;
    state.counters["line_ms"] = lineMs;
    state.counters["ratio_to_line"] = ourMs / lineMs;
    if (const auto peerMs = PeerRoundTripMs(server.TtyPath(), static_cast<int>(baud))) {
        state.counters["libmodbus_ms"] = *peerMs;
        state.counters["ratio_to_libmodbus"] = ourMs / *peerMs;
    } else {
        state.SkipWithError("libmodbus could not read through the pty");
    }
    server.Stop();
}
BENCHMARK(BM_ComportReadRegisters)
    ->Arg(19200)
    ->Arg(115200)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
