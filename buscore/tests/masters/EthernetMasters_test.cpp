// The masters of Ethernet lines against simulated converters on real sockets
// in a private network namespace: raw RTU with and without the converter's
// echo, serial device servers and gateways found over SNMP, a gateway that
// splits and merges its answers, converters that never fall silent, the
// Ethernet-CAN converter and its stream, the line's faults and bad frames,
// stops, restarts and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <vector>

#include "../TestLog.h"
#include "EthernetTestSupport.h"
#include "buscore/modules/FunctionModule.h"
#include "buscore/modules/ModuleKinds.h"
#include "buscore/records/ResultCodes.h"

namespace {

using namespace velkor::sim;
using ethtest::Converter;
using ethtest::ReadRequest;
using ethtest::Rig;
using ethtest::WaitUntil;
using modbus::diagnostic::CExchangeInfo;
using Rs485Rig = Rig<CEthernet_RS485Master>;
using CanRig = Rig<CEthernet_CANMaster>;

// The first registers of the device at address 5 of a line.
std::vector<std::uint8_t> Registers(SimLine& line, std::uint16_t count) {
    std::vector<std::uint8_t> bytes;
    line.ModifyDevice(5, [&](SimDevice& d) {
        const auto image = d.ImageAt(5);
        for (std::uint16_t i = 0; i < count; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(image[i] >> 8));
            bytes.push_back(static_cast<std::uint8_t>(image[i] & 0xFF));
        }
    });
    return bytes;
}

std::vector<std::uint8_t> Data(const ExchangePackage& p) {
    return std::vector<std::uint8_t>(p.data, p.data + p.dataLength);
}

template <class Master>
int Exchange(Master& master, const ExchangePackage& request, ExchangePackage& answer) {
    CExchangeInfo info;
    return EthernetMasterProbe::Exchange(master, request, answer, info);
}

TEST(EthernetRs485, ARawLineIsReadWithOrWithoutTheConvertersEcho) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    for (const bool echo : {true, false}) {
        ns.Run([&] {
            const EthLibDeviceId id{echo ? 0x4601u : 0x4600u, 46, 0};
            auto line = ethtest::Line({"5:11:0x1a2b:200"});
            KdcpConverterOptions o = Converter(id, "127.0.0.2", LineFraming::RawRtu, line);
            o.echo = echo;
            Rs485Rig rig(o, id);
            ASSERT_TRUE(rig.Found());
            auto& master = *rig.master;
            EXPECT_EQ(master.GetFraming(), CEthernet_RS485Master::kFramingRawRtu);
            std::string text;
            EXPECT_EQ(master.GetLinkText(text), 0);
            EXPECT_EQ(text, "127.0.0.2:" + std::to_string(rig.sim.Port()));
            EXPECT_EQ(master.GetBaudRate(), 0u) << "KDCP tells no rate";
            ASSERT_TRUE(ethtest::Activate(rig.reports, master));

            ExchangePackage answer;
            CExchangeInfo info;
            ASSERT_EQ(EthernetMasterProbe::Exchange(master, ReadRequest(5, 0, 120), answer, info),
                      ExchangeResult::Answered)
                << "echo " << echo;
            EXPECT_EQ(answer.kind, 3);
            EXPECT_EQ(Data(answer), Registers(*line, 120));
            EXPECT_EQ(info.BytesSent(), 8u);
            // Nobody at address 9: silence, and nothing of it reaches the next exchange.
            EXPECT_EQ(Exchange(master, ReadRequest(9, 0, 2), answer), ExchangeResult::NoAnswer);
            EXPECT_EQ(answer.kind, 0);
            EXPECT_EQ(Exchange(master, ReadRequest(5, 2, 1), answer), ExchangeResult::Answered);
            const auto three = Registers(*line, 3);
            EXPECT_EQ(Data(answer), std::vector<std::uint8_t>(three.begin() + 4, three.end()));
        });
    }
}

