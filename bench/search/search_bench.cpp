// nxxx-search over addresses 1-63 of the demo line (sim/examples/demo-line.xml,
// four devices, one of them slow) at 19200 and 115200 baud, end to end: from
// starting the program to its exit, the line served by this process on a
// pseudo-terminal. Two anchors, both from the requests the line saw:
//
// - the floor: what the master's own waits and limits take with the devices
//   answering as the line answers (its device delays, lateness and split
//   answers included): per exchange the transmit time before listening, then
//   the answer's last byte and the silent interval, or the silence limit where
//   nobody answers or the answer does not decode; 1 ms after every exchange,
//   1 ms between addresses and the 100 ms before a process's first request.
//   A search cannot be faster than this.
// - the wire: every byte of request and answer at 11 bits, with a 3.5-character
//   gap after each frame; what the search would take without its time limits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "buscore/masters/ComportMaster.h"
#include "buscore/records/PackageManagerRS485RTU.h"
#include "buscore/records/ResultCodes.h"
#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/PtyLineServer.h"
#include "sim/nxxx/RtuFrame.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace {

using namespace velkor::sim;
using velkor::testing::NowMs;

// The fixed steps of a process (the worker after every exchange, the module
// between addresses, the worker before a process's first request).
constexpr double kExchangeStepMs = 1;
constexpr double kAddressStepMs = 1;
constexpr double kStartDelayMs = 100;
constexpr int kAddresses = 63;
// The master listens for this much silence beyond its silent interval.
constexpr double kSilenceMarginMs = 50;

bool LoadDemoLine(std::uint32_t baud, LineDescription& description, SimLine& line,
                  std::string& error) {
    if (LoadLineDescription(DEMO_LINE, description, error) != 0)
        return false;
    description.settings.baud = baud;
    description.com = 0;
    line.SetSettings(description.settings);
    return BuildLine(description, line, error) == 0;
}

struct Anchors {
    double floorMs = 0;
    double wireMs = 0;
    int exchanges = 0;
};

// Replays the requests on a fresh copy of the line (its answers and faults
// depend only on the requests in order) and adds up both anchors.
bool Anchor(std::uint32_t baud, const std::vector<SeenRequest>& requests, Anchors& out,
            std::string& error) {
    LineDescription description;
    SimLine line;
    if (!LoadDemoLine(baud, description, line, error))
        return false;
    // The master's timing at this rate; it is never opened.
    CComportMaster timing(1);
    timing.SetLineSettings(baud, description.settings.parity);
    const double charMs = line.CharMs();
    const double silenceLimitMs = timing.SilentIntervalMs() + kSilenceMarginMs;

    out = {};
    out.floorMs = kStartDelayMs + kAddresses * kAddressStepMs;
    for (const SeenRequest& seen : requests) {
        const Bytes frame = EncodeRequest(seen.request);
        const auto chunks = line.Transact(frame);
        const double requestMs = static_cast<double>(frame.size()) * charMs;
        const double listenMs = timing.TransmitTimeMs(frame.size());
        out.wireMs += requestMs + 3.5 * charMs;
        ++out.exchanges;
        if (chunks.empty()) {
            out.floorMs += listenMs + silenceLimitMs + kExchangeStepMs;
            continue;
        }
        // The line model answers once the request has left the wire and the
        // line's frame gap has passed.
        const double answerFromMs = std::max(line.FrameGapMs(), requestMs);
        Bytes answer;
        double lastByteMs = 0;
        for (const auto& chunk : chunks) {
            answer.insert(answer.end(), chunk.bytes.begin(), chunk.bytes.end());
            lastByteMs = std::max(lastByteMs, answerFromMs + chunk.startMs +
                                                  static_cast<double>(chunk.bytes.size()) * charMs);
        }
        out.wireMs += (static_cast<double>(answer.size()) + 3.5) * charMs;

        CPackageManagerRS485RTU codec;
        ExchangePackage request;
        request.address = seen.request.address;
        request.function = seen.request.function;
        request.reg = seen.request.reg;
        request.count = seen.request.count;
        codec.SetRequest(request);
        codec.AppendReceived(answer.data(), answer.size());
        ExchangePackage decoded;
        decoded.reg = request.reg;
        const bool complete = codec.Decode(decoded) == DecodeResult::Complete;
        out.floorMs += std::max(listenMs, lastByteMs) +
                       (complete ? timing.SilentIntervalMs() : silenceLimitMs) + kExchangeStepMs;
    }
    return true;
}

void BM_SearchDemoLine(benchmark::State& state) {
    const auto baud = static_cast<std::uint32_t>(state.range(0));
    LineDescription description;
    SimLine line;
    std::string error;
    if (!LoadDemoLine(baud, description, line, error)) {
        state.SkipWithError(("demo line: " + error).c_str());
        return;
    }
    velkor::testing::TempDir ports;
    PtyLineServer server(line);
    if (server.Start(0, ports.Path()) != 0) {
        state.SkipWithError(("pty line: " + server.Error()).c_str());
        return;
    }
    const std::string found = "Найдено устройств: " + std::to_string(description.devices.size());

    double searchMs = 0;
    std::vector<SeenRequest> requests;
    for (auto _ : state) {
        line.TakeRequestLog();
        // A loaded machine that stops the line for longer than its silence
        // limit loses an answer, as a real line would: such a run is repeated
        // when the simulator says it ran behind the line's timing or read
        // requests run together.
        const bool ok = velkor::testing::UntilTheLineKeepsUp([&] {
            const std::uint64_t late = server.LateServes();
            const std::uint64_t bad = line.BadFrames();
            const double start = NowMs();
            velkor::testing::ChildProcess search(
                NXXX_SEARCH,
                {"--com", std::to_string(server.Com()), "--baud", std::to_string(baud)},
                {"VELKOR_PORTS_DIR=" + ports.Path()});
            if (!search.Started() || search.Wait() != 0)
                return velkor::testing::LineAttempt::Failed();
            searchMs = NowMs() - start;
            requests = line.TakeRequestLog();
            const std::string& out = search.Output();
            if (out.find(found + "\n") != std::string::npos)
                return velkor::testing::LineAttempt::Done();
            // What the simulator has not served yet it has not counted yet.
            velkor::testing::WaitUntil([&] { return server.Settled(); },
                                       std::chrono::seconds(10));
            std::string lag;
            if (server.LateServes() > late)
                lag += "the simulator ran behind the line's timing\n";
            if (line.BadFrames() > bad)
                lag += "the simulator read requests run together\n";
            return velkor::testing::LineAttempt::Lagged(lag.empty() ? lag : lag + out);
        });
        if (!ok) {
            state.SkipWithError("the search did not find every device of the demo line");
            return;
        }
        state.SetIterationTime(searchMs / 1000);
    }
    server.Stop();

    Anchors anchors;
    if (!Anchor(baud, requests, anchors, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.counters["search_ms"] = searchMs;
    state.counters["floor_ms"] = anchors.floorMs;
    state.counters["wire_ms"] = anchors.wireMs;
    state.counters["exchanges"] = anchors.exchanges;
    state.counters["ratio_to_floor"] = searchMs / anchors.floorMs;
    state.counters["ratio_to_wire"] = searchMs / anchors.wireMs;
}
BENCHMARK(BM_SearchDemoLine)
    ->Arg(19200)
    ->Arg(115200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
