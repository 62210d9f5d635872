// Discovery on real sockets in a private network namespace: KDCP converters
// and SNMP serial device servers simulated on the namespace's loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "NetNs.h"
#include "NetlibTestSupport.h"
#include "sim/netconv/KdcpConverterSim.h"
#include "sim/netconv/SnmpAgentSim.h"

namespace {

using namespace velkor::sim;
using nettest::Ip;
using nettest::Library;
using nettest::WaitUntil;

KdcpConverterOptions Converter(EthLibDeviceId id, const char* address) {
    KdcpConverterOptions o;
    o.id = id;
    o.addressNet = Ip(address);
    o.interfaceNet = Ip("127.0.0.1");
    return o;
}

TEST(Discovery, FindsTwoConvertersAndASerialServer) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        // Two converters, plus a server whose id is the one the library derives from the sysName
        // set below; all three must become known with the right address and flags.
        const EthLibDeviceId rs485{0x0000000A00000001ull, 46, 0};
        const EthLibDeviceId can{0x2002, 25, 0};
        const EthLibDeviceId server{0x41100007, 46, 0};
        KdcpConverterSim a(Converter(rs485, "127.0.0.2"));
        KdcpConverterSim b(Converter(can, "127.0.0.3"));
        SnmpAgentOptions s;
        s.addressNet = Ip("127.0.0.4");
        s.sysName = "NE-4110A_7";
        s.sysLocation = "4001";
        s.dataPort = 4001;
        s.speed = 115200;
        s.parity = 3;
        SnmpAgentSim agent(s);
        ASSERT_TRUE(nettest::Started(a));
        ASSERT_TRUE(nettest::Started(b));
        ASSERT_TRUE(nettest::Started(agent));

        Library lib;
        ASSERT_TRUE(lib.Discover());
        for (const auto& id : {rs485, can, server})
            ASSERT_TRUE(lib.WaitKnown(id)) << id.serial;

        // Converters are reported at the address their reply names and at the simulator's own
        // port; the serial server is reported at its data port 4001.
        EXPECT_EQ(lib.Address(rs485), "127.0.0.2:" + std::to_string(a.Port()));
        EXPECT_EQ(lib.Address(can), "127.0.0.3:" + std::to_string(b.Port()));
        EXPECT_EQ(lib.Address(server), "127.0.0.4:4001");
        // Only the second converter is reported with kEthLibKnownCan besides kEthLibKnownAddress;
        // the flags are bit masks combined with |.
        EXPECT_EQ(lib.Known(rs485), kEthLibKnownAddress);
        EXPECT_EQ(lib.Known(can), kEthLibKnownAddress | kEthLibKnownCan);
        int baud = 0, parity = 0;
        // The serial server's line parameters are the ones its SNMP agent was given, returned
        // unchanged: 115200 baud, parity 3.
        ASSERT_EQ(EthLibGetSerialParams(*lib, &server, &baud, &parity), kEthLibOk);
        EXPECT_EQ(baud, 115200);
        EXPECT_EQ(parity, 3);
        ASSERT_EQ(EthLibGetSerialParams(*lib, &rs485, &baud, &parity), kEthLibOk);
        EXPECT_EQ(baud + parity, 0);  // KDCP tells no serial parameters
        // The first discovery event for the CAN converter comes before any link is made, so its
        // state is kEthLibLinkNone while both known flags are already set.
        ASSERT_TRUE(lib.Seen().WaitAny(can));
        const auto first = lib.Seen().Of(can);
        EXPECT_EQ(first.front().state, kEthLibLinkNone);
        EXPECT_EQ(first.front().known, kEthLibKnownAddress | kEthLibKnownCan);

        // A second start only counts; the first stop keeps discovery running.
        EXPECT_EQ(EthLibStartDiscovery(*lib), kEthLibOk);
        // Discover started discovery once and the call above started it a second time, so after
        // one stop the converter's probe count must still rise.
        EXPECT_EQ(EthLibStopDiscovery(*lib), kEthLibOk);
        const int probes = a.Probes();
        EXPECT_TRUE(WaitUntil([&] { return a.Probes() > probes; }));
        // This stop matches the last start; one more stop has nothing left to stop and gets
        // kEthLibNotFound.
        EXPECT_EQ(EthLibStopDiscovery(*lib), kEthLibOk);
        EXPECT_EQ(EthLibStopDiscovery(*lib), kEthLibNotFound);
    });
}

