// The default tree from the devices a search found on a simulated line.
#include <gtest/gtest.h>

#include "masters/ComportProbe.h"
#include "serviceapp/opc/OpcDefaultTags.h"
#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/PtyLineServer.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/testing/Wait.h"

namespace {

using velkor::testing::WaitUntil;

constexpr unsigned kCom = 711;

// Builds a type 11 simulated device with the given addresses, serial and channel count. EXPECT is
// used rather than ASSERT because gtest's fatal assertions only compile in functions returning
// void.
velkor::sim::SimDevice Device(std::vector<std::uint8_t> addresses, std::uint64_t serial,
                              std::uint16_t channels) {
    velkor::sim::DeviceDescription d;
    d.addresses = std::move(addresses);
    d.type = 11;
    d.serial = serial;
    d.channels = channels;
    std::string error;
    auto device = velkor::sim::BuildDevice(d, velkor::sim::LineSettings{}, error);
    EXPECT_TRUE(device.has_value()) << error;
    return std::move(*device);
}

// The line holds two devices: serial 0x10 at address 5 with two channels, and serial 0x2A at
// address 7 with three.
TEST(OpcDefaultTags, ANodePerLineAndDeviceAndAFloatTagPerChannel) {
    comport_test::ScopedPortsDir ports;
    velkor::sim::SimLine line;
    line.AddDevice(Device({5}, 0x10, 2));
    line.AddDevice(Device({7}, 0x2A, 3));
    velkor::sim::PtyLineServer server{line};
    ASSERT_EQ(server.Start(kCom, ports.Path()), 0) << server.Error();

    CModbusWork facade;
    // The list starts with one entry, so finding it empty afterwards shows that
    // BuildDefaultTagList replaces the list rather than only appending to it.
    std::vector<OpcTagInfo> tags{OpcTagInfo{}};
    BuildDefaultTagList(facade, tags);
    EXPECT_TRUE(tags.empty()) << "a facade not started has no masters";

    ASSERT_EQ(facade.Start(), 0);
    ASSERT_EQ(facade.AddWork(1000), 0);
    const DeviceIdentity master{1000, kCom};
    ASSERT_EQ(facade.OpenMaster(master), 0);
    // Deselecting addresses 8 to 63 keeps the search short; both devices, at 5 and 7, lie below
    // that range.
    ASSERT_EQ(facade.StartSlaveSearch(master), 0);
    for (int a = 8; a <= 63; ++a)
        ASSERT_EQ(facade.SelectAddress(master, a, false), 0);
    // Process state 1 is taken here as the line being back from its search; the wait gives up
    // after 60 seconds.
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::uint8_t state = 0;
            return facade.GetProcessState(master, state) == 0 && state == 1;
        },
        std::chrono::seconds(60)));

    BuildDefaultTagList(facade, tags);
    std::string lineName, deviceName;
    const LineDevice device{master, {11, 0x10}};
    ASSERT_EQ(facade.GetDeviceName({master, master}, lineName), 0);
    ASSERT_EQ(facade.GetDeviceName(device, deviceName), 0);
    const std::string m = lineName + "_2c7";  // the port number in hexadecimal
    // The device branch is the device name plus its serial in hexadecimal, so serial 0x10 gives
    // "_10".
    const std::string s = deviceName + "_10";
    // Only our line: the machine's own ports have other numbers.
    std::vector<OpcTagInfo> ours;
    // rfind with position 0 only matches at the start, so this keeps the names beginning with our
    // line's branch.
    for (const auto& t : tags) {
        if (t.fullName.rfind(m, 0) == 0)
            ours.push_back(t);
    }
    // Expected order: the line node, device 0x10's node, its two channel tags, device 0x2A's node
    // at index 4, then its three tags at indices 5 to 7.
    ASSERT_EQ(ours.size(), 1u + 2 + 2 + 3);
    EXPECT_EQ(ours[0].fullName, m);
    EXPECT_FALSE(ours[0].isTag);
    EXPECT_EQ(ours[0].master, master);
    EXPECT_EQ(ours[1].fullName, m + "." + s);
    EXPECT_EQ(ours[1].parentName, m);
    std::vector<std::string> channels;
    ASSERT_EQ(facade.GetDeviceChannelNames(device, channels), 0);
    std::vector<std::uint16_t> registers;
    ASSERT_EQ(facade.GetDeviceChannelRegisters(device, registers), 0);
    ASSERT_EQ(channels.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const OpcTagInfo& t = ours[2 + i];
        EXPECT_EQ(t.fullName, m + "." + s + "." + channels[i]);
        EXPECT_EQ(t.name, channels[i]);
        EXPECT_EQ(t.parentName, s);
        EXPECT_TRUE(t.isTag);
        EXPECT_EQ(t.reg, registers[i]);
        EXPECT_EQ(t.size, 2);
        EXPECT_EQ(t.type, 6);
        EXPECT_EQ(t.address, 5);
        EXPECT_EQ(t.lifeTime, 30u);
        EXPECT_EQ(t.master, master) << "the line, not the device";
    }
    // Index 4 is the second device's node; 0x2A is written in lower-case hexadecimal as "_2a".
    EXPECT_EQ(ours[4].fullName.substr(0, m.size() + 1 + s.size()), m + "." + deviceName + "_2a");
    EXPECT_EQ(ours[7].address, 7);
    // The facade stops before the server that serves its port.
    facade.Stop();
    server.Stop();
}

}  // namespace
