// Address assignment end to end through the facade: devices sharing an address
// on a simulated line get addresses of their own and are found there by the
// next search; an empty line and a line that never falls silent end the
// window; a line without the protocol sends nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "../HiddenProtocolFrames.h"
#include "SimLineWorks.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/modules/ModuleKinds.h"
#include "sim/nxxx/LineDescription.h"
#include "velkor/platform/clock.h"

namespace simworks {
namespace {

using velkor::sim::AnswerChunk;
using velkor::sim::Bytes;
using velkor::sim::SimDevice;

SimDevice Sensor(std::uint64_t serial, std::uint8_t address, std::vector<double> moments) {
    SimDevice d = SimSensor(serial, address);
    d.discoveryAnswersMs = std::move(moments);
    return d;
}

class FacadeAddresses : public SimFacadeTest {
protected:
    std::vector<std::pair<DeviceIdentity, std::uint8_t>> Search() {
        EXPECT_EQ(facade.StartSlaveSearch(master), 0);
        EXPECT_TRUE(WaitIdle());
        std::vector<DeviceIdentity> slaves;
        facade.GetSlaves(master, slaves);
        std::vector<std::pair<DeviceIdentity, std::uint8_t>> found;
        for (const auto& s : slaves) {
            std::uint8_t address = 0;
            facade.GetDeviceFirstBusAddress(OnLine(s), address);
            found.emplace_back(s, address);
        }
        return found;
    }
};

TEST_F(FacadeAddresses, ThreeDevicesSharingAddressOneGetAddressesOfTheirOwn) {
    // Two answer at the same moment (a collision); every device answers once clean.
    ASSERT_EQ(line.AddDeviceSharingAddress(Sensor(0x30, 1, {100, 5000})), 0);
    ASSERT_EQ(line.AddDeviceSharingAddress(Sensor(0x10, 1, {100, 9000})), 0);
    ASSERT_EQ(line.AddDeviceSharingAddress(Sensor(0x20, 1, {2000})), 0);

    const double started = velkor::platform::SteadyMilliseconds();
    ASSERT_EQ(facade.StartAddressInitialization(master, 115200), 0);
    ASSERT_TRUE(WaitIdle());
    EXPECT_GE(velkor::platform::SteadyMilliseconds() - started, 20000);

    const std::string m = "Мастер " + MasterName() + ": ";
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         m + "начало инициализации слейвов",
                         m + "найдено устройство с адресом 1: № 20",
                         m + "найдено устройство с адресом 1: № 30",
                         m + "найдено устройство с адресом 1: № 10",
                         m + "инициализация устройства с адресом 1: № 10 новый адрес - 1",
                         m + "инициализация устройства с адресом 1: № 20 новый адрес - 3",
                         m + "инициализация устройства с адресом 1: № 30 новый адрес - 4",
                         m + "окончание инициализации устройств",
                     }));
    EXPECT_EQ(line.TakeAssignments(), (std::vector<std::pair<std::uint64_t, std::uint8_t>>{
                                          {0x10, 1}, {0x20, 3}, {0x30, 4}}));
    EXPECT_EQ(converter->restores.load(), 1);
    std::uint32_t initialized = 0;
    EXPECT_EQ(facade.GetInitializedDeviceCount(master, initialized), 0);
    EXPECT_EQ(initialized, 3u);

    EXPECT_EQ(Search(), (std::vector<std::pair<DeviceIdentity, std::uint8_t>>{
                            {{11, 0x10}, 1}, {{11, 0x20}, 3}, {{11, 0x30}, 4}}));
}