TEST(Discovery, AConverterThatVanishesIsForgottenAndFoundAgain) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        const EthLibDeviceId id{0x3003, 46, 0};
        KdcpConverterSim converter(Converter(id, "127.0.0.2"));
        ASSERT_TRUE(nettest::Started(converter));
        Library lib;
        ASSERT_TRUE(lib.Discover());
        ASSERT_TRUE(lib.WaitKnown(id));

        // Once the converter stops replying, the library must report it lost: a discovery event
        // with state kEthLibLinkNone and no known flags, after which Known gives 0.
        converter.SetPresent(false);
        ASSERT_TRUE(WaitUntil([&] { return lib.Seen().Saw(id, kEthLibLinkNone, 0); }));
        EXPECT_EQ(lib.Known(id), 0);
        // No address either way: the record says so until housekeeping frees
        // it, and then there is no record at all.
        char ip[16];
        // 16 chars hold the longest dotted IPv4 address plus its terminator; the port pointer is
        // null because only the return code is checked.
        const int rc = EthLibGetAddress(*lib, &id, ip, nullptr);
        EXPECT_TRUE(rc == kEthLibNoAddress || rc == kEthLibNotFound) << rc;

        // When it replies again, it is found anew at the same address and port.
        converter.SetPresent(true);
        ASSERT_TRUE(lib.WaitKnown(id));
        EXPECT_EQ(lib.Address(id), "127.0.0.2:" + std::to_string(converter.Port()));
    });
}

TEST(Discovery, RepliesThatNameNoUsableAddressAreIgnored) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        struct Case {
            const char* what;
            const char* address;
            bool ownPort;  // else port 0
            std::uint16_t status;
        };
        const Case cases[] = {
            {"address 0.0.0.0", "0.0.0.0", true, 0},
            {"a multicast address", "224.0.0.9", true, 0},
            {"the limited broadcast", "255.255.255.255", true, 0},
            {"the loopback subnet's broadcast", "127.255.255.255", true, 0},
            {"port 0", "127.0.0.2", false, 0},
            {"a port that someone else holds", "127.0.0.2", true, 1},
        };
        std::vector<std::unique_ptr<KdcpConverterSim>> converters;
        std::uint64_t serial = 0x100;
        for (const auto& c : cases) {
            auto sim =
                std::make_unique<KdcpConverterSim>(Converter({++serial, 46, 0}, "127.0.0.2"));
            ASSERT_TRUE(nettest::Started(*sim));
            // Advertise replaces the address and port the reply names, so the sender's real
            // address cannot make the reply usable.
            sim->Advertise(Ip(c.address), c.ownPort ? sim->Port() : 0);
            // A nonzero status is set only for the case whose port someone else holds.
            sim->SetStatus(c.status);
            converters.push_back(std::move(sim));
        }
        // A control converter shows that replies do arrive meanwhile.
        const EthLibDeviceId control{0x999, 46, 0};
        KdcpConverterSim good(Converter(control, "127.0.0.3"));
        ASSERT_TRUE(nettest::Started(good));

        Library lib;
        ASSERT_TRUE(lib.Discover());
        ASSERT_TRUE(lib.WaitKnown(control));
        // Three probes per converter give the library several replies from each before the checks;
        // the control converter having been probed as often shows replies kept arriving meanwhile.
        for (const auto& sim : converters)
            ASSERT_TRUE(WaitUntil([&] { return sim->Probes() >= 3; }));
        ASSERT_TRUE(WaitUntil([&] { return good.Probes() >= 3; }));
        for (std::size_t i = 0; i < converters.size(); ++i) {
            const EthLibDeviceId id = converters[i]->Id();
            // A rejected reply leaves neither a record (kEthLibNotFound) nor any discovery event.
            EXPECT_EQ(EthLibGetState(*lib, &id, nullptr, nullptr, nullptr), kEthLibNotFound)
                << cases[i].what;
            EXPECT_TRUE(lib.Seen().Of(id).empty()) << cases[i].what;
        }
    });
}

