// A full firmware update of a simulated device through a pseudo-terminal at
// 921600 baud, against two line times: every byte at 11 bits plus the master's
// 2 ms silent interval after every frame (the time the master's timing rules
// give at this rate), and every byte plus the line's 3.5-character gap (what
// the wire itself allows).
//
// Register polling of 8 blocks over 16 devices on the in-process line in real
// time, against the same reads issued directly at the same time on a line of
// the same kind, with the same fixed steps (1 ms after every exchange, 1 ms
// between addresses, the 20 ms pause that ends a cycle): the ratio is what the
// polling machinery adds.
//
// The register getter while the caller keeps restarting the reading (each
// start replaces the store), against the same getter on a store left alone,
// the two taking turns; only calls that found a value are compared, since a
// call on a store just replaced returns early.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../buscore/tests/masters/ComportProbe.h"
#include "../../buscore/tests/masters/SimPortLink.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/masters/ComportMaster.h"
#include "buscore/masters/RS485Master.h"
#include "buscore/modules/FirmwareUpdater.h"
#include "buscore/modules/ModuleKinds.h"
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
    // A search waits for each answer no longer than the line's silence: on a
    // loaded machine the simulator's thread may miss it, and the search is
    // asked again, as a user would.
    std::vector<DeviceIdentity> devices;
    for (int search = 0; search < 3 && devices.size() != 1; ++search) {
        master.StartSlaveSearch();
        for (int a = 2; a <= 63; ++a)
            if (a != kAddress)
                master.SelectAddress(a, false);
        WaitIdle(master);
        master.GetSlaves(devices);
    }
    if (devices.size() != 1) {
        state.SkipWithError("the search did not find the device");
        return;
    }

    // Every frame: erase and its answer, then per block the write (6 + 136 + 2
    // bytes), its answer (7), the read-back request (16) and its answer (133).
    constexpr double kBlocks = CFirmwareFile::kImageSize / CFirmwareUpdater::kBlock;
    constexpr double kBytes = 16 + 7 + kBlocks * (144 + 7 + 16 + 133);
    constexpr double kFrames = 2 * (1 + 2 * kBlocks);
    constexpr double kCharMs = 11.0 * 1000 / kBaud;
    // The master keeps 2 ms of silence after a frame above 19200 baud; the wire
    // needs only 3.5 characters (0.04 ms at this rate).
    const double lineMs = kBytes * kCharMs + kFrames * master.SilentIntervalMs();
    const double wireMs = kBytes * kCharMs + kFrames * 3.5 * kCharMs;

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
    if (const int result = slaves.begin()->second.GetFirmwareUpdateResult();
        result != CFirmwareUpdater::Updated) {
        // Which device, and why, as the master's log says it.
        const std::string why = "the update of the device at " + std::to_string(kAddress) +
                                " failed with result " + std::to_string(result) + " (" +
                                CFirmwareUpdater::ResultText(result) + "); it can be repeated";
        state.SkipWithError(why.c_str());
        return;
    }
    state.counters["update_ms"] = tookMs;
    state.counters["line_ms"] = lineMs;
    state.counters["ratio_to_line"] = tookMs / lineMs;
    state.counters["wire_ms"] = wireMs;
    state.counters["ratio_to_wire"] = tookMs / wireMs;
    master.Close();
    server.Stop();
}
BENCHMARK(BM_FirmwareUpdateOverPty)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

// ---- the in-process line ----

// An RS-485 master over the in-process line, in real time. With its worker it
// runs processes; without, Direct issues one exchange from the caller's thread.
class InProcessMaster : public CRS485Master {
public:
    InProcessMaster(velkor::sim::SimLine& line, bool worker) : port_(line), link_(port_) {
        identity_ = {DeviceTypes::UsbRs485, 1};
        SetLineSettings(line.Settings().baud, 1);
        modbusManager_ = std::make_unique<CPackageManagerRS485RTU>();
        CRS485Master::Start();
        if (worker)
            StartWorker();
        else
            SetStopWord(0);
        SetActivationState(ActivationState::Activated);
    }
    ~InProcessMaster() override { StopWorker(); }
    int Open() override { return 0; }
    int Close() override { return 0; }
    int Start() override { return 0; }
    int SetBaudRate(std::uint32_t) override { return 0; }
    int RestoreBaudRate() override { return 0; }

