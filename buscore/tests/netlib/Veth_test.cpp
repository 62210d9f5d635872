// The real interface path: the library in one namespace, a converter and a
// serial device server in another, joined by a veth pair with link-local
// addresses. The library lists the machine's adapters itself and follows the
// kernel's address events.
#include <gtest/gtest.h>

#include "NetNs.h"
#include "NetlibTestSupport.h"
#include "sim/netconv/KdcpConverterSim.h"
#include "sim/netconv/SnmpAgentSim.h"
#include "sim/nxxx/RtuFrame.h"

namespace {

using namespace velkor::sim;
using nettest::Ip;
using nettest::Library;
using nettest::WaitUntil;

TEST(Veth, DiscoveryAndLinksCrossARealInterfaceAndFollowAddressChanges) {
    nettest::NetNs here, there;
    REQUIRE_NETNS(here);
    REQUIRE_NETNS(there);
    ASSERT_EQ(here.Veth("vk0", there, "vk1"), 0);
    ASSERT_EQ(here.AddAddress("vk0", "169.254.77.1", 24), 0);
    ASSERT_EQ(there.AddAddress("vk1", "169.254.77.2", 24), 0);

    std::unique_ptr<KdcpConverterSim> converter;
    std::unique_ptr<SnmpAgentSim> agent;
    const EthLibDeviceId kdcp{0xC00C, 46, 0};
    const EthLibDeviceId server{0x41100015, 46, 0};
    there.Run([&] {
        KdcpConverterOptions c;
        c.id = kdcp;
        c.addressNet = Ip("169.254.77.2");
        c.line = nettest::OneDeviceLine();
        converter = std::make_unique<KdcpConverterSim>(c);
        SnmpAgentOptions s;
        s.addressNet = Ip("169.254.77.2");
        s.sysName = "NE-4110A_21";
        s.dataPort = 4001;
        agent = std::make_unique<SnmpAgentSim>(s);
        ASSERT_TRUE(nettest::Started(*converter));
        ASSERT_TRUE(nettest::Started(*agent));
    });
    ASSERT_TRUE(converter && agent);

    EthLibOptions options = nettest::LoopbackOptions();
    options.addresses = nullptr;  // the machine's own adapters, without loopback
    std::unique_ptr<Library> lib;
    here.Run([&] { lib = std::make_unique<Library>(options); });
    ASSERT_TRUE(lib->Discover());
    ASSERT_TRUE(lib->WaitKnown(kdcp));
    ASSERT_TRUE(lib->WaitKnown(server));
    EXPECT_EQ(lib->Address(server), "169.254.77.2:4001");
    EXPECT_EQ(agent->Senders(), std::set<std::uint32_t>{Ip("169.254.77.1")});

    ASSERT_TRUE(lib->Link(kdcp));
    SlaveRequest r;
    r.address = 5;
    r.function = 3;
    r.count = 1;
    const Bytes request = EncodeRequest(r);
    ASSERT_EQ(EthLibSend(**lib, &kdcp, 0, reinterpret_cast<const char*>(request.data()),
                         static_cast<int>(request.size())),
              kEthLibOk);
    EXPECT_EQ(lib->ReceiveAtLeast(kdcp, request.size() + 7).size(), request.size() + 7);

    // The adapter loses its address and gets another: the library's sockets move.
    ASSERT_EQ(here.DeleteAddress("vk0", "169.254.77.1", 24), 0);
    ASSERT_EQ(here.AddAddress("vk0", "169.254.77.3", 24), 0);
    EXPECT_TRUE(WaitUntil([&] { return agent->Senders().count(Ip("169.254.77.3")) == 1; }));
    const int probes = converter->Probes();
    EXPECT_TRUE(WaitUntil([&] { return converter->Probes() > probes + 1; }));
    EXPECT_TRUE(lib->WaitKnown(server));

    lib.reset();
    there.Run([&] {
        converter.reset();
        agent.reset();
    });
}

}  // namespace
