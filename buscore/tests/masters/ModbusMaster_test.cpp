/*
 * Tests for the Modbus master, run through TestRs485Master and TestCanMaster over a FakeRtuLine
 * whose request hooks can watch, hold or steer the worker thread. Each test starts a slave search
 * or a process built by a ProcessStart, waits for the line or for Idle, then checks the slave map,
 * the request count and the drained log lines. ProbeModule and PausingModule stand in for real
 * function modules and report what the worker did into a ProbeRecord guarded by its mutex. Every
 * master call that could block goes through Bounded, so a deadlock ends the program instead of
 * stalling the run.
 */
#include "buscore/masters/ModbusMaster.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <tuple>

#include "TestMasters.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/modules/ModbusFunctionModule.h"
#include "buscore/modules/ModuleKinds.h"

namespace {

using namespace std::chrono_literals;
using test::FakeRtuLine;
using test::LogTexts;
using test::TestCanMaster;
using test::TestRs485Master;
using test::WaitUntil;

// Runs `f` on its own thread; a call that hangs ends the test program instead
// of stalling the run.
template <typename F>
auto Bounded(F f) -> decltype(f()) {
    using R = decltype(f());
    // The task is held by a shared_ptr that the detached thread copies, so it stays alive after
    // Bounded exits early and the future stays valid.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    // Detached rather than joined: a call that never returns leaves its thread running, which a
    // join would wait on forever.
    std::thread([task] { (*task)(); }).detach();
    // Thirty seconds is the same bound that the fixture's own waits use.
    if (result.wait_for(30s) != std::future_status::ready) {
        std::fprintf(stderr, "a master call did not return within 30 s\n");
        // _Exit skips destructors and atexit handlers, so a hung thread still holding the master's
        // locks cannot block shutdown; exit code 3 marks this case.
        std::_Exit(3);
    }
    // get() hands back f's return value, or rethrows whatever f threw, on the calling thread.
    return result.get();
}

// What a probe module saw, shared with the test thread.
struct ProbeRecord {
    // Guards answerKinds, applied and devices; filling and filled are used from the worker without
    // it.
    std::mutex mutex;
    // One entry per OnResponse call, in arrival order, holding the answer's kind.
    std::vector<std::uint8_t> answerKinds;
    std::vector<std::string> applied;  // display names of the devices given results
    std::vector<std::string> devices;  // display names of the module's device list
    // A promise can be set only once, so FillRequest guards it with `filled`.
    std::promise<void> filling;        // set when the first request is being filled
    // exchange(true) returns false only for the first caller, so set_value runs once even though
    // FillRequest runs for every request.
    std::atomic<bool> filled{false};
    // Set by a test before the process starts and read by ApplyResult under the mutex.
    bool noteOnDevices = false;  // ApplyResult logs a line on each device
};

// Sends one read per selected address; logs each device it begins.
class ProbeModule : public CModbusFunctionModule {
public:
    // Clears addresses 1 to 63, then selects only the listed ones, so an empty list selects
    // nothing and the module ends without sending a request. Start() runs last, after the base
    // fields are set.
    ProbeModule(ProbeRecord& record, std::uint8_t kind, std::vector<std::uint8_t> addresses,
                std::uint32_t timeout = 0, std::uint8_t keepKind = 0)
        : record_(record) {
        kind_ = kind;
        // Every kind gets this same end text, so EndAndInterruptionPerKind can expect the same
        // final line for each kind that ends by itself.
        endText_ = "окончание чтения лога ошибок";
        answerTimeout_ = timeout;
        // keepKind decides whether a timed-out answer keeps the module's kind;
        // KeepKindDecidesTheKindOfATimedOutAnswer checks both values.
        keepKind_ = keepKind;
        for (std::uint8_t a = 1; a <= 63; ++a)
            SetAddressSelected(a, false);
        for (auto a : addresses)
            SetAddressSelected(a, true);
        Start();
    }
    // Each selected address is read with function 3, register 0, count 1; the log line is written
    // only while the current address is below kDone.
    void BeginDevice() override {
        function_ = 3;
        register_ = 0;
        count_ = 1;
        if (GetCurrentAddress() < kDone) {
            AddLog("опрос адреса " + std::to_string(GetCurrentAddress()));
        }
    }
    void EndDevice() override {}
    // Signals StartHeldInItsPause on the first fill, then lets the base class build the request.
    int FillRequest(ExchangePackage& package) override {
        if (!record_.filled.exchange(true))
            record_.filling.set_value();
        return CModbusFunctionModule::FillRequest(package);
    }
    // The answer kind is recorded before anything else, so even a timed-out answer shows up in
    // answerKinds.
    void OnResponse(const ExchangePackage& answer) override {
        {
            std::lock_guard lock(record_.mutex);
            record_.answerKinds.push_back(answer.kind);
        }
        // Moves to the next selected address before the base handler sees the answer.
        NextAddress();
        CFunctionModule::OnResponse(answer);
    }
    void FillSlave(CModbusSlave&) override {}
    // Called once for each device that gets results. The tests show the master's own name ("COM7")
    // first, then each matching slave.
    void ApplyResult(CModbusDevice& device) override {
        std::lock_guard lock(record_.mutex);
        record_.applied.push_back(device.GetDisplayName());
        if (record_.noteOnDevices)
            device.AddLog("итог для " + device.GetDisplayName());
    }

private:
    // A reference: the ProbeRecord must outlive the module. Tests keep it on the stack until
    // WaitIdle or Interrupt has returned.
    ProbeRecord& record_;
};

// Asks for nothing but local pauses until it is stopped.
class PausingModule : public CModbusFunctionModule {
public:
    // Claims the ErrorReader kind, so it is started and logged like the error-log reader.
    explicit PausingModule(std::atomic<int>& pauses) : pauses_(pauses) {
        kind_ = ModuleKind::ErrorReader;
    }
    // The base fill runs first; the kind is then set to LocalPause, so no fill ever puts a request
    // on the line. Each fill is counted, which lets a test wait until the loop has cycled at least
    // twice.
    int FillRequest(ExchangePackage& package) override {
        CFunctionModule::FillRequest(package);
        package.kind = ModuleKind::LocalPause;
        ++pauses_;
        return 0;
    }
    void BeginDevice() override {}
    void EndDevice() override {}
    void FillSlave(CModbusSlave&) override {}
    void ApplyResult(CModbusDevice&) override {}

private:
    // The counter must outlive the module, which may keep filling until another process replaces
    // it.
    std::atomic<int>& pauses_;
};

// The create callback records the display names of the devices it is given, then makes a
// ProbeModule. The record is captured by reference; the other arguments are captured by value, so
// they outlive this call.
CModbusMaster::ProcessStart ProbeStart(ProbeRecord& record, std::uint8_t kind,
                                       std::vector<std::uint8_t> addresses,
                                       std::uint32_t timeout = 0, std::uint8_t keepKind = 0) {
    CModbusMaster::ProcessStart start;
    start.startText = ": начало чтения лога ошибок";
    start.create = [&record, kind, addresses, timeout, keepKind](
                       const std::vector<CModbusDevice*>& devices,
                       std::unique_ptr<CFunctionModule>& module) {
        {
            std::lock_guard lock(record.mutex);
            for (auto* d : devices)
                record.devices.push_back(d->GetDisplayName());
        }
        module = std::make_unique<ProbeModule>(record, kind, addresses, timeout, keepKind);
        // Zero accepts the module; ARefusedModuleLeavesTheMasterIdle shows that a non-zero result
        // is passed back from StartProcess.
        return 0;
    };
    return start;
}

// A one-channel image with an RS-485 interface at 115200 baud and parity 2; the search reports
// these through GetBaudRate and GetParity.
ConfigurationImage Sensor(std::int32_t type, std::uint64_t serial, std::uint8_t address) {
    return ImageBuilder()
        .Identification(type, serial, 0, address)
        .Rs485Interface(115200, 2)
        .Channel("канал")
        .Configuration();
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Returns lines.size() when the text is absent, so an EXPECT_LT whose first line is missing fails
// instead of passing.
std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), text) - lines.begin());
}

