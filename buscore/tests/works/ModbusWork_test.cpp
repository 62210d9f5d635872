// The facade over in-process converter lines: its life cycle, the routing of
// every kind of operation and its codes, the master list, the merged log.
#include "buscore/works/ModbusWork.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "WorksTestSupport.h"
#include "buscore/modules/ModuleKinds.h"
#include "buscore/works/SystemTimeDifference.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/TimeZone.h"

namespace works_test {
namespace {

using namespace std::chrono_literals;
using velkor::platform::SYSTEMTIME;

// Two masters of type 8 and one of type 6, the types FacadeTest registers. kSensorA and kSensorB
// are plugged in behind kUsb1 and kUsb2.
constexpr DeviceIdentity kUsb1{8, 0x10};
constexpr DeviceIdentity kUsb2{8, 0x20};
constexpr DeviceIdentity kCan{6, 0x30};
constexpr DeviceIdentity kSensorA{11, 0xA};  // on kUsb1
constexpr DeviceIdentity kSensorB{20, 0xB};  // on kUsb2

// Keeps only the texts, so logs can be compared without their times.
std::vector<std::string> Texts(const std::vector<LogEntry>& lines) {
    std::vector<std::string> texts;
    for (const auto& l : lines)
        texts.push_back(l.text);
    return texts;
}

// A started facade with the USB types registered and three converters.
class FacadeTest : public ::testing::Test {
protected:
    // The works are registered before the hub plugs in the converters. Sensor(11, 0xA, 2) puts
    // sensor A at address 2, and sensor B sits at address 3.
    void SetUp() override {
        ASSERT_EQ(facade.Start(), 0);
        ASSERT_EQ(facade.AddWork(8), 0);
        ASSERT_EQ(facade.AddWork(6), 0);
        ASSERT_TRUE(hub.Plug(kUsb1, {{2, Sensor(11, 0xA, 2)}}));
        ASSERT_TRUE(hub.Plug(kUsb2, {{3, Sensor(20, 0xB, 3)}}));
        ASSERT_TRUE(hub.Plug(kCan));
    }

    // Opens a converter and searches its line up to address 3.
    void OpenAndSearch(const DeviceIdentity& master) {
        ASSERT_EQ(facade.OpenMaster(master), 0);
        ASSERT_EQ(facade.StartSlaveSearch(master), 0);
        for (int a = 4; a <= 63; ++a)
            ASSERT_EQ(facade.SelectAddress(master, a, false), 0);
        ASSERT_TRUE(WaitUntil([&] {
            std::uint8_t state = 0;
            return facade.GetProcessState(master, state) == 0 && state == ProcessState::Idle;
        }));
    }

    // Opens the gate so that a worker held at it can finish.
    void TearDown() override { gate.Open(); }

