/*
 * Tests CModbusDevice defaults, decoding of version words and what CModbusSlave takes from
 * configuration images given to ApplyIdentification. Each slave test builds an image with
 * ImageBuilder for the slave's own type and serial, applies it, then reads back bus addresses,
 * line settings, channel registers and names, and the structure map. ApplyIdentification always
 * replaces the version, while an empty image list clears the lists but keeps the stored
 * configuration. The last test checks which files SaveConfiguration and SaveAddressTable write,
 * depending on whether a configuration and descriptors are present.
 */
#include "buscore/devices/ModbusSlave.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "velkor/testing/TempDir.h"

#include "buscore/config/ImageBuilder.h"
#include "buscore/devices/DeviceVersionInfo.h"

namespace {

constexpr std::int32_t kType = 11;  // "Kiv N109i"
// Slaves are built with this serial, and identification images must carry the same serial to be
// accepted.
constexpr std::uint64_t kSerial = 0x1A2B;

TEST(DeviceVersionInfo, NameStartsInTheLowByteOfWordTwo) {
    // The expected text pins the byte order: the name is read low byte first, starting at word
    // two, after major and minor.
    const std::uint16_t words[10] = {3, 7, 0x694B, 0x0076, 0, 0, 0, 0, 0, 0};
    const DeviceVersionInfo v = DeviceVersionInfoFromWords(words);
    EXPECT_EQ(v.major, 3);
    EXPECT_EQ(v.minor, 7);
    EXPECT_STREQ(v.boardName, "Kiv");
}

// Before any identification: parity 255, baud 0, and an unknown model name. GetErrors empties the
// given vector and returns 0. An absent structure is reported as {0xFFFF, 0}.
TEST(ModbusDevice, FreshDeviceDefaults) {
    CModbusDevice d;
    EXPECT_EQ(d.GetModelName(), "UNKNOWN");
    EXPECT_EQ(d.GetParity(), 255);
    EXPECT_EQ(d.GetBaudRate(), 0u);
    EXPECT_EQ(d.GetFirmwareUpdateResult(), 1);
    std::vector<ErrorLogRecord> errors(3);
    EXPECT_EQ(d.GetErrors(errors), 0u);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(d.GetStructureLocation(396), (StructureLocation{0xFFFF, 0}));
}

TEST(ModbusSlave, DisplayNameAndModelNameFromCatalogue) {
    // The display name is the catalogue model name followed by the serial in lowercase hex; a type
    // missing from the catalogue gives "UNKNOWN".
    const CModbusSlave known({kType, kSerial});
    EXPECT_EQ(known.GetDisplayName(), "Kiv N109i № 0x1a2b");
    const CModbusSlave unknown({77, 1});
    EXPECT_EQ(unknown.GetModelName(), "UNKNOWN");
}

// The expected results of applying one identification image.
struct IdentificationCase {
    const char* name;
    ConfigurationImage image;
    std::vector<std::uint8_t> addresses;
    std::uint32_t baud;
    std::uint8_t parity;
    // Stays 0 when the image has no Name structure or the main address is not taken.
    unsigned named = 0;  // where its named channels answer
};

class ApplyIdentification : public ::testing::TestWithParam<IdentificationCase> {};

TEST_P(ApplyIdentification, TakesAddressesAndLineSettings) {
    const auto& c = GetParam();
    CModbusSlave slave({kType, kSerial});
    DeviceVersionInfo version;
    version.major = 2;
    // The version is passed in separately from the image, and it must come back unchanged whatever
    // the image holds.
    slave.ApplyIdentification(version, {c.image});
    std::vector<std::uint8_t> addresses;
    EXPECT_EQ(slave.GetBusAddresses(addresses), c.addresses.size());
    EXPECT_EQ(addresses, c.addresses);
    EXPECT_EQ(slave.GetNamedChannelsAddress(), c.named);
    EXPECT_EQ(slave.GetBaudRate(), c.baud);
    EXPECT_EQ(slave.GetParity(), c.parity);
    EXPECT_EQ(slave.GetVersionInfo().major, 2);
    // The image is stored as given, even when it yields no address.
    EXPECT_EQ(slave.Configuration(), c.image);
}

// A Name adds the address after the main one, e.g. 5 gives {5, 6} with named channels at 6. RS-485
// settings win over CAN when both are present. CAN alone gives its rate times 1000. Address 0,
// address 64 and a foreign serial take no address.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyIdentification,
    ::testing::Values(
        IdentificationCase{
            "NamedChannelsGetTheNextAddress",
            ImageBuilder().Identification(kType, kSerial, 0, 5).Name("n").Configuration(),
            {5, 6},
            0,
            255,
            6},
        IdentificationCase{"Rs485WinsOverCan",
                           ImageBuilder()
                               .Identification(kType, kSerial, 0, 7)
                               .CanInterface(1000)
                               .Rs485Interface(115200, 2)
                               .Configuration(),
                           {7},
                           115200,
                           2},
        IdentificationCase{
            "CanOnlyInKbits",
            ImageBuilder().Identification(kType, kSerial, 0, 7).CanInterface(1000).Configuration(),
            {7},
            1000000,
            255},
        IdentificationCase{
            "AddressZeroIsNotTaken",
            ImageBuilder().Identification(kType, kSerial, 0, 0).Name("n").Configuration(),
            {},
            0,
            255},
        IdentificationCase{"AddressOutsideTheBusIsNotTaken",
                           ImageBuilder().Identification(kType, kSerial, 0, 64).Configuration(),
                           {},
                           0,
                           255},
        // 64 is no bus address: not listed, but kept as where they would answer.
        IdentificationCase{
            "NamedChannelsPastTheLastBusAddressAreKeptApart",
            ImageBuilder().Identification(kType, kSerial, 0, 63).Name("n").Configuration(),
            {63},
            0,
            255,
            64},
        IdentificationCase{"ForeignIdentificationGivesNoAddress",
                           ImageBuilder().Identification(kType, kSerial + 1, 0, 9).Configuration(),
                           {},
                           0,
                           255}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ModbusSlave, ChannelsNamesBuildTimeAndStructureMap) {
    const ConfigurationImage image = ImageBuilder()
                                         .Identification(kType, kSerial, -5, 3)
                                         .Channel("первый")
                                         .Channel("второй")
                                         .Name("имя")
                                         .Configuration();
    CModbusSlave slave({kType, kSerial});
    slave.ApplyIdentification({}, {image});

    std::vector<std::uint16_t> registers;
    // The registers are each channel structure's start plus 4: identification fills words 0–15,
    // channels start at 16 and 44 with 28 words each.
    ASSERT_EQ(slave.GetChannelRegisters(registers), 2);
    EXPECT_EQ(registers, (std::vector<std::uint16_t>{20, 48}));
    std::vector<std::string> names;
    // Channel names come first, then the Name entries, in image order.
    ASSERT_EQ(slave.GetChannelNames(names), 3);
    EXPECT_EQ(names, (std::vector<std::string>{"первый", "второй", "имя"}));
    EXPECT_EQ(slave.GetBuildTime(), -5);
    EXPECT_EQ(slave.GetFirstAddress(), 3);

    // Addresses 3 and 4 pair with registers 20 and 48.
    EXPECT_EQ(slave.GetChannelRegisterOfAddress(3), 20);
    EXPECT_EQ(slave.GetChannelRegisterOfAddress(4), 48);
    // Address 5 is not one of this device's addresses.
    EXPECT_EQ(slave.GetChannelRegisterOfAddress(5), 0xFFFF);
    // Two addresses: no "next register" walk.
    EXPECT_EQ(slave.GetNextChannelRegister(0), 0xFFFF);

    // 208 finds the first channel structure (start 16, 28 words). 530 is not in this image.
    EXPECT_EQ(slave.GetStructureLocation(208), (StructureLocation{16, 28}));
    EXPECT_EQ(slave.GetStructureLocation(530), (StructureLocation{0xFFFF, 0}));

    // A copy keeps the address list and the structure map.
    const CModbusSlave copy = slave;
    std::vector<std::uint8_t> addresses;
    EXPECT_EQ(copy.GetBusAddresses(addresses), 2);
    EXPECT_EQ(copy.GetStructureLocation(208), (StructureLocation{16, 28}));
}

TEST(ModbusSlave, NextChannelRegisterOnASingleAddressDevice) {
    const ConfigurationImage image = ImageBuilder()
                                         .Identification(kType, kSerial, 0, 3)
                                         .Channel("a")
                                         .Channel("b")
                                         .Configuration();
    CModbusSlave slave({kType, kSerial});
    slave.ApplyIdentification({}, {image});
    // With one address, 0 gives the first register, each register gives the one after it, and the
    // last gives 0xFFFF.
    EXPECT_EQ(slave.GetNextChannelRegister(0), 20);
    EXPECT_EQ(slave.GetNextChannelRegister(20), 48);
    EXPECT_EQ(slave.GetNextChannelRegister(48), 0xFFFF);
}

TEST(ModbusSlave, AnAddressWithoutAChannelHasNoChannelRegister) {
    const ConfigurationImage image =
        ImageBuilder().Identification(kType, kSerial, 0, 5).Channel("a").Name("n").Configuration();
    CModbusSlave slave({kType, kSerial});
    slave.ApplyIdentification({}, {image});
    EXPECT_EQ(slave.GetChannelRegisterOfAddress(5), 20);
    // The Name adds address 6, but there is only one channel register to pair with.
    EXPECT_EQ(slave.GetChannelRegisterOfAddress(6), 0xFFFF);  // the register list is shorter
}

TEST(ModbusSlave, ListsAreHandedOutWithAtMost255Entries) {
    ImageBuilder builder;
    builder.Identification(kType, kSerial, 0, 1);
    // 300 channel structures, more than a list count can hold.
    for (int i = 0; i < 300; ++i)
        builder.Channel("c");
    CModbusSlave slave({kType, kSerial});
    slave.ApplyIdentification({}, {builder.Configuration()});
    std::vector<std::string> names;
    std::vector<std::uint16_t> registers;
    // Both count and vector size stop at 255, so the return value never wraps.
    EXPECT_EQ(slave.GetChannelNames(names), 255);
    EXPECT_EQ(names.size(), 255u);
    EXPECT_EQ(slave.GetChannelRegisters(registers), 255);
    EXPECT_EQ(registers.size(), 255u);
}

TEST(ModbusSlave, NoImagesKeepsConfigurationAndClearsLists) {
    CModbusSlave slave({kType, kSerial});
    const auto image =
        ImageBuilder().Identification(kType, kSerial, 0, 2).Channel("a").Configuration();
    slave.ApplyIdentification({}, {image});
    DeviceVersionInfo v;
    v.minor = 9;
    // An empty image list still stores the new version (minor 9) but clears addresses and
    // registers.
    slave.ApplyIdentification(v, {});
    std::vector<std::uint8_t> addresses;
    std::vector<std::uint16_t> registers;
    EXPECT_EQ(slave.GetBusAddresses(addresses), 0);
    EXPECT_EQ(slave.GetChannelRegisters(registers), 0);
    EXPECT_EQ(slave.GetVersionInfo().minor, 9);
    EXPECT_EQ(slave.Configuration(), image);
}

TEST(ModbusDevice, SavesItsConfigurationFilesUnderItsDisplayName) {
    namespace fs = std::filesystem;
    const velkor::testing::TempDir temp;
    ASSERT_FALSE(temp.Path().empty());
    const fs::path folder = temp.Path();
    ImageBuilder builder;
    builder.Identification(kType, kSerial, 0, 3).Channel("a");
    CModbusSlave slave({kType, kSerial});

    // With no configuration read yet, nothing is written and the folder stays empty.
    slave.SaveConfiguration(folder.string());  // nothing read yet: nothing written
    EXPECT_TRUE(fs::is_empty(folder));

    slave.ApplyIdentification({}, {builder.Configuration()});
    // With a configuration but no descriptors, the address table is not written.
    slave.SaveAddressTable(false, folder.string());  // no descriptors: nothing written
    EXPECT_TRUE(fs::is_empty(folder));

    slave.SaveConfiguration(folder.string());
    // Files are named after the display name. A configuration alone gives the .dat file.
    EXPECT_TRUE(fs::exists(folder / "Kiv N109i № 0x1a2b.dat"));

    slave.SetDescriptors(builder.Descriptors());
    // Once descriptors are set, SaveConfiguration also writes the .html report.
    slave.SaveConfiguration(folder.string());
    EXPECT_TRUE(fs::exists(folder / "Kiv N109i № 0x1a2b.html"));
    fs::remove(folder / "Kiv N109i № 0x1a2b.html");
    // The .html is removed first, so finding it again proves that SaveAddressTable(true) wrote it.
    slave.SaveAddressTable(true, folder.string());
    EXPECT_TRUE(fs::exists(folder / "Kiv N109i № 0x1a2b.html"));
}

}  // namespace
