// A full firmware update of a simulated device through a pseudo-terminal at
// 921600 baud, against the line time of every byte it sends and receives plus
// the line's silent interval after every frame. One polling cycle of
// 8 blocks over 16 devices on the in-process line (the virtual clock takes the
// sleeps out), per exchange, against the bare encode-transact-decode of one
// request. The register getter while the worker keeps replacing the store,
// against the same getter on a store left alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "../../buscore/tests/masters/ComportProbe.h"
#include "../../buscore/tests/masters/SimPortLink.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/masters/ComportMaster.h"
#include "buscore/masters/RS485Master.h"
#include "buscore/modules/FirmwareUpdater.h"
#include "buscore/records/PackageManagerRS485RTU.h"
#include "buscore/records/ResultCodes.h"
#include "sim/nxxx/FirmwareImage.h"
#include "sim/nxxx/PtyLineServer.h"
#include "sim/nxxx/SimInProcessPort.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace {

using velkor::sim::SimDevice;
using velkor::testing::NowMs;
using velkor::testing::WaitUntil;

constexpr std::uint32_t kBaud = 921600;
constexpr std::uint8_t kAddress = 5;

SimDevice Sensor(std::uint64_t serial, std::uint8_t address) {
    SimDevice d(11, serial, {address});
    d.configuration = ImageBuilder()
                          .Identification(11, serial, 0, address)
                          .Rs485Interface(kBaud, 1)
                          .PadTo(100)
                          .Configuration();
    d.version.board = "KivN109";
    d.version.major = 1;
    return d;
}

bool WaitIdle(CModbusMaster& master) {
    return WaitUntil([&] { return master.GetProcessState() == ProcessState::Idle; },
                     std::chrono::minutes(5));
}

// ---- a full update through a pty ----

void BM_FirmwareUpdateOverPty(benchmark::State& state) {
    comport_test::ScopedPortsDir ports;
    velkor::testing::TempDir folder;
    velkor::sim::FirmwareImageSpec spec;
    spec.board = "KivN109i";
    if (!velkor::sim::WriteFirmwareFile(folder / "KivN109i.upd", spec)) {
        state.SkipWithError("no firmware file");
        return;
    }
    velkor::sim::SimLine line(velkor::sim::LineSettings{kBaud, 1});
    SimDevice device = Sensor(0x77, kAddress);
    device.answerDelayMs = 0;  // a device that answers as soon as the request has ended
    line.AddDevice(std::move(device));
    velkor::sim::PtyLineServer server(line);
    if (server.Start(0, ports.Path()) != 0) {
        state.SkipWithError(("pty line: " + server.Error()).c_str());
        return;
    }
    CComportMaster master(server.Com());
    master.SetBaudRate(kBaud);
    if (master.Open() != Result::Done) {
        state.SkipWithError("the master could not open the pty");
        return;
    }
    // Only the device's own address is searched (and 1, which a search always asks).
    master.StartSlaveSearch();
    for (int a = 2; a <= 63; ++a)
        if (a != kAddress)
            master.SelectAddress(a, false);
    WaitIdle(master);
    std::vector<DeviceIdentity> devices;
    master.GetSlaves(devices);
    if (devices.size() != 1) {
        state.SkipWithError("the search did not find the device");
        return;
    }

    // Every frame: erase and its answer, then per block the write (6 + 136 + 2
    // bytes), its answer (7), the read-back request (16) and its answer (133).
    constexpr double kBlocks = CFirmwareFile::kImageSize / CFirmwareUpdater::kBlock;
    constexpr double kBytes = 16 + 7 + kBlocks * (144 + 7 + 16 + 133);
    constexpr double kFrames = 2 * (1 + 2 * kBlocks);
    const double lineMs = kBytes * 11 * 1000 / kBaud + kFrames * master.SilentIntervalMs();

    double tookMs = 0;
    for (auto _ : state) {
        const double start = NowMs();
        if (master.StartFirmwareUpdate(devices, folder.Path()) != Result::Done ||
            !WaitIdle(master)) {
            state.SkipWithError("the update did not run");
            return;
        }
        tookMs = NowMs() - start;
        state.SetIterationTime(tookMs / 1000);
    }
    const auto slaves = master.CopySlaves();
    if (slaves.begin()->second.GetFirmwareUpdateResult() != CFirmwareUpdater::Updated) {
        state.SkipWithError("the update failed");
        return;
    }
    state.counters["update_ms"] = tookMs;
    state.counters["line_ms"] = lineMs;
    state.counters["ratio_to_line"] = tookMs / lineMs;
    master.Close();
    server.Stop();
}
BENCHMARK(BM_FirmwareUpdateOverPty)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

// ---- the in-process line ----

// An RS-485 master over the in-process line.
class InProcessMaster : public CRS485Master {
public:
    InProcessMaster(velkor::sim::SimLine& line) : port_(line), link_(port_) {
        identity_ = {DeviceTypes::UsbRs485, 1};
        SetLineSettings(line.Settings().baud, 1);
        modbusManager_ = std::make_unique<CPackageManagerRS485RTU>();
        CRS485Master::Start();
        StartWorker();
        SetActivationState(ActivationState::Activated);
    }
    ~InProcessMaster() override { StopWorker(); }
    int Open() override { return 0; }
    int Close() override { return 0; }
    int Start() override { return 0; }
    int SetBaudRate(std::uint32_t) override { return 0; }
    int RestoreBaudRate() override { return 0; }

protected:
    int Exchange(CPackageManager& manager, const ExchangePackage& request, ExchangePackage& answer,
                 modbus::diagnostic::CExchangeInfo& info) override {
        return ExchangeOverLink(link_, manager, request, answer, info);
    }

private:
    velkor::sim::SimInProcessPort port_;
    SimPortLink link_;
};