    // Outlives the lines whose workers it may hold.
    test::Gate gate;
    // Declared before the facade, so the hub outlives the facade made from its makers.
    ConverterHub hub;
    CModbusWork facade{hub.Makers()};
};

TEST(Facade, BeforeStartEveryCallIsRefusedWithItsOutputsCleared) {
    CModbusWork facade;
    const DeviceIdentity id{1000, 1};
    const LineDevice device{id, {11, 1}};
    // Every output starts with a value other than the one it is reset to, so the reset can be
    // seen.
    std::uint8_t byte = 7;
    std::uint32_t u32 = 7;
    std::int32_t i32 = 7;
    std::int64_t i64 = 7;
    std::string text = "x";
    DeviceVersionInfo version{1, 1, "x"};
    DeviceIdentity identity{1, 1};
    std::vector<DeviceIdentity> ids{{1, 1}};
    std::vector<LogEntry> log(1);
    ConfigurationImage image{1};
    std::vector<ErrorLogRecord> errors(1);
    std::vector<std::uint16_t> registers{1};
    std::vector<std::string> names{"x"};
    std::vector<std::uint8_t> addresses{1};

    struct Case {
        const char* name;
        std::function<int()> call;
        std::function<bool()> cleared;
    };
    const std::vector<Case> cases = {
        {"GetProcessState", [&] { return facade.GetProcessState(id, byte); },
         [&] { return byte == 0; }},
        {"GetDeviceParity", [&] { return facade.GetDeviceParity(device, byte); },
         [&] { return byte == 255; }},
        {"GetMasterCount", [&] { return facade.GetMasterCount(u32); }, [&] { return u32 == 0; }},
        {"GetProgress", [&] { return facade.GetProgress(u32); }, [&] { return u32 == 0; }},
        {"TakeLog", [&] { return facade.TakeLog(log); }, [&] { return log.empty(); }},
        {"GetSlaves", [&] { return facade.GetSlaves(id, ids); }, [&] { return ids.empty(); }},
        {"GetProcessKind", [&] { return facade.GetProcessKind(id, byte); },
         [&] { return byte == 0; }},
        {"GetRequestDelay", [&] { return facade.GetRequestDelay(id, i32); },
         [&] { return i32 == 0; }},
        {"GetLinkText", [&] { return facade.GetLinkText(id, text); }, [&] { return text.empty(); }},
        {"IsMasterActive", [&] { return facade.IsMasterActive(id, byte); },
         [&] { return byte == 0; }},
        {"TakeActivationChanged", [&] { return facade.TakeActivationChanged(id, byte); },
         [&] { return byte == 0; }},
        {"IsScanAddress", [&] { return facade.IsScanAddress(id, 1, byte); },
         [&] { return byte == 0; }},
        {"IsAddressSelected", [&] { return facade.IsAddressSelected(id, 1, byte); },
         [&] { return byte == 0; }},
        {"FindDeviceByAddress", [&] { return facade.FindDeviceByAddress(id, 1, identity); },
         [&] { return identity == DeviceIdentity{}; }},
        {"GetDeviceName", [&] { return facade.GetDeviceName(device, text); },
         [&] { return text.empty(); }},
        {"GetDeviceBaudRate", [&] { return facade.GetDeviceBaudRate(device, i32); },
         [&] { return i32 == 0; }},
        {"GetDeviceProgress", [&] { return facade.GetDeviceProgress(device, i32); },
         [&] { return i32 == 0; }},
        {"GetDeviceVersion", [&] { return facade.GetDeviceVersion(device, version); },
         [&] { return version == DeviceVersionInfo{}; }},
        {"GetDeviceBuildTime", [&] { return facade.GetDeviceBuildTime(device, i64); },
         [&] { return i64 == 0; }},
        {"IsDeviceMarked", [&] { return facade.IsDeviceMarked(device, byte); },
         [&] { return byte == 0; }},
        {"GetDeviceErrors", [&] { return facade.GetDeviceErrors(device, errors); },
         [&] { return errors.empty(); }},
        {"GetDeviceConfiguration", [&] { return facade.GetDeviceConfiguration(device, image); },
         [&] { return image.empty(); }},
        {"GetDeviceChannelRegisters",
         [&] { return facade.GetDeviceChannelRegisters(device, registers); },
         [&] { return registers.empty(); }},
        {"GetDeviceChannelNames", [&] { return facade.GetDeviceChannelNames(device, names); },
         [&] { return names.empty(); }},
        {"GetDeviceBusAddresses", [&] { return facade.GetDeviceBusAddresses(device, addresses); },
         [&] { return addresses.empty(); }},
        {"GetDeviceFirstBusAddress", [&] { return facade.GetDeviceFirstBusAddress(device, byte); },
         [&] { return byte == 0; }},
        {"StartSlaveSearch", [&] { return facade.StartSlaveSearch(id); }, [] { return true; }},
        {"OpenMaster", [&] { return facade.OpenMaster(id); }, [] { return true; }},
        {"CloseMaster", [&] { return facade.CloseMaster(id); }, [] { return true; }},
        {"InterruptProcess", [&] { return facade.InterruptProcess(id); }, [] { return true; }},
        {"RestartConverter", [&] { return facade.RestartConverter(id); }, [] { return true; }},
        {"HasMaster", [&] { return facade.HasMaster(id); }, [] { return true; }},
        {"SetBaudRate", [&] { return facade.SetBaudRate(id, 9600); }, [] { return true; }},
        {"RestoreBaudRate", [&] { return facade.RestoreBaudRate(id); }, [] { return true; }},
        {"SetRequestDelay", [&] { return facade.SetRequestDelay(id, 1); }, [] { return true; }},
        {"SelectAddress", [&] { return facade.SelectAddress(id, 1, false); }, [] { return true; }},
        {"SetDeviceConfiguration", [&] { return facade.SetDeviceConfiguration(device, {1}); },
         [] { return true; }},
        {"SaveConfigurations", [&] { return facade.SaveConfigurations({device}, "/nonexistent"); },
         [] { return true; }},
        {"SaveAddressTables",
         [&] { return facade.SaveAddressTables({device}, true, "/nonexistent"); },
         [] { return true; }},
        {"AddWork(7)", [&] { return facade.AddWork(7); }, [] { return true; }},
        {"AddWork(8)", [&] { return facade.AddWork(8); }, [] { return true; }},
        {"RemoveWork(25)", [&] { return facade.RemoveWork(25); }, [] { return true; }},
        // The operations on one work need only the work, which exists only once started.
        {"GetHigherBaudRate", [&] { return facade.GetHigherBaudRate(8, 9600); },
         [] { return true; }},
        {"GetLowerBaudRate", [&] { return facade.GetLowerBaudRate(1000, 9600); },
         [] { return true; }},
    };
    // Each call on the unstarted facade must give -1 and reset its output.
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_TRUE(c.cleared()) << c.name;
    }

