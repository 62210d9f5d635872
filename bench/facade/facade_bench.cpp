// What the facade adds to a call that does no I/O: a query through
// CModbusWork against the same query made directly on the master that
// answers it, with 1, 8 and 64 masters, alone and with a second thread
// making the same calls.
//
//  - routed: FindDeviceByAddress by the master's identity (works map, work's
//    lock, master lookup by serial);
//  - device: GetDeviceVersion of a device of the last master, by its line and
//    identity (the master looked up by serial, then the device).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "../../buscore/tests/masters/TestMasters.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/works/ModbusWork.h"

namespace {

constexpr std::int32_t kType = DeviceTypes::UsbRs485;
constexpr std::uint8_t kAddress = 2;

DeviceIdentity SensorOf(std::uint64_t master) {
    return {11, 0x1000 + master};
}

// An activated converter master with one sensor at bus address 2.
class BenchMaster : public test::TestRs485Master {
public:
    BenchMaster(IByteLink& line, std::uint64_t serial)
        : TestRs485Master(line, static_cast<std::uint32_t>(serial)) {
        identity_ = {kType, serial};
        const DeviceIdentity sensor = SensorOf(serial);
        auto slave = std::make_unique<CModbusSlave>(sensor);
        slave->ApplyIdentification(DeviceVersionInfo{1, 2, "bench"},
                                   {ImageBuilder()
                                        .Identification(sensor.type, sensor.serial, 0, kAddress)
                                        .Configuration()});
        {
            std::lock_guard lock(slaveMutex_);
            slaves_.emplace(sensor, std::move(slave));
        }
        Start();
        Open();
    }
    ~BenchMaster() override { StopWorker(); }
};

// Hands the facade's converter work to the benchmark, which fills it.
class BenchWatcher : public CConverterWatcher {
public:
    explicit BenchWatcher(CMasterWork*& work) : work_(work) {}
    void Start() override {}
    void Stop() override {}
    void AddWork(std::int32_t, CMasterWork& work) override { work_ = &work; }
    void RemoveWork(std::int32_t) override { work_ = nullptr; }

private:
    CMasterWork*& work_;
};

struct Line {
    explicit Line(int masters) {
        CMasterWork* work = nullptr;
        facade = std::make_unique<CModbusWork>(CModbusWork::ConverterWatchers{
            {}, [&work] { return std::make_unique<BenchWatcher>(work); }});
        facade->Start();
        facade->AddWork(kType);
        work->EditMasters([&](CMasterWork::MasterMap& map) {
            for (int i = 1; i <= masters; ++i) {
                auto m = std::make_unique<BenchMaster>(silent, i);
                last = m.get();
                map.emplace(i, std::move(m));
            }
        });
        lastId = {kType, static_cast<std::uint64_t>(masters)};
    }
    ~Line() { facade.reset(); }

    test::FakeRtuLine silent;
    std::unique_ptr<CModbusWork> facade;
    CModbusMaster* last = nullptr;
    DeviceIdentity lastId;
};

enum class Query { Routed, Device };

// One call of the query, through the facade or on the master.
bool Call(Line& line, Query query, bool viaFacade) {
    if (query == Query::Routed) {
        DeviceIdentity found;
        const int r = viaFacade ? line.facade->FindDeviceByAddress(line.lastId, kAddress, found)
                                : line.last->FindDeviceByAddress(kAddress, found);
        return r == 0;
    }
    DeviceVersionInfo version;
    const DeviceIdentity sensor = SensorOf(line.lastId.serial);
    const int r = viaFacade ? line.facade->GetDeviceVersion({line.lastId, sensor}, version)
                            : line.last->GetDeviceVersion(sensor, version);
    return r == 0;
}

double NsPerCall(Line& line, Query query, bool viaFacade, int calls) {
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (int i = 0; i < calls; ++i)
        ok &= Call(line, query, viaFacade);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ok);
    return std::chrono::duration<double, std::nano>(end - start).count() / calls;
}

// Each iteration times a batch of direct calls, then the same batch through
// the facade; a second thread, when asked for, makes the same kind of call
// all the while.
void Run(benchmark::State& state, Query query) {
    const int masters = static_cast<int>(state.range(0));
    const bool contended = state.range(1) != 0;
    constexpr int kCalls = 20000;
    Line line(masters);
    if (!Call(line, query, true) || !Call(line, query, false)) {
        state.SkipWithError("the query found nothing");
        return;
    }

    // 0 direct, 1 through the facade, 2 stop.
    std::atomic<int> phase{0};
    std::thread other;
    if (contended) {
        other = std::thread([&] {
            for (int p = phase.load(); p != 2; p = phase.load())
                Call(line, query, p == 1);
        });
    }
    double direct = 0, facade = 0;
    for (auto _ : state) {
        phase.store(0);
        direct += NsPerCall(line, query, false, kCalls);
        phase.store(1);
        facade += NsPerCall(line, query, true, kCalls);
    }
    phase.store(2);
    if (other.joinable())
        other.join();
    const double n = static_cast<double>(state.iterations());
    state.counters["direct_ns"] = direct / n;
    state.counters["facade_ns"] = facade / n;
    state.counters["overhead_ns"] = (facade - direct) / n;
    state.counters["ratio"] = facade / direct;
}

void BM_RoutedQuery(benchmark::State& state) {
    Run(state, Query::Routed);
}
void BM_DeviceQuery(benchmark::State& state) {
    Run(state, Query::Device);
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"masters", "contended"});
    for (int contended : {0, 1})
        for (int masters : {1, 8, 64})
            b->Args({masters, contended});
    b->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_RoutedQuery)->Apply(Sizes);
BENCHMARK(BM_DeviceQuery)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
