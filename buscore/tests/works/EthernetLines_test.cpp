// Lines behind simulated Ethernet converters through the facade, on real
// sockets in a private network namespace: the watcher makes masters of the
// converters it finds, their lines are searched and their devices read (a
// gateway's answers come byte by byte); a converter that vanishes during a
// search ends the search with its lines and takes its master away; a restarted
// converter comes back by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "EthernetWorksSupport.h"
#include "buscore/records/ResultCodes.h"

namespace {

using namespace velkor::sim;
using ethtest::EthernetFacade;
using ethtest::WaitUntil;

// The image a simulated device serves at its main address.
ConfigurationImage ImageOf(SimLine& line, std::uint8_t address) {
    ConfigurationImage image;
    line.ModifyDevice(address, [&](SimDevice& d) { image = d.ImageAt(address); });
    return image;
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(EthernetLines, ConvertersServersAndGatewaysAreFoundSearchedAndRead) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        // An Ethernet-CAN converter (itself a device on its bus), a KDCP
        // Ethernet-RS485 converter, a serial device server and a gateway.
        auto canLine = ethtest::Line({"1:25:0x2510:64", "5:11:0x1a2b:300"});
        KdcpConverterOptions can =
            ethtest::Converter({0x2510, 25, 0}, "127.0.0.2", LineFraming::EthernetCan, canLine);
        can.silenceExceptionMs = 2;
        auto rawLine = ethtest::Line({"1:12:0x51:64", "2:13:0x52:64"});
        KdcpConverterOptions raw =
            ethtest::Converter({0x4610, 46, 0}, "127.0.0.3", LineFraming::RawRtu, rawLine);
        auto serverLine = ethtest::Line({"1:14:0x53:64"}, 38400);
        SnmpAgentOptions server = ethtest::SerialServer("127.0.0.4", "NE-4110A_3", serverLine);
        server.speed = 38400;
        auto gatewayLine = ethtest::Line({"1:20:0x54:64", "7:21:0x55:200"});
        SnmpAgentOptions gateway = ethtest::SerialServer("127.0.0.5", "MG-MB3180_4", gatewayLine);
        gateway.silenceExceptionMs = 2;
        KdcpConverterSim canSim(can), rawSim(raw);
        SnmpAgentSim serverSim(server), gatewaySim(gateway);
        ASSERT_TRUE(nettest::Started(canSim));
        ASSERT_TRUE(nettest::Started(rawSim));
        ASSERT_TRUE(nettest::Started(serverSim));
        ASSERT_TRUE(nettest::Started(gatewaySim));
        // The gateway sends every answer byte in a segment of its own.
        gatewaySim.SetSegmentFaults({true, 1, 0});

        EthernetFacade f;
        ASSERT_EQ(f.facade.Start(), 0);
        ASSERT_EQ(f.facade.AddWork(25), 0);
        ASSERT_EQ(f.facade.AddWork(46), 0);
        const DeviceIdentity canMaster{25, 0x2510}, rawMaster{46, 0x4610},
            serverMaster{46, 0x41100003}, gatewayMaster{46, 0x31800004};
        ASSERT_TRUE(f.WaitMasters({canMaster, rawMaster, gatewayMaster, serverMaster}))
            << f.Masters().size();

        struct Case {
            const char* what;
            DeviceIdentity master;
            std::string address;
            int last;  // the walk's last address: past it a raw line would only be silent
            std::map<DeviceIdentity, std::pair<SimLine*, std::uint8_t>> slaves;
        };
        const Case cases[] = {
            {"Ethernet-CAN",
             canMaster,
             "127.0.0.2:" + std::to_string(canSim.Port()),
             63,
             {{{11, 0x1a2b}, {canLine.get(), 5}}}},
            {"Ethernet-RS485 over KDCP",
             rawMaster,
             "127.0.0.3:" + std::to_string(rawSim.Port()),
             2,
             {{{12, 0x51}, {rawLine.get(), 1}}, {{13, 0x52}, {rawLine.get(), 2}}}},
            {"serial device server",
             serverMaster,
             "127.0.0.4:4001",
             1,
             {{{14, 0x53}, {serverLine.get(), 1}}}},
            {"gateway",
             gatewayMaster,
             "127.0.0.5:502",
             63,
             {{{20, 0x54}, {gatewayLine.get(), 1}}, {{21, 0x55}, {gatewayLine.get(), 7}}}},
        };
        for (const auto& c : cases) {
            std::string text;
            EXPECT_EQ(f.facade.GetLinkText(c.master, text), 0) << c.what;
            EXPECT_EQ(text, c.address) << c.what;
            ASSERT_TRUE(f.Open(c.master)) << c.what;
            ASSERT_TRUE(f.Search(c.master, c.last)) << c.what;
            std::vector<DeviceIdentity> want;
            for (const auto& [id, where] : c.slaves)
                want.push_back(id);
            EXPECT_EQ(f.Slaves(c.master), want) << c.what;
            for (const auto& [id, where] : c.slaves) {
                ConfigurationImage image;
                const LineDevice device{c.master, id};
                EXPECT_EQ(f.facade.GetDeviceConfiguration(device, image), 0) << c.what;
                EXPECT_EQ(image, ImageOf(*where.first, where.second)) << c.what;
                DeviceVersionInfo version;
                EXPECT_EQ(f.facade.GetDeviceVersion(device, version), 0) << c.what;
                std::uint8_t address = 0;
                EXPECT_EQ(f.facade.GetDeviceFirstBusAddress(device, address), 0) << c.what;
                EXPECT_EQ(address, where.second) << c.what;
            }
        }
        // The CAN converter found itself on its bus: its data are the master's.
        DeviceVersionInfo own;
        EXPECT_EQ(f.facade.GetDeviceVersion({canMaster, canMaster}, own), 0);
        ConfigurationImage ownImage;
        EXPECT_EQ(f.facade.GetDeviceConfiguration({canMaster, canMaster}, ownImage), 0);
        EXPECT_EQ(ownImage, ImageOf(*canLine, 1));
        // A serial device server's line runs at the rate it reported.
        std::int32_t baud = 0;
        EXPECT_EQ(f.facade.GetDeviceBaudRate({serverMaster, serverMaster}, baud), 0);
        EXPECT_EQ(baud, 38400);

        const auto log = f.LogTexts();
        EXPECT_TRUE(Contains(log, "Мастер Kiv N130 № 0x31800004: начало работы"));
        EXPECT_TRUE(Contains(log, "Мастер Kiv N119 № 0x2510: активирован"));
        EXPECT_TRUE(Contains(log,
                             "Мастер Kiv N130 № 0x4610: окончание поиска слейвов, найдено "
                             "устройств: 2"));
        // Where no device answers, the Ethernet-CAN converter and the gateway say
        // so with an exception answer: those addresses are logged as ranges, as a
        // serial line's silent ones are, not a line each.
        for (const std::string ranges :
             {"Мастер Kiv N119 № 0x2510: поиск: без ответа адреса 2-4, 6-63",
              "Мастер Kiv N130 № 0x31800004: поиск: без ответа адреса 2-6, 8-63"})
            EXPECT_TRUE(Contains(log, ranges)) << ranges;
        for (const std::string& line : log)
            EXPECT_EQ(line.find("нет ответа"), std::string::npos) << line;
    });
}

