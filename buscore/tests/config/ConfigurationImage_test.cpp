/*
 * Tests how a configuration image is read. The image is a vector of 16-bit words that holds
 * structures back to back, each opening with a two-word header of type and length. The tests also
 * cover the rules that judge parameter values against their descriptors. Small helpers build raw
 * structures whose body words carry their own offset, so a getter's expected value can be computed
 * instead of written out, while ImageBuilder assembles fuller images. The cases walk structures in
 * order and check that getters and collectors answer zero or nothing on a structure that is too
 * short, a header that claims more than the image holds, a zero-length header or the 65535-word
 * limit. They then judge list, float and bus-address values.
 */
#include "buscore/config/ConfigurationImage.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <limits>
#include <span>

#include "buscore/config/ImageBuilder.h"
#include "buscore/config/ParamDescriptor.h"

namespace {

// A structure of `type` and `words` words whose body words count up from `first`.
std::vector<std::uint16_t> Raw(std::uint16_t type, std::uint16_t words,
                               std::uint16_t first = 0x100) {
    // The count includes the two header words, so Raw(700, 6) yields a header and four body words.
    std::vector<std::uint16_t> s(words, 0);
    const auto h = EncodeStructureHeader(type, words);
    s[0] = h[0];
    s[1] = h[1];
    // Word i gets first + i, counting the header, so with the default first the word at offset k
    // of a structure holds 0x100 + k, which the getter table below relies on.
    for (std::uint16_t i = 2; i < words; ++i)
        s[i] = static_cast<std::uint16_t>(first + i);
    return s;
}

// Joins structures in the given order, the way an image lays them out one after another.
std::vector<std::uint16_t> Concat(std::initializer_list<std::vector<std::uint16_t>> parts) {
    std::vector<std::uint16_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A getter's result as its raw bits, so one table can hold every getter.
std::uint64_t Bits(std::uint64_t v) {
    return v;
}
std::uint64_t Bits(std::uint32_t v) {
    return v;
}
std::uint64_t Bits(std::int32_t v) {
    // Goes through uint32 first, so -1 becomes 0xFFFFFFFF, the 32 bits the field holds, rather
    // than a sign-extended 64-bit value.
    return static_cast<std::uint32_t>(v);
}
std::uint64_t Bits(float v) {
    // Compares the float by its bit pattern, so the expected value is built from words like the
    // integer fields and needs no tolerance.
    return std::bit_cast<std::uint32_t>(v);
}
template <auto Getter>
std::uint64_t GetBits(const ConfigurationImage& image) {
    // Turns any getter into the one function type uint64_t(const ConfigurationImage&), so getters
    // with different return types fit one table.
    return Bits(Getter(image));
}

TEST(ConfigurationImage, EmptyImageAnswersNothing) {
    const ConfigurationImage empty;
    EXPECT_EQ(GetDeviceTypeCode(empty), 0u);
    EXPECT_EQ(GetSerialNumber(empty), 0u);
    EXPECT_EQ(GetTemperature(empty), 0.0f);
    EXPECT_EQ(GetCanOffset(empty), 0u);
    std::array<std::uint16_t, 16> id{};
    id.fill(7);
    std::array<std::uint16_t, 10> rs{};
    rs.fill(7);
    // Both arrays start filled with 7, so the checks below show that a failed search still clears
    // its output to zero.
    EXPECT_EQ(FindIdentificationStructure(empty, id), -1);
    EXPECT_EQ(FindRs485InterfaceStructure(empty, rs), -1);
    EXPECT_EQ(id, (std::array<std::uint16_t, 16>{}));
    EXPECT_EQ(rs, (std::array<std::uint16_t, 10>{}));
    EXPECT_TRUE(CollectChannelNames(empty).empty());
    EXPECT_TRUE(CollectNames(empty).empty());
    EXPECT_TRUE(CollectChannelRegisters(empty).empty());
    // With no words to read, the header comes back as type 0xFFFF and length 0, the same answer as
    // at any offset where two words do not remain.
    const StructureHeader h = ReadStructureHeader(empty, 0);
    EXPECT_EQ(h.type, 0xFFFF);
    EXPECT_EQ(h.length, 0);
}

TEST(ConfigurationImage, HeaderExamples) {
    struct Case {
        std::uint16_t low, high, type, length;
    };
    // The cases agree with a length in bits 1 to 11 of the low word and a type made of the high
    // word above the low word's top four bits: 0xC020, 0x0018 gives (0xC020 >> 1) & 0x7FF = 16 and
    // 0x18 * 16 + 0xC = 396. 0x0039 differs from 0x0038 only in bit 0 and decodes the same, and
    // all ones give the widest values, 1023 and 2047.
    for (const Case c :
         {Case{0x0038, 0x000D, 208, 28}, Case{0xC020, 0x0018, 396, 16},
          Case{0x0039, 0x000D, 208, 28} /* bit 0 ignored */, Case{0xFFFF, 0xFFFF, 1023, 2047}}) {
        const StructureHeader h = DecodeStructureHeader(c.low, c.high);
        EXPECT_EQ(h.type, c.type) << std::hex << c.low << " " << c.high;
        EXPECT_EQ(h.length, c.length) << std::hex << c.low << " " << c.high;
    }
    // Encoding reverses the decoding for these two headers and leaves bit 0 clear.
    EXPECT_EQ(EncodeStructureHeader(208, 28), (std::array<std::uint16_t, 2>{0x0038, 0x000D}));
    EXPECT_EQ(EncodeStructureHeader(396, 16), (std::array<std::uint16_t, 2>{0xC020, 0x0018}));
}

TEST(ConfigurationImage, TypedGettersReadTheirFieldOnlyWhenTheStructureHoldsIt) {
    // Each getter: its structure type, field word, width in words and the
    // structure length it needs.
    struct Case {
        const char* name;
        std::uint64_t (*get)(const ConfigurationImage&);
        std::uint16_t type, word, width, needs;
    };
    // needs is word + width, the smallest length whose structure still holds the whole field.
    const Case cases[] = {
        {"DeviceTypeCode", GetBits<GetDeviceTypeCode>, 396, 4, 2, 6},
        {"SerialNumber", GetBits<GetSerialNumber>, 396, 6, 4, 10},
        {"BuildTime", GetBits<GetBuildTime>, 396, 10, 2, 12},
        {"BusAddress", GetBits<GetBusAddress>, 396, 14, 2, 16},
        {"CanRate", GetBits<GetCanRate>, 45, 4, 2, 6},
        {"CanTime", GetBits<GetCanTime>, 45, 6, 2, 8},
        {"CanOffset", GetBits<GetCanOffset>, 45, 8, 4, 12},
        {"CanSyncState", GetBits<GetCanSyncState>, 45, 12, 2, 14},
        {"Rs485BaudRate", GetBits<GetRs485BaudRate>, 122, 4, 2, 6},
        {"Rs485Parity", GetBits<GetRs485Parity>, 122, 6, 2, 8},
        {"Rs485Time", GetBits<GetRs485Time>, 122, 8, 2, 10},
        {"SavedPwmDuty", GetBits<GetSavedPwmDuty>, 328, 4, 2, 6},
        {"CurrentPwmDuty", GetBits<GetCurrentPwmDuty>, 328, 6, 2, 8},
        {"PowerQuality", GetBits<GetPowerQuality>, 328, 8, 2, 10},
        {"DataQuality", GetBits<GetDataQuality>, 328, 10, 2, 12},
        {"SyncQuality", GetBits<GetSyncQuality>, 328, 12, 2, 14},
        {"SensorState", GetBits<GetSensorState>, 328, 14, 2, 16},
        {"Temperature", GetBits<GetTemperature>, 328, 16, 2, 18},
        {"GpsState", GetBits<GetGpsState>, 549, 4, 2, 6},
        {"GpsTime", GetBits<GetGpsTime>, 549, 6, 2, 8},
        {"PpsOffset", GetBits<GetPpsOffset>, 549, 8, 2, 10},
        {"GpsSatellites", GetBits<GetGpsSatellites>, 549, 10, 2, 12},
        {"PtpState", GetBits<GetPtpState>, 530, 4, 2, 6},
        {"PtpTime", GetBits<GetPtpTime>, 530, 6, 2, 8},
        {"PtpOffset", GetBits<GetPtpOffset>, 530, 8, 2, 10},
        {"PtpSyncState", GetBits<GetPtpSyncState>, 530, 10, 2, 12},
        {"PtpNetworkDelay", GetBits<GetPtpNetworkDelay>, 530, 12, 2, 14},
    };
    for (const Case& c : cases) {
        // Body word k of a Raw structure is 0x100 + k, lowest word first.
        std::uint64_t expected = 0;
        // Puts word k + 1 above word k, so SerialNumber (word 6, four words) expects
        // 0x0109010801070106.
        for (int k = c.width - 1; k >= 0; --k)
            expected = (expected << 16) | static_cast<std::uint16_t>(0x100 + c.word + k);
        // Another structure in front, so the getter walks to its type.
        const auto image = Concat({Raw(700, 6), Raw(c.type, c.needs)});
        EXPECT_EQ(c.get(image), expected) << c.name;
        // With the header one word shorter, the field's last word lies outside the structure, and
        // the getter answers 0 rather than a partial value.
        EXPECT_EQ(c.get(Concat({Raw(700, 6), Raw(c.type, c.needs - 1)})), 0u) << c.name;
        // The header claims enough words, but the image ends one word short.
        auto clipped = image;
        clipped.pop_back();
        // The header still claims needs words but only needs - 1 follow in the image, so the
        // getter must also bound its read by the image's end.
        EXPECT_EQ(c.get(clipped), 0u) << c.name;
        // CAN cases get type 122 and all others type 45, so a 20-word structure of a type that
        // does not hold the field must give 0.
        EXPECT_EQ(c.get(Raw(c.type == 45 ? 122 : 45, 20)), 0u) << c.name;
    }
}

TEST(ConfigurationImage, ReadStructureHeaderNeedsTwoWords) {
    const auto image = Raw(208, 28);
    EXPECT_EQ(ReadStructureHeader(image, 0).type, 208);
    // Offset 27 leaves only one word for the header, so the read reports type 0xFFFF as it does
    // past the end.
    EXPECT_EQ(ReadStructureHeader(image, 27).type, 0xFFFF);  // last word
    EXPECT_EQ(ReadStructureHeader(image, 28).type, 0xFFFF);
    EXPECT_EQ(ReadStructureHeader(image, 0xFFFF).type, 0xFFFF);
}

TEST(ConfigurationImage, IdentificationOfTenWordsHasSerialOnly) {
    // ConfigurationLength sets the header of the structure just added to 10 words: enough for the
    // type code (needs 6) and the serial (needs 10), too few for build time (12) or bus address
    // (16).
    const auto image = ImageBuilder{}
                           .Identification(11, 0x1122334455667788ull, 1000, 5)
                           .ConfigurationLength(10)
                           .Configuration();
    EXPECT_EQ(GetDeviceTypeCode(image), 11u);
    EXPECT_EQ(GetSerialNumber(image), 0x1122334455667788ull);
    EXPECT_EQ(GetBuildTime(image), 0);
    EXPECT_EQ(GetBusAddress(image), 0u);
    std::array<std::uint16_t, 16> id{};
    EXPECT_EQ(FindIdentificationStructure(image, id), 0);
    // The serial's lowest word sits at word 6, lowest word first.
    EXPECT_EQ(id[6], 0x7788);
    EXPECT_EQ(id[10], 0);  // not part of the structure
}

TEST(ConfigurationImage, HeaderClaimingMoreThanTheImageIsClipped) {
    // A 16-word identification header, but the image ends after word 9.
    auto image = ImageBuilder{}.Identification(11, 0xABCDull, 1000, 5).Configuration();
    // Drops words 10 to 15, which hold build time and bus address, while the header still says 16.
    image.resize(10);
    EXPECT_EQ(GetSerialNumber(image), 0xABCDull);
    EXPECT_EQ(GetBuildTime(image), 0);
    EXPECT_EQ(GetBusAddress(image), 0u);
    std::array<std::uint16_t, 16> id{};
    EXPECT_EQ(FindIdentificationStructure(image, id), 0);
    EXPECT_EQ(id[9], 0);
    EXPECT_EQ(id[6], 0xABCD);
    std::uint16_t cursor = 0;
    // FindStructure reports the length the header claims, 16; AvailableWords is what cuts that
    // claim to the 10 words the image really has.
    EXPECT_EQ(FindStructure(image, 396, cursor), (StructureLocation{0, 16}));
    EXPECT_EQ(AvailableWords(image, {0, 16}), 10);
}

TEST(ConfigurationImage, ShortChannelGivesRegisterButNoName) {
    ImageBuilder b;
    // The first channel is 28 words, so the 20-word second channel starts at 28 and the third at
    // 48. Each register is its structure's start plus 4, giving 4, 32 and 52, while the shortened
    // channel yields no name.
    b.Channel("Канал 1").Channel("short").ConfigurationLength(20).Channel("Канал 3");
    const auto image = b.Configuration();
    EXPECT_EQ(CollectChannelNames(image), (std::vector<std::string>{"Канал 1", "Канал 3"}));
    EXPECT_EQ(CollectChannelRegisters(image), (std::vector<std::uint16_t>{4, 32, 52}));
}

TEST(ConfigurationImage, ZeroLengthHeaderHidesEverythingBehindIt) {
    const auto image =
        Concat({Raw(122, 10), {0x0000, 0x000D /* type 208, length 0 */}, Raw(396, 16)});
    std::uint16_t cursor = 0;
    // A search cannot step past a header of length 0, so it stops, finds nothing and leaves the
    // cursor where it started.
    EXPECT_FALSE(FindStructure(image, 396, cursor).Found());
    EXPECT_EQ(cursor, 0);
    EXPECT_EQ(GetDeviceTypeCode(image), 0u);
    // The zero-length header itself is found when it is the wanted type...
    cursor = 0;
    // When the structure is found, the cursor is set to its start, 10.
    EXPECT_EQ(FindStructure(image, 208, cursor), (StructureLocation{10, 0}));
    EXPECT_EQ(cursor, 10);
    // ...but collectors stop on it.
    EXPECT_TRUE(CollectChannelRegisters(image).empty());
}

TEST(ConfigurationImage, TextFieldsEndAtNulOrWidth) {
    const std::string full(32, 'x');
    // A 32-character name has no NUL inside its field and is still read to the full width, while
    // "ab" ends at its NUL.
    const auto image = ImageBuilder{}.Name(full).Name("ab").Configuration();
    EXPECT_EQ(CollectNames(image), (std::vector<std::string>{full, "ab"}));
}

TEST(ConfigurationImage, TwoOfATypeGettersSeeFirstCollectorsAll) {
    // Layout: interface at 0 (10 words), channel at 10 (28 words), interface at 38, channel at 48.
    const auto image = ImageBuilder{}
                           .Rs485Interface(9600, 1)
                           .Channel("a")
                           .Rs485Interface(115200, 2)
                           .Channel("b")
                           .Configuration();
    // Getters and Find functions take the first structure of their type, the one with 9600 and
    // parity 1.
    EXPECT_EQ(GetRs485BaudRate(image), 9600u);
    EXPECT_EQ(GetRs485Parity(image), 1u);
    std::array<std::uint16_t, 10> rs{};
    EXPECT_EQ(FindRs485InterfaceStructure(image, rs), 0);
    EXPECT_EQ(rs[4], 9600);
    EXPECT_EQ(CollectChannelNames(image), (std::vector<std::string>{"a", "b"}));
    std::uint16_t start = 10;
    // Searching from word 10 skips the first interface and moves start to 38, where the second one
    // begins.
    EXPECT_EQ(FindStructureFrom(image, 122, start), 10);
    EXPECT_EQ(start, 38);
}

TEST(ConfigurationImage, ParamByteSizeExamples) {
    EXPECT_EQ(ParamByteSize(0x8021), 1);
    EXPECT_EQ(ParamByteSize(0x0050), 12);
    EXPECT_EQ(ParamByteSize(MakeParamWord(ParamType::TextList, 16, false)), 16);
    // A FloatPair count of 3 is three pairs of two 4-byte floats, 3 × 2 × 4 = 24 bytes, while
    // TextList with 16 is 16 bytes; the two words with an unsized type give 0.
    EXPECT_EQ(ParamByteSize(MakeParamWord(ParamType::FloatPair, 3, true)), 24);
    EXPECT_EQ(ParamByteSize(0x0020), 0);  // type 0
    EXPECT_EQ(ParamByteSize(0x0033), 0);  // type 19
}

TEST(ConfigurationImage, ParamDescriptorSizeBoundsDeviceCounts) {
    // Byte 0 carries the type, and the 32-bit count sits in bytes 48 to 51, read lowest byte
    // first.
    std::vector<std::uint8_t> entry(52, 0);
    entry[0] = 9;  // type 9, n follows
    entry[48] = 3;
    // Type 9 items take 16 bytes each, 52 + 3 × 16 = 100, and type 7 items take 4 each; type 1 has
    // no list and is only its 48 fixed bytes.
    EXPECT_EQ(ParamDescriptorSize(entry), 52 + 48);
    entry[0] = 7;
    EXPECT_EQ(ParamDescriptorSize(entry), 52 + 12);
    entry[0] = 1;
    EXPECT_EQ(ParamDescriptorSize(entry), 48);
    entry[0] = 10;
    entry[48] = entry[49] = entry[50] = entry[51] = 0xFF;
    // A count of 0xFFFFFFFF would overflow the size, so the size is capped at 0xFFFF.
    EXPECT_EQ(ParamDescriptorSize(entry), 0xFFFF);
    const ParamDescriptorEntry d = ReadParamDescriptor(entry);
    EXPECT_EQ(d.listCount, 0xFFFFFFFFu);
    EXPECT_TRUE(d.names.empty());  // none of them is really there
    // An entry cut before its count.
    EXPECT_EQ(ParamDescriptorSize(std::span(entry).first(40)), 52);
}

// A descriptor entry of `type` with `items` list items of `itemBytes` each.
std::vector<std::uint8_t> ListEntry(ParamType type,
                                    const std::vector<std::vector<std::uint8_t>>& items) {
    // The entry is sized so the items begin exactly at kParamListOffset. Only the low byte of the
    // count is written, so this helper holds at most 255 items.
    std::vector<std::uint8_t> entry(kParamListOffset, 0);
    const std::uint16_t word = MakeParamWord(type, 1, true);
    entry[0] = static_cast<std::uint8_t>(word);
    entry[1] = static_cast<std::uint8_t>(word >> 8);
    entry[kParamListCountOffset] = static_cast<std::uint8_t>(items.size());
    for (const auto& item : items)
        entry.insert(entry.end(), item.begin(), item.end());
    return entry;
}

TEST(ConfigurationImage, AListParameterAllowsOnlyItsItems) {
    using B = ImageBuilder;
    const auto floats = ListEntry(ParamType::FloatList, {B::Bytes(0.5f), B::Bytes(1.2345678f)});
    const auto integers =
        ListEntry(ParamType::Int32List, {B::Bytes(std::int32_t(9600)), B::Bytes(std::int32_t(-1))});
    const auto names =
        ListEntry(ParamType::TextList, {B::Text("быстро", 16), B::Text("медленно", 16)});
    const auto index = ListEntry(ParamType::NameIndex, {B::Text("Нет", 16), B::Text("Чёт", 16)});
    const auto empty = ListEntry(ParamType::Int32List, {});
    auto plain = ListEntry(ParamType::Int32, {});
    // An Int32 entry cut to its fixed part has no list, so any value passes.
    plain.resize(kParamFixedBytes);
    struct Case {
        const char* what;
        const std::vector<std::uint8_t>& entry;
        std::vector<std::uint8_t> value;
        bool allowed;
    };
    // Items are matched byte for byte. 1.23457f has other bits than 1.2345678f and is refused, and
    // text with a trailing blank is not its item. A NameIndex value is an index below the item
    // count, so 7 and -1 (0xFFFFFFFF) fail.
    const Case cases[] = {
        {"float item", floats, B::Bytes(0.5f), true},
        {"float item of 8 digits", floats, B::Bytes(1.2345678f), true},
        {"float rounded to 6 digits", floats, B::Bytes(1.23457f), false},
        {"float off the list", floats, B::Bytes(3.0f), false},
        {"integer item", integers, B::Bytes(std::int32_t(9600)), true},
        {"negative integer item", integers, B::Bytes(std::int32_t(-1)), true},
        {"integer off the list", integers, B::Bytes(std::int32_t(1234)), false},
        {"integer 0", integers, B::Bytes(std::int32_t(0)), false},
        {"two elements, one off the list", integers, {0x80, 0x25, 0, 0, 0xD2, 0x04, 0, 0}, false},
        {"item name", names, B::Text("медленно", 16), true},
        {"name off the list", names, B::Text("Foo", 16), false},
        {"name with a blank", names, B::Text("быстро ", 16), false},
        {"empty text", names, B::Text("", 16), false},
        {"first index", index, B::Bytes(std::uint32_t(0)), true},
        {"last index", index, B::Bytes(std::uint32_t(1)), true},
        {"index past the list", index, B::Bytes(std::uint32_t(7)), false},
        {"negative index", index, B::Bytes(std::int32_t(-1)), false},
        {"value too short", integers, {0x80, 0x25}, false},
        {"empty list", empty, B::Bytes(std::int32_t(0)), false},
        {"no list, no limits", plain, B::Bytes(std::int32_t(1234)), true},
    };
    // A value of several elements is allowed only if each one is an item; the 8 bytes above are
    // 9600 and then 1234. A value shorter than one element, or any value against an empty list, is
    // refused.
    for (const auto& c : cases)
        EXPECT_EQ(ParamValueAllowed(c.entry, c.value), c.allowed) << c.what;
    // Items the entry does not really hold are not offered.
    auto cut = integers;
    // Cutting the entry to its first 4-byte item means -1 is no longer offered, though the count
    // byte still says 2.
    cut.resize(kParamListOffset + 4);
    EXPECT_FALSE(ParamValueAllowed(cut, B::Bytes(std::int32_t(-1))));
    EXPECT_TRUE(ParamValueAllowed(cut, B::Bytes(std::int32_t(9600))));
}

// The one rule both sides of an apply judge a change by: only changed
// elements, each by its list, floats finite, the bus address on the line.
TEST(ConfigurationImage, AChangeIsJudgedElementByElement) {
    using B = ImageBuilder;
    // Appends b to a copy of a to form a two-element value.
    const auto join = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Lists the single item 9600, but the word is rewritten to a count of 2, so each value holds
    // two elements checked against that list.
    auto pairOf = ListEntry(ParamType::Int32List, {B::Bytes(std::int32_t(9600))});
    pairOf[0] = static_cast<std::uint8_t>(MakeParamWord(ParamType::Int32List, 2, true));
    pairOf[1] = static_cast<std::uint8_t>(MakeParamWord(ParamType::Int32List, 2, true) >> 8);
    const auto plain = [](ParamType type) {
        std::vector<std::uint8_t> entry(kParamFixedBytes, 0);
        const std::uint16_t word = MakeParamWord(type, 1, true);
        entry[0] = static_cast<std::uint8_t>(word);
        entry[1] = static_cast<std::uint8_t>(word >> 8);
        return entry;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    constexpr std::uint16_t kId = StructureTypes::Identification;
    struct Case {
        const char* what;
        std::uint16_t structure;
        std::size_t offset;
        std::vector<std::uint8_t> entry;
        std::vector<std::uint8_t> was;
        std::vector<std::uint8_t> now;
        ParamRefusal why;
    };
    // Only elements that differ between was and now are judged. An off-list 1234 held unchanged
    // passes, a changed element must be an item, and a float may not become NaN or infinite,
    // though a held NaN passes. Only the bus address value in the identification structure is
    // checked against the bus range, where 30 lies inside and 0 and 300 lie outside.
    const Case cases[] = {
        {"held off the list, unchanged", 700, 8, pairOf,
         join(B::Bytes(std::int32_t(9600)), B::Bytes(std::int32_t(1234))),
         join(B::Bytes(std::int32_t(9600)), B::Bytes(std::int32_t(1234))), ParamRefusal::None},
        {"first element changed to an item", 700, 8, pairOf,
         join(B::Bytes(std::int32_t(5)), B::Bytes(std::int32_t(1234))),
         join(B::Bytes(std::int32_t(9600)), B::Bytes(std::int32_t(1234))), ParamRefusal::None},
        {"second element changed off the list", 700, 8, pairOf,
         join(B::Bytes(std::int32_t(9600)), B::Bytes(std::int32_t(1234))),
         join(B::Bytes(std::int32_t(9600)), B::Bytes(std::int32_t(1235))), ParamRefusal::OffList},
        {"float to NaN", 700, 8, plain(ParamType::Float), B::Bytes(1.0f), B::Bytes(nan),
         ParamRefusal::NotFinite},
        {"float to minus infinity", 700, 8, plain(ParamType::Float), B::Bytes(1.0f), B::Bytes(-inf),
         ParamRefusal::NotFinite},
        {"NaN held", 700, 8, plain(ParamType::Float), B::Bytes(nan), B::Bytes(nan),
         ParamRefusal::None},
        {"point to infinity", 700, 8, plain(ParamType::FloatPair), B::Bytes(1.0f, 2.0f),
         B::Bytes(1.0f, inf), ParamRefusal::NotFinite},
        {"bus address 30", kId, kBusAddressValueOffset, plain(ParamType::UInt32),
         B::Bytes(std::uint32_t(12)), B::Bytes(std::uint32_t(30)), ParamRefusal::None},
        {"bus address 300", kId, kBusAddressValueOffset, plain(ParamType::UInt32),
         B::Bytes(std::uint32_t(12)), B::Bytes(std::uint32_t(300)), ParamRefusal::OffBus},
        {"bus address 0", kId, kBusAddressValueOffset, plain(ParamType::UInt32),
         B::Bytes(std::uint32_t(12)), B::Bytes(std::uint32_t(0)), ParamRefusal::OffBus},
        {"300 elsewhere", kId, 24, plain(ParamType::UInt32), B::Bytes(std::uint32_t(12)),
         B::Bytes(std::uint32_t(300)), ParamRefusal::None},
        {"300 in another structure", 700, kBusAddressValueOffset, plain(ParamType::UInt32),
         B::Bytes(std::uint32_t(12)), B::Bytes(std::uint32_t(300)), ParamRefusal::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JudgeParamChange(c.structure, c.offset, c.entry, c.was, c.now), c.why) << c.what;
}

// Descriptors and values are paired as the device manager pairs them: a
// descriptor without its value structure stepped over, groups by separators.
TEST(ConfigurationImage, DescriptorsAndValuesArePairedOnce) {
    using B = ImageBuilder;
    ImageBuilder b;
    // Structure 700 holds an Int32 and then a Float, a separator follows, then structure 701 holds
    // one 8-byte text.
    b.Structure(700, "A", "")
        .Param(ParamType::Int32, 1, true, "a", B::Bytes(std::int32_t(1)))
        .Param(ParamType::Float, 1, true, "b", B::Bytes(2.0f));
    b.Separator();
    b.Structure(701, "B", "").Param(ParamType::Text, 8, true, "t", B::Text("x", 8));
    std::vector<std::uint8_t> desc, values;
    // ImageByte turns the word images into the byte arrays that PairStructures and PairParams
    // take.
    for (std::size_t i = 0; i < b.Descriptors().size() * 2; ++i)
        desc.push_back(ImageByte(b.Descriptors(), i));
    for (std::size_t i = 0; i < b.Configuration().size() * 2; ++i)
        values.push_back(ImageByte(b.Configuration(), i));
    const auto pairs = PairStructures(desc, values);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].type, 700);
    EXPECT_EQ(pairs[0].group, 0);
    EXPECT_EQ(pairs[1].type, 701);
    // The separator puts 701 in a later group, numbered 2, while 700 stays in group 0.
    EXPECT_EQ(pairs[1].group, 2);
    const auto params =
        PairParams(std::span(desc).subspan(pairs[0].descriptor, pairs[0].descriptorBytes),
                   std::span(values).subspan(pairs[0].value, pairs[0].valueBytes));
    ASSERT_EQ(params.size(), 2u);
    // The Int32 value starts at kFirstValueOffset and the Float 4 bytes later, while the second
    // descriptor entry lies one fixed entry after the first.
    EXPECT_EQ(params[0].value, kFirstValueOffset);
    EXPECT_EQ(params[1].value, kFirstValueOffset + 4);
    EXPECT_EQ(params[1].entry, kFirstParamDescriptorOffset + kParamFixedBytes);
    // A value area cut inside the second value pairs only the first.
    const auto cut =
        PairParams(std::span(desc).subspan(pairs[0].descriptor, pairs[0].descriptorBytes),
                   std::span(values).subspan(pairs[0].value, kFirstValueOffset + 6));
    // kFirstValueOffset + 6 leaves only 2 of the Float's 4 bytes, so only the Int32 is paired.
    EXPECT_EQ(cut.size(), 1u);
}

TEST(ConfigurationImage, OnlyTheAddressableWordsAreRead) {
    // A channel at the very end of a 65535-word image is seen; one past it is not.
    std::vector<std::uint16_t> image(0xFFFF - 28, 0);
    // Fills the image with 2047-word filler structures of type 1, the largest length a header
    // holds.
    for (std::size_t at = 0; at + 2047 <= image.size(); at += 2047) {
        const auto h = EncodeStructureHeader(1, 2047);
        image[at] = h[0];
        image[at + 1] = h[1];
    }
    // Fill the gap before the last structure with one filler structure.
    const std::size_t last = (image.size() / 2047) * 2047;
    const auto gap = EncodeStructureHeader(1, static_cast<std::uint16_t>(image.size() - last));
    image[last] = gap[0];
    image[last + 1] = gap[1];
    const auto channel = Raw(208, 28);
    auto atEnd = image;
    atEnd.insert(atEnd.end(), channel.begin(), channel.end());
    // The channel ends exactly at word 65535, and its register is its start plus 4.
    ASSERT_EQ(atEnd.size(), kMaxImageWords);
    EXPECT_EQ(CollectChannelRegisters(atEnd), (std::vector<std::uint16_t>{0xFFFF - 28 + 4}));

    auto pastEnd = atEnd;
    pastEnd.insert(pastEnd.end(), channel.begin(), channel.end());
    EXPECT_EQ(CollectChannelRegisters(pastEnd).size(), 1u);
    // Words from 65535 on lie beyond kMaxImageWords, so the second channel is not collected and
    // the header at 0xFFFF reads as absent even though pastEnd holds words there.
    EXPECT_EQ(ReadStructureHeader(pastEnd, 0xFFFF).type, 0xFFFF);
}

}  // namespace
