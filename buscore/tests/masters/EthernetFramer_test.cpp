// The framer of the Ethernet lines over a scripted link: Modbus TCP frames out,
// frames cut from whatever segments come back, and the echo of raw requests.
#include "buscore/masters/EthernetFramer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "buscore/records/PackageManagerRS485RTU.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps what was sent; hands out received bytes segment by segment, as the
// library hands out what TCP delivered so far.
class ScriptedLink : public IEthernetLink {
public:
    // Each frame is kept as its own byte vector even when the call reports failure, and the result
    // is whatever `failure` holds, so a test makes the link refuse by setting that one field.
    int Send(const std::uint8_t* data, int n) override {
        sent.emplace_back(data, data + n);
        return failure;
    }
    // Only the front segment's size is reported, never the total of all queued segments; stream
    // mode or an empty queue gives zero.
    int Waiting(bool stream, int& n) override {
        n = segments.empty() || stream ? 0 : static_cast<int>(segments.front().size());
        return failure;
    }
    // A call copies at most n bytes and only from the front segment, so it never crosses a segment
    // boundary, which is how TCP segmenting is imitated. Example: a 10-byte segment read with n =
    // 4 yields 4 bytes and leaves 6 for the next call.
    int Receive(bool stream, std::uint8_t* out, int& n) override {
        if (failure != kEthLibOk || stream || segments.empty()) {
            n = 0;
            return failure;
        }
        Bytes& s = segments.front();
        const std::size_t k = std::min(static_cast<std::size_t>(n), s.size());
        std::copy_n(s.begin(), k, out);
        s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(k));
        if (s.empty())
            segments.pop_front();
        n = static_cast<int>(k);
        return kEthLibOk;
    }

    std::vector<Bytes> sent;
    std::deque<Bytes> segments;
    int failure = kEthLibOk;
};

// The RTU codec gives address, function, register and count high byte first, then the two CRC
// bytes; 64 bytes is ample for this 8-byte frame.
Bytes ReadRequest(std::uint8_t address, std::uint16_t reg, std::uint16_t count) {
    ExchangePackage request;
    request.address = address;
    request.function = 3;
    request.reg = reg;
    request.count = count;
    CPackageManagerRS485RTU codec;
    codec.SetRequest(request);
    std::uint8_t frame[64];
    std::size_t length = 0;
    codec.Encode(frame, sizeof frame, length);
    return Bytes(frame, frame + length);
}

// Header fields go out high byte first, and the length counts the payload alone. Example: Tcp(1,
// 0, {5,3,4,0,1,0,2}) begins 0 1 0 0 0 7, 13 bytes in all.
Bytes Tcp(std::uint16_t transaction, std::uint16_t protocol, const Bytes& pdu) {
    Bytes f{static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction),
            static_cast<std::uint8_t>(protocol >> 8),    static_cast<std::uint8_t>(protocol),
            static_cast<std::uint8_t>(pdu.size() >> 8),  static_cast<std::uint8_t>(pdu.size())};
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
}

// What the framer makes of the segments: each whole frame of the current
// transaction as its payload, -1 for a broken stream.
std::vector<Bytes> Frames(CEthernetFramer& framer, ScriptedLink& link, int* bad = nullptr) {
    std::vector<Bytes> frames;
    while (!link.segments.empty() || framer.Buffered() > 0) {
        // A negative pull is a link failure and ends the reading; frames already cut are still
        // returned.
        if (framer.PullModbusTcp(link) < 0)
            break;
        std::uint8_t payload[CEthernetFramer::kBufferSize];
        std::size_t n = 0;
        int r;
        // All whole frames already buffered are drained before pulling again; a broken stream is
        // counted once and ends the draining for this pull.
        while ((r = framer.NextModbusTcpFrame(payload, sizeof payload, n)) !=
               CEthernetFramer::kIncomplete) {
            if (r == CEthernetFramer::kBadFrame) {
                if (bad)
                    ++*bad;
                break;
            }
            // Results other than kFrame and kBadFrame, such as a frame of another transaction, add
            // no payload.
            if (r == CEthernetFramer::kFrame)
                frames.emplace_back(payload, payload + n);
        }
        // Once the link is empty, bytes that never make a whole frame would otherwise keep the
        // loop running forever.
        if (link.segments.empty())
            break;
    }
    return frames;
}