TEST(EthernetRs485, SerialServersAndGatewaysGiveTheirLineSettingsAndFraming) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        struct Case {
            const char* name;
            int speed, mibParity;
            std::uint64_t serial;
            std::uint8_t framing;
            std::uint8_t parity;
        };
        const Case cases[] = {
            {"NE-4110A_7", 38400, 2, 0x41100007, CEthernet_RS485Master::kFramingRawRtu, 1},
            {"MG-MB3180_7", 115200, 3, 0x31800007, CEthernet_RS485Master::kFramingModbusTcp, 2},
        };
        int host = 3;
        for (const auto& c : cases) {
            const std::string address = "127.0.0." + std::to_string(host++);
            auto line = ethtest::Line({"5:11:0x1a2b:200"});
            SnmpAgentOptions o = ethtest::SerialServer(address.c_str(), c.name, line);
            o.speed = c.speed;
            o.parity = c.mibParity;
            Rig<CEthernet_RS485Master, SnmpAgentSim> rig(o, {c.serial, 46, 0});
            ASSERT_TRUE(rig.Up()) << c.name;
            auto& master = *rig.master;
            EXPECT_EQ(master.GetFraming(), c.framing) << c.name;
            // Read as callers do, under the master's lock: the library's thread wrote them.
            std::uint32_t baud = 0;
            std::uint8_t parity = 0;
            EXPECT_EQ(master.GetDeviceBaudRate(master.GetIdentity(), baud), 0);
            EXPECT_EQ(master.GetDeviceParity(master.GetIdentity(), parity), 0);
            EXPECT_EQ(baud, static_cast<std::uint32_t>(c.speed)) << c.name;
            EXPECT_EQ(parity, c.parity) << c.name;
            ExchangePackage answer;
            EXPECT_EQ(Exchange(master, ReadRequest(5, 0, 120), answer), ExchangeResult::Answered)
                << c.name;
            EXPECT_EQ(Data(answer), Registers(*line, 120)) << c.name;
        }
    });
}

TEST(EthernetRs485, AGatewaysSplitAndMergedAnswersAreTakenByTheirHeaders) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        auto line = ethtest::Line({"5:11:0x1a2b:200"});
        SnmpAgentOptions o = ethtest::SerialServer("127.0.0.4", "MG-MB3180_9", line);
        o.silenceExceptionMs = 30;
        Rig<CEthernet_RS485Master, SnmpAgentSim> rig(o, {0x31800009, 46, 0});
        ASSERT_TRUE(rig.Up());
        auto& master = *rig.master;
        ExchangePackage answer;

        rig.sim.SetSegmentFaults({true, 1, 0});
        ASSERT_EQ(Exchange(master, ReadRequest(5, 0, 120), answer), ExchangeResult::Answered);
        EXPECT_EQ(Data(answer), Registers(*line, 120));

        // The first answer is held back and comes glued to the second: the first
        // exchange hears nothing, the second skips the stale frame.
        rig.sim.SetSegmentFaults({false, 0, 1});
        EXPECT_EQ(Exchange(master, ReadRequest(5, 0, 2), answer), ExchangeResult::NoAnswer);
        ASSERT_EQ(Exchange(master, ReadRequest(5, 2, 1), answer), ExchangeResult::Answered);
        EXPECT_EQ(answer.dataLength, 2);
        EXPECT_EQ(answer.data[1], Registers(*line, 3)[5]);

        // A target that stays silent: the gateway's own exception ends the wait,
        // and the module gets the refusal with its kind.
        CExchangeInfo info;
        EXPECT_EQ(EthernetMasterProbe::Exchange(master, ReadRequest(9, 0, 2), answer, info),
                  ExchangeResult::NoAnswer);
        EXPECT_EQ(answer.kind, 3);
        EXPECT_EQ(info.DecoderResult(), 0);
    });
}

// A converter that never falls silent does not hold an exchange for ever,
// whether it babbles on a raw line or sends stale frames to a gateway's master.
TEST(EthernetRs485, AConverterThatNeverFallsSilentIsCutOff) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        struct Case {
            const char* what;
            EthLibDeviceId id;
            LineFraming framing;
            Bytes flood;
            int result;
        };
        const Case cases[] = {
            {"raw",
             {0x4640, 46, 0},
             LineFraming::RawRtu,
             Bytes(64, 0x55),
             ExchangeResult::InvalidAnswer},
            {"stale frames",
             {0x31800040, 46, 0},
             LineFraming::ModbusTcp,
             Bytes{0, 0, 0, 0, 0, 2, 5, 3},
             ExchangeResult::NoAnswer},
        };
        for (const auto& c : cases) {
            Rs485Rig rig(Converter(c.id, "127.0.0.2", c.framing, ethtest::Line({"5:11:0x1a2b:64"})),
                         c.id);
            ASSERT_TRUE(rig.Up()) << c.what;
            rig.sim.DataChannel().Flood(c.flood);
            ASSERT_TRUE(WaitUntil([&] { return rig.sim.DataChannel().Flooded() > 0; }));
            // Nobody at address 9: only the flood comes.
            ExchangePackage answer;
            EXPECT_EQ(Exchange(*rig.master, ReadRequest(9, 0, 2), answer), c.result) << c.what;
            rig.sim.DataChannel().StopFlood();
        }
    });
}

