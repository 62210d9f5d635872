// TCP links to simulated converters in a private network namespace: bytes to
// and from the line behind a converter, identification, the stream channel,
// floods, drops, back-off and the restart command.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "NetNs.h"
#include "NetlibTestSupport.h"
#include "buscore/netlib/Kdcp.h"
#include "buscore/records/Crc.h"
#include "sim/netconv/KdcpConverterSim.h"
#include "sim/nxxx/RtuFrame.h"
#include "velkor/testing/Wait.h"

namespace {

using namespace velkor::sim;
using nettest::Ip;
using nettest::Library;
using nettest::WaitUntil;

KdcpConverterOptions Converter(EthLibDeviceId id, LineFraming framing) {
    KdcpConverterOptions o;
    o.id = id;
    o.addressNet = Ip("127.0.0.2");
    o.interfaceNet = Ip("127.0.0.1");
    o.framing = framing;
    o.line = nettest::OneDeviceLine();
    return o;
}

// Read two holding registers of the device at bus address 5.
Bytes ReadRequest() {
    SlaveRequest r;
    r.address = 5;
    r.function = 3;
    r.reg = 0;
    r.count = 2;
    // An RTU frame ending in a two-byte CRC; the Modbus TCP test strips that CRC.
    return EncodeRequest(r);
}

// Data always goes out on channel 0.
int Send(const Library& lib, const EthLibDeviceId& id, const Bytes& bytes) {
    return EthLibSend(*lib, &id, 0, reinterpret_cast<const char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
}

// A null buffer asks only for the waiting count; -1 comes back if the call leaves n untouched.
int Waiting(const Library& lib, const EthLibDeviceId& id, std::uint8_t channel) {
    int n = -1;
    EthLibReceive(*lib, &id, channel, nullptr, &n);
    return n;
}

TEST(Links, ARawLinkCarriesRequestsToTheLineAndBack) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        const EthLibDeviceId id{0x5005, 46, 0};
        KdcpConverterSim converter(Converter(id, LineFraming::RawRtu));
        ASSERT_TRUE(nettest::Started(converter));
        Library lib;
        ASSERT_TRUE(lib.Discover());
        ASSERT_TRUE(lib.WaitKnown(id));
        // Known through discovery but not wanted yet, so there is no link to send on.
        EXPECT_EQ(Send(lib, id, ReadRequest()), kEthLibNoLink);

        ASSERT_TRUE(lib.Link(id));
        EXPECT_TRUE(lib.Seen().WaitSaw(id, kEthLibLinkUp, kEthLibKnownAddress));
        // Connecting (state 1) is not announced; the converter needs no identification.
        for (const auto& e : lib.Seen().Of(id))
            EXPECT_NE(e.state, kEthLibLinkConnecting);
        EXPECT_EQ(Waiting(lib, id, kEthLibFirstChannel), 0);
        EXPECT_EQ(Waiting(lib, id, kEthLibSecondChannel), 0);  // never connected for type 46

        const Bytes request = ReadRequest();
        ASSERT_EQ(Send(lib, id, request), kEthLibOk);
        // The raw line echoes the 8-byte request, then the device answers 9 bytes: address,
        // function, byte count 4, two registers and a CRC.
        const auto got = lib.ReceiveAtLeast(id, request.size() + 9);
        ASSERT_EQ(got.size(), request.size() + 9);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(request.size())), request)
            << "the line's echo comes first";
        const Bytes answer(got.begin() + static_cast<long>(request.size()), got.end());
        EXPECT_EQ(answer[0], 5);
        EXPECT_EQ(answer[1], 3);
        EXPECT_EQ(answer[2], 4);
        EXPECT_TRUE(CrcMatches(answer.data(), answer.size()));

        // Dropping the wish closes the link, and nothing reconnects it.
        ASSERT_EQ(EthLibClearFlags(*lib, &id, kEthLibWantLink), kEthLibOk);
        ASSERT_TRUE(lib.WaitState(id, kEthLibLinkNone));
        EXPECT_TRUE(WaitUntil([&] { return !converter.DataChannel().HasClient(); }));
        // Only one connection was ever accepted, so nothing reconnected after the flag was
        // cleared.
        EXPECT_EQ(converter.DataChannel().Accepted(), 1);
    });
}

