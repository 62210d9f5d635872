#include "buscore/config/ConfigurationImage.h"

#include <gtest/gtest.h>

#include <array>

#include "buscore/config/ImageBuilder.h"
#include "buscore/config/ParamDescriptor.h"

namespace {

// A structure of `type` and `words` words whose body words count up from `first`.
std::vector<std::uint16_t> Raw(std::uint16_t type, std::uint16_t words,
                               std::uint16_t first = 0x100) {
    std::vector<std::uint16_t> s(words, 0);
    const auto h = EncodeStructureHeader(type, words);
    s[0] = h[0];
    s[1] = h[1];
    for (std::uint16_t i = 2; i < words; ++i)
        s[i] = static_cast<std::uint16_t>(first + i);
    return s;
}

std::vector<std::uint16_t> Concat(std::initializer_list<std::vector<std::uint16_t>> parts) {
    std::vector<std::uint16_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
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
    EXPECT_EQ(FindIdentificationStructure(empty, id), -1);
    EXPECT_EQ(FindRs485InterfaceStructure(empty, rs), -1);
    EXPECT_EQ(id, (std::array<std::uint16_t, 16>{}));
    EXPECT_EQ(rs, (std::array<std::uint16_t, 10>{}));
    EXPECT_TRUE(CollectChannelNames(empty).empty());
    EXPECT_TRUE(CollectNames(empty).empty());
    EXPECT_TRUE(CollectChannelRegisters(empty).empty());
    const StructureHeader h = ReadStructureHeader(empty, 0);
    EXPECT_EQ(h.type, 0xFFFF);
    EXPECT_EQ(h.length, 0);
}

TEST(ConfigurationImage, HeaderExamples) {
    struct Case {
        std::uint16_t low, high, type, length;
    };
    for (const Case c :
         {Case{0x0038, 0x000D, 208, 28}, Case{0xC020, 0x0018, 396, 16},
          Case{0x0039, 0x000D, 208, 28} /* bit 0 ignored */, Case{0xFFFF, 0xFFFF, 1023, 2047}}) {
        const StructureHeader h = DecodeStructureHeader(c.low, c.high);
        EXPECT_EQ(h.type, c.type) << std::hex << c.low << " " << c.high;
        EXPECT_EQ(h.length, c.length) << std::hex << c.low << " " << c.high;
    }
    EXPECT_EQ(EncodeStructureHeader(208, 28), (std::array<std::uint16_t, 2>{0x0038, 0x000D}));
    EXPECT_EQ(EncodeStructureHeader(396, 16), (std::array<std::uint16_t, 2>{0xC020, 0x0018}));
}

TEST(ConfigurationImage, ReadStructureHeaderNeedsTwoWords) {
    const auto image = Raw(208, 28);
    EXPECT_EQ(ReadStructureHeader(image, 0).type, 208);
    EXPECT_EQ(ReadStructureHeader(image, 27).type, 0xFFFF);  // last word
    EXPECT_EQ(ReadStructureHeader(image, 28).type, 0xFFFF);
    EXPECT_EQ(ReadStructureHeader(image, 0xFFFF).type, 0xFFFF);
}

TEST(ConfigurationImage, IdentificationOfTenWordsHasSerialOnly) {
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
    EXPECT_EQ(id[6], 0x7788);
    EXPECT_EQ(id[10], 0);  // not part of the structure
}

TEST(ConfigurationImage, HeaderClaimingMoreThanTheImageIsClipped) {
    // A 16-word identification header, but the image ends after word 9.
    auto image = ImageBuilder{}.Identification(11, 0xABCDull, 1000, 5).Configuration();
    image.resize(10);
    EXPECT_EQ(GetSerialNumber(image), 0xABCDull);
    EXPECT_EQ(GetBuildTime(image), 0);
    EXPECT_EQ(GetBusAddress(image), 0u);
    std::array<std::uint16_t, 16> id{};
    EXPECT_EQ(FindIdentificationStructure(image, id), 0);
    EXPECT_EQ(id[9], 0);
    EXPECT_EQ(id[6], 0xABCD);
    std::uint16_t cursor = 0;
    EXPECT_EQ(FindStructure(image, 396, cursor), (StructureLocation{0, 16}));
    EXPECT_EQ(AvailableWords(image, {0, 16}), 10);
}

TEST(ConfigurationImage, ShortChannelGivesRegisterButNoName) {
    ImageBuilder b;
    b.Channel("Канал 1").Channel("short").ConfigurationLength(20).Channel("Канал 3");
    const auto image = b.Configuration();
    EXPECT_EQ(CollectChannelNames(image), (std::vector<std::string>{"Канал 1", "Канал 3"}));
    EXPECT_EQ(CollectChannelRegisters(image), (std::vector<std::uint16_t>{4, 32, 52}));
}

TEST(ConfigurationImage, ZeroLengthHeaderHidesEverythingBehindIt) {
    const auto image =
        Concat({Raw(122, 10), {0x0000, 0x000D /* type 208, length 0 */}, Raw(396, 16)});
    std::uint16_t cursor = 0;
    EXPECT_FALSE(FindStructure(image, 396, cursor).Found());
    EXPECT_EQ(cursor, 0);
    EXPECT_EQ(GetDeviceTypeCode(image), 0u);
    // The zero-length header itself is found when it is the wanted type...
    cursor = 0;
    EXPECT_EQ(FindStructure(image, 208, cursor), (StructureLocation{10, 0}));
    EXPECT_EQ(cursor, 10);
    // ...but collectors stop on it.
    EXPECT_TRUE(CollectChannelRegisters(image).empty());
}

TEST(ConfigurationImage, TextFieldsEndAtNulOrWidth) {
    const std::string full(32, 'x');
    const auto image = ImageBuilder{}.Name(full).Name("ab").Configuration();
    EXPECT_EQ(CollectNames(image), (std::vector<std::string>{full, "ab"}));
}

TEST(ConfigurationImage, TwoOfATypeGettersSeeFirstCollectorsAll) {
    const auto image = ImageBuilder{}
                           .Rs485Interface(9600, 1)
                           .Channel("a")
                           .Rs485Interface(115200, 2)
                           .Channel("b")
                           .Configuration();
    EXPECT_EQ(GetRs485BaudRate(image), 9600u);
    EXPECT_EQ(GetRs485Parity(image), 1u);
    std::array<std::uint16_t, 10> rs{};
    EXPECT_EQ(FindRs485InterfaceStructure(image, rs), 0);
    EXPECT_EQ(rs[4], 9600);
    EXPECT_EQ(CollectChannelNames(image), (std::vector<std::string>{"a", "b"}));
    std::uint16_t start = 10;
    EXPECT_EQ(FindStructureFrom(image, 122, start), 10);
    EXPECT_EQ(start, 38);
}

TEST(ConfigurationImage, ParamByteSizeExamples) {
    EXPECT_EQ(ParamByteSize(0x8021), 1);
    EXPECT_EQ(ParamByteSize(0x0050), 12);
    EXPECT_EQ(ParamByteSize(MakeParamWord(ParamType::TextList, 16, false)), 16);
    EXPECT_EQ(ParamByteSize(MakeParamWord(ParamType::FloatPair, 3, true)), 24);
    EXPECT_EQ(ParamByteSize(0x0020), 0);  // type 0
    EXPECT_EQ(ParamByteSize(0x0033), 0);  // type 19
}

TEST(ConfigurationImage, ParamDescriptorSizeBoundsDeviceCounts) {
    std::vector<std::uint8_t> entry(52, 0);
    entry[0] = 9;  // type 9, n follows
    entry[48] = 3;
    EXPECT_EQ(ParamDescriptorSize(entry), 52 + 48);
    entry[0] = 7;
    EXPECT_EQ(ParamDescriptorSize(entry), 52 + 12);
    entry[0] = 1;
    EXPECT_EQ(ParamDescriptorSize(entry), 48);
    entry[0] = 10;
    entry[48] = entry[49] = entry[50] = entry[51] = 0xFF;
    EXPECT_EQ(ParamDescriptorSize(entry), 0xFFFF);
    const ParamDescriptorEntry d = ReadParamDescriptor(entry);
    EXPECT_EQ(d.listCount, 0xFFFFFFFFu);
    EXPECT_TRUE(d.names.empty());  // none of them is really there
    // An entry cut before its count.
    EXPECT_EQ(ParamDescriptorSize(std::span(entry).first(40)), 52);
}

TEST(ConfigurationImage, OnlyTheAddressableWordsAreRead) {
    // A channel at the very end of a 65535-word image is seen; one past it is not.
    std::vector<std::uint16_t> image(0xFFFF - 28, 0);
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
    ASSERT_EQ(atEnd.size(), kMaxImageWords);
    EXPECT_EQ(CollectChannelRegisters(atEnd), (std::vector<std::uint16_t>{0xFFFF - 28 + 4}));

    auto pastEnd = atEnd;
    pastEnd.insert(pastEnd.end(), channel.begin(), channel.end());
    EXPECT_EQ(CollectChannelRegisters(pastEnd).size(), 1u);
    EXPECT_EQ(ReadStructureHeader(pastEnd, 0xFFFF).type, 0xFFFF);
}

}  // namespace