SimTcpPort& DataPort(KdcpConverterSim& sim) {
    return sim.DataChannel();
}
SimTcpPort& DataPort(SnmpAgentSim& sim) {
    return *sim.DataChannel();
}

// A fault of the device at address 5, or bytes the converter sent by itself
// before the request.
struct FaultCase {
    const char* what;
    DeviceFaults faults;
    Bytes injected;
    int result;
    std::uint8_t kind;
};

// Each case once on the line, then the line whole again: the next exchange
// is answered, nothing of the fault left behind.
template <class Master, class Simulator, class Options>
void CheckFaults(const char* converter, Options options, const EthLibDeviceId& id, SimLine& line,
                 const std::vector<FaultCase>& cases) {
    Rig<Master, Simulator> rig(std::move(options), id);
    ASSERT_TRUE(rig.Up()) << converter;
    auto& master = *rig.master;
    for (const auto& c : cases) {
        const std::string what = std::string(converter) + ": " + c.what;
        line.SetDeviceFaults(5, c.faults);
        if (!c.injected.empty()) {
            DataPort(rig.sim).Send(c.injected);
            ASSERT_TRUE(WaitUntil([&] {
                int waiting = 0;
                EthLibReceive(rig.reports.Context(), &id, kEthLibFirstChannel, nullptr, &waiting);
                return waiting == static_cast<int>(c.injected.size());
            })) << what;
        }
        ExchangePackage answer;
        CExchangeInfo info;
        EXPECT_EQ(EthernetMasterProbe::Exchange(master, ReadRequest(5, 0, 4), answer, info),
                  c.result)
            << what;
        EXPECT_EQ(answer.kind, c.kind) << what;
        if (c.result == ExchangeResult::NoAnswer) {
            EXPECT_EQ(info.DecoderResult(), 0) << what;
        }

        line.SetDeviceFaults(5, DeviceFaults{});
        EXPECT_EQ(Exchange(master, ReadRequest(5, 2, 1), answer), ExchangeResult::Answered) << what;
        EXPECT_EQ(answer.data[1], Registers(line, 3)[5]) << what;
    }
}

// What the line's faults and a converter's bad frames make of an exchange:
// an answer spoilt on the line is an invalid answer or the converter's own
// refusal, a device's refusal in Modbus TCP reaches the module with its kind,
// a frame that is not Modbus TCP fails the exchange at once.
TEST(EthernetMasters, FaultsOfTheLineAndBadFramesEndTheExchangeAsTheyShould) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    const DeviceFaults none;
    DeviceFaults corrupt;
    corrupt.corruptCrc = true;
    DeviceFaults refusing;
    refusing.exceptions = {{3, ExceptionCodes::IllegalAddress}};
    DeviceFaults late;
    late.lateMs = 300;
    const Bytes otherProtocol{0, 1, 0, 1, 0, 2, 5, 3};
    const Bytes tooLong{0, 1, 0, 0, 0x30, 0x00, 5, 3};
    ns.Run([&] {
        auto raw = ethtest::Line({"5:11:0x1a2b:64"});
        CheckFaults<CEthernet_RS485Master, KdcpConverterSim>(
            "raw", Converter({0x4650, 46, 0}, "127.0.0.2", LineFraming::RawRtu, raw),
            {0x4650, 46, 0}, *raw,
            {
                {"a wrong CRC", corrupt, {}, ExchangeResult::InvalidAnswer, 0},
                {"a refusal, no answer to raw RTU's decoder",
                 refusing,
                 {},
                 ExchangeResult::InvalidAnswer,
                 0},
                {"late, within the network's silence", late, {}, ExchangeResult::Answered, 3},
            });

        auto gatewayLine = ethtest::Line({"5:11:0x1a2b:64"});
        SnmpAgentOptions gateway = ethtest::SerialServer("127.0.0.3", "MG-MB3180_5", gatewayLine);
        gateway.silenceExceptionMs = 2;
        CheckFaults<CEthernet_RS485Master, SnmpAgentSim>(
            "gateway", gateway, {0x31800005, 46, 0}, *gatewayLine,
            {
                {"a wrong CRC: the gateway's refusal", corrupt, {}, ExchangeResult::NoAnswer, 3},
                {"a refusal", refusing, {}, ExchangeResult::NoAnswer, 3},
                {"another protocol", none, otherProtocol, ExchangeResult::PortFailure, 0},
                {"a length past any frame", none, tooLong, ExchangeResult::PortFailure, 0},
            });

        auto canLine = ethtest::Line({"5:11:0x1a2b:64"});
        KdcpConverterOptions can =
            Converter({0x2550, 25, 0}, "127.0.0.4", LineFraming::EthernetCan, canLine);
        can.silenceExceptionMs = 2;
        CheckFaults<CEthernet_CANMaster, KdcpConverterSim>(
            "Ethernet-CAN", can, {0x2550, 25, 0}, *canLine,
            {
                {"a wrong CRC: the converter's refusal", corrupt, {}, ExchangeResult::NoAnswer, 3},
                {"a refusal", refusing, {}, ExchangeResult::NoAnswer, 3},
                {"another protocol", none, otherProtocol, ExchangeResult::PortFailure, 0},
            });
    });
}