TEST(Links, ACanConverterIsVerifiedAndItsStreamDroppedInWholeRecords) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        const EthLibDeviceId id{0x6006, 25, 0};
        KdcpConverterSim converter(Converter(id, LineFraming::ModbusTcp));
        ASSERT_TRUE(nettest::Started(converter));
        Library lib;
        ASSERT_TRUE(lib.Discover());
        // Drop-stream is wanted from the start so stream bytes are discarded while data is
        // exchanged.
        ASSERT_EQ(EthLibSetFlags(*lib, &id, kEthLibWantLink | kEthLibWantDropStream), kEthLibOk);
        ASSERT_TRUE(lib.WaitState(id, kEthLibLinkUp));
        // The library's connect may be through before the converter took it.
        EXPECT_TRUE(WaitUntil([&] { return converter.StreamChannel().Accepted() == 1; }));
        EXPECT_EQ(Waiting(lib, id, kEthLibFirstChannel), 0) << "the identification is consumed";

        // Modbus TCP on the data channel: the RTU request without its CRC.
        Bytes rtu = ReadRequest();
        // MBAP header: transaction 1, protocol 0, then the length of unit id and PDU, 8 minus 2 =
        // 6 here.
        Bytes frame{0x00, 0x01, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(rtu.size() - 2)};
        for (std::size_t i = 0; i + 2 < rtu.size(); ++i)
            frame.push_back(rtu[i]);
        ASSERT_EQ(Send(lib, id, frame), kEthLibOk);
        // The answer is a 6-byte header with length 7, then unit 5, function 3, byte count 4 and
        // four data bytes.
        const auto got = lib.ReceiveAtLeast(id, 6 + 7);
        ASSERT_EQ(got.size(), 13u);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x07}));
        EXPECT_EQ(got[6], 5);

        // 25 bytes arrive on the stream channel: two whole records go, one byte stays.
        converter.StreamChannel().Flood(Bytes(25, 0xAB), 25);
        // 25 bytes minus two dropped records leaves 1, so a record here is 12 bytes.
        ASSERT_TRUE(WaitUntil([&] { return Waiting(lib, id, kEthLibSecondChannel) == 1; }));
        ASSERT_EQ(EthLibClearFlags(*lib, &id, kEthLibWantDropStream), kEthLibOk);
        converter.StreamChannel().Flood(Bytes(12, 0xCD), 12);
        // With dropping off the next 12 bytes are kept: 1 + 12 = 13 wait on the second channel.
        ASSERT_TRUE(WaitUntil([&] { return Waiting(lib, id, kEthLibSecondChannel) == 13; }));
        EXPECT_EQ(lib.State(id), kEthLibLinkUp);
    });
}

TEST(Links, AConverterThatNamesAnotherDeviceIsRefusedWithGrowingWaits) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        const EthLibDeviceId id{0x7007, 25, 0};
        KdcpConverterOptions o = Converter(id, LineFraming::ModbusTcp);
        // The converter sends no identification of its own; the greeting set below names device
        // 0x7008 instead.
        o.identify = false;
        KdcpConverterSim converter(o);
        ASSERT_TRUE(nettest::Started(converter));
        const auto other = KdcpBuildReply({0x7008, 25, 0}, o.addressNet, 0, 0);
        converter.DataChannel().SetGreeting(Bytes(other.begin(), other.end()));

        const EthLibOptions options = nettest::LoopbackOptions();
        Library lib(options);
        ASSERT_TRUE(lib.Discover());
        ASSERT_EQ(EthLibSetFlags(*lib, &id, kEthLibWantLink), kEthLibOk);
        // Four accepted connections give three gaps to check against the growing wait.
        ASSERT_TRUE(WaitUntil([&] { return converter.DataChannel().Accepted() >= 4; }));

        // Each failure at least doubles the wait before the next attempt.
        const auto times = converter.DataChannel().AcceptTimes();
        // The first gap must reach reconnectMinMs and each later one twice the previous bound,
        // capped at reconnectMaxMs, with 1 ms slack; with a minimum of 100 and a maximum of 400
        // the bounds would be 99, 199 and 399.
        double wait = options.timings.reconnectMinMs;
        for (std::size_t i = 1; i < times.size(); ++i) {
            EXPECT_GE(times[i] - times[i - 1], wait - 1.0) << "attempt " << i + 1;
            wait = std::min(wait * 2, static_cast<double>(options.timings.reconnectMaxMs));
        }
        // A refused identification must never bring the link up.
        for (const auto& e : lib.Seen().Of(id))
            EXPECT_NE(e.state, kEthLibLinkUp);
        bool logged = false;
        // The log must name the device that actually answered, type 25 with serial 0x7008.
        for (const auto& text : lib.LogTexts())
            logged = logged || text.find("ответило устройство 25:0x7008") != std::string::npos;
        EXPECT_TRUE(logged);
    });
}