// Deselects `from`..63 of the running search when the line sees a request to `at`.
void DeselectAt(FakeRtuLine& line, CModbusMaster& master, std::uint8_t at, std::uint8_t from) {
    // Only the search's function-69 request to `at` triggers the hook. The deselection then ends
    // the walk after address from-1; for example, at=1 and from=9 keeps every request at address 8
    // or below.
    line.OnRequest([&master, at, from](const test::SeenRequest& r) {
        if (r.address != at || r.function != 69)
            return;
        // Runs on the line's request path, inside the running exchange, with the search module the
        // master holds at that moment.
        master.WithRunningModule([from](CFunctionModule& m) {
            // A reference dynamic_cast throws std::bad_cast if the running module is not a
            // CModbusFunctionModule.
            auto& modbus = dynamic_cast<CModbusFunctionModule&>(m);
            for (unsigned a = from; a <= 63; ++a) {
                modbus.SetAddressSelected(static_cast<std::uint8_t>(a), false);
            }
            return 0;
        });
    });
}

class MasterTest : public ::testing::Test {
protected:
    // Start and Open make the master active, and LogTexts drains the start and activation lines,
    // so each test's log begins with its own process.
    void SetUp() override {
        master_->Start();
        master_->Open();
        LogTexts(*master_);
    }

    // Starts a search and returns once the line sees the first request to `address`.
    bool StartSearchUntilAddress(std::uint8_t address) {
        // Shared with the hook, which the worker may still be running afterwards.
        auto reached = std::make_shared<std::promise<void>>();
        // The hook fires for every request to `address`, including retries; this flag lets only
        // the first one set the promise, since a second set_value would throw.
        auto once = std::make_shared<std::atomic<bool>>(false);
        line_.OnRequest([reached, once, address](const test::SeenRequest& r) {
            if (r.address == address && !once->exchange(true))
                reached->set_value();
        });
        // Returns false without waiting if the search is refused.
        if (Bounded([&] { return master_->StartSlaveSearch(); }) != 0)
            return false;
        return reached->get_future().wait_for(30s) == std::future_status::ready;
    }

