/*
 * Tests how a simulated line is described and built. An XML line description, or command-line
 * device and fault options, is parsed into a LineDescription, and BuildLine turns that into a
 * SimLine. The devices are then checked by sending encoded requests and reading back the answers.
 * Parsing and building are separate steps, and some mistakes show only at build time: duplicate
 * addresses, a missing image file, or a live channel beyond a device's channels. Error messages
 * are checked by substring, so these tests pin down what each message names.
 */
#include "sim/nxxx/LineDescription.h"

#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport.h"
#include "buscore/config/ConfigurationImage.h"

namespace velkor::sim {
namespace {

// Joins the answer's chunks and returns its data words. Index 3 skips the address, function and
// byte count, and the loop stops before the two CRC bytes, taking each word high byte first; a
// 9-byte answer gives words from bytes 3-4 and 5-6. A missing or short answer, or one whose
// function byte differs (such as an exception), gives an empty vector.
std::vector<std::uint16_t> ReadWords(SimLine& line, std::uint8_t address, std::uint8_t function,
                                     std::uint16_t reg, std::uint16_t count) {
    Bytes wire;
    for (const auto& c : line.Transact(EncodeRequest({address, function, reg, count, {}})))
        wire.insert(wire.end(), c.bytes.begin(), c.bytes.end());
    std::vector<std::uint16_t> words;
    if (wire.size() < 5 || wire[1] != function)
        return words;
    for (std::size_t i = 3; i + 1 < wire.size() - 2; i += 2)
        words.push_back(static_cast<std::uint16_t>((wire[i] << 8) | wire[i + 1]));
    return words;
}

std::vector<std::uint16_t> ReadImage(SimLine& line, std::uint8_t address) {
    std::vector<std::uint16_t> image;
    // Reads holding registers (function 3) in blocks of 120 and stops at the first block that is
    // not full.
    for (std::uint16_t reg = 0;; reg += 120) {
        const auto block = ReadWords(line, address, 3, reg, 120);
        image.insert(image.end(), block.begin(), block.end());
        if (block.size() != 120)
            return image;
    }
}

TEST(LineDescription, XmlDescribesLineDevicesAndFaults) {
    const char* xml = R"(<line com="21" baud="9600" parity="even">
        <faults late="5"/>
        <device address="5" type="11" serial="0x1a2b" registers="200" channels="2"
                name="Насос 1" version="2.17" board="N-BRD" delay="3" inputs="4">
          <faults corrupt-crc="1" remaining="2" split="8" split-gap="1.5">
            <exception function="6" code="2"/>
          </faults>
        </device>
        <device address="9" addresses="10,9" type="12" serial="77"/>
      </line>)";
    LineDescription description;
    std::string error;
    ASSERT_EQ(ParseLineDescription(xml, "", description, error), 0) << error;
    EXPECT_EQ(description.com, 21u);
    EXPECT_EQ(description.settings.baud, 9600u);
    // parity="even" is stored as 2.
    EXPECT_EQ(description.settings.parity, 2);
    EXPECT_DOUBLE_EQ(description.faults.lateMs, 5);
    ASSERT_EQ(description.devices.size(), 2u);
    const DeviceDescription& d = description.devices[0];
    EXPECT_EQ(d.serial, 0x1a2bu);
    EXPECT_EQ(d.registers, 200);
    EXPECT_EQ(d.name, "Насос 1");
    // version="2.17" splits at the dot into major 2 and minor 17.
    EXPECT_EQ(d.versionMajor, 2);
    EXPECT_EQ(d.versionMinor, 17);
    EXPECT_TRUE(d.faults.corruptCrc);
    EXPECT_EQ(d.faults.remaining, 2);
    EXPECT_EQ(d.faults.splitChunk, 8u);
    EXPECT_DOUBLE_EQ(d.faults.splitGapMs, 1.5);
    // The nested exception element maps function 6 to code 2.
    EXPECT_EQ(d.faults.exceptions.at(6), 2);
    // The addresses come back in ascending order, so "10,9" becomes 9, 10.
    EXPECT_EQ(description.devices[1].addresses, (std::vector<std::uint8_t>{9, 10}));
}

TEST(LineDescription, BuiltDevicesServeARealisticImage) {
    LineDescription description;
    // These two values are the baud rate and the parity, which the built image must report back.
    description.settings = {38400, 0};
    DeviceDescription d;
    std::string error;
    // The option reads address:type:serial:registers, here a 300-register device at address 5.
    ASSERT_EQ(ParseDeviceOption("5:11:0x1a2b:300", d, error), 0);
    d.name = "Насос";
    d.channels = 3;
    description.devices.push_back(d);
    SimLine line;
    ASSERT_EQ(BuildLine(description, line, error), 0) << error;

    // The 300 registers arrive as blocks of 120, 120 and 60.
    const auto image = ReadImage(line, 5);
    EXPECT_EQ(image.size(), 300u);
    EXPECT_EQ(GetDeviceTypeCode(image), 11u);
    EXPECT_EQ(GetSerialNumber(image), 0x1a2bu);
    EXPECT_EQ(GetBusAddress(image), 5u);
    EXPECT_EQ(GetRs485BaudRate(image), 38400u);
    EXPECT_EQ(GetRs485Parity(image), 0u);
    EXPECT_EQ(CollectChannelRegisters(image).size(), 3u);
    EXPECT_EQ(CollectNames(image), std::vector<std::string>{"Насос"});
    // One descriptor per structure, readable in blocks like the image.
    EXPECT_FALSE(ReadWords(line, 5, 6, 0, 120).empty());
    EXPECT_EQ(ReadWords(line, 5, 4, 0, 120).size(), 16u);
}

TEST(LineDescription, DatFilesReplaceTheBuiltImage) {
    testing::TempDir dir;
    const std::uint8_t bytes[] = {0x34, 0x12, 0x78, 0x56, 0xFF};  // odd byte ignored
    // The file sits in the temporary directory and the XML names it relatively, so that directory
    // is passed as the base.
    std::ofstream(dir.Path() + "/n7.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    LineDescription description;
    std::string error;
    ASSERT_EQ(ParseLineDescription(R"(<line><device address="7" type="3" image="n7.dat"/></line>)",
                                   dir.Path(), description, error),
              0)
        << error;
    SimLine line;
    ASSERT_EQ(BuildLine(description, line, error), 0) << error;
    // Each pair of file bytes is one word, low byte first: 34 12 becomes 0x1234 and 78 56 becomes
    // 0x5678.
    EXPECT_EQ(ReadImage(line, 7), (std::vector<std::uint16_t>{0x1234, 0x5678}));
    // Descriptors of a built image would describe other structures.
    EXPECT_TRUE(ReadWords(line, 7, 6, 0, 120).empty());

    // The file is opened only in BuildLine, so pointing the parsed description at a missing file
    // fails there, and the message carries the file name.
    description.devices[0].imagePath = dir.Path() + "/missing.dat";
    SimLine other;
    EXPECT_EQ(BuildLine(description, other, error), -1);
    EXPECT_NE(error.find("missing.dat"), std::string::npos);
}

TEST(LineDescription, MistakesAreReportedNotGuessed) {
    // Each case must fail to parse with -1 and leave an error containing its says text. The syntax
    // error appears twice so that two parts of one message can be checked.
    struct Case {
        const char* xml;
        const char* says;  // part of the message
    } cases[] = {
        // A syntax error: the message points at its line and column.
        {"<line>\n  <device address='5' type='1' serial='1'/>\n  <device address=5/>\n</line>",
         "XML: "},
        {"<line>\n  <device address='5' type='1' serial='1'/>\n  <device address=5/>\n</line>",
         " at line 3, column 19"},
        {"<lines/>", "<line>"},
        {"<line parity='mark'/>", "parity=\"mark\""},
        {"<line baud='0'/>", "baud"},
        {"<line><device type='1' serial='1'/></line>", "address"},
        // The search asks 1..63 only; the message says so.
        {"<line><device address='64' type='1' serial='1'/></line>",
         "address=\"64\" is not valid (1..63, the addresses a search asks)"},
        {"<line><device addresses='5,70' type='1' serial='1'/></line>", "addresses=\"5,70\""},
        {"<line><device address='5' type='1' serial='1' registers='70000'/></line>",
         "registers=\"70000\" is not valid (0..65535)"},
        {"<line><device address='5' type='1'/></line>", "serial"},
        {"<line><device address='5' serial='1'/></line>", "type"},
        {"<line><device address='5' type='1' serial='0xZZ'/></line>", "serial=\"0xZZ\""},
        {"<line><device address='5' type='1' serial='1' version='a.b'/></line>", "version"},
        {"<line><device address='5' type='1' serial='1'><faults late='-1'/></device></line>",
         "late"},
        {"<line><device address='5' type='1' serial='1'><faults late='nan'/></device></line>",
         "late=\"nan\""},
        {"<line><device address='5' type='1' serial='1'><faults><exception function='3'/>"
         "</faults></device></line>",
         "<exception>"},
        // Misspelt names would silently drop what was asked for.
        {"<line><device address='5' type='1' serail='1'/></line>", "serail"},
        {"<line><device address='5' type='1' serial='1'><faults corupt-crc='1'/></device></line>",
         "corupt-crc"},
        {"<line><devices/></line>", "<devices>"},
        {"<line><device address='5' type='1' serial='1'><fault silent='1'/></device></line>",
         "<fault>"},
        {"<line><device address='5' type='1' serial='1'><live register='1' kind='cosine'/>"
         "</device></line>",
         "kind=\"cosine\""},
        {"<line><device address='5' type='1' serial='1'><live register='1' words='3'/>"
         "</device></line>",
         "words=\"3\""},
        {"<line><device address='5' type='1' serial='1'><live/></device></line>",
         "needs register or channel"},
        {"<line><device address='5' type='1' serial='1'><live register='1' channel='1'/>"
         "</device></line>",
         "not both"},
        {"<line><device address='5' type='1' serial='1'><live register='1' period-ms='0'/>"
         "</device></line>",
         "period-ms=\"0\""},
        {"<line><device address='5' type='1' serial='1' discovery-answers='5,x'/></line>",
         "discovery-answers=\"5,x\""},
        {"<line><device address='5' type='1' serial='1' discovery-answers='70000'/></line>",
         "discovery-answers=\"70000\""},
    };
    for (const auto& c : cases) {
        LineDescription description;
        std::string error;
        EXPECT_EQ(ParseLineDescription(c.xml, "", description, error), -1) << c.xml;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.xml << ": " << error;
    }
    // Lines whose devices would claim an address twice, also through the
    // address the master gives named channels.
    const Case overlaps[] = {
        {"<line><device address='5' type='1' serial='1'/>"
         "<device address='5' type='1' serial='2'/></line>",
         "address 5 is used twice"},
        {"<line><device address='1' type='11' serial='1' name='Насос'/>"
         "<device address='2' type='1' serial='2'/></line>",
         "the device at address 1 has a name, so the master also gives it address 2, which the "
         "device at address 2 uses"},
        {"<line><device address='3' type='1' serial='2'/>"
         "<device addresses='1,2' type='11' serial='1' name='Насос'/></line>",
         "the device at address 1 has a name, so the master also gives it address 3"},
    };
    // These descriptions parse, and each clash is found only when BuildLine lays out the
    // addresses. A named device also takes the address after its highest own one: address 1 gives
    // 2, and addresses 1,2 give 3.
    for (const auto& c : overlaps) {
        LineDescription description;
        std::string error;
        ASSERT_EQ(ParseLineDescription(c.xml, "", description, error), 0) << error;
        SimLine line;
        EXPECT_EQ(BuildLine(description, line, error), -1) << c.xml;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // A named device at 63 has no address behind it to claim.
    LineDescription last;
    std::string error;
    ASSERT_EQ(ParseLineDescription("<line><device address='62' type='1' serial='2'/>"
                                   "<device address='63' type='11' serial='1' name='N'/></line>",
                                   "", last, error),
              0);
    SimLine line;
    // The device at 62 is below the named one and is not claimed, so the build succeeds.
    EXPECT_EQ(BuildLine(last, line, error), 0) << error;
}

TEST(LineDescription, DeviceOptions) {
    // Options read address:type:serial with an optional fourth registers field, which is 0 when
    // omitted. Address 0 or 64, type 0, serial 0, registers above 65535, too few or too many
    // fields, and a non-number are all refused.
    struct Case {
        const char* text;
        bool ok;
        std::uint8_t address;
        std::uint64_t serial;
        std::uint16_t registers;
    } cases[] = {
        {"5:11:0x1a2b", true, 5, 0x1a2b, 0}, {"63:1:42:200", true, 63, 42, 200},
        {"0:11:1", false, 0, 0, 0},          {"5:11", false, 0, 0, 0},
        {"5:0:1", false, 0, 0, 0},           {"5:11:0", false, 0, 0, 0},
        {"5:11:1:70000", false, 0, 0, 0},    {"5:11:1:2:3", false, 0, 0, 0},
        {"x:11:1", false, 0, 0, 0},          {"64:11:1", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        DeviceDescription d;
        std::string error;
        EXPECT_EQ(ParseDeviceOption(c.text, d, error) == 0, c.ok) << c.text;
        if (c.ok) {
            // The option's address lands as the first entry of addresses.
            EXPECT_EQ(d.addresses.front(), c.address);
            EXPECT_EQ(d.serial, c.serial);
            EXPECT_EQ(d.registers, c.registers);
        }
    }
}

TEST(LineDescription, FaultOptionsNameTheLineOrADevice) {
    LineDescription description;
    DeviceDescription d;
    std::string error;
    ASSERT_EQ(ParseDeviceOption("5:11:1", d, error), 0);
    description.devices.push_back(d);
    // "line:" targets the line's own faults and a number targets the device at that address.
    // exception=3/2 maps function 3 to code 2.
    for (const char* ok : {"line:late=30", "5:corrupt-crc", "5:exception=3/2", "5:split=4",
                           "5:remaining=-1", "5:after=3"}) {
        EXPECT_EQ(ApplyFaultOption(ok, description, error), 0) << ok << ": " << error;
    }
    EXPECT_DOUBLE_EQ(description.faults.lateMs, 30);
    const DeviceFaults& f = description.devices[0].faults;
    EXPECT_TRUE(f.corruptCrc);
    EXPECT_EQ(f.exceptions.at(3), 2);
    EXPECT_EQ(f.splitChunk, 4u);
    EXPECT_EQ(f.after, 3);
    // Each of these must be refused: "5" and "5:" name no fault, and "5:exception=3" has no code
    // after a slash.
    for (const char* bad : {"6:silent", "5:loud", "5", "5:exception=3", "line:late=x", "5:"}) {
        EXPECT_EQ(ApplyFaultOption(bad, description, error), -1) << bad;
        // The message names the option as the user wrote it.
        EXPECT_EQ(error.rfind(std::string("--fault ") + bad + ": ", 0), 0u) << error;
    }
}

TEST(LineDescription, LiveRegistersAndDiscoveryMoments) {
    LineDescription description;
    std::string error;
    // discovery-answers becomes a list of milliseconds, and each live element names either a
    // channel or a register.
    ASSERT_EQ(
        ParseLineDescription("<line><device address='5' type='11' serial='1' channels='2'"
                             " discovery-answers='5,40.5'>"
                             "<live channel='2' kind='float-sine' period-ms='4000' amplitude='50'/>"
                             "<live register='7' kind='counter' words='2'/></device></line>",
                             "", description, error),
        0)
        << error;
    const DeviceDescription& d = description.devices.at(0);
    EXPECT_EQ(d.discoveryAnswersMs, (std::vector<double>{5, 40.5}));
    ASSERT_EQ(d.live.size(), 2u);
    EXPECT_EQ(d.live[0].channel, 2);
    EXPECT_EQ(d.live[0].live.kind, LiveRegisters::Kind::FloatSine);
    EXPECT_EQ(d.live[1].live.reg, 7);
    EXPECT_EQ(d.live[1].live.words, 2);

    // BuildDevice turns the parsed channel number into a register. Channel 2 maps to registers[1],
    // the second channel register, so channels count from 1.
    const auto device = BuildDevice(d, LineSettings{}, error);
    ASSERT_TRUE(device.has_value()) << error;
    const auto registers = CollectChannelRegisters(device->configuration);
    ASSERT_EQ(registers.size(), 2u);
    EXPECT_EQ(device->live.at(0).reg, registers[1]) << "the value of the second channel";
    EXPECT_EQ(device->discoveryAnswersMs, d.discoveryAnswersMs);

    // Channel 3 on a two-channel device still parses, but BuildDevice refuses it and names the
    // attribute.
    DeviceDescription beyond = d;
    beyond.live = {{LiveRegisters{}, 3}};
    EXPECT_FALSE(BuildDevice(beyond, LineSettings{}, error).has_value());
    EXPECT_NE(error.find("channel=\"3\""), std::string::npos) << error;
}

TEST(LineDescription, ANamedDeviceAnswersRegisterReadsAtItsChannelAddressOnly) {
    LineDescription description;
    std::string error;
    ASSERT_EQ(ParseLineDescription("<line><device address='1' type='11' serial='0x1a2b'"
                                   " channels='2' name='Насос 1'/></line>",
                                   "", description, error),
              0)
        << error;
    SimLine line;
    ASSERT_EQ(BuildLine(description, line, error), 0) << error;
    // A named device at address 1 also answers register reads at address 2, with an image of the
    // same size.
    EXPECT_FALSE(ReadImage(line, 2).empty()) << "register reads at address 2";
    EXPECT_EQ(ReadImage(line, 2).size(), ReadImage(line, 1).size());
    EXPECT_FALSE(ReadWords(line, 2, 4, 0, 1).empty()) << "input registers too";
    // The version record and the closing command belong to its own address: a
    // search does not find the device twice.
    EXPECT_TRUE(ReadWords(line, 2, 69, 0, 4).empty());
    EXPECT_FALSE(ReadWords(line, 1, 69, 0, 4).empty());
    // Function 71 sent to address 2 gets no answer at all, not even an exception.
    EXPECT_TRUE(line.Transact(EncodeRequest({2, 71, 0, 0, {}})).empty());
    // Address 3 belongs to no device, so reads there come back empty.
    EXPECT_TRUE(ReadImage(line, 3).empty());
}

TEST(LineDescription, TheDemoLineLoads) {
    LineDescription description;
    std::string error;
    // SIM_EXAMPLES_DIR is a path macro joined to the file name by string literal concatenation.
    // The demo file must both parse and build.
    ASSERT_EQ(LoadLineDescription(SIM_EXAMPLES_DIR "/demo-line.xml", description, error), 0)
        << error;
    SimLine line;
    ASSERT_EQ(BuildLine(description, line, error), 0) << error;
    EXPECT_GE(line.DeviceCount(), 3u);
}

}  // namespace
}  // namespace velkor::sim
