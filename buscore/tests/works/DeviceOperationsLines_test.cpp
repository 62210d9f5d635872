// Each device operation end to end: the facade, a serial-port master and a
// simulated line behind a pseudo-terminal, in real time.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "../masters/ComportTestSupport.h"
#include "buscore/records/DeviceTypeNames.h"
#include "buscore/works/ModbusWork.h"
#include "sim/nxxx/DeviceFlash.h"
#include "velkor/testing/TempDir.h"

namespace {

using comport_test::Device;
using comport_test::ScopedPortsDir;
using velkor::sim::SimDevice;
using velkor::testing::WaitUntil;

// Above the udev blocks, so the machine's own ports never mix in.
constexpr unsigned kCom = 711;
constexpr DeviceIdentity kMaster{1000, kCom};
constexpr DeviceIdentity kFirst{11, 0x71};
constexpr DeviceIdentity kSecond{20, 0x72};
// The two as the line holds them.
const LineDevice kFirstOn{kMaster, kFirst};
const LineDevice kSecondOn{kMaster, kSecond};
// Generous: the machine may be busy with other tests.
constexpr auto kLimit = std::chrono::seconds(90);

class DeviceOperationsLinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(ports.Path().empty());
        SimDevice first = Device({1}, kFirst.type, kFirst.serial);
        ASSERT_TRUE(velkor::sim::WriteErrorRecords(first.flash,
                                                   velkor::sim::FlashLayout::kErrorLogFirst,
                                                   {velkor::sim::ErrorRecordBytes(3, 30, "c", 3),
                                                    velkor::sim::ErrorRecordBytes(1, 10, "a", 1),
                                                    velkor::sim::ErrorRecordBytes(2, 20, "b", 2)}));
        first.restart = {300, false};
        ASSERT_EQ(line.AddDevice(std::move(first)), 0);
        SimDevice second = Device({2}, kSecond.type, kSecond.serial);
        second.restart = {300, false};
        ASSERT_EQ(line.AddDevice(std::move(second)), 0);
        ASSERT_EQ(server.Start(kCom, ports.Path()), 0) << server.Error();

        ASSERT_EQ(facade.Start(), 0);
        ASSERT_EQ(facade.AddWork(1000), 0);
        ASSERT_EQ(facade.OpenMaster(kMaster), 0);
        std::vector<DeviceIdentity> slaves;
        ASSERT_TRUE(Eventually(
            [&] {
                const int r = facade.StartSlaveSearch(kMaster);
                for (int a = 3; a <= 63; ++a)
                    facade.SelectAddress(kMaster, a, false);
                return r;
            },
            [&] {
                return facade.GetSlaves(kMaster, slaves) == 0 &&
                       slaves == std::vector<DeviceIdentity>{kFirst, kSecond};
            }));
        Log();
    }
    void TearDown() override {
        facade.Stop();
        server.Stop();
    }

    // Runs an operation until `done` holds. On a loaded machine the simulator
    // may answer one request after the master's silence limit, and an
    // operation without retries of its own then ends early, as on a real line
    // that loses an answer: it is run again only when the line shows that it
    // ran behind, and what it showed is printed. A real fault fails the first
    // attempt. The exact paths are tested on the virtual clock.
    bool Eventually(const std::function<int()>& start, const std::function<bool()>& done) {
        return velkor::testing::UntilTheLineKeepsUp([&] {
            const comport_test::LineMark mark(line, server);
            EXPECT_EQ(start(), 0);
            WaitIdle();
            if (done())
                return velkor::testing::LineAttempt::Done();
            const std::vector<std::string> log = Log();
            const std::string lag = mark.Lag(log);
            if (lag.empty()) {
                std::string all;
                for (const auto& l : log)
                    all += l + "\n";
                ADD_FAILURE() << "the operation did not do its work, and the line kept up:\n"
                              << all;
            }
            return velkor::testing::LineAttempt::Lagged(lag);
        });
    }
    void WaitIdle() {
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::uint8_t state = 0;
                return facade.GetProcessState(kMaster, state) == 0 && state == ProcessState::Idle;
            },
            kLimit));
    }
    std::vector<std::string> Log() {
        std::vector<LogEntry> lines;
        EXPECT_EQ(facade.TakeLog(lines), 0);
        std::vector<std::string> texts;
        for (const auto& l : lines)
            texts.push_back(l.text);
        return texts;
    }
    static bool Has(const std::vector<std::string>& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), "Мастер COM711: " + text) != texts.end();
    }

    ScopedPortsDir ports;
    velkor::sim::SimLine line;
    velkor::sim::PtyLineServer server{line};
    CModbusWork facade;
};

TEST_F(DeviceOperationsLinesTest, ErrorLogs) {
    std::vector<ErrorLogRecord> records;
    ASSERT_TRUE(Eventually(
        [&] {
            return facade.StartErrorReading({kFirstOn, kSecondOn});
        },
        [&] { return facade.GetDeviceErrors(kFirstOn, records) == 0 && records.size() == 3; }));
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].entryNumber, i + 1);
        EXPECT_EQ(records[i].errorCode, 10 * (i + 1));
    }
    ASSERT_EQ(facade.GetDeviceErrors(kSecondOn, records), 0);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(Has(Log(), "окончание чтения лога ошибок"));
}

TEST_F(DeviceOperationsLinesTest, Marking) {
    std::uint8_t marked = 0;
    ASSERT_TRUE(
        Eventually([&] { return facade.MarkDevice(kSecondOn, true); },
                   [&] { return facade.IsDeviceMarked(kSecondOn, marked) == 0 && marked; }));
    bool onDevice = false;
    line.ModifyDevice(2, [&](SimDevice& d) { onDevice = d.marked; });
    EXPECT_TRUE(onDevice);
    ASSERT_EQ(facade.IsDeviceMarked(kFirstOn, marked), 0);
    EXPECT_EQ(marked, 0);
}