TEST(EthernetFramer, ModbusTcpRequestsCarryATransactionIdThatNeverIsZero) {
    CEthernetFramer framer;
    ScriptedLink link;
    const Bytes rtu = ReadRequest(5, 0x0102, 0x0078);
    ASSERT_EQ(framer.SendModbusTcp(link, rtu.data(), rtu.size()), kEthLibOk);
    // Transaction 1, protocol 0, length 6 for unit, function and four data bytes; the RTU CRC is
    // not carried, hence four bytes more than the RTU frame.
    EXPECT_EQ(link.sent.back(), (Bytes{0, 1, 0, 0, 0, 6, 5, 3, 1, 2, 0, 0x78}));
    EXPECT_EQ(link.sent.back().size(), rtu.size() + 4);

    // 0xFFFE more sends take the id to 0xFFFF; the next one wraps to 1, skipping 0.
    for (int i = 2; i <= 0xFFFF; ++i)
        framer.SendModbusTcp(link, rtu.data(), rtu.size());
    EXPECT_EQ(framer.TransactionId(), 0xFFFF);
    framer.SendModbusTcp(link, rtu.data(), rtu.size());
    EXPECT_EQ(framer.TransactionId(), 1);
    EXPECT_EQ(link.sent.back()[1], 1);

    // Raw frames go out whole, CRC included; the link's refusal is passed on.
    framer.SendRaw(link, rtu.data(), rtu.size());
    EXPECT_EQ(link.sent.back(), rtu);
    link.failure = kEthLibNoLink;
    EXPECT_EQ(framer.SendRaw(link, rtu.data(), rtu.size()), kEthLibNoLink);
}

TEST(EthernetFramer, FramesAreCutFromTheStreamWhateverTheSegments) {
    const Bytes answer{5, 3, 4, 0, 1, 0, 2};
    struct Case {
        const char* what;
        std::vector<Bytes> segments;
        std::vector<Bytes> frames;
        int bad;
    };
    const Bytes current = Tcp(1, 0, answer);
    // Transaction 0xFFFF is not the current one, so its frame is expected to be passed over
    // without counting as broken.
    const Bytes stale = Tcp(0xFFFF, 0, {5, 3, 2, 9, 9});
    Bytes merged = stale;
    merged.insert(merged.end(), current.begin(), current.end());
    std::vector<Bytes> bytewise;
    for (std::uint8_t b : current)
        bytewise.push_back({b});
    // The stale frame is 11 bytes, so a cut at 14 falls three bytes into the current frame's
    // header. A length of 0x3000 and a length of one byte are both expected to count as a broken
    // stream.
    const std::vector<Case> cases = {
        {"one segment", {current}, {answer}, 0},
        {"byte by byte", bytewise, {answer}, 0},
        {"a stale answer glued to the current one", {merged}, {answer}, 0},
        {"split inside the header of the second",
         {Bytes(merged.begin(), merged.begin() + 14), Bytes(merged.begin() + 14, merged.end())},
         {answer},
         0},
        {"protocol id 1", {Tcp(1, 1, answer)}, {}, 1},
        {"a length that cannot be", {Bytes{0, 1, 0, 0, 0x30, 0}}, {}, 1},
        {"a length below unit and function", {Tcp(1, 0, {5})}, {}, 1},
    };
    for (const auto& c : cases) {
        CEthernetFramer framer;
        ScriptedLink link;
        const Bytes rtu = ReadRequest(5, 0, 2);
        framer.SendModbusTcp(link, rtu.data(), rtu.size());  // transaction 1
        link.segments.assign(c.segments.begin(), c.segments.end());
        int bad = 0;
        EXPECT_EQ(Frames(framer, link, &bad), c.frames) << c.what;
        EXPECT_EQ(bad, c.bad) << c.what;
        // Even after a broken stream the framer is expected to hold nothing, so no leftover bytes
        // can poison the next read.
        EXPECT_EQ(framer.Buffered(), 0u) << c.what;
    }
}

