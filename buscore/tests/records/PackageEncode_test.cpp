/*
 * Checks how ExchangePackage clears and copies, then the package managers' Encode and IsEcho.
 * Encode runs at every buffer size around each expected frame on all four lines, and every line
 * must give the same bytes. Requests that cannot be framed are refused. The hidden protocol frames
 * only data and CRC.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CodecTestSupport.h"

namespace {

using namespace codec_test;

// A copy must match the original byte for byte, and Clear must leave the package byte for byte
// equal to a value-initialized one, data area included.
TEST(ExchangePackage, ClearZeroesEverythingAndCopiesAreWhole) {
    ExchangePackage p = MarkedAnswer();
    ExchangePackage copy = p;
    EXPECT_EQ(std::memcmp(&copy, &p, sizeof p), 0);
    p.Clear();
    const ExchangePackage zero{};
    EXPECT_EQ(std::memcmp(&p, &zero, sizeof p), 0);
    for (std::uint8_t b : p.data)
        ASSERT_EQ(b, 0);
}

// One request and the exact bytes every line must encode for it, CRC included.
struct EncodeCase {
    const char* name;
    ExchangePackage request;
    Bytes frame;  // the whole frame
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, BufferRulesAtEverySize) {
    const auto& c = GetParam();
    for (Line line : {Line::Rtu, Line::Tcp, Line::EthernetCan, Line::UsbCan}) {
        auto pm = Make(line);
        pm->SetRequest(c.request);
        const std::size_t full = c.frame.size();
        for (std::size_t size = 0; size <= full + 2; ++size) {
            SCOPED_TRACE(std::string(Name(line)) + " size " + std::to_string(size));
            Bytes buffer(size + 1, 0x55);  // one guard byte past the buffer
            // Sentinel value: Encode must set length on every path, failure included.
            std::size_t length = 12345;
            const int result = pm->Encode(buffer.data(), size, length);
            // A byte lands only below size; the data go as one block or not at all.
            std::size_t expected = std::min(size, full);
            // Number of bytes before the data block. For WriteMultiple, full is 13 and dataLength
            // is 4, so head is 7. Sizes 8 to 10 give length 7, size 11 holds the whole data, and
            // size 12 holds one CRC byte.
            const std::size_t head = full - 2 - c.request.dataLength;
            if (size > head && size < head + c.request.dataLength)
                expected = head;
            EXPECT_EQ(length, expected);
            // Success needs room strictly larger than the frame. At size 13 the WriteMultiple
            // frame is written whole, yet the result is still -1.
            EXPECT_EQ(result, size > full ? static_cast<int>(full) : -1);
            EXPECT_EQ(Hex(buffer.data(), length), Hex(c.frame.data(), length));
            EXPECT_EQ(buffer[size], 0x55);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, EncodeTest,
    ::testing::Values(
        EncodeCase{"Read", Request(1, 3, 0, 1), {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
        EncodeCase{"WriteMultiple", Request(5, 16, 0x0010, 2, {0x00, 0x0A, 0x01, 0x02}),
                   WithCrc({0x05, 0x10, 0x00, 0x10, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02})},
        // Data of other functions follow the count without a byte count.
        EncodeCase{"OtherWithData", Request(0x21, 66, 0x1234, 0xABCD, {0xDE, 0xAD}),
                   WithCrc({0x21, 0x42, 0x12, 0x34, 0xAB, 0xCD, 0xDE, 0xAD})}),
    [](const auto& param) { return std::string(param.param.name); });

// A request that cannot be framed returns -1 with length 0, which a too-small buffer does not do.
// For function 16 the byte count at offset 6 is one byte. So 256 data bytes are refused, while 255
// bytes frame as 7 + 255 + 2. A dataLength past kDataSize is refused, and the whole data area
// still frames for function 66.
TEST(Encode, RefusesRequestsThatCannotBeFramed) {
    struct Case {
        ExchangePackage request;
        int result;
    };
    ExchangePackage tooLongWrite = Request(1, 16, 0, 128, Bytes(256, 0x11));
    ExchangePackage fullWrite = Request(1, 16, 0, 127, Bytes(255, 0x11));
    ExchangePackage pastDataArea = Request(1, 3);
    pastDataArea.dataLength = ExchangePackage::kDataSize + 1;
    ExchangePackage wholeDataArea = Request(1, 66, 0, 0, Bytes(ExchangePackage::kDataSize, 7));
    const Case cases[] = {{tooLongWrite, -1},
                          {fullWrite, 7 + 255 + 2},
                          {pastDataArea, -1},
                          {wholeDataArea, 6 + 2048 + 2}};
    for (const auto& c : cases) {
        CPackageManagerRS485RTU pm;
        pm.SetRequest(c.request);
        Bytes buffer(0x3000);
        std::size_t length = 99;
        EXPECT_EQ(pm.Encode(buffer.data(), buffer.size(), length), c.result)
            << c.request.dataLength;
        EXPECT_EQ(length, c.result < 0 ? 0u : static_cast<std::size_t>(c.result));
        if (c.request.function == 16 && c.result > 0) {
            EXPECT_EQ(buffer[6], c.request.dataLength);
        }
    }
}

// The same room and whole-block rules hold here as on the other lines, and a dataLength past
// kDataSize gives -1 with length 0.
TEST(Encode, HiddenFrameIsDataAndCrc) {
    CHiddenProtocolPackageManager pm;
    Bytes buffer(64);
    std::size_t length = 0;

    pm.SetRequest(Request(0, 0, 0, 0, {0xA5, 0x01, 0x02}));
    EXPECT_EQ(pm.Encode(buffer.data(), buffer.size(), length), 5);
    EXPECT_EQ(Hex(buffer.data(), length), Hex(WithCrc({0xA5, 0x01, 0x02})));
    EXPECT_EQ(pm.Encode(buffer.data(), 5, length), -1);  // exactly as long as the buffer
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(pm.Encode(buffer.data(), 2, length), -1);  // the data do not fit as a block
    EXPECT_EQ(length, 0u);

    pm.SetRequest(Request(0, 0));
    EXPECT_EQ(pm.Encode(buffer.data(), buffer.size(), length), 2);
    // With no data, the frame is the two CRC bytes alone.
    EXPECT_EQ(Hex(buffer.data(), length), "FF FF");

    ExchangePackage bad = Request(0, 0);
    bad.dataLength = ExchangePackage::kDataSize + 1;
    pm.SetRequest(bad);
    EXPECT_EQ(pm.Encode(buffer.data(), buffer.size(), length), -1);
    EXPECT_EQ(length, 0u);
}

// With equal lengths, IsEcho gives the sign of encoded minus received at the first byte that
// differs. Any difference in length, shorter or longer, gives 1.
TEST(IsEcho, ZeroOnlyForTheWholeEncodedRequest) {
    const Bytes frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    struct Case {
        const char* name;
        Bytes received;
        int result;
    };
    Bytes lower = frame, higher = frame, extra = frame;
    lower[3] = 0x01;   // encoded 00 < received 01
    higher[7] = 0x00;  // encoded 0A > received 00
    extra.push_back(0x00);
    const Case cases[] = {
        {"exact", frame, 0},
        {"empty", {}, 1},
        {"prefix", Bytes(frame.begin(), frame.end() - 1), 1},
        {"without CRC", Bytes(frame.begin(), frame.end() - 2), 1},
        {"longer", extra, 1},
        {"encoded smaller", lower, -1},
        {"encoded larger", higher, 1},
    };
    for (Line line : {Line::UsbCan, Line::Rtu}) {
        for (const auto& c : cases) {
            auto pm = Make(line);
            pm->SetRequest(Request(1, 3, 0, 1));
            pm->AppendReceived(c.received.data(), c.received.size());
            EXPECT_EQ(pm->IsEcho(), c.result) << Name(line) << ' ' << c.name;
        }
    }
    CHiddenProtocolPackageManager hidden;
    hidden.SetRequest(Request(0, 0, 0, 0, {0x10}));
    const Bytes hiddenFrame = WithCrc({0x10});
    hidden.AppendReceived(hiddenFrame.data(), hiddenFrame.size());
    EXPECT_EQ(hidden.IsEcho(), 0);
}

}  // namespace