TEST_F(DeviceOperationsLinesTest, Restart) {
    const auto restarted = [&](std::uint8_t address) {
        std::map<std::uint8_t, std::uint32_t> counts;
        line.ModifyDevice(address, [&](SimDevice& d) { counts = d.RequestCounts(); });
        return counts[70] >= 1;
    };
    ASSERT_TRUE(Eventually(
        [&] {
            return facade.StartRestart({kFirstOn, kSecondOn});
        },
        [&] { return restarted(1) && restarted(2); }));
    const auto log = Log();
    EXPECT_TRUE(Has(log, "все устройства перестартовали"));
    EXPECT_TRUE(Has(log, "окончание рестарта устройств"));
}

TEST_F(DeviceOperationsLinesTest, DescriptorReading) {
    velkor::testing::TempDir before;
    velkor::testing::TempDir after;
    // The register map needs the descriptors, which the search does not read.
    std::size_t written = 9;
    ASSERT_EQ(facade.SaveAddressTables({kFirstOn}, false, before.Path(), &written), 0);
    EXPECT_TRUE(std::filesystem::is_empty(before.Path()));
    EXPECT_EQ(written, 0u);
    // ... and the log says why no table was written.
    const std::string notRead = "Таблица адресов " + DeviceTypeNames::NameOr(kFirst.type) +
                                " № 0x71 не сгенерирована: описатели настроек не прочитаны";
    const auto saidBefore = Log();
    EXPECT_NE(std::find(saidBefore.begin(), saidBefore.end(), notRead), saidBefore.end())
        << ::testing::PrintToString(saidBefore);
    ASSERT_TRUE(Eventually([&] { return facade.StartDescriptionReading({kFirstOn}); },
                           [&] {
                               return facade.SaveAddressTables({kFirstOn}, false, after.Path(),
                                                               &written) == 0 &&
                                      !std::filesystem::is_empty(after.Path());
                           }));
    EXPECT_EQ(written, 1u);
    EXPECT_TRUE(Has(Log(), "окончание чтения описателей настроек"));

    // A folder where the table goes: nothing written, and so said.
    velkor::testing::TempDir blocked;
    const auto table = std::filesystem::directory_iterator(after.Path())->path().filename();
    std::filesystem::create_directory(blocked / table.string());
    ASSERT_EQ(facade.SaveAddressTables({kFirstOn}, false, blocked.Path(), &written), 0);
    EXPECT_EQ(written, 0u);
}

// An operation on a device that its line does not hold (a tree the line has
// left behind) starts nothing for it, and the log says so for that device alone.
TEST_F(DeviceOperationsLinesTest, AnOperationOnADeviceItsLineDoesNotHoldSaysSo) {
    const LineDevice kGone{kMaster, {11, 0x99}};
    const struct {
        const char* operation;
        std::function<int()> start;
    } cases[] = {
        {"Чтение лога ошибок", [&] { return facade.StartErrorReading({kGone}); }},
        {"Выделение устройства", [&] { return facade.MarkDevice(kGone, true); }},
        {"Рестарт устройств", [&] { return facade.StartRestart({kGone}); }},
        {"Чтение описателей настроек",
         [&] {
             return facade.StartDescriptionReading({kGone, kFirstOn});
         }},
        {"Изменение конфигурации устройств",
         [&] { return facade.StartConfigurationWrite({kGone}); }},
    };
    const std::string notFound = ": устройство " + DeviceTypeNames::NameOr(kGone.device.type) +
                                 " № 99 не найдено на линии COM" + std::to_string(kCom);
    for (const auto& c : cases) {
        ASSERT_EQ(c.start(), 0) << c.operation;
        WaitIdle();
        const auto log = Log();
        EXPECT_NE(std::find(log.begin(), log.end(), c.operation + notFound), log.end())
            << c.operation << "\n"
            << ::testing::PrintToString(log);
        // The line's own device is found: nothing said about it.
        for (const std::string& line : log)
            EXPECT_EQ(line.find("№ 71 не найдено"), std::string::npos) << line;
    }
}

TEST_F(DeviceOperationsLinesTest, ConfigurationWrite) {
    ConfigurationImage image;
    ASSERT_EQ(facade.GetDeviceConfiguration(kSecondOn, image), 0);
    std::uint16_t channel = 0;
    std::uint16_t id = 0;
    ASSERT_TRUE(FindStructure(image, StructureTypes::Channel, channel).Found());
    ASSERT_TRUE(FindStructure(image, StructureTypes::Identification, id).Found());
    ConfigurationImage wanted = image;
    wanted[channel + 10] = 250;  // the polling period
    wanted[id + 14] = 9;         // the bus address
    ASSERT_EQ(facade.SetDeviceConfiguration(kSecondOn, wanted), 0);
    ASSERT_EQ(facade.StartConfigurationWrite({kSecondOn}), 0);
    WaitIdle();

    const auto log = Log();
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(kSecond.serial));
    EXPECT_TRUE(Has(log, " устройство " + DeviceTypeNames::NameOr(kSecond.type) + " № 0x" + hex +
                             " (2): конфигурация изменена"));
    std::vector<std::uint16_t> stored;
    ASSERT_TRUE(line.ModifyDevice(9, [&](SimDevice& d) { stored = d.ImageAt(9); }));
    EXPECT_EQ(stored.at(channel + 10), 250);
    EXPECT_FALSE(line.ModifyDevice(2, [](SimDevice&) {}));
}

}  // namespace