    int Direct(const ExchangePackage& request, ExchangePackage& answer) {
        modbus::diagnostic::CExchangeInfo info;
        return Exchange(*modbusManager_, request, answer, info);
    }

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
constexpr long kExchanges = kDevices * kBlocks;
constexpr std::uint16_t kFirstRegister = 100;
constexpr std::uint16_t kBlockRegisters = 4;

// 16 devices at 1..16, each with 8 blocks of 4 registers from register 100.
// The line notes when each cycle starts: the time of every read of the first
// block of device 1.
struct PollingLine {
    PollingLine() : line(velkor::sim::LineSettings{kBaud, 1}) {
        for (int d = 1; d <= kDevices; ++d) {
            SimDevice device =
                Sensor(0x100 + static_cast<std::uint64_t>(d), static_cast<std::uint8_t>(d));
            device.configuration.resize(200);
            device.answerDelayMs = 0;
            device.SetHandler(3, [this, d](SimDevice& self, const velkor::sim::SlaveRequest& r) {
                if (d == 1 && r.reg == kFirstRegister) {
                    std::lock_guard lock(mutex);
                    cycleStarts.push_back(NowMs());
                }
                return velkor::sim::ReadBlock(self.configuration, r);
            });
            line.AddDevice(std::move(device));
        }
    }
    void AddBlocks(CModbusMaster& master, int devices = kDevices, int blocks = kBlocks) {
        for (int d = 1; d <= devices; ++d)
            for (int b = 0; b < blocks; ++b)
                master.AddPolledRegister(
                    d, static_cast<std::uint32_t>(kFirstRegister + kBlockRegisters * b) | 4u << 16,
                    0);
    }
    std::vector<double> CycleStarts() {
        std::lock_guard lock(mutex);
        return cycleStarts;
    }

    velkor::sim::SimLine line;
    std::mutex mutex;
    std::vector<double> cycleStarts;
};

// The reading process on the polling line, the first `blocks` blocks of the
// first `devices` devices added.
struct PollingRun {
    explicit PollingRun(int devices = kDevices, int blocks = kBlocks)
        : master(polling.line, true), devices(devices), blocks(blocks) {
        Restart();
    }
    void Restart() {
        master.StartRegisterReading();
        polling.AddBlocks(master, devices, blocks);
    }