TEST(Discovery, AReplyThatMovesAConverterIsFollowedAndLogged) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        const EthLibDeviceId id{0x4004, 46, 0};
        KdcpConverterSim converter(Converter(id, "127.0.0.2"));
        ASSERT_TRUE(nettest::Started(converter));
        Library lib;
        ASSERT_TRUE(lib.Discover());
        ASSERT_TRUE(lib.WaitKnown(id));
        // The address before the move, looked for again in the log below.
        const std::string before = lib.Address(id);

        // The address inside the reply counts, not the sender's.
        converter.Advertise(Ip("127.0.0.9"), 4444);
        ASSERT_TRUE(WaitUntil([&] { return lib.Address(id) == "127.0.0.9:4444"; }));
        bool logged = false;
        // The move must be logged in one line that names both the old and the new address.
        for (const auto& text : lib.LogTexts())
            logged = logged || (text.find(before) != std::string::npos &&
                                text.find("127.0.0.9:4444") != std::string::npos);
        EXPECT_TRUE(logged);
    });
}

// One serial device server per case, all on the namespace's loopback at once.
TEST(Discovery, SerialServersAreReportedOnlyAfterACompleteWalk) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        struct Case {
            const char* what;
            const char* name;
            const char* location;
            std::uint16_t dataPort;
            int portType, bits;
            SnmpAgentFaults faults;
            std::uint64_t serial;  // 0: never reported
        };
        const Case cases[] = {
            {"a plain server", "NE-4110A_1", "4001", 4001, 1, 8, {}, 0x41100001},
            {"blanks before the port", "NE-4110A_2", " 4002 rack", 4002, 1, 8, {}, 0x41100002},
            {"a wireless server", "NPortW2150A_3", "4003", 4003, 0, 8, {}, 0x21500003},
            {"a gateway", "MG-MB3180_4", "", 502, 1, 8, {}, 0x31800004},
            {"a bare prefix", "NE-4110A_", "4005", 4005, 1, 8, {}, 0},
            {"data port 0", "NE-4110A_6", "0", 4006, 1, 8, {}, 0},
            {"data port 64001", "NE-4110A_7", "64001", 4007, 1, 8, {}, 0},
            {"no number", "NE-4110A_8", "abc", 4008, 1, 8, {}, 0},
            {"another port type", "NE-4110A_9", "4009", 4009, 2, 8, {}, 0},
            {"port type 0", "NE-4110A_10", "4010", 4010, 0, 8, {}, 0},
            {"seven data bits", "NE-4110A_11", "4011", 4011, 1, 7, {}, 0},
            {"another community", "NE-4110A_12", "4012", 4012, 1, 8, {.wrongCommunity = true}, 0},
            {"noSuchName", "NE-4110A_13", "4013", 4013, 1, 8, {.errorStatus = 2}, 0},
            {"wrong value types", "NE-4110A_14", "4014", 4014, 1, 8, {.wrongTypes = true}, 0},
            {"stale request ids", "NE-4110A_15", "4015", 4015, 1, 8, {.staleIds = true}, 0},
            {"a silent agent", "NE-4110A_16", "4016", 4016, 1, 8, {.silent = true}, 0},
        };
        std::vector<std::unique_ptr<SnmpAgentSim>> agents;
        int host = 10;
        for (const auto& c : cases) {
            SnmpAgentOptions o;
            o.addressNet = Ip(("127.0.0." + std::to_string(host++)).c_str());
            o.sysName = c.name;
            o.sysLocation = c.location;
            o.dataPort = c.dataPort;
            o.portType = c.portType;
            o.bits = c.bits;
            // Only the gateway case, on port 502, speaks Modbus TCP on its data channel; the
            // others carry raw RTU.
            o.framing = c.dataPort == 502 ? LineFraming::ModbusTcp : LineFraming::RawRtu;
            auto agent = std::make_unique<SnmpAgentSim>(o);
            ASSERT_TRUE(nettest::Started(*agent)) << c.what;
            agent->SetFaults(c.faults);
            agents.push_back(std::move(agent));
        }
        Library lib;
        ASSERT_TRUE(lib.Discover());
        for (std::size_t i = 0; i < agents.size(); ++i) {
            // Waits only for the cases that must be reported.
            if (cases[i].serial != 0) {
                EXPECT_TRUE(lib.WaitKnown({cases[i].serial, 46, 0})) << cases[i].what;
            }
        }
        // Every agent has heard several broadcasts (and the walks they start).
        for (const auto& agent : agents)
            ASSERT_TRUE(WaitUntil([&] { return agent->Requests() >= 6; }));
        // The address count restarts so that each case is matched with the address it was given
        // above.
        host = 10;
        for (std::size_t i = 0; i < agents.size(); ++i, ++host) {
            const auto& c = cases[i];
            if (c.serial == 0) {
                EthLibDeviceId id;
                int kind;
                // A name that yields no id leaves nothing to look up; for any other, no discovery
                // event may exist.
                if (SnmpIdentityFromName(c.name, id, kind)) {
                    EXPECT_TRUE(lib.Seen().Of(id).empty()) << c.what;
                }
                continue;
            }
            const EthLibDeviceId id{c.serial, 46, 0};
            EXPECT_EQ(lib.Address(id),
                      "127.0.0." + std::to_string(host) + ":" + std::to_string(c.dataPort))
                << c.what;
        }
    });
}

