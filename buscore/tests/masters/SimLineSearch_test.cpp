// A whole device search through the simulated RS-485 line, on the virtual clock.
#include <gtest/gtest.h>

#include "TestMasters.h"
#include "buscore/config/ImageBuilder.h"
#include "sim/nxxx/SimInProcessPort.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/platform/clock.h"

namespace {

using test::LogTexts;
using test::TestRs485Master;
using test::WaitUntil;
using velkor::platform::ScopedClock;
using velkor::platform::VirtualClock;
using velkor::sim::SimDevice;
using velkor::sim::SimInProcessPort;
using velkor::sim::SimLine;

class SimPortLink : public IByteLink {
public:
    explicit SimPortLink(SimInProcessPort& port) : port_(port) {}
    int Write(const std::uint8_t* data, std::size_t n) override { return port_.Write(data, n); }
    int Available() override { return port_.Available(); }
    int Read(std::uint8_t* data, std::size_t n) override { return port_.Read(data, n); }

private:
    SimInProcessPort& port_;
};

SimDevice Sensor(std::int32_t type, std::uint64_t serial, std::uint8_t address, bool named) {
    SimDevice d(type, serial, {address});
    ImageBuilder b;
    b.Identification(type, serial, 1700000000, address).Rs485Interface(19200, 1).Channel("T1");
    if (named)
        b.Name("датчик");
    d.configuration = b.PadTo(300).Configuration();
    d.version.board = "board";
    return d;
}

TEST(SimLineSearch, FindsEveryDeviceOnTheLine) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    SimLine line({19200, 1});
    ASSERT_EQ(line.AddDevice(Sensor(11, 0x1A2B, 3, true)), 0);
    ASSERT_EQ(line.AddDevice(Sensor(20, 0x42, 40, false)), 0);
    SimDevice broken = Sensor(14, 0x7, 9, false);
    broken.faults.corruptCrc = true;
    ASSERT_EQ(line.AddDevice(std::move(broken)), 0);

    SimInProcessPort port(line);
    SimPortLink link(port);
    {
        TestRs485Master master(link, 3, 19200);
        master.Start();
        master.Open();
        ASSERT_EQ(master.StartSlaveSearch(), 0);
        ASSERT_TRUE(WaitUntil([&] { return master.GetProcessState() == ProcessState::Idle; }));

        const auto slaves = master.CopySlaves();
        ASSERT_EQ(slaves.size(), 2u);
        const CModbusSlave& named = slaves.at({11, 0x1A2B});
        std::vector<std::uint8_t> addresses;
        named.GetBusAddresses(addresses);
        EXPECT_EQ(addresses, (std::vector<std::uint8_t>{3, 4}));
        EXPECT_EQ(named.GetBuildTime(), 1700000000);
        EXPECT_STREQ(named.GetVersionInfo().boardName, "board");
        EXPECT_EQ(named.Configuration().size(), 300u);
        EXPECT_EQ(slaves.at({20, 0x42}).GetFirstAddress(), 40);

        const auto log = LogTexts(master);
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 3],
                  "Мастер COM3: окончание поиска слейвов, найдено устройств: 2");
        EXPECT_EQ(log[log.size() - 2],
                  "Мастер COM3: найдено устройство с адресом 3: Kiv N109i № 1a2b");
        EXPECT_EQ(log.back(), "Мастер COM3: найдено устройство с адресом 40: Kiv N114 № 42");
    }
}

}  // namespace
