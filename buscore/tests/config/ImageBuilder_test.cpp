/*
 * Tests for ImageBuilder: the images it lays out are read back through the configuration getters,
 * the collectors, the structure-header readers and the descriptor parser. Most tests start from
 * FullDevice, a builder fed every fixed structure in one chain. Configuration() gives the word
 * image and Locations() gives where each structure sits. Descriptors() gives a parallel image
 * whose structures must match the configuration one by one. The tests check values, exact offsets,
 * descriptor sizes, and how a zero-length structure and padding end the collection.
 */
#include "buscore/config/ImageBuilder.h"

#include <gtest/gtest.h>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/config/ParamDescriptor.h"

namespace {

// Builds one structure per call, in call order, so the order of this chain fixes the layout the
// later tests check. Returned by value, so each test gets its own builder.
ImageBuilder FullDevice() {
    ImageBuilder b;
    b.Identification(11, 0x0123456789ABCDEFull, -5, 17)
        .Rs485Interface(115200, 2, 77)
        .CanInterface(500, 3, 0x1'0000'0002ull, 4)
        .Name("Датчик №1")
        .Channel("Канал X")
        .Channel("Канал Y")
        .Status({.savedPwmDuty = 12.5f,
                 .currentPwmDuty = 50.0f,
                 .powerQuality = 1,
                 .dataQuality = 2,
                 .syncQuality = 3,
                 .sensorState = 4,
                 .temperature = -21.25f})
        .NetSynchronization(5, 6, -7, 8, 9)
        .LineSynchronization(10, 11, -12, 13);
    return b;
}

// Each value passed to the chain must come back unchanged, including the CAN offset wider than 32
// bits, the signed build time and the negative floats.
TEST(ImageBuilder, FixedStructuresReadBackThroughTheGetters) {
    const auto image = FullDevice().Configuration();
    EXPECT_EQ(GetDeviceTypeCode(image), 11u);
    EXPECT_EQ(GetSerialNumber(image), 0x0123456789ABCDEFull);
    EXPECT_EQ(GetBuildTime(image), -5);
    EXPECT_EQ(GetBusAddress(image), 17u);
    EXPECT_EQ(GetRs485BaudRate(image), 115200u);
    EXPECT_EQ(GetRs485Parity(image), 2u);
    EXPECT_EQ(GetRs485Time(image), 77u);
    EXPECT_EQ(GetCanRate(image), 500u);
    EXPECT_EQ(GetCanTime(image), 3u);
    EXPECT_EQ(GetCanOffset(image), 0x1'0000'0002ull);
    EXPECT_EQ(GetCanSyncState(image), 4u);
    EXPECT_EQ(GetSavedPwmDuty(image), 12.5f);
    EXPECT_EQ(GetCurrentPwmDuty(image), 50.0f);
    EXPECT_EQ(GetPowerQuality(image), 1u);
    EXPECT_EQ(GetDataQuality(image), 2u);
    EXPECT_EQ(GetSyncQuality(image), 3u);
    EXPECT_EQ(GetSensorState(image), 4u);
    EXPECT_EQ(GetTemperature(image), -21.25f);
    EXPECT_EQ(GetPtpState(image), 5u);
    EXPECT_EQ(GetPtpTime(image), 6u);
    // The PTP offset getter yields an unsigned 32-bit word, so the -7 given to NetSynchronization
    // comes back as its wrapped value.
    EXPECT_EQ(GetPtpOffset(image), static_cast<std::uint32_t>(-7));
    EXPECT_EQ(GetPtpSyncState(image), 8u);
    EXPECT_EQ(GetPtpNetworkDelay(image), 9u);
    EXPECT_EQ(GetGpsState(image), 10u);
    EXPECT_EQ(GetGpsTime(image), 11u);
    EXPECT_EQ(GetPpsOffset(image), static_cast<std::uint32_t>(-12));
    EXPECT_EQ(GetGpsSatellites(image), 13u);
    EXPECT_EQ(CollectNames(image), (std::vector<std::string>{"Датчик №1"}));
    EXPECT_EQ(CollectChannelNames(image), (std::vector<std::string>{"Канал X", "Канал Y"}));
}

// Structures are packed back to back from word 0 with no gaps, so each start is the sum of the
// lengths before it. For example the fourth starts at 16 + 10 + 14 = 40.
TEST(ImageBuilder, LayoutMatchesTheDeviceFormat) {
    const ImageBuilder b = FullDevice();
    const auto image = b.Configuration();
    const auto locations = b.Locations();
    // Word lengths of the nine structures, in the order FullDevice adds them.
    const std::uint16_t lengths[] = {16, 10, 14, 20, 28, 28, 18, 14, 12};
    ASSERT_EQ(locations.size(), std::size(lengths));
    std::uint16_t at = 0;
    for (std::size_t i = 0; i < locations.size(); ++i) {
        EXPECT_EQ(locations[i], (StructureLocation{at, lengths[i]})) << i;
        at = static_cast<std::uint16_t>(at + lengths[i]);
    }
    EXPECT_EQ(image.size(), at);
    // The two channel structures start at 60 and 88, and their registers come out 4 words further
    // on.
    EXPECT_EQ(CollectChannelRegisters(image), (std::vector<std::uint16_t>{64, 92}));
    // The first two header words are pinned to exact values, so any change in header encoding
    // shows up here.
    EXPECT_EQ(image[0], 0xC020);
    EXPECT_EQ(image[1], 0x0018);
}

// Walks both images side by side, one structure at a time. Types must match. Descriptor entries
// must parse up to the exact end of their structure. Their value sizes, added to
// kFirstValueOffset, must equal the configuration structure's length in bytes (words times 2).
TEST(ImageBuilder, DescriptorsFollowTheConfiguration) {
    const ImageBuilder b = FullDevice();
    const auto image = b.Configuration();
    const auto descriptors = b.Descriptors();
    std::size_t i = 0, j = 0, structures = 0;
    while (j < descriptors.size() && i < image.size()) {
        const auto c = ReadStructureHeader(image, static_cast<std::uint16_t>(i));
        const auto d = ReadStructureHeader(descriptors, static_cast<std::uint16_t>(j));
        ASSERT_EQ(c.type, d.type);
        // The values of the entries fill the configuration structure exactly.
        const auto bytes = StructureBytes(descriptors, {static_cast<std::uint16_t>(j), d.length});
        std::size_t e = kFirstParamDescriptorOffset, values = kFirstValueOffset;
        while (e < bytes.size()) {
            const auto entry = std::span(bytes).subspan(e);
            values += ParamByteSize(LoadU16(entry, 0));
            e += ParamDescriptorSize(entry);
        }
        EXPECT_EQ(e, bytes.size());
        EXPECT_EQ(values, c.length * 2u);
        i += c.length;
        j += d.length;
        ++structures;
    }
    // One pair for each of the nine builder calls; a mismatch in lengths would stop the walk early
    // or misalign the types.
    EXPECT_EQ(structures, 9u);
    EXPECT_EQ(ImageText(descriptors, kDescriptorNameOffset, kDescriptorNameBytes), "Идентиф.");
}

// A structure with an arbitrary type, built from Param calls: a text list, a float list and a
// plain read-only int16.
TEST(ImageBuilder, GenericParamsAndLists) {
    ImageBuilder b;
    b.Structure(700, "Прочее", "Разное")
        .Param(ParamType::TextList, 16, true, "Режим", ImageBuilder::Text("Б", 16),
               ImageBuilder::List::Names({"А", "Б"}))
        .Param(ParamType::FloatList, 1, true, "Усиление", ImageBuilder::Bytes(2.0f),
               ImageBuilder::List::Floats({1.0f, 2.0f, 4.0f}))
        .Param(ParamType::Int16, 1, false, "Короткое", ImageBuilder::Bytes(std::int16_t{-2}));
    const auto desc = b.Descriptors();
    const auto bytes = StructureBytes(desc, {0, ReadStructureHeader(desc, 0).length});
    // The first entry begins at kFirstParamDescriptorOffset, and the next one starts exactly
    // first.size bytes after it.
    const auto first = ReadParamDescriptor(std::span(bytes).subspan(kFirstParamDescriptorOffset));
    EXPECT_EQ(first.type, 9u);
    EXPECT_EQ(first.count, 16);
    EXPECT_TRUE(first.writable);
    EXPECT_EQ(first.name, "Режим");
    EXPECT_EQ(first.names, (std::vector<std::string>{"А", "Б"}));
    EXPECT_EQ(first.size, 52 + 32);
    const auto second =
        ReadParamDescriptor(std::span(bytes).subspan(kFirstParamDescriptorOffset + first.size));
    EXPECT_EQ(second.floats, (std::vector<float>{1.0f, 2.0f, 4.0f}));
    const auto image = b.Configuration();
    // 8 bytes ahead of the first value, then 16 bytes of text, 4 of float and 2 of int16: 30
    // bytes, or 15 words.
    EXPECT_EQ(ReadStructureHeader(image, 0).length, (8 + 16 + 4 + 2) / 2);
}

TEST(ImageBuilder, SeparatorAndPadding) {
    // Name takes words 0 to 19, so the separator's zero-length header sits at word 20. PadTo fills
    // the image out to 200 words.
    const auto image = ImageBuilder{}.Name("a").Separator().Channel("c").PadTo(200).Configuration();
    EXPECT_EQ(image.size(), 200u);
    EXPECT_EQ(ReadStructureHeader(image, 20).length, 0);
    EXPECT_TRUE(CollectChannelNames(image).empty());  // behind the empty structure
}

}  // namespace
