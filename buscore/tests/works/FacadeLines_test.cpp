// The facade driving several simulated serial lines at once, each behind a
// pseudo-terminal published in a private port folder: the ports become
// masters, are opened and searched, and their devices read by identity.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "../masters/ComportTestSupport.h"
#include "buscore/records/DeviceTypeNames.h"
#include "buscore/works/ModbusWork.h"

namespace {

using comport_test::Device;
using comport_test::ScopedPortsDir;
using velkor::testing::WaitUntil;

// Numbers above the udev blocks, so the machine's own ports never mix in.
constexpr std::array<unsigned, 3> kComs{701, 702, 703};
// Builds the identity of the i-th port's master, with type 1000 and the port number as serial, so
// Com(1) is {1000, 702}. i is used to index kComs without a bound check, so it must be below 3.
DeviceIdentity Com(std::size_t i) {
    return {1000, kComs[i]};
}

// server is built from line, and members are initialised in declaration order, so line has to stay
// declared before server.
struct PtyLine {
    velkor::sim::SimLine line;
    velkor::sim::PtyLineServer server{line};
};

class FacadeLinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every server below publishes its pty into this folder, so a folder without a path stops
        // the test before any server starts.
        ASSERT_FALSE(ports.Path().empty());
        for (auto& l : lines)
            l = std::make_unique<PtyLine>();
        lines[0]->line.AddDevice(Device({1}, 11, 0x11));
        lines[0]->line.AddDevice(Device({2}, 20, 0x22));
        lines[1]->line.AddDevice(Device({1}, 11, 0x33, 200));
        lines[1]->line.AddDevice(Device({2, 3}, 12, 0x44));  // one device, two addresses
        lines[2]->line.AddDevice(Device({2}, 11, 0x55));
        // Line i is published under the port number kComs[i], which is what Com(i) names. A failed
        // start prints the server's own error text.
        for (std::size_t i = 0; i < lines.size(); ++i)
            ASSERT_EQ(lines[i]->server.Start(kComs[i], ports.Path()), 0)
                << lines[i]->server.Error();
    }
    // Runs after every test, including one that already stopped the facade itself. The facade
    // stops before the servers, and the servers stop in line order.
    void TearDown() override {
        facade.Stop();
        for (auto& l : lines)
            l->server.Stop();
    }

    // The serial-port masters of the folder's ports, in list order.
    std::vector<DeviceIdentity> FolderMasters() {
        // masters receives every master the facade lists. ours keeps only those of type 1000 with
        // a serial above 400, which takes in 701..703 and leaves out lower port numbers.
        std::vector<DeviceIdentity> masters, ours;
        std::uint32_t count = 0;
        EXPECT_EQ(facade.GetMasters(masters, count), 0);
        // The count output must match the length of the list it came with.
        EXPECT_EQ(count, masters.size());
        for (const auto& m : masters) {
            if (m.type == 1000 && m.serial > 400)
                ours.push_back(m);
        }
        return ours;
    }
    // True only when the query succeeds and reports Idle. A failed query counts as not idle, so a
    // WaitUntil around this keeps polling.
    bool Idle(const DeviceIdentity& master) {
        std::uint8_t state = 0;
        return facade.GetProcessState(master, state) == 0 && state == ProcessState::Idle;
    }

    // Declared first, so it is destroyed last, after the facade and the lines that use its folder.
    ScopedPortsDir ports;
    // Filled anew in SetUp for each test, so every test starts with fresh lines and servers.
    std::array<std::unique_ptr<PtyLine>, 3> lines;
    CModbusWork facade;
};

