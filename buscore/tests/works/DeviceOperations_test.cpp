// Error logs, marking, restart, descriptor reading and configuration writing
// through the facade, against a simulated line on the virtual clock: the
// results, the progress and the log lines, with the devices' failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>

#include "DeviceOperationsSupport.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/records/ErrorLogRecord.h"
#include "sim/nxxx/DeviceFlash.h"
#include "sim/nxxx/LineDescription.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace devops_test {
namespace {

using velkor::platform::ScopedClock;
using velkor::platform::VirtualClock;
using velkor::sim::DeviceFaults;
using velkor::sim::ErrorRecordBytes;
using velkor::sim::SimDevice;
namespace layout = velkor::sim::FlashLayout;

constexpr DeviceIdentity kConverter{8, 0x10};
constexpr std::int32_t kType = 11;

SimDevice Sensor(std::uint8_t address, std::uint64_t serial, std::uint16_t channels = 1) {
    velkor::sim::DeviceDescription d;
    d.addresses = {address};
    d.type = kType;
    d.serial = serial;
    d.channels = channels;
    std::string error;
    auto device = velkor::sim::BuildDevice(d, {115200, 1}, error);
    EXPECT_TRUE(device.has_value()) << error;
    return std::move(*device);
}

DeviceIdentity Id(std::uint64_t serial) {
    return {kType, serial};
}

// A device of the converter's line.
LineDevice On(std::uint64_t serial) {
    return {kConverter, Id(serial)};
}

// "устройство <name> (<address>)" as the modules log it.
std::string Device(std::uint64_t serial, int address) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(serial));
    return "устройство " + DeviceTypeNames::NameOr(kType) + " № 0x" + hex + " (" +
           std::to_string(address) + ")";
}

class DeviceOperationsTest : public ::testing::Test {
protected:
    // The devices are on the line already: the converter comes, opens and
    // searches addresses 1..last.
    void Bring(int last) {
        ASSERT_EQ(facade.Start(), 0);
        ASSERT_EQ(facade.AddWork(8), 0);
        master = watcher->Plug(kConverter, line);
        ASSERT_NE(master, nullptr);
        ASSERT_EQ(facade.OpenMaster(kConverter), 0);
        ASSERT_EQ(facade.StartSlaveSearch(kConverter), 0);
        for (int a = last + 1; a <= 63; ++a)
            facade.SelectAddress(kConverter, a, false);
        WaitIdle();
        searchLog = Log();
        line.TakeRequestLog();
    }
    std::vector<std::string> searchLog;  // what the search of Bring said
    // The processes run on the virtual clock: their waits are bounded by the
    // line's time they take, not by the real time a loaded machine stretches
    // them to. The longest here, a restart through both 40 s windows, takes
    // under a minute and a half of it.
    bool UntilOnTheClock(const std::function<bool()>& ready) {
        return velkor::testing::WaitUntilOnClock(
            ready, [this] { return clock.SteadyNow(); }, std::chrono::minutes(5));
    }
    void WaitIdle() {
        ASSERT_TRUE(UntilOnTheClock([&] {
            std::uint8_t state = 0;
            return facade.GetProcessState(kConverter, state) == 0 && state == ProcessState::Idle;
        }));
    }
    // Waits for the end of the running process, noting the overall progress.
    std::vector<std::uint32_t> WaitIdleNotingProgress() {
        std::vector<std::uint32_t> seen;
        EXPECT_TRUE(UntilOnTheClock([&] {
            std::uint32_t percent = 0;
            EXPECT_EQ(facade.GetProgress(percent), 0);
            seen.push_back(percent);
            std::uint8_t state = 0;
            return facade.GetProcessState(kConverter, state) == 0 && state == ProcessState::Idle;
        }));
        return seen;
    }
    // The texts logged since the last call, without the master's prefix; how
    // long they took, from the first line's stamp to the last, in `logSpanMs`.
    // A duration seen from the test thread would also count the virtual time
    // that idle threads pass while a loaded machine keeps this thread waiting.
    std::vector<std::string> Log() {
        std::vector<LogEntry> lines;
        EXPECT_EQ(facade.TakeLog(lines), 0);
        logSpanMs = 0;
        if (!lines.empty()) {
            const auto [first, last] = std::minmax_element(
                lines.begin(), lines.end(),
                [](const LogEntry& a, const LogEntry& b) { return a.utcTicks < b.utcTicks; });
            logSpanMs = static_cast<double>(last->utcTicks - first->utcTicks) / 10000;
        }
        std::vector<std::string> texts;
        const std::string prefix = "Мастер " + DeviceTypeNames::NameOr(8) + " № 0x10: ";
        for (const auto& l : lines)
            texts.push_back(l.text.rfind(prefix, 0) == 0 ? l.text.substr(prefix.size()) : l.text);
        return texts;
    }
    double logSpanMs = 0;
    std::vector<velkor::sim::SeenRequest> Requests(std::uint8_t function) {
        std::vector<velkor::sim::SeenRequest> out;
        for (auto& r : line.TakeRequestLog()) {
            if (r.request.function == function)
                out.push_back(r);
        }
        return out;
    }

    VirtualClock clock;
    ScopedClock scoped{clock};
    velkor::sim::SimLine line{{115200, 1}};
    SimWatcher* watcher = nullptr;
    SimLineMaster* master = nullptr;
    CModbusWork facade{{{}, [this] {
                            auto w = std::make_unique<SimWatcher>();
                            watcher = w.get();
                            return w;
                        }}};
};

// ---- the masters' starters ----