    // Starts a probe of address 1 whose ten-minute pause holds it before its
    // first request; returns once it is in that pause.
    bool StartHeldInItsPause(ProbeRecord& record, std::uint8_t kind) {
        // Only address 1 is selected; the pause decides when its first request may be sent.
        auto start = ProbeStart(record, kind, {1});
        const auto create = start.create;
        // Wraps the ProbeStart callback so the pause is set on the module right after it is
        // created, before the worker reaches it.
        start.create = [create](const std::vector<CModbusDevice*>& devices,
                                std::unique_ptr<CFunctionModule>& module) {
            const int r = create(devices, module);
            // static_cast is enough because ProbeStart always creates a ProbeModule. 600000 ms is
            // ten minutes, far beyond any wait in the tests.
            static_cast<CModbusFunctionModule&>(*module).SetPause(600000);
            return r;
        };
        // Taken before the start, so the signal is waited on even if the worker fills before
        // StartProcess returns.
        auto filling = record.filling.get_future();
        if (Bounded([&] { return master_->StartProcess(start); }) != 0)
            return false;
        return filling.wait_for(30s) == std::future_status::ready;
    }

    bool WaitIdle() {
        // Polls the process state until the worker has gone back to Idle.
        return WaitUntil([&] { return master_->GetProcessState() == ProcessState::Idle; });
    }

    // Declared before master_, so the line is built first and destroyed after the master that uses
    // it.
    FakeRtuLine line_;
    std::unique_ptr<TestRs485Master> master_ = std::make_unique<TestRs485Master>(line_);
};

TEST(MasterBasics, NewMasterIsIdleAndInactive) {
    FakeRtuLine line;
    TestRs485Master master(line);
    // Before Start and Open, a master is Idle and Deactivated.
    EXPECT_EQ(master.GetProcessState(), ProcessState::Idle);
    EXPECT_EQ(master.GetActivationState(), ActivationState::Deactivated);
    master.Start();
    const DeviceVersionInfo version = master.GetVersionInfo();
    // The whole fixed-size board name field is compared, so the 13 trailing bytes after "COM" must
    // all be zero.
    EXPECT_EQ(std::string(version.boardName, sizeof version.boardName),
              std::string("COM") + std::string(13, '\0'));
    EXPECT_EQ(version.major, 1);
    EXPECT_EQ(version.minor, 0);
    EXPECT_EQ(LogTexts(master), (std::vector<std::string>{"Мастер COM7: начало работы"}));

    // While inactive, StartSlaveSearch and Interrupt are refused with MasterInactive and log
    // nothing.
    EXPECT_EQ(master.StartSlaveSearch(), Result::MasterInactive);
    EXPECT_EQ(master.Interrupt(), Result::MasterInactive);
    EXPECT_TRUE(LogTexts(master).empty());
    std::string text = "x";
    // GetLinkText empties the out string even when it reports NoLinkText.
    EXPECT_EQ(master.GetLinkText(text), Result::NoLinkText);
    EXPECT_TRUE(text.empty());

    master.Open();
    master.Open();  // the same state again logs nothing
    // A take-and-clear flag: one change reads as 1, and the next call reads 0.
    EXPECT_EQ(master.TakeActivationChanged(), 1);
    EXPECT_EQ(master.TakeActivationChanged(), 0);
    EXPECT_EQ(LogTexts(master), (std::vector<std::string>{"Мастер COM7: активирован"}));
    // Once active with nothing running, Interrupt reports NoProcess instead of MasterInactive.
    EXPECT_EQ(master.Interrupt(), Result::NoProcess);
}

TEST(MasterBasics, RS485Timing) {
    struct Case {
        std::uint32_t baud;
        int transmit8;
        int silent;
    };
    FakeRtuLine line;
    // Each case gives the transmit time for 8 bytes and the silent interval, in ms. The silent
    // interval never falls below 2 ms, reached at 19200 baud and above.
    for (const Case c : {Case{2400, 53, 16}, Case{9600, 13, 4}, Case{19200, 7, 2},
                         Case{38400, 4, 2}, Case{115200, 3, 2}, Case{230400, 2, 2},
                         Case{0, 7, 2}}) {  // unset: the default rate, never a division by 0
        TestRs485Master master(line, 1, c.baud);
        EXPECT_EQ(master.TransmitTimeMs(8), c.transmit8) << c.baud;
        EXPECT_EQ(master.SilentIntervalMs(), c.silent) << c.baud;
    }
    TestRs485Master fast(line, 1, 4000000);
    // Even zero bytes at 4 Mbaud cost 2 ms.
    EXPECT_EQ(fast.TransmitTimeMs(0), 2);
    // 2048 bytes at 1 baud must still give a positive time.
    EXPECT_GE(TestRs485Master(line, 1, 1).TransmitTimeMs(2048), 1);
}