// A device at the factory address beside one that also answers at the next
// address (its named channels): it is moved past both, not onto the second,
// and the next search finds both.
TEST_F(FacadeAddresses, NobodyIsMovedOntoTheFurtherAddressOfAnotherDevice) {
    velkor::sim::LineDescription description;
    std::string error;
    ASSERT_EQ(velkor::sim::ParseLineDescription(
                  "<line baud='115200' parity='odd'>"
                  "<device address='3' type='13' serial='0x6b01' registers='150' channels='2'"
                  " name='Насос' discovery-answers='100'/>"
                  "<device address='2' type='20' serial='0x6b02' channels='1'"
                  " discovery-answers='3000'/></line>",
                  ".", description, error),
              0)
        << error;
    ASSERT_EQ(velkor::sim::BuildLine(description, line, error), 0) << error;
    const DeviceIdentity first{13, 0x6b01};
    const DeviceIdentity second{20, 0x6b02};
    ASSERT_EQ(Search(),
              (std::vector<std::pair<DeviceIdentity, std::uint8_t>>{{first, 3}, {second, 2}}));
    std::vector<std::uint8_t> addresses;
    ASSERT_EQ(facade.GetDeviceBusAddresses(OnLine(first), addresses), 0);
    ASSERT_EQ(addresses, (std::vector<std::uint8_t>{3, 4}));
    Log();

    ASSERT_EQ(facade.StartAddressInitialization(master, 115200), 0);
    ASSERT_TRUE(WaitIdle());
    const std::string m = "Мастер " + MasterName() + ": ";
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         m + "начало инициализации слейвов",
                         m + "найдено устройство с адресом 3: № 6b01",
                         m + "найдено устройство с адресом 2: № 6b02",
                         m + "инициализация устройства с адресом 3: № 6b01 новый адрес - 3",
                         m + "инициализация устройства с адресом 2: № 6b02 новый адрес - 5",
                         m + "окончание инициализации устройств",
                     }));
    EXPECT_EQ(Search(),
              (std::vector<std::pair<DeviceIdentity, std::uint8_t>>{{first, 3}, {second, 5}}));
}

// A device the search found at 63 with named channels (their address, 64,
// past the bus) is moved where both of its addresses fit, off the address a
// device at 3 holds, and the next search finds it there.
TEST_F(FacadeAddresses, NamedChannelsPastTheBusMoveTheirDeviceWhereTheyFit) {
    velkor::sim::LineDescription description;
    std::string error;
    ASSERT_EQ(velkor::sim::ParseLineDescription(
                  "<line baud='115200' parity='odd'>"
                  "<device address='63' type='13' serial='0x6b03' registers='150' channels='2'"
                  " name='Насос' discovery-answers='100'/>"
                  "<device address='3' type='20' serial='0x6b04' channels='1'"
                  " discovery-answers='3000'/></line>",
                  ".", description, error),
              0)
        << error;
    ASSERT_EQ(velkor::sim::BuildLine(description, line, error), 0) << error;
    const DeviceIdentity named{13, 0x6b03};
    const DeviceIdentity other{20, 0x6b04};
    ASSERT_EQ(Search(),
              (std::vector<std::pair<DeviceIdentity, std::uint8_t>>{{named, 63}, {other, 3}}));
    Log();

    ASSERT_EQ(facade.StartAddressInitialization(master, 115200), 0);
    ASSERT_TRUE(WaitIdle());
    const std::string m = "Мастер " + MasterName() + ": ";
    const auto said = Log();
    EXPECT_NE(std::find(said.begin(), said.end(),
                        m + "инициализация устройства с адресом 63: № 6b03 новый адрес - 4"),
              said.end())
        << ::testing::PrintToString(said);
    EXPECT_EQ(Search(),
              (std::vector<std::pair<DeviceIdentity, std::uint8_t>>{{named, 4}, {other, 3}}));
    std::vector<std::uint8_t> addresses;
    ASSERT_EQ(facade.GetDeviceBusAddresses(OnLine(named), addresses), 0);
    EXPECT_EQ(addresses, (std::vector<std::uint8_t>{4, 5}));
}