constexpr int kDevices = 16;
constexpr int kBlocks = 8;

// 16 devices at 1..16, each with 8 blocks of 4 registers from register 100.
struct PollingLine {
    PollingLine() : line(velkor::sim::LineSettings{kBaud, 1}) {
        for (int d = 1; d <= kDevices; ++d) {
            SimDevice device =
                Sensor(0x100 + static_cast<std::uint64_t>(d), static_cast<std::uint8_t>(d));
            device.configuration.resize(200);
            device.answerDelayMs = 0;
            device.SetHandler(3, [this](SimDevice& self, const velkor::sim::SlaveRequest& r) {
                answered.fetch_add(1, std::memory_order_relaxed);
                return velkor::sim::ReadBlock(self.configuration, r);
            });
            line.AddDevice(std::move(device));
        }
    }
    void AddBlocks(CModbusMaster& master) {
        for (int d = 1; d <= kDevices; ++d)
            for (int b = 0; b < kBlocks; ++b)
                master.AddPolledRegister(d, static_cast<std::uint32_t>(100 + 4 * b) | 4u << 16, 0);
    }

    velkor::sim::SimLine line;
    std::atomic<long> answered{0};
};

// The reading process on the polling line, on a virtual clock of its own (the
// module's pauses pass at once), every block added.
struct PollingRun {
    PollingRun() : master(polling.line) {
        master.StartRegisterReading();
        polling.AddBlocks(master);
    }

    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock scoped{clock};
    PollingLine polling;
    InProcessMaster master;
};

void BM_PollingCycle(benchmark::State& state) {
    PollingRun run;
    PollingLine& polling = run.polling;
    InProcessMaster& master = run.master;
    constexpr long kExchanges = kDevices * kBlocks;
    long target = polling.answered.load() + kExchanges;
    // One cycle to settle.
    while (polling.answered.load() < target)
        std::this_thread::yield();
    const double start = NowMs();
    for (auto _ : state) {
        target += kExchanges;
        while (polling.answered.load() < target)
            std::this_thread::yield();
    }
    const double tookMs = NowMs() - start;
    master.Interrupt();
    state.counters["per_exchange_us"] =
        tookMs * 1000 / static_cast<double>(state.iterations() * kExchanges);
}
BENCHMARK(BM_PollingCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare exchange: encode a read, let the line answer, decode it.
void BM_BareExchange(benchmark::State& state) {
    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock scoped(clock);
    PollingLine polling;
    velkor::sim::SimInProcessPort port(polling.line);
    CPackageManagerRS485RTU codec;
    ExchangePackage request;
    request.kind = 14;
    request.function = 3;
    request.reg = 100;
    request.count = 4;
    std::uint8_t frame[CPackageManager::kMaxFrameSize + 1];
    std::uint8_t in[256];
    int device = 0;
    const double start = NowMs();
    for (auto _ : state) {
        request.address = static_cast<std::uint8_t>(1 + device++ % kDevices);
        codec.SetRequest(request);
        std::size_t length = 0;
        codec.Encode(frame, sizeof frame, length);
        port.Write(frame, length);
        clock.Advance(std::chrono::milliseconds(1));
        const int got = port.Read(in, sizeof in);
        codec.ClearReceived();
        codec.AppendReceived(in, static_cast<std::size_t>(got));
        ExchangePackage answer;
        benchmark::DoNotOptimize(codec.Decode(answer));
    }
    state.counters["per_exchange_us"] =
        (NowMs() - start) * 1000 /
        static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_BareExchange)->UseRealTime();

// ---- the getter ----

void Getter(benchmark::State& state, bool replacing) {
    PollingRun run;
    PollingLine& polling = run.polling;
    InProcessMaster& master = run.master;
    const modbus::registers::RegisterRef ref{100, 4, 0, 1};
    std::uint32_t value = 0;
    WaitUntil([&] { return master.GetRegisterUInt32(ref, value) == 0; });

    // The caller's side restarts the reading every 10 ms or so: each start
    // hands the worker a new store and the worker deletes the old one.
    std::atomic<bool> done{false};
    std::thread restarter;
    if (replacing) {
        restarter = std::thread([&] {
            while (!done.load()) {
                master.StartRegisterReading();
                polling.AddBlocks(master);
                WaitUntil([&] {
                    std::uint32_t v = 0;
                    return done.load() || master.GetRegisterUInt32(ref, v) == 0;
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    long found = 0;
    const double start = NowMs();
    for (auto _ : state) {
        if (master.GetRegisterUInt32(ref, value) == 0)
            ++found;
        benchmark::DoNotOptimize(value);
    }
    const double tookMs = NowMs() - start;
    done.store(true);
    if (restarter.joinable())
        restarter.join();
    master.Interrupt();
    const double gets = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["per_get_ns"] = tookMs * 1e6 / gets;
    state.counters["found_share"] = static_cast<double>(found) / gets;
}

void BM_GetterQuietStore(benchmark::State& state) {
    Getter(state, false);
}
void BM_GetterWhileStoreReplaced(benchmark::State& state) {
    Getter(state, true);
}
BENCHMARK(BM_GetterQuietStore)->UseRealTime();
BENCHMARK(BM_GetterWhileStoreReplaced)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