TEST(Links, AFloodingConverterIsHeldAtTheReceiveLimit) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        const EthLibDeviceId id{0x8008, 46, 0};
        KdcpConverterSim converter(Converter(id, LineFraming::RawRtu));
        ASSERT_TRUE(nettest::Started(converter));
        EthLibOptions options = nettest::LoopbackOptions();
        // 32 KiB is the most the first channel may hold unread in this test.
        options.receiveLimit = 32 * 1024;
        Library lib(options);
        ASSERT_TRUE(lib.Discover());
        ASSERT_TRUE(lib.Link(id));

        // The converter keeps pushing 1000-byte chunks until StopFlood below.
        converter.DataChannel().Flood(Bytes(1000, 0x55));
        const int limit = static_cast<int>(options.receiveLimit);
        ASSERT_TRUE(WaitUntil([&] { return Waiting(lib, id, kEthLibFirstChannel) == limit; }));
        // However long the converter pushes, only socket buffers fill up behind the limit.
        const std::uint64_t bound = 64ull << 20;
        const double until = velkor::testing::NowMs() + 500;
        while (velkor::testing::NowMs() < until) {
            ASSERT_LE(Waiting(lib, id, kEthLibFirstChannel), limit);
            ASSERT_LT(converter.DataChannel().Flooded(), bound);
        }
        // Taking bytes lets the rest come in.
        std::vector<char> buf(options.receiveLimit);
        // n carries the buffer size in and the count taken out; all limit bytes are taken in one
        // call.
        int n = limit;
        ASSERT_EQ(EthLibReceive(*lib, &id, kEthLibFirstChannel, buf.data(), &n), kEthLibOk);
        EXPECT_EQ(n, limit);
        // The freed room is refilled from what the converter kept pushing.
        EXPECT_TRUE(WaitUntil([&] { return Waiting(lib, id, kEthLibFirstChannel) == limit; }));
        converter.DataChannel().StopFlood();
        EXPECT_EQ(lib.State(id), kEthLibLinkUp);
    });
}

TEST(Links, ALinkThatDropsIsMadeAgain) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        const EthLibDeviceId id{0x9009, 46, 0};
        KdcpConverterSim converter(Converter(id, LineFraming::RawRtu));
        ASSERT_TRUE(nettest::Started(converter));
        Library lib;
        ASSERT_TRUE(lib.Discover());
        ASSERT_TRUE(lib.Link(id));

        converter.DataChannel().DropClient();
        // A second accepted connection shows the library reconnected on its own.
        ASSERT_TRUE(WaitUntil([&] { return converter.DataChannel().Accepted() == 2; }));
        ASSERT_TRUE(lib.WaitState(id, kEthLibLinkUp));
        const auto events = lib.Seen().Of(id);
        const auto up = std::find_if(events.begin(), events.end(),
                                     [](const auto& e) { return e.state == kEthLibLinkUp; });
        // The search for LinkNone starts at the first LinkUp, so only a drop after the link was up
        // counts.
        const auto down = std::find_if(up, events.end(),
                                       [](const auto& e) { return e.state == kEthLibLinkNone; });
        EXPECT_NE(down, events.end()) << "the drop was announced";

        // While the converter refuses, attempts go on until it accepts again.
        converter.DataChannel().SetAccepting(false);
        converter.DataChannel().DropClient();
        // While the converter refuses, the state stays None; once it accepts again, a third
        // connection brings the link back up.
        ASSERT_TRUE(lib.WaitState(id, kEthLibLinkNone));
        converter.DataChannel().SetAccepting(true);
        EXPECT_TRUE(lib.WaitState(id, kEthLibLinkUp));
        EXPECT_TRUE(WaitUntil([&] { return converter.DataChannel().Accepted() == 3; }));
    });
}

