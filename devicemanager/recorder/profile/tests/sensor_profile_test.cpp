// The 188-byte profile record against a record laid out by hand, and texts
// longer than their fields.
#include <gtest/gtest.h>

#include <string>

#include "velkor/devicemanager/recorder/profile/sensor_profile.h"

namespace {

using velkor::recorder::DecodeProfile;
using velkor::recorder::EncodeProfile;
using velkor::recorder::profile_bytes;
using velkor::recorder::SensorProfile;

// Writes each listed value as one byte from offset `at` onward, keeping only its low eight bits.
void Put(profile_bytes& b, std::size_t at, std::initializer_list<int> bytes) {
    for (int v : bytes)
        b[at++] = static_cast<std::uint8_t>(v);
}

// "Датчик 1", unit "м/с2", preamplifier on, sensitivity 1.5, zero offset -2,
// decibel reference 0.25, gain 10.
profile_bytes HandMade() {
    profile_bytes b{};
    // The size word at 0 is u32 little-endian: 0xBC is 188, the whole record's length.
    Put(b, 0, {0xBC, 0, 0, 0});
    Put(b, 4, {'C', 'A', 'L', 'I', 'B', 'R'});
    Put(b, 20, {1, 0});
    // Three little-endian u16 markers at 22, 24 and 26.
    Put(b, 22, {0x52, 0x56, 0x01, 0x00, 0xBC, 0x00});
    // The name field runs 128 bytes, from 28 to 156, one byte per character, and is padded with
    // zeros.
    Put(b, 28, {0xC4, 0xE0, 0xF2, 0xF7, 0xE8, 0xEA, ' ', '1'});
    // The unit field runs 16 bytes, from 156 to 172.
    Put(b, 156, {0xEC, '/', 0xF1, '2'});
    // Four little-endian floats follow, ending at 188: 0x3FC00000 is 1.5, 0xC0000000 is -2,
    // 0x3E800000 is 0.25 and 0x41200000 is 10.
    Put(b, 172, {0x00, 0x00, 0xC0, 0x3F});
    Put(b, 176, {0x00, 0x00, 0x00, 0xC0});
    Put(b, 180, {0x00, 0x00, 0x80, 0x3E});
    Put(b, 184, {0x00, 0x00, 0x20, 0x41});
    return b;
}

SensorProfile Expected() {
    SensorProfile p;
    // Stored as byte 20; byte 21 stays 0.
    p.preamplifier = 1;
    p.name = "Датчик 1";
    p.unit = "м/с2";
    p.sensitivity = 1.5f;
    p.zero_offset = -2.0f;
    p.reference = 0.25f;
    p.gain = 10.0f;
    return p;
}

// Expected sets neither size nor markers, so encoding a profile built this way must still produce
// 0xBC at 0 and the markers at 22.
TEST(SensorProfileCodec, EncodesAndDecodesTheHandMadeRecord) {
    EXPECT_EQ(EncodeProfile(Expected()), HandMade());
    EXPECT_EQ(DecodeProfile(HandMade()), Expected());
}

TEST(SensorProfileCodec, DecodesWhateverMarkersAndSizeTheRecorderKeeps) {
    profile_bytes b = HandMade();
    // Bytes 0x10, 0x02 read little-endian give 0x210: the decoder keeps the stored size and
    // markers as read, not the fixed ones.
    Put(b, 0, {0x10, 0x02, 0, 0});
    Put(b, 22, {1, 2, 3, 4, 5, 6});
    const SensorProfile p = DecodeProfile(b);
    EXPECT_EQ(p.size, 0x210u);
    EXPECT_EQ(p.markers, (std::array<std::uint16_t, 3>{0x0201, 0x0403, 0x0605}));
    EXPECT_EQ(p.name, "Датчик 1");
}

TEST(SensorProfileCodec, LongTextsAreCutSoANulEndsTheirField) {
    struct Case {
        const char* what;
        std::string name, unit;
        std::string name_kept, unit_kept;
    };
    const std::string cyr130 = [] {
        std::string s;
        for (int i = 0; i < 130; ++i)
            s += "ж";
        return s;
    }();
    std::string cyr127;
    for (int i = 0; i < 127; ++i)
        cyr127 += "ж";
    const Case cases[] = {
        {"fits", std::string(127, 'n'), std::string(15, 'u'), std::string(127, 'n'),
         std::string(15, 'u')},
        {"one over", std::string(128, 'n'), std::string(16, 'u'), std::string(127, 'n'),
         std::string(15, 'u')},
        {"far over", std::string(400, 'n'), std::string(90, 'u'), std::string(127, 'n'),
         std::string(15, 'u')},
        // Two UTF-8 bytes each, one byte each on the record: 127 characters stay.
        {"cyrillic", cyr130, "мм/с2", cyr127, "мм/с2"},
        {"outside the code page", "a\u4e2db", "\u2603m", "a?b", "?m"},
    };
    for (const Case& c : cases) {
        SensorProfile p;
        p.name = c.name;
        p.unit = c.unit;
        const profile_bytes b = EncodeProfile(p);
        // Bytes 155 and 171 are the last of the name and unit fields, so at most 127 and 15
        // characters survive.
        EXPECT_EQ(b[28 + 127], 0) << c.what;
        EXPECT_EQ(b[156 + 15], 0) << c.what;
        const SensorProfile back = DecodeProfile(b);
        EXPECT_EQ(back.name, c.name_kept) << c.what;
        EXPECT_EQ(back.unit, c.unit_kept) << c.what;
        EXPECT_EQ(back.sensitivity, 0.0f) << c.what;  // the cut never reaches the numbers
    }
}

// With no NUL, decoding stops at the field's end: all 128 and 16 bytes are kept, and the floats
// after them are untouched.
TEST(SensorProfileCodec, ATextFillingItsWholeFieldEndsAtTheField) {
    profile_bytes b = HandMade();
    for (std::size_t i = 0; i < 128; ++i)
        b[28 + i] = 'n';
    for (std::size_t i = 0; i < 16; ++i)
        b[156 + i] = 'u';
    const SensorProfile p = DecodeProfile(b);
    EXPECT_EQ(p.name, std::string(128, 'n'));
    EXPECT_EQ(p.unit, std::string(16, 'u'));
    EXPECT_EQ(p.sensitivity, 1.5f);
}

}  // namespace