    PollingLine polling;
    InProcessMaster master;
    const int devices;
    const int blocks;
};

// One polling cycle done by hand: the same reads in the same order, with the
// fixed steps the worker and the reader keep. False when a read failed.
bool DirectCycle(InProcessMaster& master) {
    ExchangePackage request;
    request.kind = ModuleKind::RegisterReader;
    request.function = 3;
    request.count = kBlockRegisters;
    ExchangePackage answer;
    for (int d = 1; d <= kDevices; ++d) {
        request.address = static_cast<std::uint8_t>(d);
        for (int b = 0; b < kBlocks; ++b) {
            request.reg = static_cast<std::uint16_t>(kFirstRegister + kBlockRegisters * b);
            if (master.Direct(request, answer) != ExchangeResult::Answered ||
                answer.dataLength != 2 * kBlockRegisters)
                return false;
            velkor::platform::SleepMs(1);  // the worker's step after every exchange
        }
        velkor::platform::SleepMs(1);  // the step to the next address
    }
    velkor::platform::SleepMs(20);  // the pause that ends a cycle
    return true;
}

// The polling runs on its worker while this thread issues the same reads
// directly on a line of its own, over the same stretch of time, so that a
// change of the machine's load falls on both alike (both mostly sleep).
void BM_PollingCycle(benchmark::State& state) {
    PollingRun run;
    PollingLine direct;
    InProcessMaster master(direct.line, false);
    // The first polling cycle and one direct cycle settle.
    if (!WaitUntil([&] { return run.polling.CycleStarts().size() >= 2; },
                   std::chrono::seconds(60)) ||
        !DirectCycle(master)) {
        state.SkipWithError("the polling did not run");
        return;
    }
    const double start = NowMs();
    for (auto _ : state) {
        if (!DirectCycle(master)) {
            state.SkipWithError("a direct read failed");
            return;
        }
    }
    const double end = NowMs();
    run.master.Interrupt();

    // The polling cycles that started and ended within the same stretch.
    std::vector<double> starts;
    for (const double t : run.polling.CycleStarts())
        if (t >= start && t <= end)
            starts.push_back(t);
    if (starts.size() < 2) {
        state.SkipWithError("too few polling cycles");
        return;
    }
    const double cycleMs =
        (starts.back() - starts.front()) / static_cast<double>(starts.size() - 1);
    const double directMs = (end - start) / static_cast<double>(state.iterations());
    state.counters["cycle_ms"] = cycleMs;
    state.counters["direct_cycle_ms"] = directMs;
    state.counters["polling_cycles"] = static_cast<double>(starts.size() - 1);
    state.counters["per_exchange_us"] = cycleMs * 1000 / kExchanges;
    state.counters["ratio_to_direct"] = cycleMs / directMs;
}
BENCHMARK(BM_PollingCycle)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the getter ----

// Calls are timed in batches, taking turns between a master whose reading the
// caller keeps restarting (each start replaces the store) and one left alone.
// A batch in which every call found the value counts as found, one in which
// none did as missed; a batch that straddles a replacement is left out. A
// batch is a few microseconds long and a replacement comes every 100 ms or so
// (the first request of a process waits 100 ms), so almost every batch is of
// one kind. Both masters poll the one block that is read, so a found value
// comes from a store of the same size.
void BM_GetterWhileStoreReplaced(benchmark::State& state) {
    constexpr int kBatch = 64;
    PollingRun replacedRun(1, 1);
    PollingRun quietRun(1, 1);
    InProcessMaster& replaced = replacedRun.master;
    InProcessMaster& quiet = quietRun.master;
    const modbus::registers::RegisterRef ref{kFirstRegister, kBlockRegisters, 0, 1};
    std::uint32_t value = 0;
    if (!WaitUntil([&] {
            return replaced.GetRegisterUInt32(ref, value) == 0 &&
                   quiet.GetRegisterUInt32(ref, value) == 0;
        })) {
        state.SkipWithError("no value was read");
        return;
    }

    // The caller's side restarts the reading about 10 ms after each first value.
    std::atomic<bool> done{false};
    std::atomic<long> replacements{0};
    std::thread restarter([&] {
        while (!done.load()) {
            replacedRun.Restart();
            replacements.fetch_add(1);
            WaitUntil([&] {
                std::uint32_t v = 0;
                return done.load() || replaced.GetRegisterUInt32(ref, v) == 0;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    struct Tally {
        double foundNs = 0, missedNs = 0;
        long found = 0, missed = 0, mixed = 0;
    };
    const auto batch = [&](InProcessMaster& master, Tally& tally) {
        const auto start = std::chrono::steady_clock::now();
        int found = 0;
        for (int i = 0; i < kBatch; ++i) {
            found += master.GetRegisterUInt32(ref, value) == 0 ? 1 : 0;
            benchmark::DoNotOptimize(value);
        }
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
        if (found == kBatch) {
            tally.foundNs += ns;
            tally.found += kBatch;
        } else if (found == 0) {
            tally.missedNs += ns;
            tally.missed += kBatch;
        } else {
            ++tally.mixed;
        }
    };
    Tally whileReplaced, left;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        batch(replaced, whileReplaced);
        batch(quiet, left);
        ++rounds;
    }
    // A short run (the framework's first, of one iteration) may have met only
    // replaced stores: it goes on until both kinds of batch found the value, as
    // the measurement needs one of each.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((whileReplaced.found == 0 || left.found == 0) &&
           std::chrono::steady_clock::now() < giveUp) {
        batch(replaced, whileReplaced);
        batch(quiet, left);
        ++rounds;
    }
    done.store(true);
    restarter.join();
    replaced.Interrupt();
    quiet.Interrupt();
    if (whileReplaced.found == 0 || left.found == 0) {
        state.SkipWithError("no batch found the value within a minute");
        return;
    }
    const double perFound = whileReplaced.foundNs / static_cast<double>(whileReplaced.found);
    const double quietFound = left.foundNs / static_cast<double>(left.found);
    const double calls = static_cast<double>(std::max<std::int64_t>(1, rounds)) * kBatch;
    state.counters["per_found_get_ns"] = perFound;
    state.counters["quiet_get_ns"] = quietFound;
    state.counters["ratio_to_quiet"] = perFound / quietFound;
    state.counters["per_missed_get_ns"] =
        whileReplaced.missed > 0
            ? whileReplaced.missedNs / static_cast<double>(whileReplaced.missed)
            : 0;
    state.counters["found_share"] = static_cast<double>(whileReplaced.found) / calls;
    state.counters["mixed_batches"] = static_cast<double>(whileReplaced.mixed + left.mixed);
    state.counters["stores_replaced"] = static_cast<double>(replacements.load());
}
BENCHMARK(BM_GetterWhileStoreReplaced)->MinTime(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