TEST(Discovery, ASerialServerWhosePortIsTakenIsNotReported) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        SnmpAgentOptions o;
        o.addressNet = Ip("127.0.0.5");
        o.sysName = "NE-4110A_17";
        SnmpAgentSim agent(o);
        ASSERT_TRUE(nettest::Started(agent));
        // Another client holds the data port: the connection table says established.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = o.addressNet;
        to.sin_port = htons(o.dataPort);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // The walk must not start before the agent sees the client, or the server could be
        // reported before its port is held.
        ASSERT_TRUE(WaitUntil([&] { return agent.DataChannel()->HasClient(); }));

        Library lib;
        ASSERT_TRUE(lib.Discover());
        // Twelve requests leave room for several complete walks, each of which finds the port
        // held.
        ASSERT_TRUE(WaitUntil([&] { return agent.Requests() >= 12; }));
        // The id derived from this agent's sysName.
        const EthLibDeviceId id{0x41100011, 46, 0};
        // While the port is held, there may be neither a known address nor any discovery event.
        EXPECT_EQ(lib.Known(id) & kEthLibKnownAddress, 0);
        EXPECT_TRUE(lib.Seen().Of(id).empty());

        close(fd);  // the port is free again: the next walk reports the server
        EXPECT_TRUE(lib.WaitKnown(id));
    });
}