TEST_F(DeviceOperationsTest, StartersTakeOnlyTheMastersOwnDevices) {
    ASSERT_EQ(line.AddDevice(Sensor(1, 0x91)), 0);
    ASSERT_EQ(facade.Start(), 0);
    ASSERT_EQ(facade.AddWork(8), 0);
    master = watcher->Plug(kConverter, line);
    ASSERT_NE(master, nullptr);

    struct Starter {
        const char* what;
        std::function<int(const std::vector<DeviceIdentity>&)> start;
        int foreign;  // when none of the devices is the master's
    } starters[] = {
        {"errors", [&](const auto& d) { return master->StartErrorReading(d); }, -13},
        {"mark", [&](const auto& d) { return master->MarkDevices(d, true); }, -13},
        {"restart", [&](const auto& d) { return master->StartRestart(d, nullptr); }, -13},
        {"descriptors", [&](const auto& d) { return master->StartDescriptionReading(d); }, 0},
        {"write", [&](const auto& d) { return master->StartConfigurationWrite(d); }, 0},
    };
    for (const auto& s : starters) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.start({Id(0x91)}), -11);  // not opened
    }
    ASSERT_EQ(facade.OpenMaster(kConverter), 0);
    ASSERT_EQ(facade.StartSlaveSearch(kConverter), 0);
    for (int a = 2; a <= 63; ++a)
        facade.SelectAddress(kConverter, a, false);
    WaitIdle();
    Log();
    line.TakeRequestLog();
    for (const auto& s : starters) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.start({Id(0x92), {kType + 1, 0x91}}), s.foreign);
        std::uint8_t state = 0;
        EXPECT_EQ(facade.GetProcessState(kConverter, state), 0);
        EXPECT_EQ(state, ProcessState::Idle);
        EXPECT_TRUE(line.TakeRequestLog().empty());
        EXPECT_TRUE(Log().empty());
        // Its own device among foreign ones: the process runs on it alone.
        EXPECT_EQ(s.start({Id(0x92), Id(0x91)}), 0);
        WaitIdle();
        for (const auto& r : line.TakeRequestLog())
            EXPECT_EQ(r.request.address, 1);
        EXPECT_FALSE(Log().empty());
    }
}

// Two lines hold a device of one type and serial (the same set-up on two
// cables): an operation on one line's device reaches that line alone, and
// what cannot be reached where it was named is said, naming the line.
TEST_F(DeviceOperationsTest, ADeviceOfTwoLinesIsReachedOnTheLineNamedAlone) {
    constexpr DeviceIdentity kSecond{8, 0x11};
    velkor::sim::SimLine other{{115200, 1}};
    ASSERT_EQ(line.AddDevice(Sensor(1, 0x91)), 0);
    ASSERT_EQ(other.AddDevice(Sensor(1, 0x91)), 0);
    Bring(1);
    ASSERT_NE(watcher->Plug(kSecond, other), nullptr);
    ASSERT_EQ(facade.OpenMaster(kSecond), 0);
    ASSERT_EQ(facade.StartSlaveSearch(kSecond), 0);
    for (int a = 2; a <= 63; ++a)
        facade.SelectAddress(kSecond, a, false);
    const auto idle = [&] {
        return UntilOnTheClock([&] {
            std::uint8_t a = 0;
            std::uint8_t b = 0;
            return facade.GetProcessState(kConverter, a) == 0 && a == ProcessState::Idle &&
                   facade.GetProcessState(kSecond, b) == 0 && b == ProcessState::Idle;
        });
    };
    ASSERT_TRUE(idle());
    Log();
    line.TakeRequestLog();
    other.TakeRequestLog();

    const LineDevice onSecond{kSecond, Id(0x91)};
    ASSERT_EQ(facade.MarkDevice(onSecond, true), 0);
    ASSERT_TRUE(idle());
    std::uint8_t marked = 0;
    EXPECT_EQ(facade.IsDeviceMarked(onSecond, marked), 0);
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(facade.IsDeviceMarked(On(0x91), marked), 0);
    EXPECT_EQ(marked, 0);
    EXPECT_TRUE(line.TakeRequestLog().empty());
    EXPECT_FALSE(other.TakeRequestLog().empty());

    // A configuration set on one line's copy is written by that line alone.
    ConfigurationImage image;
    ASSERT_EQ(facade.GetDeviceConfiguration(onSecond, image), 0);
    ASSERT_EQ(facade.SetDeviceConfiguration(onSecond, image), 0);
    ASSERT_EQ(facade.StartConfigurationWrite(std::vector<LineDevice>{onSecond}), 0);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(line.TakeRequestLog().empty());

    // The backup of one line's device: only its file.
    velkor::testing::TempDir folder;
    ASSERT_EQ(facade.SaveConfigurations(std::vector<LineDevice>{onSecond}, folder.Path()), 0);
    // The image alone: no descriptors were read for a report.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()),
                            std::filesystem::directory_iterator{}),
              1);
    Log();

    // A line that went away, a device its line does not hold.
    ASSERT_EQ(facade.StartErrorReading(std::vector<LineDevice>{
                  {{8, 0x99}, Id(0x91)}, {{8, 0x99}, Id(0x92)}, {kConverter, Id(0x95)}}),
              0);
    ASSERT_TRUE(idle());
    const std::vector<std::string> said = Log();
    const auto has = [&](const std::string& text) {
        return std::find(said.begin(), said.end(), text) != said.end();
    };
    EXPECT_TRUE(has("Чтение лога ошибок: линия " + DeviceTypeNames::NameOr(8) +
                    " № 0x99 пропала, её устройства (2) не затронуты"));
    EXPECT_TRUE(has("Чтение лога ошибок: устройство " + DeviceTypeNames::NameOr(kType) +
                    " № 95 не найдено на линии " + DeviceTypeNames::NameOr(8) + " № 0x10"));
    for (const std::string& text : said)
        EXPECT_EQ(text.find("ни на одной"), std::string::npos) << text;
}

// ---- error logs ----