// A module of the line diagnosis' kind that only asks for the stream.
class StreamReader : public CFunctionModule {
public:
    StreamReader() { kind_ = ModuleKind::DataExchangeDiagnostician; }
    int Start() override { return 0; }
    int FillRequest(ExchangePackage& p) override {
        p = ReadRequest(0, 0, 0, kind_);
        p.function = 4;
        return CFunctionModule::FillRequest(p);
    }
    int GetProgress() override { return 0; }
};

TEST(EthernetCan, AnswersWithTwoByteCountsAndTheStreamOfCanRecords) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        const EthLibDeviceId id{0x2500, 25, 0};
        auto line = ethtest::Line({"5:11:0x1a2b:200"});
        CanRig rig(Converter(id, "127.0.0.2", LineFraming::EthernetCan, line), id);
        ASSERT_TRUE(rig.Found());
        auto& master = *rig.master;
        std::vector<std::pair<int, int>> stream;
        std::mutex streamMutex;
        master.SetStreamListener([&](const CExchangeInfo& record) {
            std::lock_guard lock(streamMutex);
            stream.emplace_back(record.Address(), record.AnswerDataLength());
        });
        ASSERT_TRUE(ethtest::Activate(rig.reports, master));
        const auto wanted = [&] { return rig.reports.Wanted(id) & kEthLibWantDropStream; };
        EXPECT_TRUE(WaitUntil([&] { return wanted() != 0; }))
            << "the stream is dropped while nobody reads it";

        ExchangePackage answer;
        ASSERT_EQ(Exchange(master, ReadRequest(5, 0, 120), answer), ExchangeResult::Answered);
        EXPECT_EQ(Data(answer), Registers(*line, 120));

        // A line diagnosis keeps the stream; records for 3, 3 and 5 with 8, 12
        // and 2 data bytes come as 16 bytes of address 3 and 2 of address 5.
        CModbusMaster::ProcessStart diagnosis;
        diagnosis.startText = ": диагностика";
        diagnosis.create = [](const auto&, auto& m) {
            m = std::make_unique<StreamReader>();
            return 0;
        };
        ASSERT_EQ(master.StartProcess(diagnosis), 0);
        ASSERT_TRUE(WaitUntil([&] { return wanted() == 0; }));
        Bytes records;
        for (const auto& [address, length] : {std::pair{3, 8}, {3, 12}, {5, 2}}) {
            const std::uint8_t r[12] = {static_cast<std::uint8_t>(address), 0,
                                        static_cast<std::uint8_t>(length)};
            records.insert(records.end(), r, r + 12);
        }
        records.push_back(3);  // the start of a record that is not whole yet
        rig.sim.SendStream(records);
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard lock(streamMutex);
            return !stream.empty();
        }));
        {
            std::lock_guard lock(streamMutex);
            EXPECT_EQ(stream, (std::vector<std::pair<int, int>>{{3, 16}, {5, 2}}));
        }
        ASSERT_EQ(master.Interrupt(), 0);
        EXPECT_TRUE(WaitUntil([&] { return wanted() != 0; }));

        // Nothing whole in the stream: the request comes back at once as its answer.
        ExchangePackage request = ReadRequest(7, 0, 0, 10);
        request.function = 4;
        EXPECT_EQ(Exchange(master, request, answer), ExchangeResult::Answered);
        EXPECT_EQ(answer.kind, 10);
        EXPECT_EQ(answer.address, 7);
    });
}