TEST_F(MasterTest, SearchFindsDevicesAndLogsInOrder) {
    // Devices sit at addresses 2 and 5; the hook below deselects 9 to 63, so the walk covers
    // addresses 1 to 8.
    line_.AddDevice(2, Sensor(11, 0x1A2B, 2));
    line_.AddDevice(5, Sensor(20, 0x42, 5));
    DeselectAt(line_, *master_, 1, 9);

    ASSERT_EQ(Bounded([&] { return master_->StartSlaveSearch(); }), 0);
    ASSERT_TRUE(WaitIdle());

    const auto slaves = master_->CopySlaves();
    ASSERT_EQ(slaves.size(), 2u);
    // The slave map is keyed by {type, serial}, not by address.
    const CModbusSlave& first = slaves.at({11, 0x1A2B});
    EXPECT_EQ(first.GetFirstAddress(), 2);
    EXPECT_EQ(first.GetBaudRate(), 115200u);
    EXPECT_EQ(first.GetParity(), 2);
    EXPECT_STREQ(first.GetVersionInfo().boardName, "foo");
    EXPECT_EQ(slaves.at({20, 0x42}).GetFirstAddress(), 5);
    for (const auto& r : line_.Requests())
        EXPECT_LE(r.address, 8);

    // The master's own image is one RS-485 structure with the line settings.
    EXPECT_EQ(master_->Configuration(),
              (ConfigurationImage{0xA014, 0x0007, 0, 0, 0xC200, 0x0001, 1, 0, 0, 0}));

    const auto log = LogTexts(*master_);
    // The end line with the count comes first, then one line per device found, then the silent
    // addresses with runs folded into ranges ("6-8"). The found lines print the serial without the
    // 0x that display names carry.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "Мастер COM7: начало поиска слейвов",
                       "Мастер COM7: окончание поиска слейвов, найдено устройств: 2",
                       "Мастер COM7: найдено устройство с адресом 2: Kiv N109i № 1a2b",
                       "Мастер COM7: найдено устройство с адресом 5: Kiv N114 № 42",
                       "Мастер COM7: поиск: без ответа адреса 1, 3, 4, 6-8",
                   }));
}

TEST_F(MasterTest, DeselectionMidSearchEndsTheWalkEarly) {
    // No devices: on the request to address 5, addresses 20 to 63 are deselected, so the walk
    // stops at 19.
    DeselectAt(line_, *master_, 5, 20);
    ASSERT_EQ(Bounded([&] { return master_->StartSlaveSearch(); }), 0);
    ASSERT_TRUE(WaitIdle());
    const auto requests = line_.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().address, 19);
    // Nineteen requests: one function-69 probe for each of addresses 1 to 19, each left
    // unanswered.
    EXPECT_EQ(requests.size(), 19u);
    EXPECT_TRUE(Contains(LogTexts(*master_),
                         "Мастер COM7: окончание поиска слейвов, найдено устройств: 0"));
}

TEST_F(MasterTest, InterruptedSearchAdoptsWhatItFound) {
    line_.AddDevice(2, Sensor(11, 0x1A2B, 2));
    line_.AddDevice(5, Sensor(20, 0x42, 5));
    // By the time address 10 is asked, both devices (addresses 2 and 5) have been read.
    ASSERT_TRUE(StartSearchUntilAddress(10));

    // Interrupt returns only once the master is Idle, so the checks below need no wait.
    ASSERT_EQ(Bounded([&] { return master_->Interrupt(); }), 0);
    EXPECT_EQ(master_->GetProcessState(), ProcessState::Idle);
    // The interrupted search still adopts the two devices it found.
    EXPECT_EQ(master_->GetSlaveCount(), 2u);

    const auto log = LogTexts(*master_);
    const std::string interruption = "Мастер COM7: прерывание поиска слейвов, найдено устройств: 2";
    ASSERT_TRUE(Contains(log, interruption));
    EXPECT_LT(IndexOf(log, "Мастер COM7: найдено устройство с адресом 5: Kiv N114 № 42"),
              IndexOf(log, interruption));
    EXPECT_EQ(log.back(), interruption);
    // An interrupted search logs its interruption line instead of the end line.
    EXPECT_FALSE(Contains(log, "Мастер COM7: окончание поиска слейвов, найдено устройств: 2"));
    // The line is left alone from now on.
    const std::size_t sent = line_.RequestCount();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(line_.RequestCount(), sent);
}