TEST(Links, TheRestartCommandParksLinksUntilTheConverterIsBack) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        const EthLibDeviceId id{0xA00A, 25, 0};
        KdcpConverterOptions o = Converter(id, LineFraming::ModbusTcp);
        // The simulated converter stays away 400 ms after a restart.
        o.restartMs = 400;
        KdcpConverterSim converter(o);
        ASSERT_TRUE(nettest::Started(converter));
        Library lib;
        EXPECT_EQ(EthLibSendCommand(*lib, &id), kEthLibNotFound);  // no discovery yet
        ASSERT_TRUE(lib.Discover());
        ASSERT_TRUE(lib.Link(id));

        // A restart for this id: the converter obeys once, the link is reported Restarting with
        // address and CAN known, then reconnects.
        ASSERT_EQ(EthLibSendCommand(*lib, &id), kEthLibOk);
        ASSERT_TRUE(WaitUntil([&] { return converter.Restarts() == 1; }));
        ASSERT_TRUE(WaitUntil([&] {
            return lib.Seen().Saw(id, kEthLibLinkRestarting, kEthLibKnownAddress | kEthLibKnownCan);
        }));
        ASSERT_TRUE(WaitUntil([&] { return converter.DataChannel().Accepted() == 2; }));
        EXPECT_TRUE(lib.WaitState(id, kEthLibLinkUp));

        const EthLibDeviceId stranger{0xB00B, 25, 0};
        ASSERT_EQ(EthLibSendCommand(*lib, &stranger), kEthLibOk);  // nobody obeys
        ASSERT_EQ(EthLibSendCommand(*lib, nullptr), kEthLibOk);    // everybody obeys
        // Only the broadcast restart reaches this converter, so the count goes from 1 to 2.
        EXPECT_TRUE(WaitUntil([&] { return converter.Restarts() == 2; }));
    });
}

TEST(Links, ANamedDescriptorTellsOfArrivingBytesAndLinkChanges) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        const EthLibDeviceId id{0xC00C, 46, 0};
        KdcpConverterSim converter(Converter(id, LineFraming::RawRtu));
        ASSERT_TRUE(nettest::Started(converter));
        Library lib;
        // A non-blocking eventfd the library writes to; reading it resets its counter.
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(EthLibSetReceiveNotify(*lib, &id, fd), kEthLibOk);
        // -2 is refused, while -1, used below, removes the descriptor.
        EXPECT_EQ(EthLibSetReceiveNotify(*lib, &id, -2), kEthLibBadArgument);
        // Waits up to timeoutMs for the descriptor, then reads it, which resets the counter; true
        // only if something had been written.
        const auto poked = [&](int timeoutMs) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1)
                return false;
            eventfd_t count = 0;
            return eventfd_read(fd, &count) == 0 && count > 0;
        };
        ASSERT_TRUE(lib.Discover());
        ASSERT_TRUE(lib.Link(id));
        // The link coming up has already written, so no wait is needed.
        EXPECT_TRUE(poked(0)) << "the link came up";

        ASSERT_EQ(Send(lib, id, ReadRequest()), kEthLibOk);
        ASSERT_TRUE(poked(5000));
        EXPECT_GT(Waiting(lib, id, kEthLibFirstChannel), 0);

        // Removed: nothing more is written, the record stays with its link.
        ASSERT_EQ(EthLibSetReceiveNotify(*lib, &id, -1), kEthLibOk);
        poked(0);  // what came before the removal
        converter.DataChannel().DropClient();
        ASSERT_TRUE(WaitUntil([&] { return converter.DataChannel().Accepted() == 2; }));
        // The drop and the reconnection both came after the removal, so nothing was written.
        EXPECT_FALSE(poked(0));
        close(fd);
    });
}

}  // namespace