// An exchange waiting for a silent device ends at once when the worker is
// stopped: a CAN exchange does not sit out its 20 s, nor an RS-485 one its
// silence.
TEST(EthernetMasters, AWaitingExchangeEndsOnAStop) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        const EthLibDeviceId can{0x2501, 25, 0};
        const EthLibDeviceId rs485{0x4601, 46, 0};
        CanRig canRig(
            Converter(can, "127.0.0.2", LineFraming::EthernetCan, ethtest::Line({"5:11:1:64"})),
            can);
        Rs485Rig rsRig(
            Converter(rs485, "127.0.0.3", LineFraming::RawRtu, ethtest::Line({"5:11:2:64"})),
            rs485);
        ASSERT_TRUE(canRig.Up());
        ASSERT_TRUE(rsRig.Up());

        ExchangePackage silent = ReadRequest(9, 0, 2);
        silent.answerTimeout = 60000;
        ExchangePackage canAnswer, rsAnswer;
        auto canExchange = std::async(std::launch::async,
                                      [&] { return Exchange(*canRig.master, silent, canAnswer); });
        auto rsExchange = std::async(std::launch::async,
                                     [&] { return Exchange(*rsRig.master, silent, rsAnswer); });
        // Both have sent and wait.
        ASSERT_TRUE(WaitUntil([&] { return canRig.sim.DataChannel().Received() >= 12; }));
        ASSERT_TRUE(WaitUntil([&] { return rsRig.sim.DataChannel().Received() >= 8; }));
        EthernetMasterProbe::StopWorker(*canRig.master);
        EthernetMasterProbe::StopWorker(*rsRig.master);
        EXPECT_EQ(canExchange.get(), ExchangeResult::Stopped);
        EXPECT_EQ(rsExchange.get(), ExchangeResult::Stopped);
    });
}

TEST(EthernetMasters, OpenCloseAndTheConverterRestart) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        const EthLibDeviceId id{0x2502, 25, 0};
        KdcpConverterOptions o =
            Converter(id, "127.0.0.2", LineFraming::EthernetCan, ethtest::Line({"5:11:1:64"}));
        o.restartMs = 300;
        CanRig rig(o, id);
        ASSERT_TRUE(rig.Found());
        auto& master = *rig.master;
        EXPECT_EQ(master.Close(), Result::SameStateOrAbsent) << "no link asked for";
        ASSERT_TRUE(ethtest::Activate(rig.reports, master));
        EXPECT_EQ(master.Open(), Result::SameStateOrAbsent);

        ASSERT_EQ(master.RestartConverter(), 0);
        ASSERT_TRUE(WaitUntil([&] { return rig.sim.Restarts() == 1; }));
        // The link goes with the restart and comes back by itself.
        EXPECT_TRUE(WaitUntil([&] { return !master.IsActive(); }));
        EXPECT_TRUE(WaitUntil([&] { return master.IsActive(); }));
        const auto log = test::LogTexts(master);
        EXPECT_NE(std::find(log.begin(), log.end(), "Мастер Kiv N119 № 0x2502: рестарт (UDP)"),
                  log.end());

        EXPECT_EQ(master.Close(), 0);
        EXPECT_TRUE(WaitUntil([&] { return !master.IsActive(); }));
        EXPECT_EQ(master.Close(), Result::SameStateOrAbsent);

        // A link asked for that never comes up can be withdrawn all the same.
        rig.sim.SetPresent(false);
        ASSERT_EQ(master.Open(), 0);
        EXPECT_EQ(master.Close(), 0);
        EXPECT_EQ(rig.reports.Wanted(id) & kEthLibWantLink, 0);
    });
}

}  // namespace
