/*
 * Tests the bridges that turn TCP bytes from a client into requests on a simulated serial line
 * with one device at address 5. Covered are a Modbus/TCP gateway, a raw RTU server, the options
 * for stream records and silent targets, and the segmenting wrapper. The fixture builds the line
 * before each test. Read makes an 8-byte RTU read of two registers, and Mbap rewraps it in a
 * Modbus/TCP header.
 */
#include "sim/netconv/LineBridge.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/nxxx/LineDescription.h"

namespace {

using namespace velkor::sim;

class LineBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        LineDescription d;
        DeviceDescription device;
        std::string error;
        ASSERT_EQ(ParseDeviceOption("5:11:0x1a2b:64", device, error), 0) << error;
        d.devices.push_back(device);
        ASSERT_EQ(BuildLine(d, line, error), 0) << error;
    }
    static Bytes Read(std::uint8_t address) {
        SlaveRequest r;
        r.address = address;
        r.function = 3;
        r.reg = 0;
        r.count = 2;
        return EncodeRequest(r);
    }
    // Drops the 2 CRC bytes and puts the remaining length in the header, so an 8-byte RTU read
    // becomes a 12-byte frame with length 6.
    static Bytes Mbap(std::uint16_t transaction, std::uint16_t protocol, const Bytes& rtu) {
        Bytes f{static_cast<std::uint8_t>(transaction >> 8),
                static_cast<std::uint8_t>(transaction),
                static_cast<std::uint8_t>(protocol >> 8),
                static_cast<std::uint8_t>(protocol),
                0,
                static_cast<std::uint8_t>(rtu.size() - 2)};
        f.insert(f.end(), rtu.begin(), rtu.end() - 2);
        return f;
    }
    SimLine line;
};

TEST_F(LineBridgeTest, AGatewayAnswersEachFrameBehindItsTransactionId) {
    ModbusTcpBridge bridge(line);
    // Two 12-byte frames back to back; the first 9 bytes end inside the first frame.
    Bytes two = Mbap(0x1234, 0, Read(5));
    const Bytes second = Mbap(0x1235, 0, Read(5));
    two.insert(two.end(), second.begin(), second.end());
    // Split anywhere: the first half answers nothing yet.
    EXPECT_TRUE(bridge.Receive(two.data(), 9).empty());
    const auto out = bridge.Receive(two.data() + 9, two.size() - 9);
    ASSERT_EQ(out.size(), 2u);
    // Length 7 covers unit, function, byte count and four data bytes. The data bytes are compared
    // with themselves because their values come from the device.
    EXPECT_EQ(out[0].bytes, (Bytes{0x12, 0x34, 0, 0, 0, 7, 5, 3, 4, out[0].bytes[9],
                                   out[0].bytes[10], out[0].bytes[11], out[0].bytes[12]}));
    EXPECT_EQ(out[1].bytes[1], 0x35);
    // Paced: the line's time of an 8-byte request and a 9-byte answer.
    EXPECT_GE(out[0].delayMs, 17 * line.CharMs());

    // An unknown address gets nothing; a foreign protocol id drops the stream's framing.
    EXPECT_TRUE(bridge.Receive(Mbap(1, 0, Read(9)).data(), 12).empty());
    const Bytes foreign = Mbap(2, 1, Read(5));
    EXPECT_TRUE(bridge.Receive(foreign.data(), foreign.size()).empty());
    const Bytes next = Mbap(3, 0, Read(5));
    EXPECT_EQ(bridge.Receive(next.data(), next.size()).size(), 1u);
}

TEST_F(LineBridgeTest, ARawServerEchoesTheRequestAndAnswersAfterTheFrameGap) {
    RawRtuBridge bridge(line, true, false);
    const Bytes request = Read(5);
    EXPECT_LT(bridge.PendingGapMs(), 0);
    EXPECT_TRUE(bridge.Receive(request.data(), 3).empty());
    EXPECT_TRUE(bridge.Receive(request.data() + 3, request.size() - 3).empty());
    // The answer waits for the frame gap, and PendingGapMs reports that gap until Flush.
    EXPECT_DOUBLE_EQ(bridge.PendingGapMs(), line.FrameGapMs());
    const auto out = bridge.Flush();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, request);
    // Nine bytes: address, function, count, four data bytes and the CRC.
    EXPECT_EQ(out[1].bytes.size(), 9u);
    EXPECT_TRUE(CrcMatches(out[1].bytes.data(), out[1].bytes.size()));
    EXPECT_LT(bridge.PendingGapMs(), 0);
    EXPECT_TRUE(bridge.Flush().empty());

    RawRtuBridge quiet(line, false, false);
    quiet.Receive(request.data(), request.size());
    EXPECT_EQ(quiet.Flush().size(), 1u);  // no echo
}