TEST(EthernetFramer, AFrameThatIsNotWholeYetWaitsForItsRest) {
    CEthernetFramer framer;
    ScriptedLink link;
    const Bytes rtu = ReadRequest(5, 0, 2);
    framer.SendModbusTcp(link, rtu.data(), rtu.size());
    const Bytes frame = Tcp(1, 0, {5, 3, 4, 0, 1, 0, 2});
    link.segments = {Bytes(frame.begin(), frame.end() - 1)};
    // A pull returns the bytes it took: 6 header bytes plus 7 payload bytes, less the held-back
    // last byte, is 12.
    ASSERT_EQ(framer.PullModbusTcp(link), static_cast<int>(frame.size() - 1));
    std::uint8_t payload[64];
    std::size_t n = 0;
    EXPECT_EQ(framer.NextModbusTcpFrame(payload, sizeof payload, n), CEthernetFramer::kIncomplete);
    link.segments = {Bytes{frame.back()}};
    framer.PullModbusTcp(link);
    EXPECT_EQ(framer.NextModbusTcpFrame(payload, sizeof payload, n), CEthernetFramer::kFrame);
    // n is the payload alone, the header's 6 bytes stripped.
    EXPECT_EQ(n, 7u);

    // A failing link is reported, and what is buffered stays.
    link.segments = {Bytes{0, 1}};
    link.failure = kEthLibNoLink;
    EXPECT_EQ(framer.PullModbusTcp(link), kEthLibNoLink);
}

TEST(EchoFilter, DropsOnlyBytesEqualToWhatWasSent) {
    const Bytes request = ReadRequest(5, 0, 2);  // 05 03 00 00 00 02 crc crc
    const Bytes answer{5, 3, 4, 0, 1, 0, 2, 0xAA, 0xBB};
    Bytes echoAndAnswer = request;
    echoAndAnswer.insert(echoAndAnswer.end(), answer.begin(), answer.end());
    Bytes wrongEcho = request;
    // Bit 0x40 of the register byte is flipped, so the frame differs from the request at its
    // fourth byte.
    wrongEcho[3] ^= 0x40;  // a corrupted echo is no echo
    struct Case {
        const char* what;
        std::vector<Bytes> chunks;
        Bytes passed;
        std::size_t held;
        bool echoSeen;
    };
    // Five bytes matching the start of the request are held as a possible echo; an answer sharing
    // address 5 and function 3 parts from the request at its third byte (4 against 0) and passes
    // whole.
    const std::vector<Case> cases = {
        {"echo and answer in one chunk", {echoAndAnswer}, answer, 0, true},
        {"echo in pieces, then the answer",
         {Bytes(request.begin(), request.begin() + 3), Bytes(request.begin() + 3, request.end()),
          answer},
         answer,
         0,
         true},
        {"no echo: the answer shares address and function", {answer}, answer, 0, false},
        {"a partial echo is held", {Bytes(request.begin(), request.begin() + 5)}, {}, 5, false},
        {"a corrupted echo passes whole", {wrongEcho}, wrongEcho, 0, false},
    };
    for (const auto& c : cases) {
        CEchoFilter filter;
        filter.Expect(request.data(), request.size());
        Bytes passed;
        for (const auto& chunk : c.chunks)
            filter.Feed(chunk.data(), chunk.size(), passed);
        EXPECT_EQ(passed, c.passed) << c.what;
        EXPECT_EQ(filter.Held(), c.held) << c.what;
        EXPECT_EQ(filter.EchoSeen(), c.echoSeen) << c.what;
    }
    CEchoFilter none;
    // With nothing expected the filter is expected to pass even the request's own bytes unchanged.
    none.Expect(nullptr, 0);
    Bytes passed;
    none.Feed(request.data(), request.size(), passed);
    EXPECT_EQ(passed, request) << "nothing expected, nothing dropped";
}

}  // namespace