    // The master list leaves both outputs as they were.
    std::vector<DeviceIdentity> masters{{1, 2}};
    std::uint32_t count = 5;
    EXPECT_EQ(facade.GetMasters(masters, count), -1);
    EXPECT_EQ(masters, (std::vector<DeviceIdentity>{{1, 2}}));
    EXPECT_EQ(count, 5u);
    EXPECT_FALSE(facade.IsStarted());
}

TEST(Facade, LifeCycleAndRegistrationCodes) {
    ConverterHub hub;
    CModbusWork facade(hub.Makers());
    // Stop before Start, and a second Start, both give -3.
    EXPECT_EQ(facade.Stop(), -3);
    EXPECT_EQ(facade.Start(), 0);
    EXPECT_EQ(facade.Start(), -3);
    EXPECT_TRUE(facade.IsStarted());

    struct Case {
        const char* what;
        std::function<int()> call;
        int result;
    };
    // The cases run in order, and the state carries from one to the next. Types 7, 0 and 1001 give
    // -2. RemoveWork(25) gives -3 before it is added, 0 after adding, then -3 again.
    for (const Case& c : std::vector<Case>{
             {"AddWork(7)", [&] { return facade.AddWork(7); }, -2},
             {"AddWork(0)", [&] { return facade.AddWork(0); }, -2},
             {"RemoveWork(1001)", [&] { return facade.RemoveWork(1001); }, -2},
             {"AddWork(8)", [&] { return facade.AddWork(8); }, 0},
             {"AddWork(8) again", [&] { return facade.AddWork(8); }, -3},
             {"RemoveWork(25) unregistered", [&] { return facade.RemoveWork(25); }, -3},
             {"AddWork(46)", [&] { return facade.AddWork(46); }, 0},
             {"AddWork(6)", [&] { return facade.AddWork(6); }, 0},
             {"AddWork(25)", [&] { return facade.AddWork(25); }, 0},
             {"RemoveWork(25)", [&] { return facade.RemoveWork(25); }, 0},
             {"RemoveWork(25) again", [&] { return facade.RemoveWork(25); }, -3},
         }) {
        EXPECT_EQ(c.call(), c.result) << c.what;
    }

    // The converter works wait for their watchers' converters: none yet.
    std::uint32_t count = 9;
    // No converter has been plugged in, so no masters are counted.
    EXPECT_EQ(facade.GetMasterCount(count), 0);
    EXPECT_EQ(count, 0u);

    EXPECT_EQ(facade.Stop(), 0);
    EXPECT_FALSE(facade.IsStarted());
    EXPECT_EQ(facade.Stop(), -3);
    // Type 8 and type 6 go only to the usb watcher, and types 46 and 25 only to the ethernet
    // watcher. On Stop, each remaining work is removed in type order (6, 8, 46) from both
    // watchers, ethernet first. Then each watcher is stopped and deleted.
    EXPECT_EQ(hub.Calls(), (std::vector<std::string>{
                               "ethernet Start",
                               "usb Start",
                               "usb AddWork 8",
                               "ethernet AddWork 46",
                               "usb AddWork 6",
                               "ethernet AddWork 25",
                               "ethernet RemoveWork 25",
                               // Stop: every work in type order, then the watchers.
                               "ethernet RemoveWork 6",
                               "usb RemoveWork 6",
                               "ethernet RemoveWork 8",
                               "usb RemoveWork 8",
                               "ethernet RemoveWork 46",
                               "usb RemoveWork 46",
                               "ethernet Stop",
                               "ethernet deleted",
                               "usb Stop",
                               "usb deleted",
                           }));

    // Started again, it begins with no works.
    EXPECT_EQ(facade.Start(), 0);
    // The restarted facade has no works, so AddWork(8) succeeds again instead of giving -3.
    EXPECT_EQ(facade.GetMasterCount(count), 0);
    EXPECT_EQ(facade.AddWork(8), 0);
}

TEST_F(FacadeTest, RoutesByTypeAndSerialAndPassesTheMastersCodes) {
    std::string link = "x";
    std::uint8_t kind = 9;
    struct Case {
        const char* what;
        std::function<int()> call;
        int result;
    };
    for (const Case& c : std::vector<Case>{
             {"HasMaster", [&] { return facade.HasMaster(kUsb1); }, 0},
             {"HasMaster unknown serial",
              [&] {
                  // Serial 0x11 is not plugged in under type 8.
                  return facade.HasMaster({8, 0x11});
              },
              -4},
             {"HasMaster type without work",
              [&] {
                  // Type 46 is known but has no work registered.
                  return facade.HasMaster({46, 0x10});
              },
              -4},
             {"HasMaster no such type",
              [&] {
                  return facade.HasMaster({7, 0x10});
              },
              -4},
             {"a device is no master", [&] { return facade.HasMaster(kSensorA); }, -4},
             {"Interrupt inactive", [&] { return facade.InterruptProcess(kUsb1); }, -11},
             {"search inactive", [&] { return facade.StartSlaveSearch(kCan); }, -11},
             {"GetLinkText", [&] { return facade.GetLinkText(kUsb1, link); }, -15},
             {"GetProcessKind idle", [&] { return facade.GetProcessKind(kUsb1, kind); }, -12},
             {"SetBaudRate", [&] { return facade.SetBaudRate(kUsb1, 9600); }, 0},
             {"RestartConverter without restart", [&] { return facade.RestartConverter(kUsb1); },
              0},
             {"RestartConverter no work",
              [&] {
                  return facade.RestartConverter({25, 1});
              },
              -4},
             {"Close a closed line", [&] { return facade.CloseMaster(kCan); }, 0},
             {"device nobody owns",
              [&] {
                  return facade.GetDeviceName(LineDevice{kUsb1, {11, 0x999}}, link);
              },
              -4},
             {"baud of type without work", [&] { return facade.GetHigherBaudRate(46, 9600); }, -1},
             {"baud of the USB-RS485 work", [&] { return facade.GetHigherBaudRate(8, 230400); },
              230400},
         }) {
        EXPECT_EQ(c.call(), c.result) << c.what;
    }
    EXPECT_EQ(link, "");
    EXPECT_EQ(kind, 0);

    std::uint8_t flag = 9;
    // Active reads 0 before the open and 1 after it.
    EXPECT_EQ(facade.IsMasterActive(kUsb1, flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(facade.OpenMaster(kUsb1), 0);
    EXPECT_EQ(facade.IsMasterActive(kUsb1, flag), 0);
    EXPECT_EQ(flag, 1);
    // The change flag is taken: it reads 1 once, then 0.
    EXPECT_EQ(facade.TakeActivationChanged(kUsb1, flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(facade.TakeActivationChanged(kUsb1, flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(facade.GetProcessState(kUsb1, flag), 0);
    EXPECT_EQ(flag, ProcessState::Idle);
}

// A device is asked on the line named with it: another line does not answer
// for it, also when it holds a device of that identity.
TEST_F(FacadeTest, ADeviceIsAskedOnTheLineNamedWithIt) {
    OpenAndSearch(kUsb1);
    OpenAndSearch(kUsb2);

    std::vector<DeviceIdentity> slaves;
    EXPECT_EQ(facade.GetSlaves(kUsb2, slaves), 0);
    EXPECT_EQ(slaves, (std::vector<DeviceIdentity>{kSensorB}));
    DeviceIdentity found;
    // 3 + 256 is 259, and only its low 8 bits, 3, count.
    EXPECT_EQ(facade.FindDeviceByAddress(kUsb2, 3 + 256, found), 0);  // 8 bits count
    EXPECT_EQ(found, kSensorB);
    // kUsb1 has no device at address 3, and the output is reset.
    EXPECT_EQ(facade.FindDeviceByAddress(kUsb1, 3, found), -4);
    EXPECT_EQ(found, DeviceIdentity{});

    const LineDevice a{kUsb1, kSensorA};
    const LineDevice b{kUsb2, kSensorB};
    std::uint8_t address = 0;
    EXPECT_EQ(facade.GetDeviceFirstBusAddress(b, address), 0);
    EXPECT_EQ(address, 3);
    // A master named as its own device reports first bus address 1.
    EXPECT_EQ(facade.GetDeviceFirstBusAddress({kUsb2, kUsb2}, address), 0);  // a master
    EXPECT_EQ(address, 1);
    std::string name;
    EXPECT_EQ(facade.GetDeviceName(a, name), 0);
    EXPECT_EQ(name, "Kiv N109i");
    EXPECT_EQ(facade.GetDeviceName({kUsb2, kUsb2}, name), 0);
    EXPECT_EQ(name, "Kiv N106");
    // Sensor A named on kUsb2 gives -4 and clears the name.
    EXPECT_EQ(facade.GetDeviceName({kUsb2, kSensorA}, name), -4);
    EXPECT_EQ(name, "");
    std::vector<std::string> channels;
    EXPECT_EQ(facade.GetDeviceChannelNames(a, channels), 0);
    EXPECT_EQ(channels, std::vector<std::string>{"канал"});
    // Channel names come only from slaves, so a master gives -4.
    EXPECT_EQ(facade.GetDeviceChannelNames({kUsb1, kUsb1}, channels), -4);  // of slaves only
    std::vector<std::uint16_t> registers;
    EXPECT_EQ(facade.GetDeviceChannelRegisters(a, registers), 0);
    EXPECT_EQ(registers.size(), 1u);
    EXPECT_EQ(facade.GetDeviceChannelRegisters({kUsb2, kSensorA}, registers), -4);
    EXPECT_TRUE(registers.empty());
    EXPECT_EQ(facade.SetDeviceConfiguration(b, {7}), 0);
    EXPECT_EQ(facade.SetDeviceConfiguration({kUsb1, kSensorB}, {7}), -4);

    // A master that is not active hides its devices' data, not their names.
    ASSERT_TRUE(hub.WithMaster(
        kUsb2, [](ConverterMaster& m) { m.SetActivationState(ActivationState::Deactivated); }));
    std::int32_t baud = 0;
    std::uint8_t parity = 0;
    DeviceVersionInfo version;
    std::int32_t progress = 5;
    EXPECT_EQ(facade.GetDeviceName(b, name), 0);
    EXPECT_EQ(facade.GetDeviceBaudRate(b, baud), 0);
    EXPECT_EQ(baud, 115200);
    EXPECT_EQ(facade.GetDeviceParity(b, parity), 0);
    EXPECT_EQ(parity, 2);
    EXPECT_EQ(facade.GetDeviceVersion(b, version), -4);
    EXPECT_EQ(facade.GetDeviceProgress(b, progress), -4);
    EXPECT_EQ(progress, 0);
    EXPECT_EQ(facade.GetDeviceFirstBusAddress(b, address), -4);
    EXPECT_EQ(facade.SetDeviceConfiguration(b, {7}), -4);
    EXPECT_EQ(facade.GetDeviceVersion(a, version), 0);
    EXPECT_STREQ(version.boardName, "foo");

    // Saving gives every master the entries that name it; each saves its own devices.
    velkor::testing::TempDir folder;
    // Of the three entries, the unknown device writes no file, and the overall result is still 0.
    // One file is written for each known device.
    EXPECT_EQ(facade.SaveConfigurations({b, a, {kUsb1, {11, 0x999}}}, folder.Path()), 0);
    std::set<std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(folder.Path()))
        files.insert(f.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"Kiv N109i № 0xa.dat", "Kiv N114 № 0xb.dat"}));
}

// The line operations reach a device only on the line named, never on
// another line that has it too.
TEST_F(FacadeTest, ALinesOperationsReachOnlyThatLinesDevices) {
    OpenAndSearch(kUsb1);
    OpenAndSearch(kUsb2);
    ConfigurationImage image{9};
    // A device asked on the wrong line gives -4, and the image {9} is cleared.
    EXPECT_EQ(facade.GetLineDeviceConfiguration(kUsb1, kSensorA, image), 0);
    EXPECT_EQ(facade.GetLineDeviceConfiguration(kUsb2, kSensorA, image), -4);
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(facade.SetLineDeviceConfiguration(kUsb2, kSensorB, {7}), 0);
    EXPECT_EQ(facade.SetLineDeviceConfiguration(kUsb1, kSensorB, {7}), -4);
    EXPECT_EQ(facade.SetLineDeviceConfiguration({8, 0x11}, kSensorB, {7}), -4);
    // None of the devices on this line: nothing starts there.
    EXPECT_EQ(facade.StartLineConfigurationWrite(kUsb1, {kSensorB}), 0);
    std::uint8_t state = 0;
    EXPECT_EQ(facade.GetProcessState(kUsb1, state), 0);
    EXPECT_EQ(state, ProcessState::Idle);
    EXPECT_EQ(facade.StartLineConfigurationWrite({8, 0x11}, {kSensorB}), -4);
}

TEST_F(FacadeTest, MastersAreListedByTypeThenSerial) {
    // The new type-6 master with serial 5 sorts before kCan, then the type-8 masters follow. The
    // {1,1} that was there is replaced.
    ASSERT_TRUE(hub.Plug({6, 0x05}));
    std::vector<DeviceIdentity> masters{{1, 1}};
    std::uint32_t count = 0;
    EXPECT_EQ(facade.GetMasters(masters, count), 0);
    EXPECT_EQ(masters, (std::vector<DeviceIdentity>{{6, 0x05}, kCan, kUsb1, kUsb2}));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(facade.GetMasterCount(count), 0);
    EXPECT_EQ(count, 4u);

    // A converter that went away is gone from the list, and from the routing.
    ASSERT_TRUE(hub.Unplug(kUsb1));
    EXPECT_EQ(facade.GetMasters(masters, count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(facade.HasMaster(kUsb1), -4);
    EXPECT_EQ(AliveMasters::DeadCalls().load(), 0);

    // With both works removed, the list is emptied and the count is 0.
    ASSERT_EQ(facade.RemoveWork(6), 0);
    ASSERT_EQ(facade.RemoveWork(8), 0);
    EXPECT_EQ(facade.GetMasters(masters, count), 0);
    EXPECT_TRUE(masters.empty());
    EXPECT_EQ(count, 0u);
}

TEST_F(FacadeTest, ProgressIsTheSmallestOfAllMasters) {
    std::uint32_t percent = 0;
    EXPECT_EQ(facade.GetProgress(percent), 0);
    EXPECT_EQ(percent, 100u);  // idle masters

    // A search that waits at address 2 of one line is behind address 1 only.
    test::Gate& atTwo = gate;
    // The hook passes the gate at the request to address 2 with function 69, holding the search
    // there.
    atTwo.Close();
    ASSERT_TRUE(hub.WithMaster(kUsb1, [&](ConverterMaster& m) {
        m.Line().OnRequest([&](const test::SeenRequest& r) {
            if (r.address == 2 && r.function == 69)
                atTwo.Pass();
        });
    }));
    ASSERT_EQ(facade.OpenMaster(kUsb1), 0);
    ASSERT_EQ(facade.StartSlaveSearch(kUsb1), 0);
    ASSERT_TRUE(atTwo.WaitReached());
    EXPECT_EQ(facade.GetProgress(percent), 0);
    // The other masters are idle at 100, so the smallest is kUsb1's 100 / 63, which is 1 in
    // integer division.
    EXPECT_EQ(percent, 100u / 63);
    std::int32_t device = 0;
    EXPECT_EQ(facade.GetDeviceProgress({kUsb1, kUsb1}, device), 0);
    EXPECT_EQ(device, 100 / 63);
    std::uint8_t kind = 0;
    EXPECT_EQ(facade.GetProcessKind(kUsb1, kind), 0);
    EXPECT_EQ(kind, ModuleKind::SlaveFinder);
    // The gate is opened before the interrupt, so the held worker can go on and stop.
    atTwo.Open();
    EXPECT_EQ(facade.InterruptProcess(kUsb1), 0);

    ASSERT_EQ(facade.RemoveWork(6), 0);
    ASSERT_EQ(facade.RemoveWork(8), 0);
    EXPECT_EQ(facade.GetProgress(percent), 0);
    // With no masters at all, progress is 100.
    EXPECT_EQ(percent, 100u);  // no masters
}

TEST_F(FacadeTest, OnlyAUsbRs485ConverterOpensUnderTheWatcherLock) {
    ASSERT_EQ(facade.OpenMaster(kUsb1), 0);
    ASSERT_EQ(facade.OpenMaster(kCan), 0);
    // The hub's mutex guards lockedAtOpen, so it is held while the map is read.
    std::lock_guard lock(hub.lockedAtOpenMutex);
    EXPECT_TRUE(hub.lockedAtOpen.at(8));
    EXPECT_FALSE(hub.lockedAtOpen.at(6));
}

TEST_F(FacadeTest, AWorkIsRemovedOnlyBetweenOperationsOnItsMasters) {
    // With the gate closed, the open of kCan blocks inside the hub.
    hub.opens.Close();
    std::atomic<int> openResult{99};
    std::thread opener([&] { openResult = facade.OpenMaster(kCan); });
    ASSERT_TRUE(hub.opens.WaitReached());

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        EXPECT_EQ(facade.RemoveWork(6), 0);
        removed = true;
    });
    // The removal waits for the open in progress; give it every chance not to.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(removed.load());
    hub.opens.Open();
    opener.join();
    remover.join();
    // The open already in progress completes with 0, and only after it does the removal take the
    // master away.
    EXPECT_EQ(openResult.load(), 0);
    EXPECT_EQ(facade.HasMaster(kCan), -4);
    EXPECT_EQ(AliveMasters::DeadCalls().load(), 0);
}

TEST(SystemTimeDifference, SecondsInWholeMillisecondsFromTheSecondToTheFirst) {
    // The fields are year, month, week day, day, hour, minute, second, millisecond.
    const SYSTEMTIME noon{2024, 5, 0, 12, 12, 0, 0, 0};
    const SYSTEMTIME noonAndAHalf{2024, 5, 0, 12, 12, 0, 0, 500};
    const SYSTEMTIME invalid{2024, 13, 0, 12, 12, 0, 0, 0};
    velkor::platform::FILETIME noonTicks;
    ASSERT_TRUE(velkor::platform::SystemTimeToFileTime(noon, noonTicks));
    // The ticks are cut to whole milliseconds, then turned into seconds.
    const double noonSeconds =
        static_cast<double>(velkor::platform::ToU64(noonTicks) / 10000) / 1000.0;
    struct Case {
        SYSTEMTIME a, b;
        double seconds;
    };
    for (const Case& c : {
             Case{noonAndAHalf, noon, 0.5},
             Case{noon, noonAndAHalf, -0.5},
             Case{noon, noon, 0},
             // Across the leap day, and a week day that is not looked at.
             Case{{2024, 3, 6, 1, 0, 0, 0, 0}, {2024, 2, 0, 28, 0, 0, 0, 0}, 172800},
             Case{{2024, 1, 1, 1, 0, 0, 0, 1}, {2023, 12, 0, 31, 23, 59, 59, 999}, 0.002},
             // A time that is no calendar time counts as the start of 1601.
             Case{invalid, noon, -noonSeconds},
             Case{noon, invalid, noonSeconds},
             Case{{2024, 2, 0, 30, 0, 0, 0, 0}, {1601, 1, 0, 1, 0, 0, 0, 0}, 0},
         }) {
        EXPECT_DOUBLE_EQ(SystemTimeDifference(c.a, c.b), c.seconds)
            << c.a.wYear << "-" << c.a.wMonth << "-" << c.a.wDay;
    }
}

// Runs the test in a zone with daylight saving, on a virtual wall clock.
struct ZoneAndClock {
    explicit ZoneAndClock(const char* tz) : zone(tz) {}
    velkor::testing::ScopedTimeZone zone;
    velkor::platform::VirtualClock clock;
    // Declared last, so it is destroyed first, while the clock it installs still exists.
    velkor::platform::ScopedClock scoped{clock};
};

TEST(FacadeLog, MergedByTheInstantNotByTheLocalTimeShown) {
    // Central Europe: the night of 2023-10-29, 03:00 summer time is 02:00 again.
    ZoneAndClock zone("CET-1CEST,M3.5.0,M10.5.0/3");
    using std::chrono::seconds;
    const auto at = [](int utcHour, int minute) {
        // at(h, m) adds h hours and m minutes to the base second count.
        return velkor::platform::WallTime(seconds(1698537600 + utcHour * 3600 + minute * 60));
    };
    CModbusWork facade;
    zone.clock.SetWall(at(0, 50));  // 02:50 summer time
    ASSERT_EQ(facade.Start(), 0);
    zone.clock.SetWall(at(0, 59));  // 02:59 summer time
    ASSERT_EQ(facade.AddWork(8), 0);
    zone.clock.SetWall(at(1, 1));  // 02:01 winter time
    ASSERT_EQ(facade.AddWork(6), 0);

    std::vector<LogEntry> log;
    ASSERT_EQ(facade.TakeLog(log), 0);
    // at(1, 1) shows 02:01 but comes after the 02:59 line, so the order follows the instant, not
    // the local time shown.
    EXPECT_EQ(Texts(log), (std::vector<std::string>{"Начало работы с устройствами KivNxxx",
                                                    "Начало работы с мастерами Kiv N106",
                                                    "Начало работы с мастерами Kiv N104"}));
    // Each line shows the local time of its logging.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].time.wHour, 2);
    EXPECT_EQ(log[0].time.wMinute, 50);
    EXPECT_EQ(log[1].time.wMinute, 59);
    EXPECT_EQ(log[2].time.wHour, 2);
    EXPECT_EQ(log[2].time.wMinute, 1);

    // Taken once: the next call brings only what came in between, including
    // lines of one and the same millisecond.
    ASSERT_EQ(facade.RemoveWork(6), 0);
    ASSERT_EQ(facade.RemoveWork(8), 0);
    ASSERT_EQ(facade.TakeLog(log), 0);
    // Type 6 was removed first, so its end line comes first.
    EXPECT_EQ(Texts(log), (std::vector<std::string>{"Окончание работы с мастерами Kiv N104",
                                                    "Окончание работы с мастерами Kiv N106"}));
    // Everything was taken by the call before, so nothing remains.
    ASSERT_EQ(facade.TakeLog(log), 0);
    EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace works_test