TEST(EthernetLines, AConverterThatVanishesDuringASearchTakesItsMasterAwayAfterwards) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        const int threads = ethtest::ThreadCount();
        const DeviceIdentity master{46, 0x4620};
        {
            // Silent addresses make the search a long one.
            KdcpConverterSim converter(ethtest::Converter(
                {0x4620, 46, 0}, "127.0.0.2", LineFraming::RawRtu, ethtest::Line({"1:12:1:64"})));
            ASSERT_TRUE(nettest::Started(converter));
            EthernetFacade f;
            ASSERT_EQ(f.facade.Start(), 0);
            ASSERT_EQ(f.facade.AddWork(46), 0);
            ASSERT_TRUE(f.WaitMasters({master}));
            ASSERT_TRUE(f.Open(master));
            ASSERT_EQ(f.facade.StartSlaveSearch(master), 0);
            ASSERT_TRUE(WaitUntil([&] { return converter.DataChannel().Received() > 8; }));

            converter.SetPresent(false);
            // The link goes at once; the master goes with the converter's presence.
            ASSERT_TRUE(WaitUntil([&] { return !f.Active(master); }));
            ASSERT_TRUE(
                WaitUntil([&] { return f.facade.HasMaster(master) == Result::NoSuchObject; }));
            std::uint8_t state = 0;
            EXPECT_EQ(f.facade.GetProcessState(master, state), Result::NoSuchObject);
            EXPECT_EQ(f.facade.StartSlaveSearch(master), Result::NoSuchObject);
            const auto log = f.LogTexts();
            std::string all;
            for (const std::string& line : log)
                all += line + "\n";
            EXPECT_TRUE(Contains(log, "Мастер Kiv N130 № 0x4620: деактивирован"))
                << "the vanished master's lines are kept";
            // The search the converter's loss broke off ends with its lines, as
            // on a serial port, and no address is blamed for the lost link.
            const auto lost =
                std::find(log.begin(), log.end(),
                          "Мастер Kiv N130 № 0x4620: связь с конвертером пропала, процесс прерван");
            EXPECT_NE(lost, log.end()) << all;
            EXPECT_NE(std::find_if(lost, log.end(),
                                   [](const std::string& line) {
                                       return line.rfind(
                                                  "Мастер Kiv N130 № 0x4620: прерывание "
                                                  "поиска слейвов, найдено устройств: ",
                                                  0) == 0;
                                   }),
                      log.end())
                << all;
            EXPECT_EQ(all.find("сбой порта"), std::string::npos) << all;

            // Back on the network: a new master, closed until it is opened.
            converter.SetPresent(true);
            ASSERT_TRUE(f.WaitMasters({master}));
            EXPECT_FALSE(f.Active(master));
        }
        EXPECT_TRUE(ethtest::ThreadsBackTo(threads)) << "no thread is left";
    });
}

