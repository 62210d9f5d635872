/*
 * Checks the byte framing of host messages and the one-number formatter. A frame is a 4-byte
 * little-endian length, then that many bytes: the fixed fields, then the data. DecodeHostFrame
 * reports Complete, NeedMore or Invalid and how many bytes it used.
 */
#include <gtest/gtest.h>

#include "dialogbase/FormatOne.h"
#include "dialogbase/HostFrame.h"

namespace dialogbase {
namespace {

TEST(HostFrame, RoundTripOfFieldsAndData) {
    HostFrame f;
    f.message = 0x4A;
    f.wParam = 0x0102030405060708ull;
    f.lParam = ~0ull;
    f.dwData = 0xA1B2C3D4;
    f.data = {1, 2, 3};
    const auto bytes = EncodeHostFrame(f);
    ASSERT_EQ(bytes.size(), kHostFrameHead + 3);
    // 27 is 24 fixed bytes plus 3 data bytes; message starts at offset 4 and wParam at 8, lowest
    // byte first.
    EXPECT_EQ(bytes[0], 27);  // length of what follows, little-endian
    EXPECT_EQ(bytes[4], 0x4A);
    EXPECT_EQ(bytes[8], 0x08);

    HostFrame back;
    std::size_t used = 0;
    ASSERT_EQ(DecodeHostFrame(bytes.data(), bytes.size(), back, used), FrameStatus::Complete);
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ(back.message, f.message);
    EXPECT_EQ(back.wParam, f.wParam);
    EXPECT_EQ(back.lParam, f.lParam);
    EXPECT_EQ(back.dwData, f.dwData);
    EXPECT_EQ(back.data, f.data);

    // Every shorter prefix, down to zero bytes, must ask for more rather than fail.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_EQ(DecodeHostFrame(bytes.data(), cut, back, used), FrameStatus::NeedMore) << cut;
}

TEST(HostFrame, LengthsOutsideTheBoundsAreInvalid) {
    struct Case {
        std::uint32_t length;
        FrameStatus status;
    };
    const Case cases[] = {
        {0, FrameStatus::Invalid},
        {23, FrameStatus::Invalid},
        {24, FrameStatus::NeedMore},  // a valid empty frame, not all here
        {24 + kMaxHostFrameData, FrameStatus::NeedMore},
        {24 + kMaxHostFrameData + 1, FrameStatus::Invalid},
        {0xFFFFFFFF, FrameStatus::Invalid},
    };
    for (const auto& c : cases) {
        // Only the length prefix is set, so the 8-byte buffer is never a whole frame: valid
        // lengths give NeedMore, and the others are refused from the prefix alone.
        const std::uint8_t bytes[8] = {
            static_cast<std::uint8_t>(c.length), static_cast<std::uint8_t>(c.length >> 8),
            static_cast<std::uint8_t>(c.length >> 16), static_cast<std::uint8_t>(c.length >> 24)};
        HostFrame f;
        std::size_t used = 0;
        EXPECT_EQ(DecodeHostFrame(bytes, sizeof bytes, f, used), c.status) << c.length;
    }
    HostFrame big;
    big.data.resize(kMaxHostFrameData + 1);
    // Encoding data over the bound yields an empty buffer.
    EXPECT_TRUE(EncodeHostFrame(big).empty());
}

TEST(FormatOne, OneNumberIntoOneConversion) {
    struct Case {
        const char* format;
        double value;
        const char* text;
    };
    // Only the first conversion takes the value. %s and %n stay as text, and %.1f turns 2.25 into
    // 2.2.
    const Case cases[] = {
        {" Код ошибки: %d.", -5, " Код ошибки: -5."},
        {"Частота: %.3f Гц", 1000, "Частота: 1000.000 Гц"},
        {"%05.1f|%x", 2.25, "002.2|%x"},
        {"100%% %d %d", 7, "100% 7 %d"},  // only the first conversion is filled
        {"%s %n %d", 3, "%s %n 3"},       // conversions that read memory stay text
        {"%99999999d", 1, "%99999999d"},  // widths are bounded
        {"end %", 1, "end %"},
        {"%d", 1e300, "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatOne(c.format, c.value), c.text) << c.format;
}

}  // namespace
}  // namespace dialogbase