TEST_F(MasterTest, ASearchCutShortReportsTheDeviceItWasReading) {
    // Address 5's image is two blocks long; the search is stopped while the
    // second block is on its way. What was read so far holds the device's
    // identity, so it is adopted and reported like any device found.
    line_.AddDevice(5, ImageBuilder().Identification(20, 0x42, 0, 5).PadTo(200).Configuration());
    std::promise<void> reached;
    auto seen = reached.get_future();
    line_.OnRequest([&](const test::SeenRequest& r) {
        if (r.address != 5 || r.function != 3 || r.reg != 120)
            return;
        reached.set_value();
        // Held until the stop is asked for: the answer is never taken.
        WaitUntil([&] { return master_->GetProcessState() == ProcessState::StopRequested; });
    });
    ASSERT_EQ(Bounded([&] { return master_->StartSlaveSearch(); }), 0);
    ASSERT_EQ(seen.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(Bounded([&] { return master_->Interrupt(); }), 0);
    // Clears the hook so later requests are not held.
    line_.OnRequest({});

    EXPECT_EQ(master_->GetSlaveCount(), 1u);
    const auto log = LogTexts(*master_);
    const std::string found = "Мастер COM7: найдено устройство с адресом 5: Kiv N114 № 42";
    const std::string interruption = "Мастер COM7: прерывание поиска слейвов, найдено устройств: 1";
    ASSERT_TRUE(Contains(log, found));
    EXPECT_LT(IndexOf(log, found), IndexOf(log, interruption));
    EXPECT_EQ(log.back(), interruption);
}

TEST_F(MasterTest, EveryExchangeRecordReachesTheListener) {
    line_.AddDevice(2, Sensor(11, 0x1A2B, 2));
    // Deselecting 4 to 63 ends the walk at address 3, keeping the record list short.
    DeselectAt(line_, *master_, 1, 4);
    std::mutex mutex;
    std::vector<std::tuple<int, int, int>> records;  // address, function, result
    master_->SetExchangeListener([&](const modbus::diagnostic::CExchangeInfo& info) {
        std::lock_guard lock(mutex);
        records.emplace_back(info.Address(), info.Function(), info.ExchangeResult());
    });
    ASSERT_EQ(Bounded([&] { return master_->StartSlaveSearch(); }), 0);
    ASSERT_TRUE(WaitIdle());
    // Cleared before the records are read, so no later exchange can append while they are
    // compared.
    master_->SetExchangeListener({});
    std::lock_guard lock(mutex);
    // Records come in exchange order. Silent addresses give one function-69 record; the device at
    // address 2 answers 69, then its image read (function 3), then 71.
    EXPECT_EQ(records, (std::vector<std::tuple<int, int, int>>{{1, 69, ExchangeResult::NoAnswer},
                                                               {2, 69, ExchangeResult::Answered},
                                                               {2, 3, ExchangeResult::Answered},
                                                               {2, 71, ExchangeResult::Answered},
                                                               {3, 69, ExchangeResult::NoAnswer}}));
}

TEST_F(MasterTest, InterruptDuringALongAnswerTimeOut) {
    ProbeRecord record;
    // A silent line and a minute of answer time-out.
    ASSERT_EQ(Bounded([&] { return master_->StartProcess(ProbeStart(record, 3, {1}, 60000)); }), 0);
    ASSERT_TRUE(WaitUntil([&] { return line_.RequestCount() == 1; }));

    // The module's lines reach the caller one collection after the master's own.
    EXPECT_EQ(LogTexts(*master_),
              (std::vector<std::string>{"Мастер COM7: начало чтения лога ошибок"}));
    EXPECT_EQ(LogTexts(*master_), (std::vector<std::string>{"Мастер COM7: опрос адреса 1"}));

    ASSERT_EQ(Bounded([&] { return master_->Interrupt(); }), 0);
    EXPECT_EQ(master_->GetProcessState(), ProcessState::Idle);
    // Interrupt ends the wait at once, and the process logs its interruption line.
    EXPECT_EQ(LogTexts(*master_),
              (std::vector<std::string>{"Мастер COM7: прерывание чтения лога ошибок"}));
    std::lock_guard lock(record.mutex);
    // Results applied to the master itself (no slaves); the stopped exchange never
    // reached the module.
    EXPECT_EQ(record.applied, (std::vector<std::string>{"COM7"}));
    // The stopped exchange's answer was never passed to OnResponse.
    EXPECT_TRUE(record.answerKinds.empty());
}

TEST_F(MasterTest, KeepKindDecidesTheKindOfATimedOutAnswer) {
    // Address 4 has no device, so its single answer times out. With keep 0 the kind reads 0; with
    // keep 1 it keeps the module's kind, 3.
    for (const std::uint8_t keep : {0, 1}) {
        ProbeRecord record;
        ASSERT_EQ(
            Bounded([&] { return master_->StartProcess(ProbeStart(record, 3, {4}, 0, keep)); }), 0);
        ASSERT_TRUE(WaitIdle());
        std::lock_guard lock(record.mutex);
        EXPECT_EQ(record.answerKinds,
                  (std::vector<std::uint8_t>{static_cast<std::uint8_t>(keep ? 3 : 0)}));
        EXPECT_EQ(record.applied, (std::vector<std::string>{"COM7"}));
    }
    const auto log = LogTexts(*master_);
    EXPECT_TRUE(Contains(log, "Мастер COM7: окончание чтения лога ошибок"));
}

TEST_F(MasterTest, StartOverARunningProcessDiscardsIt) {
    line_.AddDevice(1, Sensor(11, 0x77, 1));
    // The search is running at address 3, past the device at address 1.
    ASSERT_TRUE(StartSearchUntilAddress(3));

    ProbeRecord record;
    // Starting a process over the running search replaces it; no interruption line is logged for
    // the search.
    ASSERT_EQ(Bounded([&] { return master_->StartProcess(ProbeStart(record, 3, {2})); }), 0);
    ASSERT_TRUE(WaitIdle());

    // The device at address 1 was read, yet the replaced search adopted nothing.
    EXPECT_EQ(master_->GetSlaveCount(), 0u);  // the search's results were not applied
    const auto log = LogTexts(*master_);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "Мастер COM7: начало поиска слейвов",
                       "Мастер COM7: начало чтения лога ошибок",
                       "Мастер COM7: окончание чтения лога ошибок",
                       "Мастер COM7: опрос адреса 2",
                   }));
}