TEST(EthernetLines, ARestartedConverterComesBackOnItsOwn) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        KdcpConverterOptions o =
            ethtest::Converter({0x2520, 25, 0}, "127.0.0.2", LineFraming::EthernetCan,
                               ethtest::Line({"5:11:0x1a2b:64"}));
        o.restartMs = 300;
        o.silenceExceptionMs = 2;
        KdcpConverterSim converter(o);
        ASSERT_TRUE(nettest::Started(converter));
        // A machine held up during the restart must not make the library
        // think the converter gone, which would make a new, closed master.
        EthLibOptions options = nettest::LoopbackOptions();
        options.timings.presenceMs = 10000;
        EthernetFacade f(options);
        ASSERT_EQ(f.facade.Start(), 0);
        ASSERT_EQ(f.facade.AddWork(25), 0);
        const DeviceIdentity master{25, 0x2520};
        ASSERT_TRUE(f.WaitMasters({master}));
        ASSERT_TRUE(f.Open(master));
        ASSERT_TRUE(f.Search(master));
        ASSERT_EQ(f.Slaves(master).size(), 1u);

        ASSERT_EQ(f.facade.RestartConverter(master), 0);
        ASSERT_TRUE(WaitUntil([&] { return converter.Restarts() == 1; }));
        EXPECT_TRUE(WaitUntil([&] { return !f.Active(master); }));
        EXPECT_TRUE(WaitUntil([&] { return f.Active(master); })) << [&] {
            int state = -1, known = -1, wanted = -1;
            const EthLibDeviceId id{0x2520, 25, 0};
            EthLibGetState(f.watcher->Context(), &id, &state, &known, &wanted);
            return "link " + std::to_string(state) + ", known " + std::to_string(known) +
                   ", wanted " + std::to_string(wanted);
        }();
        // The same master, its line as it was; a search works again.
        ASSERT_TRUE(f.Search(master));
        EXPECT_EQ(f.Slaves(master).size(), 1u);
        EXPECT_TRUE(Contains(f.LogTexts(), "Мастер Kiv N119 № 0x2520: рестарт (UDP)"));
    });
}

// A flood of spoofed replies through the watcher: the masters (and their
// threads) stop at the watcher's limit, and the work's log says so once.
TEST(EthernetLines, AFloodOfConvertersGetsNoMoreMastersThanTheLimit) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        auto options = nettest::LoopbackOptions();
        options.timings.presenceMs = 60000;
        options.maxDevices = 1000;  // the library lets them all through
        const int threads = ethtest::ThreadCount();
        {
            EthernetFacade f(options, 16);
            ASSERT_EQ(f.facade.Start(), 0);
            ASSERT_EQ(f.facade.AddWork(46), 0);
            const nettest::KdcpFlood flood(0x7100000000ull, 400, 46);
            std::vector<std::string> log;
            const auto limitLines = [&] {
                return std::count_if(log.begin(), log.end(), [](const std::string& t) {
                    return t.find("достигнут предел в 16 мастеров") != std::string::npos;
                });
            };
            ASSERT_TRUE(WaitUntil([&] {
                flood.SendAll();
                for (auto& text : f.LogTexts())
                    log.push_back(std::move(text));
                return limitLines() > 0;
            }));
            EXPECT_EQ(f.Masters().size(), 16u);
            EXPECT_LE(limitLines(), 2) << "at most one line a minute";
            EXPECT_LT(ethtest::ThreadCount(), threads + 100) << "not a thread per reply";
        }
        EXPECT_TRUE(ethtest::ThreadsBackTo(threads));
    });
}

}  // namespace