// Nobody answered: the line keeps the rate it had (a serial port has no
// stored rate of its own to go back to) and the log says why.
TEST_F(FacadeAddresses, AnEmptyLineEndsAfterTheWindowWithoutAssignmentsAtItsOwnRate) {
    std::uint32_t initialized = 0;
    EXPECT_EQ(facade.GetInitializedDeviceCount(master, initialized), -12);
    std::int32_t before = 0;
    ASSERT_EQ(facade.GetDeviceBaudRate(OnLine(master), before), 0);
    ASSERT_NE(before, 57600);
    const double started = velkor::platform::SteadyMilliseconds();
    ASSERT_EQ(facade.StartAddressInitialization(master, 57600), 0);
    ASSERT_TRUE(WaitIdle());
    EXPECT_GE(velkor::platform::SteadyMilliseconds() - started, 20000);
    const std::string m = "Мастер " + MasterName() + ": ";
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         m + "начало инициализации слейвов",
                         m + "окончание инициализации устройств: ни одно устройство не "
                             "ответило, скорость линии не изменена"}));
    EXPECT_TRUE(line.TakeAssignments().empty());
    std::int32_t after = 0;
    ASSERT_EQ(facade.GetDeviceBaudRate(OnLine(master), after), 0);
    EXPECT_EQ(after, before);
    EXPECT_EQ(facade.GetInitializedDeviceCount(master, initialized), 0);
    EXPECT_EQ(initialized, 0u);
}

// A slow line that babbles through the whole window: the window still ends,
// and an answer deep in the noise (far past the first 2048 bytes) is found.
class NoisyLine : public FacadeAddresses {
protected:
    NoisyLine() : FacadeAddresses() { line.SetSettings({9600, 1}); }
};

TEST_F(NoisyLine, TheWindowEndsAndTheWholeStreamIsScanned) {
    const double charMs = line.CharMs();
    line.SetRawHandler([&](const Bytes& frame) -> std::optional<std::vector<AnswerChunk>> {
        if (frame != hidden_frames::kDiscovery)
            return std::nullopt;
        // 50 s of noise with the fixture's answer at about 14 s.
        Bytes noise(static_cast<std::size_t>(50000 / charMs));
        std::uint32_t x = 12345;
        for (auto& b : noise) {
            x = x * 1103515245 + 12345;
            b = static_cast<std::uint8_t>(x >> 24) | 0x01;  // never a 0xED answer mark
        }
        const auto at = static_cast<std::size_t>(14000 / charMs);
        std::copy(hidden_frames::kAnswerFrom5.begin(), hidden_frames::kAnswerFrom5.end(),
                  noise.begin() + static_cast<std::ptrdiff_t>(at));
        return std::vector<AnswerChunk>{{5, std::move(noise)}};
    });
    ASSERT_EQ(facade.StartAddressInitialization(master, 9600), 0);
    ASSERT_TRUE(WaitIdle());
    // How long the window ran, by the master's own stamps on its first and
    // last lines: measured here, it would also count the virtual time that
    // idle threads pass while a loaded machine keeps this thread from looking.
    std::vector<LogEntry> entries;
    facade.TakeLog(entries);
    ASSERT_GE(entries.size(), 2u);
    const double tookMs = static_cast<double>(entries.back().utcTicks - entries.front().utcTicks) /
                          10000;  // FILETIME ticks of 100 ns
    EXPECT_GE(tookMs, 20000);
    EXPECT_LT(tookMs, 50000);  // the noise goes on until 50 s
    const std::string m = "Мастер " + MasterName() + ": ";
    EXPECT_EQ(entries.front().text, m + "начало инициализации слейвов");
    EXPECT_EQ(entries.back().text, m + "окончание инициализации устройств");
    EXPECT_NE(std::find_if(entries.begin(), entries.end(),
                           [&](const LogEntry& e) {
                               return e.text ==
                                      m + "найдено устройство с адресом 5: № 11223344556677";
                           }),
              entries.end());
    EXPECT_EQ(line.TakeAssignments(),
              (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{hidden_frames::kSerial, 5}}));
}

TEST(AddressAssignmentWithoutTheProtocol, ALineWithoutItSendsNothing) {
    test::FakeRtuLine wire;
    test::TestCanMaster can(wire, {DeviceTypes::UsbCan, 1});
    can.Start();
    can.Open();
    EXPECT_EQ(can.StartAddressInitialization(115200), -2);
    EXPECT_EQ(can.GetProcessState(), ProcessState::Idle);
    EXPECT_EQ(wire.RequestCount(), 0u);
}

}  // namespace
}  // namespace simworks
