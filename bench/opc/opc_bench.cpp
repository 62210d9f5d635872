// One pass of the OPC bridge over 1,000 and 10,000 tags, their registers
// polled from a simulated line behind a pseudo-terminal, while a client reads
// every leaf over the local endpoint all the time; per tag, against the bare
// address-space update of as many leaves under the same reading client.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../../buscore/tests/masters/ComportProbe.h"
#include "serviceapp/opc/OpcWork.h"
#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/PtyLineServer.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/opckit/Client.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace {

using namespace velkor::opckit;

// The same port number goes into kMaster and is the port the pseudo-terminal line server is
// started on.
constexpr unsigned kCom = 713;
// With 8 values the registers used per device are 100, 102, …, 114.
constexpr int kValuesPerDevice = 8;  // 2-register values from register 100
// This one identity is opened on the facade, started for register reading, queried by the
// readiness check and set as the master of every tag.
const DeviceIdentity kMaster{1000, kCom};

// Reads every leaf over and over until stopped.
class ReadingClient {
public:
    // The thread starts at construction and runs Read back to back with no pause, so the server is
    // read all through the benchmark; only reads returning kClientOk are counted.
    ReadingClient() {
        thread_ = std::thread([this] {
            Client client;
            client.Connect(FindServerSocket(kOpcProgId));
            std::vector<ReadItem> items;
            // stop_ is atomic because the destructor sets it from the benchmark thread while this
            // loop checks it.
            while (!stop_) {
                if (client.Read("", items) == kClientOk)
                    ++reads_;
            }
        });
    }
    // A Read already under way finishes before join returns, so destruction waits for at most one
    // more read.
    ~ReadingClient() {
        stop_ = true;
        thread_.join();
    }
    std::uint64_t Reads() const { return reads_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> reads_{0};
    std::thread thread_;
};

// Returns count + 1 entries: the branch "L" first, then tags L.t0 … L.t{count-1}. Address
// alternates with the index and the register repeats every 16 tags: i = 5 gives address 6 and
// register 100 + 2 × (2 % 8) = 104, and i = 16 gives address 5 and register 100 again.
std::vector<OpcTagInfo> Tags(int count) {
    std::vector<OpcTagInfo> tags;
    OpcTagInfo node;
    node.fullName = node.name = "L";
    tags.push_back(node);
    for (int i = 0; i < count; ++i) {
        OpcTagInfo t;
        t.name = "t" + std::to_string(i);
        t.fullName = "L." + t.name;
        t.fullParentName = t.parentName = "L";
        t.isTag = true;
        t.master = kMaster;
        t.address = static_cast<std::uint8_t>(5 + i % 2);
        t.reg = static_cast<std::uint16_t>(100 + 2 * ((i / 2) % kValuesPerDevice));
        t.size = 2;
        t.type = 5;
        t.lifeTime = 30;
        tags.push_back(t);
    }
    return tags;
}

// dir is built before the constructor body reads it, and the variable is unset before dir is
// destroyed.
struct Runtime {
    Runtime() { setenv("VELKOR_RUNTIME_DIR", (dir / "run").c_str(), 1); }
    ~Runtime() { unsetenv("VELKOR_RUNTIME_DIR"); }
    velkor::testing::TempDir dir;
};

void BM_BridgePass(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Runtime runtime;
    comport_test::ScopedPortsDir ports;
    velkor::sim::SimLine line;
    // Two simulated devices at addresses 5 and 6, each with the eight counter registers that Tags
    // points at.
    for (std::uint8_t address : {5, 6}) {
        velkor::sim::DeviceDescription d;
        d.addresses = {address};
        d.type = 11;
        d.serial = address;
        std::string error;
        auto device = velkor::sim::BuildDevice(d, velkor::sim::LineSettings{}, error);
        for (int v = 0; v < kValuesPerDevice; ++v)
            device->live.push_back({static_cast<std::uint16_t>(100 + 2 * v),
                                    velkor::sim::LiveRegisters::Kind::Counter, 2, 100, 0});
        line.AddDevice(std::move(*device));
    }
    velkor::sim::PtyLineServer server{line};
    // On failure nothing else has started yet, so returning here leaves nothing to stop.
    if (server.Start(kCom, ports.Path()) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    CModbusWork facade;
    facade.Start();
    facade.AddWork(1000);
    facade.OpenMaster(kMaster);
    {
        COpcWork bridge(&facade);
        const std::string file = runtime.dir / "tags.kopc";
        SaveTagFile(file, Tags(count));
        bridge.SetTagFile(file);
        bridge.LoadTags();
        bridge.StopPublishing();  // the benchmark runs the passes
        facade.StartRegisterReading(kMaster);
        bridge.SetupPolling();
        ReadingClient client;
        // Every value stored by the line's reader: a pass then writes every tag.
        auto filled = [&] {
            // Returns false at the first register the facade cannot yet give, so WaitUntil keeps
            // polling until all 16 values exist.
            for (std::int32_t address : {5, 6}) {
                for (int v = 0; v < kValuesPerDevice; ++v) {
                    std::uint32_t value = 0;
                    const modbus::registers::RegisterRef ref{
                        static_cast<std::uint16_t>(100 + 2 * v), 2, 5, address};
                    if (facade.GetRegisterUInt32(kMaster, ref, value) != 0)
                        return false;
                }
            }
            return true;
        };
        // The wait is excluded from the timing; only RunTagPass is measured. On a 30-second
        // timeout the benchmark is skipped and the loop left.
        for (auto _ : state) {
            state.PauseTiming();
            const bool ready = velkor::testing::WaitUntil(filled, std::chrono::seconds(30));
            state.ResumeTiming();
            if (!ready) {
                state.SkipWithError("the line's reader stores no values");
                break;
            }
            bridge.RunTagPass();
        }
        // Tag count times iterations over the elapsed time, inverted, gives seconds per tag: 1000
        // tags, 20 passes in 2 s gives 10,000 tags/s, shown as 0.0001 s.
        state.counters["per_tag"] = benchmark::Counter(
            static_cast<double>(count),
            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
        // Counts reads over the client's whole life, including the waits outside the timing.
        state.counters["client_reads"] = static_cast<double>(client.Reads());
    }
    facade.Stop();
    server.Stop();
}

// Same tag names and reading client, but values go straight into the host's address space with no
// bridge or line.
void BM_AddressSpaceUpdate(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Runtime runtime;
    COpcServerHost host(kOpcClsid, kOpcVendor, kOpcDescription, kOpcProgId, kOpcVersion);
    host.Start();
    host.AddBranch("", "L");
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back("L.t" + std::to_string(i));
        host.AddTag("L", names.back(), VT_UI4);
    }
    ReadingClient client;
    // Each iteration writes a new value to every tag: 1 on the first pass, 2 on the next, and so
    // on.
    std::uint32_t round = 0;
    for (auto _ : state) {
        ++round;
        for (const std::string& name : names)
            host.WriteValue(name, Variant::UI4(round));
    }
    state.counters["per_tag"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["client_reads"] = static_cast<double>(client.Reads());
}

}  // namespace

// Wall time, since the line, the facade and the client work on other threads.
BENCHMARK(BM_BridgePass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddressSpaceUpdate)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