TEST_F(LineBridgeTest, AnEthernetCanConverterWidensByteCountsAndReportsItsCanFrames) {
    Bytes stream;
    ModbusTcpBridge::Options o;
    o.pace = false;
    o.maxLength = 7 + 2048;
    o.wideCounts = true;
    o.stream = [&](const Bytes& records) {
        stream.insert(stream.end(), records.begin(), records.end());
    };
    ModbusTcpBridge bridge(line, o);
    const Bytes request = Mbap(7, 0, Read(5));
    const auto out = bridge.Receive(request.data(), request.size());
    ASSERT_EQ(out.size(), 1u);
    // 5 3 0 4 and four data bytes: eight bytes behind the header.
    ASSERT_EQ(out[0].bytes.size(), 6u + 8u);
    // With wide counts the byte count takes two bytes, 0 and 4, so the header length is 8.
    EXPECT_EQ(Bytes(out[0].bytes.begin(), out[0].bytes.begin() + 10),
              (Bytes{0, 7, 0, 0, 0, 8, 5, 3, 0, 4}));
    // One CAN frame of 8 bytes from address 5.
    EXPECT_EQ(stream, (Bytes{5, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // 17 bytes make three 12-byte records holding 8, 8 and 1 bytes. Index 26 is 2*12+2, the count
    // byte of the third record, just as 8 stands at offset 2 of the first record above.
    EXPECT_EQ(ModbusTcpBridge::StreamRecords(3, 17).size(), 3u * 12u);
    EXPECT_EQ(ModbusTcpBridge::StreamRecords(3, 17)[26], 1) << "the last frame holds one byte";
}

TEST_F(LineBridgeTest, AConverterAnswersForASilentTargetOnlyWhenItIsMadeTo) {
    struct Case {
        double silenceExceptionMs;
        std::size_t answers;
    };
    // -1 leaves a silent target unanswered; 25 makes the bridge answer after 25 ms.
    for (const Case c : {Case{-1, 0}, Case{25, 1}}) {
        ModbusTcpBridge::Options o;
        o.pace = false;
        o.silenceExceptionMs = c.silenceExceptionMs;
        ModbusTcpBridge bridge(line, o);
        const Bytes request = Mbap(9, 0, Read(9));  // nobody at address 9
        const auto out = bridge.Receive(request.data(), request.size());
        ASSERT_EQ(out.size(), c.answers);
        if (c.answers == 1) {
            // 0x83 is function 3 with its high bit set, and 0x0B is the Modbus exception for a
            // gateway target that failed to respond.
            EXPECT_EQ(out[0].bytes, (Bytes{0, 9, 0, 0, 0, 3, 9, 0x83, 0x0B}));
            EXPECT_DOUBLE_EQ(out[0].delayMs, 25);
        }
    }
}

TEST_F(LineBridgeTest, SegmentFaultsSplitAnswersIntoBytesAndMergeTwoIntoOne) {
    auto control = std::make_shared<SegmentFaultControl>();
    SegmentingBridge bridge(std::make_unique<ModbusTcpBridge>(line, false), control);
    const auto ask = [&](std::uint16_t transaction) {
        const Bytes request = Mbap(transaction, 0, Read(5));
        return bridge.Receive(request.data(), request.size());
    };
    const auto whole = ask(1);
    ASSERT_EQ(whole.size(), 1u);
    const std::size_t size = whole[0].bytes.size();

    // Split mode sends each answer byte as its own output, spaced 2 ms apart, so the last of
    // `size` bytes waits 2*(size-1) ms.
    control->Set({true, 2, 0});
    const auto bytes = ask(2);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_DOUBLE_EQ(bytes.back().delayMs, 2.0 * static_cast<double>(size - 1));

    // Merge mode holds the first answer and sends it together with the next; bytes[1] and
    // bytes[size+1] are the low bytes of the two transaction ids.
    control->Set({false, 2, 1});
    EXPECT_TRUE(ask(3).empty()) << "held back";
    const auto merged = ask(4);
    ASSERT_EQ(merged.size(), 1u);
    ASSERT_EQ(merged[0].bytes.size(), 2 * size);
    EXPECT_EQ(merged[0].bytes[1], 3);
    EXPECT_EQ(merged[0].bytes[size + 1], 4);
    EXPECT_EQ(ask(5).size(), 1u) << "one merge asked for, one done";
}

}  // namespace
