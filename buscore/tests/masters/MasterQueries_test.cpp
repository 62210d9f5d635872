// What callers read and steer on a master: device data by identity, the
// running module's settings, and the saving of configurations.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <type_traits>

#include "../TestGate.h"
#include "TestMasters.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/modules/ModuleKinds.h"
#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/TempDir.h"

namespace {

using test::FakeRtuLine;
using test::TestCanMaster;
using test::TestRs485Master;
using test::WaitUntil;

ConfigurationImage QueriedSensor(std::int32_t type, std::uint64_t serial, std::uint8_t address,
                                 bool named = false) {
    ImageBuilder image;
    image.Identification(type, serial, 1'600'000'000, address).Rs485Interface(9600, 2);
    image.Channel("канал");
    if (named)
        image.Name("имя");
    return image.Configuration();
}

// A searched line: COM7 with a sensor at 2 (channel "канал") and one at 5.
class MasterQueriesTest : public ::testing::Test {
protected:
    static constexpr DeviceIdentity kMaster{1000, 7};
    static constexpr DeviceIdentity kFirst{11, 0x1A2B};
    static constexpr DeviceIdentity kSecond{20, 0x42};
    static constexpr DeviceIdentity kStranger{11, 0x999};

    void SetUp() override {
        line_.AddDevice(2, QueriedSensor(11, 0x1A2B, 2));
        line_.AddDevice(5, QueriedSensor(20, 0x42, 5));
        master_.Start();
        master_.Open();
        Search(6);
    }

    // A search of addresses 1..last (the rest is deselected through the
    // queries while the worker waits before its first request).
    void Search(int last) {
        ASSERT_EQ(master_.StartSlaveSearch(), 0);
        for (int a = last + 1; a <= 63; ++a)
            master_.SelectAddress(a, false);
        ASSERT_TRUE(WaitIdle());
    }
    bool WaitIdle() {
        return WaitUntil([&] { return master_.GetProcessState() == ProcessState::Idle; });
    }

    FakeRtuLine line_;
    TestRs485Master master_{line_, 7, 19200};
};

// Outputs as text, for the rows below.
std::string Text(const std::string& v) {
    return v;
}
std::string Text(std::uint8_t v) {
    return std::to_string(v);
}
template <class T>
requires std::is_arithmetic_v<T> std::string Text(T v) {
    return std::to_string(v);
}
std::string Text(const DeviceVersionInfo& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + " " + v.boardName;
}
std::string Text(const std::vector<std::uint8_t>& v) {
    std::string text;
    for (auto a : v)
        text += (text.empty() ? "" : ",") + std::to_string(a);
    return text;
}
std::string Text(const std::vector<std::string>& v) {
    std::string text;
    for (const auto& n : v)
        text += n + ";";
    return text;
}
template <class T>
std::string Text(const std::vector<T>& v) {
    return std::to_string(v.size());
}

// One query as a row: its result and its output (set to `start` before) as text.
struct Query {
    const char* name;
    std::function<int(CModbusMaster&, const DeviceIdentity&, std::string&)> run;
};

template <class T>
Query Value(const char* name, int (CModbusMaster::*get)(const DeviceIdentity&, T&) const, T start) {
    return {name, [=](CModbusMaster& m, const DeviceIdentity& id, std::string& out) {
                T v = start;
                const int r = (m.*get)(id, v);
                out = Text(v);
                return r;
            }};
}

const Query kName = Value("name", &CModbusMaster::GetDeviceName, std::string("x"));
const Query kBaud = Value("baud", &CModbusMaster::GetDeviceBaudRate, std::uint32_t{1});
const Query kParity = Value("parity", &CModbusMaster::GetDeviceParity, std::uint8_t{9});
const Query kVersion =
    Value("version", &CModbusMaster::GetDeviceVersion, DeviceVersionInfo{7, 7, "x"});
const Query kBuilt = Value("built", &CModbusMaster::GetDeviceBuildTime, std::int64_t{1});
const Query kMarked = Value("marked", &CModbusMaster::IsDeviceMarked, std::uint8_t{9});
const Query kErrors =
    Value("errors", &CModbusMaster::GetDeviceErrors, std::vector<ErrorLogRecord>(3));
const Query kImage =
    Value("image", &CModbusMaster::GetDeviceConfiguration, ConfigurationImage{1, 2});
const Query kFirstAddress =
    Value("first address", &CModbusMaster::GetDeviceFirstBusAddress, std::uint8_t{9});
const Query kAddresses =
    Value("addresses", &CModbusMaster::GetDeviceBusAddresses, std::vector<std::uint8_t>{9});
const Query kChannels =
    Value("channel names", &CModbusMaster::GetDeviceChannelNames, std::vector<std::string>{"x"});
const Query kRegisters = Value("channel registers", &CModbusMaster::GetDeviceChannelRegisters,
                               std::vector<std::uint16_t>{9});

TEST_F(MasterQueriesTest, DeviceDataByIdentity) {
    struct Case {
        const Query& query;
        DeviceIdentity id;
        int result;
        std::string value;
    };
    const std::vector<Case> cases = {
        // The master's own fields.
        {kName, kMaster, 0, "COM7"},
        {kBaud, kMaster, 0, "19200"},
        {kParity, kMaster, 0, "1"},
        {kVersion, kMaster, 0, "1.0 COM"},
        {kImage, kMaster, 0, "10"},  // the RS-485 structure the search leaves
        {kFirstAddress, kMaster, 0, "1"},
        {kMarked, kMaster, 0, "0"},
        {kErrors, kMaster, 0, "0"},
        {kChannels, kMaster, -4, ""},  // lists of a slave only
        {kAddresses, kMaster, -4, ""},
        {kRegisters, kMaster, -4, "0"},
        // A slave's.
        {kName, kFirst, 0, "Kiv N109i"},
        {kBaud, kFirst, 0, "9600"},
        {kParity, kFirst, 0, "2"},
        {kVersion, kFirst, 0, "1.2 foo"},
        {kBuilt, kFirst, 0, "1600000000"},
        {kFirstAddress, kFirst, 0, "2"},
        {kAddresses, kFirst, 0, "2"},
        {kChannels, kFirst, 0, "канал;"},
        {kRegisters, kFirst, 0, "1"},
        {kFirstAddress, kSecond, 0, "5"},
        // Nobody on this line: cleared outputs.
        {kName, kStranger, -4, ""},
        {kParity, kStranger, -4, "255"},
        {kVersion, kStranger, -4, "0.0 "},
        {kAddresses, kStranger, -4, ""},
    };
    for (const auto& c : cases) {
        std::string value;
        EXPECT_EQ(c.query.run(master_, c.id, value), c.result)
            << c.query.name << " " << c.id.serial;
        EXPECT_EQ(value, c.value) << c.query.name << " " << c.id.serial;
    }
}

TEST_F(MasterQueriesTest, AnInactiveMasterStillNamesItsDevices) {
    master_.SetActivationState(ActivationState::Deactivated);
    for (const Query* q : {&kName, &kBaud, &kParity}) {
        std::string value;
        EXPECT_EQ(q->run(master_, kFirst, value), 0) << q->name;
    }
    for (const Query* q : {&kVersion, &kBuilt, &kMarked, &kErrors, &kImage, &kFirstAddress,
                           &kAddresses, &kChannels, &kRegisters}) {
        std::string value;
        EXPECT_EQ(q->run(master_, kFirst, value), -11) << q->name;
    }
    std::int32_t progress = 5;
    EXPECT_EQ(master_.GetDeviceProgress(kFirst, progress), -11);
    EXPECT_EQ(progress, 0);
    EXPECT_EQ(master_.SetDeviceConfiguration(kFirst, {1}), -11);
}

TEST_F(MasterQueriesTest, SlavesListAndNewConfiguration) {
    std::vector<DeviceIdentity> slaves{{1, 1}};
    EXPECT_EQ(master_.GetSlaves(slaves), 0);
    EXPECT_EQ(slaves, (std::vector<DeviceIdentity>{kFirst, kSecond}));

    EXPECT_EQ(master_.SetDeviceConfiguration(kSecond, {4, 5}), 0);
    EXPECT_EQ(master_.SetDeviceConfiguration(kStranger, {4, 5}), -4);
    EXPECT_EQ(master_.CopySlaves().at(kSecond).NewConfiguration(), (ConfigurationImage{4, 5}));

    // A search that finds nobody leaves an empty list, and still 0.
    line_.AddDevice(2, {});
    line_.AddDevice(5, {});
    Search(6);
    EXPECT_EQ(master_.GetSlaves(slaves), 0);
    EXPECT_TRUE(slaves.empty());
}

TEST_F(MasterQueriesTest, IdleMasterHasNoModuleToAsk) {
    EXPECT_EQ(master_.GetProgress(), 100);
    std::uint8_t kind = 9, flag = 9;
    std::int32_t ms = 9, progress = 9;
    EXPECT_EQ(master_.GetProcessKind(kind), -12);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(master_.GetRequestDelay(ms), -12);
    EXPECT_EQ(ms, 0);
    EXPECT_EQ(master_.SetRequestDelay(5), -12);
    EXPECT_EQ(master_.IsScanAddress(3, flag), -12);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(master_.SelectAddress(3, false), -12);
    EXPECT_EQ(master_.GetDeviceProgress(kFirst, progress), -12);
    EXPECT_EQ(progress, 0);
}

// The answer to the version request at `address` waits until the test lets it
// go, so the search stays on that address while the test asks.
class HeldSearchTest : public MasterQueriesTest {
protected:
    void HoldAt(std::uint8_t address) {
        gate_.Close();
        line_.OnRequest([this, address](const test::SeenRequest& r) {
            if (r.address == address && r.function == 69)
                gate_.Pass();
        });
    }
    void TearDown() override {
        gate_.Open();
        master_.Interrupt();
        WaitIdle();
    }

    test::Gate gate_;
};

TEST_F(HeldSearchTest, RunningSearchAnswersForItsTable) {
    HoldAt(2);
    ASSERT_EQ(master_.StartSlaveSearch(), 0);
    ASSERT_TRUE(gate_.WaitReached());

    std::uint8_t kind = 0;
    EXPECT_EQ(master_.GetProcessKind(kind), 0);
    EXPECT_EQ(kind, ModuleKind::SlaveFinder);
    const int progress = master_.GetProgress();
    EXPECT_GE(progress, 1);  // address 1 is behind it
    EXPECT_LT(progress, 100);
    std::int32_t deviceProgress = -1;
    EXPECT_EQ(master_.GetDeviceProgress(kMaster, deviceProgress), 0);
    EXPECT_EQ(deviceProgress, progress);
    EXPECT_EQ(master_.GetDeviceProgress(kStranger, deviceProgress), -13);

    std::int32_t ms = -1;
    EXPECT_EQ(master_.SetRequestDelay(25), 0);
    EXPECT_EQ(master_.GetRequestDelay(ms), 0);
    EXPECT_EQ(ms, 25);

    // Addresses outside the table, including ones that would alias a table
    // entry in 8 bits (300 = 44 + 256), are never in it and never selected.
    struct Case {
        int address;
        std::uint8_t scanned;
    };
    for (const Case c :
         {Case{1, 1}, Case{63, 1}, Case{0, 0}, Case{64, 0}, Case{300, 0}, Case{-212, 0}}) {
        std::uint8_t scanned = 9, selected = 9;
        EXPECT_EQ(master_.IsScanAddress(c.address, scanned), 0);
        EXPECT_EQ(scanned, c.scanned) << c.address;
        EXPECT_EQ(master_.IsAddressSelected(c.address, selected), 0);
        EXPECT_EQ(selected, c.scanned) << c.address;
    }
    EXPECT_EQ(master_.SelectAddress(300, false), 0);
    std::uint8_t selected = 0;
    master_.IsAddressSelected(44, selected);
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(master_.SelectAddress(44, false), 0);
    master_.IsAddressSelected(44, selected);
    EXPECT_EQ(selected, 0);
}

TEST_F(HeldSearchTest, ModuleSettingsOfAnotherKindAreRefused) {
    // A process whose module is not a Modbus module (as an address
    // initialisation): its kind answers, its pause and table do not.
    class Plain : public CFunctionModule {
    public:
        Plain() { kind_ = ModuleKind::HiddenProtocolInitializer; }
        int Start() override { return 0; }
        int FillRequest(ExchangePackage& package) override {
            CFunctionModule::FillRequest(package);
            package.kind = ModuleKind::LocalPause;
            return 0;
        }
        int GetProgress() override { return 40; }
    };
    CModbusMaster::ProcessStart start;
    start.startText = ": начало";
    start.create = [](const std::vector<CModbusDevice*>&, std::unique_ptr<CFunctionModule>& m) {
        m = std::make_unique<Plain>();
        return 0;
    };
    ASSERT_EQ(master_.StartProcess(start), 0);
    std::uint8_t kind = 0, flag = 0;
    EXPECT_EQ(master_.GetProcessKind(kind), 0);
    EXPECT_EQ(kind, ModuleKind::HiddenProtocolInitializer);
    EXPECT_EQ(master_.GetProgress(), 40);
    EXPECT_EQ(master_.SetRequestDelay(5), -12);
    EXPECT_EQ(master_.IsScanAddress(3, flag), -12);
    EXPECT_EQ(master_.Interrupt(), 0);
}

TEST(MasterFindDeviceByAddress, FirstSlaveInIdentityOrderThenTheOwnDevice) {
    // A device with a name structure answers at its address and the next one,
    // so address 3 belongs to the device at 2 and to the device at 3.
    struct Case {
        std::uint64_t serialAt2, serialAt3;
        std::uint8_t address;
        int result;
        std::uint64_t found;
    };
    for (const Case c :
         {Case{0x50, 0x40, 3, 0, 0x40}, Case{0x40, 0x50, 3, 0, 0x40}, Case{0x40, 0x50, 2, 0, 0x40},
          Case{0x40, 0x50, 4, -4, 0}, Case{0x40, 0x50, 1, 0, 0x99}}) {
        FakeRtuLine line;
        // The converter itself answers at 1 and becomes the master's own device.
        line.AddDevice(
            1, ImageBuilder().Identification(25, 0x99, 0, 1).CanInterface(500).Configuration());
        line.AddDevice(2, QueriedSensor(11, c.serialAt2, 2, true));
        line.AddDevice(3, QueriedSensor(11, c.serialAt3, 3));
        TestCanMaster master(line, {25, 0x99});
        master.Start();
        master.Open();
        ASSERT_EQ(master.StartSlaveSearch(), 0);
        for (int a = 4; a <= 63; ++a)
            master.SelectAddress(a, false);
        ASSERT_TRUE(WaitUntil([&] { return master.GetProcessState() == ProcessState::Idle; }));
        ASSERT_EQ(master.GetSlaveCount(), 2u);

        DeviceIdentity found{1, 1};
        EXPECT_EQ(master.FindDeviceByAddress(c.address, found), c.result) << +c.address;
        EXPECT_EQ(found.serial, c.found) << +c.address;
        if (c.found == 0x99) {
            EXPECT_EQ(found, (DeviceIdentity{25, 0x99}));
        }
    }
}

TEST_F(MasterQueriesTest, SavesTheFilesOfItsOwnDevicesOnly) {
    velkor::testing::TempDir folder;
    EXPECT_EQ(master_.SaveConfigurations({kStranger, kFirst, kMaster}, folder.Path()), 0);
    std::set<std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(folder.Path()))
        files.insert(f.path().filename().string());
    // A configuration file for the sensor and for the line (the reports need
    // descriptors, which no search reads); nothing for the stranger.
    EXPECT_EQ(files, (std::set<std::string>{"COM7.dat", "Kiv N109i № 0x1a2b.dat"}));
    // Without descriptors there is no address table to write.
    velkor::testing::TempDir tables;
    std::size_t written = 0;
    std::vector<LogEntry> log;
    master_.TakeLog(log);
    EXPECT_EQ(master_.SaveAddressTables({kFirst, kMaster}, true, tables.Path(), &written), 0);
    EXPECT_TRUE(std::filesystem::is_empty(tables.Path()));
    EXPECT_EQ(written, 0u);
    // ... which the log says for each of them.
    master_.TakeLog(log);
    std::vector<std::string> said;
    for (const LogEntry& e : log)
        said.push_back(e.text);
    EXPECT_EQ(said, (std::vector<std::string>{
                        "Таблица адресов Kiv N109i № 0x1a2b не сгенерирована: описатели "
                        "настроек не прочитаны",
                        "Таблица адресов COM7 не сгенерирована: описатели настроек не прочитаны"}));
}

// A FIFO or a folder where a device's backup goes is left as it is, at once,
// and is one line of the master's log; the other devices' files are written.
TEST_F(MasterQueriesTest, AFileThatIsNotWrittenIsOneLineOfTheLog) {
    velkor::testing::TempDir folder;
    velkor::testing::FifoTrap fifo(folder / "Kiv N109i № 0x1a2b.dat");
    ASSERT_TRUE(fifo.Made());
    std::vector<LogEntry> log;
    master_.TakeLog(log);
    EXPECT_TRUE(fifo.ReturnsByItself([&] {
        EXPECT_EQ(master_.SaveConfigurations({kFirst, kMaster}, folder.Path()), 0);
    }));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "COM7.dat"));
    EXPECT_EQ(std::filesystem::status(fifo.Path()).type(), std::filesystem::file_type::fifo);
    master_.TakeLog(log);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text,
              "Файл " + fifo.Path() + " не записан: это канал FIFO, а не обычный файл");
}

}  // namespace