std::array<std::uint8_t, 64> Spoilt(std::array<std::uint8_t, 64> record) {
    record[20] ^= 0x01;
    return record;
}

TEST_F(DeviceOperationsTest, ErrorLogsAreReadUpToTheirFirstBadRecordInEachRegion) {
    // 1: good records out of order, a bad one that hides the record behind it,
    //    two in the second region.
    SimDevice mixed = Sensor(1, 0xA1);
    ASSERT_TRUE(WriteErrorRecords(
        mixed.flash, layout::kErrorLogFirst,
        {ErrorRecordBytes(30, 301, "Перегрев", 1'700'000'030),
         ErrorRecordBytes(10, 101, "Обрыв", 1'700'000'010),
         ErrorRecordBytes(20, 201, "Сбой", 1'700'000'020), Spoilt(ErrorRecordBytes(4, 4, "x", 4)),
         ErrorRecordBytes(99, 99, "скрыта", 99)}));
    ASSERT_TRUE(
        WriteErrorRecords(mixed.flash, layout::kErrorLogSecond,
                          {ErrorRecordBytes(40, 401, "a", 40), ErrorRecordBytes(5, 51, "b", 5)}));
    // 2: both regions begin with a bad record.
    SimDevice none = Sensor(2, 0xA2);
    ASSERT_TRUE(WriteErrorRecords(none.flash, layout::kErrorLogFirst,
                                  {Spoilt(ErrorRecordBytes(1, 1, "a", 1))}));
    ASSERT_TRUE(WriteErrorRecords(none.flash, layout::kErrorLogSecond,
                                  {Spoilt(ErrorRecordBytes(2, 2, "b", 2))}));
    // 3: both regions full; the last record ends where the second region ends.
    SimDevice full = Sensor(3, 0xA3);
    std::vector<std::array<std::uint8_t, 64>> fullLog;
    for (std::uint32_t i = 0; i < 2048; ++i)
        fullLog.push_back(ErrorRecordBytes(5000 - i, i, "полный", i));
    ASSERT_TRUE(WriteErrorRecords(full.flash, layout::kErrorLogFirst, fullLog));
    // 4: its answers go bad after the first record.
    SimDevice failing = Sensor(4, 0xA4);
    ASSERT_TRUE(
        WriteErrorRecords(failing.flash, layout::kErrorLogFirst,
                          {ErrorRecordBytes(1, 11, "a", 1), ErrorRecordBytes(2, 12, "b", 2)}));
    for (auto* d : {&mixed, &none, &full, &failing})
        ASSERT_EQ(line.AddDevice(std::move(*d)), 0);
    Bring(4);
    DeviceFaults late;
    late.corruptCrc = true;
    late.after = 1;
    line.SetDeviceFaults(4, late);

    ASSERT_EQ(facade.StartErrorReading({On(0xA1), On(0xA2), On(0xA3), On(0xA4), On(0xFF)}), 0);
    const auto progress = WaitIdleNotingProgress();
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_LE(progress.back(), 100u);

    const auto entries = [&](std::uint64_t serial) {
        std::vector<ErrorLogRecord> got;
        EXPECT_EQ(facade.GetDeviceErrors(On(serial), got), 0);
        std::vector<std::uint32_t> numbers;
        for (const auto& r : got)
            numbers.push_back(r.entryNumber);
        return numbers;
    };
    EXPECT_EQ(entries(0xA1), (std::vector<std::uint32_t>{5, 10, 20, 30, 40}));
    EXPECT_TRUE(entries(0xA2).empty());
    const auto all = entries(0xA3);
    ASSERT_EQ(all.size(), 2048u);
    EXPECT_EQ(all.front(), 5000u - 2047);  // the record at 0x2019FFC0
    EXPECT_EQ(all.back(), 5000u);
    EXPECT_EQ(entries(0xA4), std::vector<std::uint32_t>{1});

    std::vector<ErrorLogRecord> records;
    ASSERT_EQ(facade.GetDeviceErrors(On(0xA1), records), 0);
    EXPECT_EQ(records[3].errorCode, 301u);
    EXPECT_STREQ(records[3].text, "\xCF\xE5\xF0\xE5\xE3\xF0\xE5\xE2");
    EXPECT_EQ(records[3].time, 1'700'000'030u);

    const auto log = Log();
    const std::vector<std::string> expected = {
        "начало чтения лога ошибок",
        Device(0xA1, 1) + ": чтение ошибок",
        Device(0xA1, 1) + ": прочитано ошибок : 5",
        Device(0xA2, 2) + ": чтение ошибок",
        Device(0xA2, 2) + ": прочитано ошибок : 0",
        Device(0xA3, 3) + ": чтение ошибок",
        Device(0xA3, 3) + ": прочитано ошибок : 2048",
        Device(0xA4, 4) + ": чтение ошибок",
        Device(0xA4, 4) + ": прочитано ошибок : 1",
        "окончание чтения лога ошибок",
    };
    long at = -1;
    for (const auto& text : expected) {
        const long i = IndexOf(log, text);
        EXPECT_GT(i, at) << text;
        at = std::max(at, i);
    }

    // Records are asked one by one in memory order; a bad one ends its region.
    std::map<std::uint8_t, std::vector<std::uint32_t>> asked;
    for (const auto& r : Requests(68)) {
        ASSERT_EQ(r.request.data.size(), 8u);
        std::uint32_t address = 0;
        std::memcpy(&address, r.request.data.data(), 4);
        EXPECT_EQ(r.request.data[4], 64);
        asked[r.request.address].push_back(address);
    }
    EXPECT_EQ(asked[1], (std::vector<std::uint32_t>{0x20180000, 0x20180040, 0x20180080, 0x201800C0,
                                                    0x20190000, 0x20190040, 0x20190080}));
    EXPECT_EQ(asked[2], (std::vector<std::uint32_t>{0x20180000, 0x20190000}));
    ASSERT_EQ(asked[3].size(), 2048u);
    EXPECT_EQ(asked[3].back(), 0x2019FFC0u);
    EXPECT_EQ(asked[4].size(), 2u);
}

// ---- marking ----

TEST_F(DeviceOperationsTest, OnlyADeviceThatAnsweredIsMarkedOrUnmarked) {
    ASSERT_EQ(line.AddDevice(Sensor(1, 0xB1)), 0);
    ASSERT_EQ(line.AddDevice(Sensor(2, 0xB2)), 0);
    Bring(2);

    struct Case {
        std::uint64_t serial;
        int address;
        bool on;
        bool gone;          // the device is off the line
        std::uint8_t flag;  // IsDeviceMarked afterwards
        const char* begin;
        const char* end;
    } cases[] = {
        {0xB1, 1, true, false, 1, "выделение", "выделено"},
        {0xB2, 2, true, true, 0, "выделение", "нет ответа, выделение не изменено"},
        {0xB2, 2, true, false, 1, "выделение", "выделено"},
        {0xB2, 2, false, true, 1, "сброс выделения", "нет ответа, выделение не изменено"},
        {0xB1, 1, false, false, 0, "сброс выделения", "выделение прекращено"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.serial << (c.on ? " on" : " off"));
        line.SetDevicePresent(static_cast<std::uint8_t>(c.address), !c.gone);
        ASSERT_EQ(facade.MarkDevice(On(c.serial), c.on), 0);
        const auto progress = WaitIdleNotingProgress();
        EXPECT_LE(progress.back(), 100u);
        std::uint8_t marked = 7;
        EXPECT_EQ(facade.IsDeviceMarked(On(c.serial), marked), 0);
        EXPECT_EQ(marked, c.flag);
        const auto log = Log();
        EXPECT_EQ(log.size(), 4u);
        for (const std::string& text :
             {std::string("начало процесса выделения/сброса выделения устройств"),
              std::string("окончание процесса выделения/сброса выделения устройств"),
              Device(c.serial, c.address) + ": " + c.begin,
              Device(c.serial, c.address) + ": " + c.end})
            EXPECT_TRUE(Has(log, text)) << text;
        EXPECT_LT(IndexOf(log, Device(c.serial, c.address) + ": " + c.begin),
                  IndexOf(log, Device(c.serial, c.address) + ": " + c.end));
        bool simMarked = false;
        line.ModifyDevice(static_cast<std::uint8_t>(c.address),
                          [&](SimDevice& d) { simMarked = d.marked; });
        EXPECT_EQ(simMarked, c.flag != 0);
        const auto marks = Requests(32);
        ASSERT_EQ(marks.size(), 1u);
        EXPECT_EQ(marks[0].request.reg, c.on ? 1 : 0);
    }
}

// ---- restart ----

struct RestartCase {
    const char* what;
    velkor::sim::SimDevice::RestartBehaviour behaviour;
    bool powerCycleAtPrompt;
    std::size_t prompts;
    std::vector<std::string> outcome;  // the lines after the restart commands
};

TEST_F(DeviceOperationsTest, RestartWaitsForEveryDeviceThroughTwoWindows) {
    ASSERT_EQ(line.AddDevice(Sensor(1, 0xC1)), 0);
    ASSERT_EQ(line.AddDevice(Sensor(2, 0xC2)), 0);
    Bring(2);
    auto prompter = std::make_shared<TestPrompter>();
    facade.SetUserPrompter(prompter);
    const std::string powerCycle = "не все устройства перестартовали: необходим сброс питания";
    const RestartCase cases[] = {
        {"back at once", {3000, false}, false, 0, {"все устройства перестартовали"}},
        {"back in the second window",
         {50000, false},
         false,
         1,
         {powerCycle, "все устройства перестартовали"}},
        {"back after the power cycle",
         {0, true},
         true,
         1,
         {powerCycle, "все устройства перестартовали"}},
        {"never back",
         {0, true},
         false,
         1,
         {powerCycle, "не все устройства перестартовали после сброса питания"}},
    };
    std::size_t shown = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        line.ModifyDevice(1, [](SimDevice& d) { d.restart = {500, false}; });
        line.ModifyDevice(2, [&](SimDevice& d) { d.restart = c.behaviour; });
        prompter->beforeReply = [&, cycle = c.powerCycleAtPrompt] {
            if (cycle)
                line.PowerCycle(2);
        };
        ASSERT_EQ(facade.StartRestart({On(0xC1), On(0xC2)}), 0);
        const auto progress = WaitIdleNotingProgress();
        for (const auto p : progress)
            EXPECT_LE(p, 100u);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

        ASSERT_EQ(prompter->Shown().size(), shown + c.prompts);
        for (std::size_t i = shown; i < prompter->Shown().size(); ++i)
            EXPECT_EQ(prompter->Shown()[i]->GetText(), "Переподключите питание и нажмите ОК!!!");
        shown = prompter->Shown().size();

        std::vector<std::string> expected = {"начало рестарта устройств",
                                             Device(0xC1, 1) + ": рестарт",
                                             Device(0xC2, 2) + ": рестарт"};
        expected.insert(expected.end(), c.outcome.begin(), c.outcome.end());
        expected.push_back("окончание рестарта устройств");
        auto log = Log();
        // The master's end line comes first within one collection.
        EXPECT_EQ(log.size(), expected.size());
        for (const auto& text : expected)
            EXPECT_TRUE(Has(log, text)) << text;
        EXPECT_EQ(Requests(70).size(), 2u);
        // The windows: 40 s each, the first from a second after the restarts.
        if (c.prompts == 0) {
            EXPECT_LT(logSpanMs, 40000);
        } else if (c.outcome.back() != "все устройства перестартовали") {
            EXPECT_GT(logSpanMs, 81000);
        }
        line.PowerCycle(2);
    }
}

TEST_F(DeviceOperationsTest, AStopEndsAPendingPowerCyclePrompt) {
    ASSERT_EQ(line.AddDevice(Sensor(1, 0xD1)), 0);
    Bring(1);
    struct Case {
        const char* what;
        std::function<int()> stop;
        bool interrupted;  // the interruption line and the module's lines
        bool reopen;
    } cases[] = {
        {"interrupt", [&] { return facade.InterruptProcess(kConverter); }, true, false},
        {"close", [&] { return facade.CloseMaster(kConverter); }, true, true},
        // A start on a set of devices stops the running process first, even
        // when none of the devices is on this line.
        {"another start", [&] { return facade.StartErrorReading({On(0xEEEE)}); }, false, false},
        {"facade stop", [&] { return facade.Stop(); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto prompter = std::make_shared<TestPrompter>(TestPrompter::Reply::Hold);
        facade.SetUserPrompter(prompter);
        line.ModifyDevice(1, [](SimDevice& d) { d.restart = {0, true}; });
        ASSERT_EQ(facade.StartRestart({On(0xD1)}), 0);
        ASSERT_TRUE(UntilOnTheClock([&] { return prompter->Shown().size() == 1; }));
        const auto prompt = prompter->Shown()[0];
        EXPECT_FALSE(prompt->IsCancelled());

        EXPECT_EQ(c.stop(), 0);
        EXPECT_TRUE(prompt->IsCancelled());
        EXPECT_EQ(prompter->CancelNotes(), 1);
        line.PowerCycle(1);
        if (!facade.IsStarted())
            break;
        WaitIdle();
        const auto log = Log();
        // A start discards the old process with the lines it had not handed over.
        EXPECT_EQ(Has(log, "не все устройства перестартовали: необходим сброс питания"),
                  c.interrupted);
        EXPECT_EQ(Has(log, "прерывание рестарта устройств"), c.interrupted);
        EXPECT_FALSE(Has(log, "окончание рестарта устройств"));
        if (c.reopen) {
            ASSERT_EQ(facade.OpenMaster(kConverter), 0);
        }
        // The line serves the next operation at once.
        ASSERT_EQ(facade.StartSlaveSearch(kConverter), 0);
        for (int a = 2; a <= 63; ++a)
            facade.SelectAddress(kConverter, a, false);
        WaitIdle();
        std::vector<DeviceIdentity> slaves;
        EXPECT_EQ(facade.GetSlaves(kConverter, slaves), 0);
        EXPECT_EQ(slaves, std::vector<DeviceIdentity>{Id(0xD1)});
        Log();
    }
}

// ---- descriptors ----

TEST_F(DeviceOperationsTest, DescriptorsAreReadBlockByBlockUpToTheFirstShortOne) {
    std::vector<std::uint16_t> ramp(277);
    std::iota(ramp.begin(), ramp.end(), 0x100);
    struct Case {
        std::uint64_t serial;
        std::vector<std::uint16_t> served;
        std::size_t read;  // words the device object holds afterwards
        std::size_t requests;
    } cases[] = {
        {0xE1, ramp, 277, 3},
        {0xE2, std::vector<std::uint16_t>(ramp.begin(), ramp.begin() + 240), 240, 3},
        {0xE3, {}, 0, 1},
    };
    std::uint8_t address = 1;
    for (const auto& c : cases) {
        SimDevice d = Sensor(address++, c.serial);
        d.descriptors = c.served;
        ASSERT_EQ(line.AddDevice(std::move(d)), 0);
    }
    // A device whose every block is full: the walk ends at the register space's end.
    SimDevice endless = Sensor(4, 0xE4);
    endless.SetHandler(6, [](SimDevice&, const velkor::sim::SlaveRequest& r) {
        std::vector<std::uint16_t> block(r.count, static_cast<std::uint16_t>(r.reg));
        return velkor::sim::HandlerAnswer::WithBody(
            velkor::sim::WordsBody(block.data(), block.size()));
    });
    ASSERT_EQ(line.AddDevice(std::move(endless)), 0);
    Bring(4);

    const auto descriptors = [&](std::uint64_t serial) {
        return master->CopySlaves().at(Id(serial)).Descriptors();
    };
    ASSERT_EQ(facade.StartDescriptionReading({On(0xE1), On(0xE2), On(0xE3), On(0xE4)}), 0);
    WaitIdle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(descriptors(c.serial),
                  std::vector<std::uint16_t>(c.served.begin(), c.served.begin() + c.read));
    }
    // Descriptors that never end are no description: the device keeps none.
    EXPECT_TRUE(descriptors(0xE4).empty());
    std::map<std::uint8_t, std::vector<std::uint16_t>> registers;
    for (const auto& r : Requests(6)) {
        EXPECT_EQ(r.request.count, 120);
        registers[r.request.address].push_back(r.request.reg);
    }
    EXPECT_EQ(registers[1], (std::vector<std::uint16_t>{0, 120, 240}));
    EXPECT_EQ(registers[3], std::vector<std::uint16_t>{0});
    EXPECT_EQ(registers[4].back(), 545 * 120);
    const auto log = Log();
    for (const auto& text :
         {std::string("начало чтения описателей настроек"),
          Device(0xE1, 1) + ": чтение описателей настроек",
          Device(0xE1, 1) + ": чтение описателей настроек завершено",
          Device(0xE4, 4) + ": описатели не кончаются в пространстве регистров, чтение "
                            "прекращено, описатели устройства не изменены",
          std::string("окончание чтения описателей настроек")})
        EXPECT_TRUE(Has(log, text)) << text;

    // A device that does not answer keeps the descriptors it had.
    line.SetDevicePresent(1, false);
    ASSERT_EQ(facade.StartDescriptionReading({On(0xE1)}), 0);
    WaitIdle();
    EXPECT_EQ(descriptors(0xE1), ramp);
    EXPECT_EQ(Requests(6).size(), 1u);
}

// A device that stops answering while its descriptors are read would leave
// only the first structures described: the read fails for it, the device
// keeps what it had (none at first, then a whole image), and the log says so.
TEST_F(DeviceOperationsTest, ADescriptorReadThatBreaksOffLeavesTheDescriptorsAsTheyWere) {
    std::vector<std::uint16_t> ramp(277);
    std::iota(ramp.begin(), ramp.end(), 0x100);
    SimDevice d = Sensor(1, 0xE1);
    d.descriptors = ramp;
    ASSERT_EQ(line.AddDevice(std::move(d)), 0);
    Bring(1);
    const auto descriptors = [&] { return master->CopySlaves().at(Id(0xE1)).Descriptors(); };
    const auto readWith = [&](int answered) {
        line.ModifyDevice(1, [&](SimDevice& device) {
            device.faults = {};
            device.faults.silent = answered >= 0;
            device.faults.after = std::max(answered, 0);
        });
        ASSERT_EQ(facade.StartDescriptionReading({On(0xE1)}), 0);
        WaitIdle();
    };
    const std::string broken = Device(0xE1, 1) +
                               ": описатели настроек не прочитаны до конца (нет ответа), описатели "
                               "устройства не изменены";
    for (const int answered : {1, 2}) {
        SCOPED_TRACE(answered);
        readWith(answered);
        EXPECT_TRUE(descriptors().empty());
        EXPECT_TRUE(Has(Log(), broken));
    }
    readWith(-1);
    EXPECT_EQ(descriptors(), ramp);
    EXPECT_FALSE(Has(Log(), broken));
    readWith(1);
    EXPECT_EQ(descriptors(), ramp);
    EXPECT_TRUE(Has(Log(), broken));
}

// ---- configuration writes ----

// The offsets of the structures of a device image, by type, in image order.
std::map<std::uint16_t, std::vector<StructureLocation>> Layout(const ConfigurationImage& image) {
    std::map<std::uint16_t, std::vector<StructureLocation>> out;
    for (std::uint16_t index = 0;;) {
        const StructureHeader h = ReadStructureHeader(image, index);
        if (h.type == 0xFFFF || h.length == 0)
            break;
        out[h.type].push_back({index, h.length});
        index = static_cast<std::uint16_t>(index + h.length);
    }
    return out;
}

void SetFloat(ConfigurationImage& image, std::size_t word, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    image[word] = static_cast<std::uint16_t>(bits & 0xFFFF);
    image[word + 1] = static_cast<std::uint16_t>(bits >> 16);
}

TEST_F(DeviceOperationsTest, OnlyChangedStructuresAreWrittenAndTheAddressLast) {
    ASSERT_EQ(line.AddDevice(Sensor(5, 0xF5, 2)), 0);   // channel 2 and the address change
    ASSERT_EQ(line.AddDevice(Sensor(9, 0xF9, 2)), 0);   // nothing changes
    ASSERT_EQ(line.AddDevice(Sensor(10, 0xFA, 1)), 0);  // another type's configuration
    Bring(10);

    ConfigurationImage image;
    ASSERT_EQ(facade.GetDeviceConfiguration(On(0xF5), image), 0);
    const auto layout = Layout(image);
    const StructureLocation first = layout.at(StructureTypes::Channel)[0];
    const StructureLocation second = layout.at(StructureTypes::Channel)[1];
    const StructureLocation id = layout.at(StructureTypes::Identification)[0];
    ConfigurationImage wanted = image;
    SetFloat(wanted, first.offset + 4, 99.0f);  // the current value: never a change
    SetFloat(wanted, second.offset + 6, 2.5f);  // the factor
    wanted[id.offset + 14] = 7;
    ASSERT_EQ(facade.SetDeviceConfiguration(On(0xF5), wanted), 0);

    ConfigurationImage same;
    ASSERT_EQ(facade.GetDeviceConfiguration(On(0xF9), same), 0);
    SetFloat(same, Layout(same).at(StructureTypes::Channel)[1].offset + 4, 12.0f);
    ASSERT_EQ(facade.SetDeviceConfiguration(On(0xF9), same), 0);

    ConfigurationImage other;
    ASSERT_EQ(facade.GetDeviceConfiguration(On(0xFA), other), 0);
    other[Layout(other).at(StructureTypes::Identification)[0].offset + 4] = 12;
    ASSERT_EQ(facade.SetDeviceConfiguration(On(0xFA), other), 0);

    const double started = velkor::platform::SteadyMilliseconds();
    ASSERT_EQ(facade.StartConfigurationWrite({On(0xF5), On(0xF9), On(0xFA)}), 0);
    const auto progress = WaitIdleNotingProgress();
    for (const auto p : progress)
        EXPECT_LE(p, 100u);
    EXPECT_GE(velkor::platform::SteadyMilliseconds() - started, 1000);
    EXPECT_EQ(master->afterWrites.load(), 1);

    struct Sent {
        std::uint8_t address;
        std::uint16_t reg;
        std::uint16_t count;
        bool operator==(const Sent&) const = default;
    };
    std::vector<Sent> sent;
    for (const auto& r : Requests(16)) {
        EXPECT_TRUE(r.answered);
        sent.push_back({r.request.address, r.request.reg, r.request.count});
    }
    const auto o = second.offset;
    const auto i = id.offset;
    const std::vector<Sent> expected = {
        {5, static_cast<std::uint16_t>(o + 2), 1},
        {5, static_cast<std::uint16_t>(o + 4), static_cast<std::uint16_t>(second.length - 4)},
        {5, static_cast<std::uint16_t>(o + 2), 2},
        {5, static_cast<std::uint16_t>(i + 2), 1},
        {5, static_cast<std::uint16_t>(i + 14), static_cast<std::uint16_t>(id.length - 14)},
        {7, static_cast<std::uint16_t>(i + 2), 2},
    };
    ASSERT_EQ(sent.size(), expected.size());
    EXPECT_TRUE(sent == expected);

    // The device took both: it answers at 7 only, with the new factor.
    ConfigurationImage stored;
    line.ModifyDevice(7, [&](SimDevice& d) { stored = d.ImageAt(7); });
    ASSERT_EQ(stored.size(), image.size());
    EXPECT_TRUE(std::equal(stored.begin() + o + 6, stored.begin() + o + 8, wanted.begin() + o + 6));
    EXPECT_EQ(GetBusAddress(stored), 7u);
    EXPECT_FALSE(line.ModifyDevice(5, [](SimDevice&) {}));
    // The device objects keep both images as they were.
    ConfigurationImage kept;
    ASSERT_EQ(facade.GetDeviceConfiguration(On(0xF5), kept), 0);
    EXPECT_EQ(kept, image);

    const auto log = Log();
    for (const auto& text :
         {std::string("начало изменения конфигурации устройств"),
          Device(0xF5, 5) + ": изменение конфигурации",
          " " + Device(0xF5, 5) + ": конфигурация изменена",
          Device(0xF9, 9) + ": изменение конфигурации не требуется",
          Device(0xFA, 10) + ": новая конфигурация другого типа устройства, запись пропущена",
          std::string("окончание изменения конфигурации устройств")})
        EXPECT_TRUE(Has(log, text)) << text;
    EXPECT_EQ(log.size(), 6u);
}

TEST_F(DeviceOperationsTest, ADeviceThatFallsSilentMidWriteIsNeverReportedWritten) {
    ASSERT_EQ(line.AddDevice(Sensor(1, 0x61, 2)), 0);
    ASSERT_EQ(line.AddDevice(Sensor(2, 0x62, 1)), 0);
    Bring(2);
    for (const std::uint64_t serial : {0x61, 0x62}) {
        ConfigurationImage image;
        ASSERT_EQ(facade.GetDeviceConfiguration(On(serial), image), 0);
        const auto layout = Layout(image);
        for (const auto& channel : layout.at(StructureTypes::Channel))
            SetFloat(image, channel.offset + 8, 1.25f);  // the offset of each channel
        ASSERT_EQ(facade.SetDeviceConfiguration(On(serial), image), 0);
    }
    // Device 1 answers the first structure's three steps and the second's
    // open, then nothing more.
    DeviceFaults gone;
    gone.silent = true;
    gone.after = 4;
    line.SetDeviceFaults(1, gone);

    ASSERT_EQ(facade.StartConfigurationWrite({On(0x61), On(0x62)}), 0);
    WaitIdle();
    const auto log = Log();
    EXPECT_TRUE(Has(log, Device(0x61, 1) +
                             ": изменение конфигурации не завершено (записано структур: 1 из 2): "
                             "устройство не отвечает"));
    EXPECT_FALSE(Has(log, " " + Device(0x61, 1) + ": конфигурация изменена"));
    EXPECT_TRUE(Has(log, " " + Device(0x62, 2) + ": конфигурация изменена"));
    // The pending step was sent once and repeated five times.
    std::size_t toOne = 0;
    for (const auto& r : Requests(16))
        toOne += r.request.address == 1;
    EXPECT_EQ(toOne, 4u + 6u);
}

// A commit the device took but whose answer never came: the device may hold
// the structure, and the log says so instead of counting it as not written.
TEST_F(DeviceOperationsTest, ACommitWithoutAnAnswerMayHaveBeenTaken) {
    ASSERT_EQ(line.AddDevice(Sensor(1, 0x71)), 0);
    Bring(1);
    ConfigurationImage image;
    ASSERT_EQ(facade.GetDeviceConfiguration(On(0x71), image), 0);
    const auto channel = Layout(image).at(StructureTypes::Channel)[0];
    SetFloat(image, channel.offset + 8, 1.25f);
    ASSERT_EQ(facade.SetDeviceConfiguration(On(0x71), image), 0);
    // It answers the open and the write, then takes the commit in silence.
    DeviceFaults mute;
    mute.silent = true;
    mute.after = 2;
    line.SetDeviceFaults(1, mute);

    ASSERT_EQ(facade.StartConfigurationWrite({On(0x71)}), 0);
    WaitIdle();
    const auto log = Log();
    EXPECT_TRUE(Has(log, Device(0x71, 1) +
                             ": изменение конфигурации не завершено (записано структур: 0 из 1, "
                             "ещё одна могла быть записана: подтверждение не пришло): устройство "
                             "не отвечает, прочитайте его конфигурацию заново"))
        << ::testing::PrintToString(log);
    ConfigurationImage held;
    line.ModifyDevice(1, [&](SimDevice& d) { held = d.ImageAt(1); });
    ASSERT_EQ(held.size(), image.size());
    EXPECT_TRUE(std::equal(held.begin() + channel.offset + 8, held.begin() + channel.offset + 10,
                           image.begin() + channel.offset + 8))
        << "the device took it";
}

// Two devices at one address would both be lost to the line: a write that
// moves a device onto an address another device answers at (its named
// channels' address too), or whose own named channels would land on one, is
// not sent at all, and the log names the device that answers there.
TEST_F(DeviceOperationsTest, NobodyIsMovedOntoAnAddressAnotherDeviceAnswersAt) {
    velkor::sim::DeviceDescription named;
    named.addresses = {3};
    named.type = kType;
    named.serial = 0xA3;
    named.channels = 1;
    named.name = "Насос";  // its named channels answer at 4
    std::string error;
    auto pump = velkor::sim::BuildDevice(named, {115200, 1}, error);
    ASSERT_TRUE(pump.has_value()) << error;
    ASSERT_EQ(line.AddDevice(std::move(*pump)), 0);
    ASSERT_EQ(line.AddDevice(Sensor(5, 0xA5)), 0);
    Bring(6);
    std::vector<std::uint8_t> addresses;
    ASSERT_EQ(facade.GetDeviceBusAddresses(On(0xA3), addresses), 0);
    ASSERT_EQ(addresses, (std::vector<std::uint8_t>{3, 4}));

    const auto moveTo = [&](std::uint64_t serial, std::uint16_t address) {
        ConfigurationImage image;
        EXPECT_EQ(facade.GetDeviceConfiguration(On(serial), image), 0);
        image[Layout(image).at(StructureTypes::Identification)[0].offset + 14] = address;
        EXPECT_EQ(facade.SetDeviceConfiguration(On(serial), image), 0);
        EXPECT_EQ(facade.StartConfigurationWrite({On(serial)}), 0);
        WaitIdle();
    };
    const std::string pumpName = DeviceTypeNames::NameOr(kType) + " № 0xa3";
    const std::string sensorName = DeviceTypeNames::NameOr(kType) + " № 0xa5";
    const struct {
        std::uint64_t serial;
        int from, to;
        std::string says;
    } refused[] = {
        {0xA5, 5, 4,
         "адрес 4 занят: по нему отвечает " + pumpName + " (один из его дополнительных адресов)"},
        {0xA5, 5, 3, "адрес 3 занят: по нему отвечает " + pumpName},
        // Its named channels would move along to 5.
        {0xA3, 3, 4, "адрес 5 занят: по нему отвечает " + sensorName},
        // ... or past the bus.
        {0xA3, 3, 63,
         "адрес 63 не подходит: дополнительный адрес устройства 64 (по нему отвечают его "
         "именованные каналы) был бы за пределами шины (1–63); выберите адрес от 1 до 62"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.says);
        moveTo(c.serial, static_cast<std::uint16_t>(c.to));
        EXPECT_TRUE(Requests(16).empty()) << "nothing of it is sent";
        const auto log = Log();
        EXPECT_TRUE(Has(log, Device(c.serial, c.from) + ": " + c.says))
            << ::testing::PrintToString(log);
        EXPECT_TRUE(Has(log, Device(c.serial, c.from) +
                                 ": изменение конфигурации не выполнено (записано структур: 0 "
                                 "из 1)"))
            << ::testing::PrintToString(log);
        EXPECT_TRUE(line.ModifyDevice(c.from, [](SimDevice&) {}));
    }
    // A free address is taken as before.
    moveTo(0xA5, 7);
    EXPECT_TRUE(Has(Log(), " " + Device(0xA5, 5) + ": конфигурация изменена"));
    EXPECT_TRUE(line.ModifyDevice(7, [](SimDevice&) {}));
    EXPECT_FALSE(line.ModifyDevice(5, [](SimDevice&) {}));
}

// A device the search finds at 63 with named channels: they have no bus
// address (64 is past the bus), which the search says instead of dropping
// it; they still move along with the device, so it goes nowhere their
// address behind it is taken.
TEST_F(DeviceOperationsTest, NamedChannelsPastTheBusAreSaidAndMoveAlong) {
    velkor::sim::DeviceDescription named;
    named.addresses = {63};
    named.type = kType;
    named.serial = 0xB3;
    named.channels = 1;
    named.name = "Насос";
    std::string error;
    auto pump = velkor::sim::BuildDevice(named, {115200, 1}, error);
    ASSERT_TRUE(pump.has_value()) << error;
    ASSERT_EQ(line.AddDevice(std::move(*pump)), 0);
    ASSERT_EQ(line.AddDevice(Sensor(5, 0xB5)), 0);
    Bring(63);
    EXPECT_TRUE(Has(searchLog, Device(0xB3, 63) +
                                   ": его именованные каналы недоступны: их адрес 64 за пределами "
                                   "шины (1–63); дайте устройству адрес от 1 до 62"))
        << ::testing::PrintToString(searchLog);
    std::vector<std::uint8_t> addresses;
    ASSERT_EQ(facade.GetDeviceBusAddresses(On(0xB3), addresses), 0);
    EXPECT_EQ(addresses, std::vector<std::uint8_t>{63});

    const auto moveTo = [&](std::uint16_t address) {
        ConfigurationImage image;
        EXPECT_EQ(facade.GetDeviceConfiguration(On(0xB3), image), 0);
        image[Layout(image).at(StructureTypes::Identification)[0].offset + 14] = address;
        EXPECT_EQ(facade.SetDeviceConfiguration(On(0xB3), image), 0);
        EXPECT_EQ(facade.StartConfigurationWrite({On(0xB3)}), 0);
        WaitIdle();
        return Log();
    };
    const auto refused = moveTo(4);
    EXPECT_TRUE(Requests(16).empty()) << "nothing of it is sent";
    EXPECT_TRUE(Has(refused, Device(0xB3, 63) + ": адрес 5 занят: по нему отвечает " +
                                 DeviceTypeNames::NameOr(kType) + " № 0xb5"))
        << ::testing::PrintToString(refused);
    EXPECT_TRUE(Has(moveTo(10), " " + Device(0xB3, 63) + ": конфигурация изменена"));
    EXPECT_TRUE(line.ModifyDevice(10, [](SimDevice&) {}));
}

}  // namespace
}  // namespace devops_test