TEST_F(FacadeLinesTest, SearchesEveryLineAndReadsItsDevicesByIdentity) {
    ASSERT_EQ(facade.Start(), 0);
    ASSERT_EQ(facade.AddWork(1000), 0);
    // After AddWork(1000), exactly the three published ports are listed, in port order.
    ASSERT_EQ(FolderMasters(), (std::vector<DeviceIdentity>{Com(0), Com(1), Com(2)}));

    // The three searches run side by side, each over addresses 1..3 (the rest
    // is deselected while the worker waits before its first request).
    for (std::size_t i = 0; i < kComs.size(); ++i) {
        ASSERT_EQ(facade.OpenMaster(Com(i)), 0);
        ASSERT_EQ(facade.StartSlaveSearch(Com(i)), 0);
        for (int a = 4; a <= 63; ++a)
            ASSERT_EQ(facade.SelectAddress(Com(i), a, false), 0);
    }
    // Each line gets up to 60 seconds for its own search to finish.
    for (std::size_t i = 0; i < kComs.size(); ++i)
        ASSERT_TRUE(WaitUntil([&] { return Idle(Com(i)); }, std::chrono::seconds(60)));

    struct Found {
        DeviceIdentity master;
        std::vector<DeviceIdentity> slaves;
    };
    for (const Found& f : {Found{Com(0), {{11, 0x11}, {20, 0x22}}},
                           Found{Com(1), {{11, 0x33}, {12, 0x44}}}, Found{Com(2), {{11, 0x55}}}}) {
        std::vector<DeviceIdentity> slaves;
        EXPECT_EQ(facade.GetSlaves(f.master, slaves), 0);
        EXPECT_EQ(slaves, f.slaves) << f.master.serial;
    }

    // Each device answers through its own line.
    std::string name;
    EXPECT_EQ(facade.GetDeviceName({Com(1), {12, 0x44}}, name), 0);
    EXPECT_EQ(name, DeviceTypeNames::NameOr(12));
    std::vector<std::uint8_t> addresses;
    EXPECT_EQ(facade.GetDeviceBusAddresses({Com(1), {12, 0x44}}, addresses), 0);
    EXPECT_EQ(addresses, (std::vector<std::uint8_t>{2, 3}));
    ConfigurationImage image;
    EXPECT_EQ(facade.GetDeviceConfiguration({Com(1), {11, 0x33}}, image), 0);
    // 200 is the configuration size given to this device in SetUp.
    EXPECT_EQ(image.size(), 200u);
    DeviceVersionInfo version;
    EXPECT_EQ(facade.GetDeviceVersion({Com(2), {11, 0x55}}, version), 0);
    EXPECT_EQ(version.major, 1);
    EXPECT_STREQ(version.boardName, DeviceTypeNames::NameOr(11).c_str());
    std::int64_t built = 0;
    EXPECT_EQ(facade.GetDeviceBuildTime({Com(0), {20, 0x22}}, built), 0);
    EXPECT_EQ(built, 1'700'000'000);
    std::vector<std::string> channels;
    EXPECT_EQ(facade.GetDeviceChannelNames({Com(0), {11, 0x11}}, channels), 0);
    EXPECT_EQ(channels, std::vector<std::string>{"Канал 1"});
    std::int32_t baud = 0;
    // A master named as its own device answers with its port's baud rate.
    EXPECT_EQ(facade.GetDeviceBaudRate({Com(2), Com(2)}, baud), 0);
    EXPECT_EQ(baud, 19200);
    DeviceIdentity found;
    // Address 3 is the second address of the two-address device, so the search finds that device.
    EXPECT_EQ(facade.FindDeviceByAddress(Com(1), 3, found), 0);
    EXPECT_EQ(found, (DeviceIdentity{12, 0x44}));
    // An unknown serial gives -4.
    EXPECT_EQ(facade.GetDeviceName({Com(0), {11, 0x66}}, name), -4);
    // A device that exists only on another line also gives -4.
    EXPECT_EQ(facade.GetDeviceName({Com(0), {12, 0x44}}, name), -4);  // another line's

    std::uint32_t progress = 0;
    EXPECT_EQ(facade.GetProgress(progress), 0);
    // With every search finished, progress is 100.
    EXPECT_EQ(progress, 100u);

    // One log, earliest first, with every line of every source once.
    std::vector<LogEntry> log;
    ASSERT_EQ(facade.TakeLog(log), 0);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < log.size(); ++i) {
        texts.push_back(log[i].text);
        if (i > 0) {
            // The order is checked at the grain of utcTicks / 10000, so entries falling in the
            // same unit may come in either order.
            EXPECT_LE(log[i - 1].utcTicks / 10000, log[i].utcTicks / 10000);
        }
    }
    const auto has = [&](const std::string& t) {
        // Each text must appear exactly once: a line is neither lost nor repeated when the sources
        // are merged.
        return std::count(texts.begin(), texts.end(), t) == 1;
    };
    EXPECT_EQ(texts.front(), "Начало работы с устройствами KivNxxx");
    EXPECT_TRUE(has("Начало работы с мастерами COM"));
    EXPECT_TRUE(has("Мастер COM702: начало поиска слейвов"));
    EXPECT_TRUE(has(
        "Мастер COM702: найдено устройство с адресом 2: " + DeviceTypeNames::NameOr(12) + " № 44"));
    EXPECT_TRUE(has("Мастер COM703: окончание поиска слейвов, найдено устройств: 1"));
    ASSERT_EQ(facade.TakeLog(log), 0);
    // The first TakeLog took everything, so a second call right after it brings nothing.
    EXPECT_TRUE(log.empty());

    ASSERT_EQ(facade.RemoveWork(1000), 0);
    // Removing the work takes all its masters with it, and its end line is the last entry in the
    // log.
    EXPECT_TRUE(FolderMasters().empty());
    ASSERT_EQ(facade.TakeLog(log), 0);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().text, "Окончание работы с мастерами COM");
    ASSERT_EQ(facade.Stop(), 0);
    // Once the facade is stopped, HasMaster gives -1 instead of the -4 given for an unknown
    // master.
    EXPECT_EQ(facade.HasMaster(Com(0)), -1);
}

TEST_F(FacadeLinesTest, APortWhoseLinkWentAwayIsGoneAfterTheNextListing) {
    ASSERT_EQ(facade.Start(), 0);
    ASSERT_EQ(facade.AddWork(1000), 0);
    ASSERT_EQ(facade.OpenMaster(Com(2)), 0);

    // The link goes while the master holds the port open: the master stays
    // until the work lists the ports again, and answers meanwhile.
    lines[2]->server.Stop();
    // The server is gone, but no new listing has run yet, so all three masters are still listed.
    EXPECT_EQ(FolderMasters().size(), 3u);
    std::uint8_t active = 0;
    EXPECT_EQ(facade.IsMasterActive(Com(2), active), 0);
    EXPECT_EQ(active, 1);

    // Removing and adding the work again lists the folder anew, and this time COM703's link is
    // missing.
    ASSERT_EQ(facade.RemoveWork(1000), 0);
    ASSERT_EQ(facade.AddWork(1000), 0);
    EXPECT_EQ(FolderMasters(), (std::vector<DeviceIdentity>{Com(0), Com(1)}));
    EXPECT_EQ(facade.HasMaster(Com(2)), -4);
    // The other masters still open after the relisting.
    EXPECT_EQ(facade.OpenMaster(Com(0)), 0);
}

}  // namespace