TEST_F(MasterTest, DeviceStartersPickTheirOwnDevices) {
    line_.AddDevice(3, Sensor(11, 0x1A2B, 3));
    DeselectAt(line_, *master_, 1, 5);
    ASSERT_EQ(Bounded([&] { return master_->StartSlaveSearch(); }), 0);
    ASSERT_TRUE(WaitIdle());
    LogTexts(*master_);

    ProbeRecord record;
    auto foreign = ProbeStart(record, 3, {3});
    // usesDevices limits the module to the listed identities; none of these was found, so
    // StartProcess refuses with NoDevice.
    foreign.usesDevices = true;
    foreign.devices = {{11, 0x999}, {20, 1}};
    EXPECT_EQ(Bounded([&] { return master_->StartProcess(foreign); }), Result::NoDevice);

    bool ranEmpty = false;
    // With emptyListResult and onEmptyList set, an empty match runs the callback and returns that
    // result, starting nothing and logging nothing.
    foreign.emptyListResult = 0;
    foreign.onEmptyList = [&] { ranEmpty = true; };
    EXPECT_EQ(Bounded([&] { return master_->StartProcess(foreign); }), 0);
    EXPECT_TRUE(ranEmpty);
    EXPECT_TRUE(LogTexts(*master_).empty());

    auto mine = ProbeStart(record, 3, {3});
    mine.usesDevices = true;
    // Only {11, 0x1A2B} exists, so create receives that one device, and list order does not
    // matter.
    mine.devices = {{20, 1}, {11, 0x1A2B}};
    ASSERT_EQ(Bounded([&] { return master_->StartProcess(mine); }), 0);
    ASSERT_TRUE(WaitIdle());
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.devices, (std::vector<std::string>{"Kiv N109i № 0x1a2b"}));
    // ApplyResult runs for the master first, then for the selected device.
    EXPECT_EQ(record.applied, (std::vector<std::string>{"COM7", "Kiv N109i № 0x1a2b"}));
}

TEST_F(MasterTest, SlaveLinesFollowTheMasterLinesInMapOrder) {
    // Found in address order (type 20 first), kept in identity order.
    line_.AddDevice(2, Sensor(20, 0x42, 2));
    // Type 11 sorts before type 20, so the slave at address 5 comes first in the map.
    line_.AddDevice(5, Sensor(11, 0x1A2B, 5));
    DeselectAt(line_, *master_, 1, 6);
    ASSERT_EQ(Bounded([&] { return master_->StartSlaveSearch(); }), 0);
    ASSERT_TRUE(WaitIdle());
    LogTexts(*master_);

    ProbeRecord record;
    record.noteOnDevices = true;
    ASSERT_EQ(Bounded([&] { return master_->StartProcess(ProbeStart(record, 3, {2})); }), 0);
    ASSERT_TRUE(WaitIdle());
    // The master's own lines, including the line ApplyResult put on the master, come first; then
    // the module's line; then each slave's lines in map order.
    EXPECT_EQ(LogTexts(*master_), (std::vector<std::string>{
                                      "Мастер COM7: начало чтения лога ошибок",
                                      "итог для COM7",
                                      "Мастер COM7: окончание чтения лога ошибок",
                                      "Мастер COM7: опрос адреса 2",
                                      "итог для Kiv N109i № 0x1a2b",
                                      "итог для Kiv N114 № 0x42",
                                  }));
}