// Spoofed replies with distinct serials, far more than the record limit: the
// records stop at the limit, a converter known before keeps its record, and
// one log line (not one per reply) tells of the drops.
TEST(Discovery, AFloodOfRepliesIsBoundedAndLogged) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        const EthLibDeviceId real{0x5005, 46, 0};
        KdcpConverterSim converter(Converter(real, "127.0.0.3"));
        ASSERT_TRUE(nettest::Started(converter));
        auto options = nettest::LoopbackOptions();
        options.timings.presenceMs = 60000;  // flooded records stay for the whole test
        ASSERT_EQ(options.maxDevices, 256u) << "the default limit";
        Library lib(options);
        ASSERT_TRUE(lib.Discover());
        ASSERT_TRUE(lib.WaitKnown(real));

        // 2000 spoofed ids from serial base 0x7000000000, far more than the 256-record limit.
        const nettest::KdcpFlood flood(0x7000000000ull, 2000, 46);
        // Counts the flooded ids that got a record.
        const auto records = [&] {
            std::size_t n = 0;
            for (std::size_t i = 0; i < 2000; ++i) {
                const EthLibDeviceId id = flood.Id(i);
                n += EthLibGetState(*lib, &id, nullptr, nullptr, nullptr) == kEthLibOk;
            }
            return n;
        };
        std::vector<std::string> log;
        // Counts the collected log lines that carry the library's drop message.
        const auto dropLines = [&] {
            std::size_t n = 0;
            for (const auto& text : log)
                n += text.find("ответов новых устройств отброшено") != std::string::npos;
            return n;
        };
        // The kernel drops what the socket cannot hold, so the flood goes on
        // until the library has seen replies beyond its limit.
        ASSERT_TRUE(WaitUntil([&] {
            // Each round sends all 2000 replies again and keeps the log lines fetched so far,
            // since drop lines must be counted across rounds.
            flood.SendAll();
            for (auto& text : lib.LogTexts())
                log.push_back(std::move(text));
            return dropLines() > 0;
        }));
        // 256 records less the one the real converter already holds leaves 255 for the flood.
        EXPECT_EQ(records(), 255u) << "the limit less the converter known before";
        EXPECT_LE(dropLines(), 2u) << "at most one line a minute";
        // The converter known before the flood keeps its record and address.
        EXPECT_EQ(lib.Address(real), "127.0.0.3:" + std::to_string(converter.Port()));

        // A converter first heard of at the limit has no record.
        converter.Advertise(Ip("127.0.0.4"), 4444);
        ASSERT_TRUE(WaitUntil([&] { return lib.Address(real) == "127.0.0.4:4444"; }))
            << "a known converter is still followed";
        // A converter first heard of once the limit is reached gets no record, even after three
        // probes have drawn its replies.
        const EthLibDeviceId late{0x6006, 46, 0};
        KdcpConverterSim newcomer(Converter(late, "127.0.0.5"));
        ASSERT_TRUE(nettest::Started(newcomer));
        ASSERT_TRUE(WaitUntil([&] { return newcomer.Probes() >= 3; }));
        EXPECT_EQ(EthLibGetState(*lib, &late, nullptr, nullptr, nullptr), kEthLibNotFound);
    });
}

// A table longer than the walk's limit: a server whose own row comes after
// more than 512 other rows is not reported; one just inside the limit is.
TEST(Discovery, TheConnectionTableWalkStopsAfter512Rows) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        struct Case {
            const char* name;
            const char* address;
            int rowsBefore;
            bool reported;
        };
        const Case cases[] = {
            {"NE-4110A_21", "127.0.0.21", 511, true},
            {"NE-4110A_22", "127.0.0.22", 600, false},
        };
        // Two agents: the first has 511 listener rows before its own, the second has 600.
        std::vector<std::unique_ptr<SnmpAgentSim>> agents;
        for (const auto& c : cases) {
            SnmpAgentOptions o;
            o.addressNet = Ip(c.address);
            o.sysName = c.name;
            auto agent = std::make_unique<SnmpAgentSim>(o);
            ASSERT_TRUE(nettest::Started(*agent));
            // Listeners on every address (0.0.0.0) sort before the server's own row.
            for (int port = 1; port <= c.rowsBefore; ++port) {
                SnmpOid row = snmp_oid::TcpConnState();
                for (int i = 0; i < 4; ++i)
                    row.Push(0);
                row.Push(static_cast<std::uint32_t>(port));
                for (int i = 0; i < 5; ++i)
                    row.Push(0);
                agent->SetValue(row, SnmpValue::Integer(2));
            }
            agents.push_back(std::move(agent));
        }
        Library lib;
        ASSERT_TRUE(lib.Discover());
        // The first agent's id, from its sysName; its own row is the 512th, so it lies within the
        // limit.
        ASSERT_TRUE(lib.WaitKnown({0x41100015, 46, 0})) << cases[0].name;
        // The other walk ran to its end more than once meanwhile.
        ASSERT_TRUE(WaitUntil([&] { return agents[1]->Requests() >= 3 * 514; }));
        // With 600 rows before its own, the second agent's row lies beyond the limit, so no
        // discovery event may name it.
        EXPECT_TRUE(lib.Seen().Of({0x41100016, 46, 0}).empty()) << cases[1].name;
    });
}

}  // namespace