// Every kind ends by itself with its end text and by Interrupt with its own
// line; only an address initialisation gives back the baud rate, and only a
// configuration write that ran to its end tells the line about it.
TEST_F(MasterTest, EndAndInterruptionPerKind) {
    // Kinds 10 to 14 log an "окончание" (end) text as their interruption line instead of a
    // "прерывание" (interruption) line.
    struct Case {
        std::uint8_t kind;
        const char* interruption;
    };
    const Case cases[] = {
        {3, ": прерывание чтения лога ошибок"},
        {4, ": прерывание обновления ПО"},
        {5, ": прерывание процесса выделения/сброса выделения устройств"},
        {6, ": прерывание рестарта устройств"},
        {7, ": прерывание чтения описателей настроек"},
        {8, ": прерывание процесса инициализации устройств"},
        {9, ": прерывание изменения конфигурации устройств"},
        {10, ": окончание диагностики"},
        {11, ": окончание диагностики"},
        {12, ": окончание диагностики"},
        {13, ": окончание диагностики"},
        {14, ": окончание чтения регистров"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // Counters are read before each case, so the checks below are deltas for that kind alone.
        const int restores = master_->restores.load();
        const int afterWrites = master_->afterWrites.load();

        ProbeRecord finished;
        // An empty address list lets the module end without touching the line; the last check
        // confirms that no case sent anything.
        ASSERT_EQ(Bounded([&] { return master_->StartProcess(ProbeStart(finished, c.kind, {})); }),
                  0);
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(LogTexts(*master_).back(), "Мастер COM7: окончание чтения лога ошибок");
        // Only kind 8 adds a restore when it ends by itself.
        EXPECT_EQ(master_->restores.load(), restores + (c.kind == 8 ? 1 : 0));
        EXPECT_EQ(master_->afterWrites.load(), afterWrites + (c.kind == 9 ? 1 : 0));

        // Held in its pause before the first request until interrupted.
        ProbeRecord stopped;
        ASSERT_TRUE(StartHeldInItsPause(stopped, c.kind));
        ASSERT_EQ(Bounded([&] { return master_->Interrupt(); }), 0);
        const auto log = LogTexts(*master_);
        EXPECT_EQ(log.back(), std::string("Мастер COM7") + c.interruption);
        EXPECT_FALSE(Contains(log, "Мастер COM7: окончание чтения лога ошибок"));
        // Kind 8 restores again when interrupted, for two in all; kind 9 adds no after-write when
        // interrupted.
        EXPECT_EQ(master_->restores.load(), restores + (c.kind == 8 ? 2 : 0));
        EXPECT_EQ(master_->afterWrites.load(), afterWrites + (c.kind == 9 ? 1 : 0));
    }
    EXPECT_EQ(line_.RequestCount(), 0u);
}

TEST(MasterBasics, ActivationTexts) {
    FakeRtuLine line;
    TestRs485Master master(line);
    struct Case {
        std::uint8_t state;
        std::vector<std::string> log;
    };
    // Setting a state logs its text once. Setting the same state again logs nothing and leaves
    // TakeActivationChanged at 0.
    for (const Case& c : {Case{ActivationState::Activating, {"Мастер COM7: активируется"}},
                          Case{ActivationState::Activating, {}},
                          Case{ActivationState::Activated, {"Мастер COM7: активирован"}},
                          Case{ActivationState::Deactivated, {"Мастер COM7: деактивирован"}}}) {
        master.SetActivationState(c.state);
        EXPECT_EQ(master.GetActivationState(), c.state);
        EXPECT_EQ(LogTexts(master), c.log) << static_cast<int>(c.state);
        EXPECT_EQ(master.TakeActivationChanged(), c.log.empty() ? 0 : 1);
    }
}

TEST_F(MasterTest, ARefusedModuleLeavesTheMasterIdle) {
    auto start = CModbusMaster::ProcessStart{};
    start.startText = ": начало процесса диагностики качества данных";
    // Refuses every start without creating a module.
    start.create = [](const std::vector<CModbusDevice*>&, std::unique_ptr<CFunctionModule>&) {
        return Result::NoDevice;
    };
    EXPECT_EQ(Bounded([&] { return master_->StartProcess(start); }), Result::NoDevice);
    EXPECT_EQ(master_->GetProcessState(), ProcessState::Idle);
    // With no module running, WithRunningModule reports NoProcess and does not call the callback.
    EXPECT_EQ(master_->WithRunningModule([](CFunctionModule&) { return 0; }), Result::NoProcess);
}

TEST_F(MasterTest, ANewProcessNeverSeesTheLastProcessLocalPause) {
    std::atomic<int> pauses{0};
    CModbusMaster::ProcessStart pausing;
    pausing.startText = ": начало чтения лога ошибок";
    pausing.create = [&pauses](const std::vector<CModbusDevice*>&,
                               std::unique_ptr<CFunctionModule>& m) {
        m = std::make_unique<PausingModule>(pauses);
        return 0;
    };
    ASSERT_EQ(Bounded([&] { return master_->StartProcess(pausing); }), 0);
    // Two fills prove the pause loop is cycling on the worker, not just starting.
    ASSERT_TRUE(WaitUntil([&] { return pauses.load() >= 2; }));

    // Started over the pausing process: its first answer is the one to its request.
    ProbeRecord record;
    // Address 6 is silent, so the one request times out with kind 0. A stale LocalPause answer
    // from the old process would add another entry.
    ASSERT_EQ(Bounded([&] { return master_->StartProcess(ProbeStart(record, 3, {6})); }), 0);
    ASSERT_TRUE(WaitIdle());
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.answerKinds, (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(line_.RequestCount(), 1u);
}

TEST_F(MasterTest, AWaitingStarterReturnsWhenTheLineGoesAway) {
    // The worker is held inside the link while a starter waits for it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocked{false};
    // Holds the worker inside its first request until released, for at most 30 s.
    line_.OnRequest([&blocked, released](const test::SeenRequest&) {
        if (!blocked.exchange(true))
            released.wait_for(30s);
    });
    ProbeRecord record;
    ASSERT_EQ(Bounded([&] { return master_->StartProcess(ProbeStart(record, 3, {1})); }), 0);
    ASSERT_TRUE(WaitUntil([&] { return blocked.load(); }));

    // Starting the search asks the running process to stop; once that is seen, the line is closed
    // while the starter still waits.
    std::thread closer([&] {
        WaitUntil([&] { return master_->GetProcessState() == ProcessState::StopRequested; });
        master_->Close();
    });
    // The waiting starter wakes because the master went inactive, and refuses instead of starting.
    EXPECT_EQ(Bounded([&] { return master_->StartSlaveSearch(); }), Result::MasterInactive);
    closer.join();
    // Released only after the starter has returned, so the worker stays held throughout.
    release.set_value();

    // Back on the line the stop is completed and nothing else starts.
    master_->Open();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(line_.RequestCount(), 1u);
    EXPECT_FALSE(Contains(LogTexts(*master_), "Мастер COM7: начало поиска слейвов"));
    line_.OnRequest({});
}

TEST_F(MasterTest, InterruptEndsALongModulePause) {
    ProbeRecord record;
    ASSERT_TRUE(StartHeldInItsPause(record, 3));
    // Interrupt ends a ten-minute pause within Bounded's limit, before any request is sent.
    EXPECT_EQ(Bounded([&] { return master_->Interrupt(); }), 0);
    EXPECT_EQ(line_.RequestCount(), 0u);
}

TEST_F(MasterTest, DestructionDuringAnExchangeIsPrompt) {
    ProbeRecord record;
    // The answer time-out is 60 s, while Bounded allows only 30 s, so the destructor must end the
    // wait itself.
    ASSERT_EQ(Bounded([&] { return master_->StartProcess(ProbeStart(record, 3, {1}, 60000)); }), 0);
    ASSERT_TRUE(WaitUntil([&] { return line_.RequestCount() == 1; }));
    Bounded([&] {
        master_.reset();
        return 0;
    });
}

// Polls the master's own fields from another thread while a search ends and
// rewrites them; ThreadSanitizer runs it too.
template <class Master>
void ReadOwnFieldsDuringASearch(Master& master, FakeRtuLine& line) {
    // Deselecting 4 to 63 keeps the search short while the reader thread polls.
    DeselectAt(line, master, 1, 4);
    std::atomic<bool> done{false};
    std::size_t reads = 0;
    std::thread reader([&] {
        while (!done.load()) {
            // Each read goes through a Copy accessor, which ThreadSanitizer checks against the
            // worker's writes.
            reads += master.CopyMasterConfiguration().size();
            reads += master.CopyMasterVersionInfo().major;
        }
    });
    ASSERT_EQ(Bounded([&] { return master.StartSlaveSearch(); }), 0);
    ASSERT_TRUE(WaitUntil([&] { return master.GetProcessState() == ProcessState::Idle; }));
    done = true;
    reader.join();
}

TEST(MasterOwnFields, AreCopiedOutUnderTheLockWhileTheWorkerRewritesThem) {
    {
        FakeRtuLine line;
        line.AddDevice(2, Sensor(11, 0x1A2B, 2));
        TestRs485Master master(line);
        master.Start();
        master.Open();
        ReadOwnFieldsDuringASearch(master, line);
        // The RS-485 master's own image is unchanged by the search.
        EXPECT_EQ(master.CopyMasterConfiguration(),
                  (ConfigurationImage{0xA014, 0x0007, 0, 0, 0xC200, 0x0001, 1, 0, 0, 0}));
    }
    {
        FakeRtuLine line;
        line.AddDevice(
            1, ImageBuilder().Identification(25, 0x99, 0, 1).CanInterface(500).Configuration());
        // The converter answers at address 1 with serial 0x99, while the master is given the
        // identity {25, 0x77}.
        TestCanMaster master(line, {25, 0x77});
        master.Start();
        master.Open();
        ReadOwnFieldsDuringASearch(master, line);
        // The converter's version record, as the line answered it.
        EXPECT_EQ(master.CopyMasterVersionInfo().major, 1);
        EXPECT_STREQ(master.CopyMasterVersionInfo().boardName, "foo");
        // On CAN, the master's image is the own device's image.
        EXPECT_EQ(master.CopyMasterConfiguration(), master.CopyOwnDevice()->Configuration());
    }
}

TEST(CanMaster, TheConverterItselfBecomesTheOwnDevice) {
    FakeRtuLine line;
    line.AddDevice(1,
                   ImageBuilder().Identification(25, 0x99, 0, 1).CanInterface(500).Configuration());
    line.AddDevice(2, Sensor(11, 0x1A2B, 2));
    TestCanMaster master(line, {25, 0x77});
    master.Start();
    master.Open();
    // Deselecting 4 to 63 ends the walk after address 3.
    DeselectAt(line, master, 1, 4);
    ASSERT_EQ(Bounded([&] { return master.StartSlaveSearch(); }), 0);
    ASSERT_TRUE(WaitUntil([&] { return master.GetProcessState() == ProcessState::Idle; }));

    const auto slaves = master.CopySlaves();
    // Only the sensor at address 2 is a slave; the converter at address 1 is not counted.
    ASSERT_EQ(slaves.size(), 1u);
    EXPECT_EQ(slaves.begin()->first, (DeviceIdentity{11, 0x1A2B}));
    // CanInterface(500) reads back as 500000 baud; parity 255 is what this master reports.
    EXPECT_EQ(master.GetBaudRate(), 500000u);
    EXPECT_EQ(master.GetParity(), 255);
    EXPECT_EQ(master.GetStructureLocation(45).length, 14);
    const auto own = master.CopyOwnDevice();
    ASSERT_TRUE(own.has_value());
    // The own device carries the identity given to TestCanMaster, not the serial in its image, yet
    // keeps the converter's address.
    EXPECT_EQ(own->GetIdentity(), (DeviceIdentity{25, 0x77}));
    EXPECT_EQ(own->GetFirstAddress(), 1);
    // SetBaudRate returns 0, but the rate still reads back as the converter's 500000.
    EXPECT_EQ(master.SetBaudRate(9600), 0);
    EXPECT_EQ(master.GetBaudRate(), 500000u);
    // The master names itself after its own device's display name instead of the port.
    EXPECT_TRUE(Contains(LogTexts(master),
                         "Мастер Kiv N119 № 0x77: окончание поиска слейвов, найдено устройств: 1"));
}

}  // namespace
