#include "shared/DevicesConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "velkor/testing/TempDir.h"

namespace velkor::devlist {
namespace {

using velkor::testing::ReadFile;
using velkor::testing::WriteFile;

TEST(DevicesConfigCodecTest, IntegersAndDoublesFollowTheListRules) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t value;
    };
    for (const Case& c : {Case{"26", true, 26}, Case{"  -5", true, -5}, Case{"0x1A", true, 26},
                          Case{"0X1a", true, 26}, Case{"-0x10", true, -16}, Case{"010", true, 10},
                          Case{"", false, 0}, Case{"12 ", false, 0}, Case{"+3", false, 0},
                          Case{"--3", false, 0}, Case{"0x", false, 0}, Case{"1e3", false, 0}}) {
        std::int64_t v = 0;
        EXPECT_EQ(ParseListInteger(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    EXPECT_EQ(FormatListDouble(0.5), "0.5");
    EXPECT_EQ(FormatListDouble(0.1), "0.1");
    EXPECT_EQ(FormatListDouble(1.0 / 3.0), "0.3333333333333333");
    EXPECT_EQ(FormatListDouble(static_cast<double>(0.001f)), "0.0010000000474974513");
    // A float widened to double keeps the float's text; any other double its own.
    EXPECT_EQ(FormatListFloat(static_cast<double>(0.001f)), "0.001");
    EXPECT_EQ(FormatListFloat(static_cast<double>(3.3e-7f)), "3.3e-07");
    EXPECT_EQ(FormatListFloat(0.1), "0.1");
    EXPECT_EQ(FormatListFloat(1.0 / 3.0), "0.3333333333333333");
    EXPECT_EQ(FormatListFloat(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(FormatListDouble(1e21), "1e+21");
    EXPECT_EQ(FormatListDouble(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(FormatListDouble(std::numeric_limits<double>::quiet_NaN()), "nan");
    const std::uint16_t codes[] = {0, 7, 65535};
    EXPECT_EQ(FormatListCodes(codes, 3), "0,7,65535");
    EXPECT_EQ(FormatListCodes(codes, 0), "");
}

// A Device's type and serial are matched as the list's readers read integers:
// blanks before, a sign, hexadecimal after "0x", and whatever follows the
// digits not looked at; a text without a number matches nothing.
TEST(DevicesConfigCodecTest, ADevicesTypeAndSerialReadAsTheListsReadersReadThem) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t value;
    };
    for (const Case& c :
         {Case{"26", true, 26}, Case{"26 ", true, 26}, Case{" \t\n26", true, 26},
          Case{"+26", true, 26}, Case{"-26", true, -26}, Case{"0x1A", true, 26},
          Case{"0x1a;", true, 26}, Case{"-0X1A", true, -26}, Case{"26abc", true, 26},
          Case{"1e3", true, 1}, Case{"0x", true, 0}, Case{"010", true, 10}, Case{"", false, 0},
          Case{" ", false, 0}, Case{"abc", false, 0}, Case{"+-1", false, 0}, Case{"--1", false, 0},
          Case{"99999999999999999999", false, 0}}) {
        std::int64_t v = -99;
        EXPECT_EQ(ParseListIdentity(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(R"(<Config version="1.2">
        <Device type="14" serial="x"/><Device type=" 14" serial="26 "/></Config>)"));
    const pugi::xml_node root = ListRoot(doc);
    EXPECT_EQ(FindDeviceEntry(root, 14, 26), root.last_child());
    EXPECT_FALSE(FindDeviceEntry(root, 14, 0));
}

// The device manager's merge keeps what an entry holds where the list has no
// text to replace: an empty value element (the data server writes <AFCH/>)
// and one whose first child is an element stay as they are; the text of one
// that holds text (or CDATA) is replaced. Its channel entries are any
// element of Channels with the id; the data server's writer fills every value
// element and takes Channel elements only.
TEST(DevicesConfigCodecTest, TheMergeReplacesOnlyTextAndFindsAChannelAmongAllElements) {
    const char* list = R"(<Config version="1.2"><Device type="8" serial="5">
        <Rate/><ModaADC><Note>x</Note>7</ModaADC><Channel>3</Channel><ChannelDAC><![CDATA[1]]></ChannelDAC>
        <Channels>
            <!-- a note -->
            <Input id="1" name="old" units="V" enabled="true">
                <Sense>0.5</Sense><AFCH/><Shift><Note>y</Note></Shift>
            </Input>
        </Channels></Device></Config>)";
    knet::AdcInfo b{};
    b.Rate = 1000;
    b.ModaADC = 3;
    b.Channel = 0xF;
    b.ChannelDAC = 2;
    DeviceEntry e;
    e.Type = 8;
    e.Serial = 5;
    e.Block = &b;
    ChannelEntry c;
    c.Index = 1;
    c.Name = "new";
    c.Sense = 2;
    c.Shift = 4;
    c.Afch = "0";

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(list));
    pugi::xml_node channels = WriteDeviceEntry(ListRoot(doc), e, EntryUpdate::Merge);
    WriteChannelEntry(channels, c, EntryUpdate::Merge);
    pugi::xml_node device = ListRoot(doc).child("Device");
    EXPECT_FALSE(device.child("Rate").first_child());
    EXPECT_STREQ(device.child("ModaADC").child_value("Note"), "x");
    EXPECT_STREQ(device.child("ModaADC").last_child().value(), "7");
    EXPECT_STREQ(device.child("Channel").text().get(), "15");
    EXPECT_STREQ(device.child("ChannelDAC").text().get(), "2");
    pugi::xml_node input = channels.child("Input");
    EXPECT_STREQ(input.attribute("name").value(), "new");
    EXPECT_STREQ(input.child("Sense").text().get(), "2");
    EXPECT_FALSE(input.child("AFCH").first_child());
    EXPECT_STREQ(input.child("Shift").child_value("Note"), "y");
    EXPECT_FALSE(channels.child("Channel"));
    EXPECT_STREQ(input.child("Amplify").text().get(), "0");  // missing: appended

    ASSERT_TRUE(doc.load_string(list));
    channels = WriteDeviceEntry(ListRoot(doc), e);
    WriteChannelEntry(channels, c);
    device = ListRoot(doc).child("Device");
    EXPECT_STREQ(device.child("Rate").text().get(), "1000");
    EXPECT_STREQ(channels.child("Input").attribute("name").value(), "old");
    EXPECT_STREQ(channels.child("Channel").attribute("name").value(), "new");
}

// Of an entry that is there, a writer changes only the values it knows; a new
// entry gets all of them.
TEST(DevicesConfigCodecTest, AnEntryKeepsTheValuesTheWriterDoesNotKnow) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(R"(<Channels>
        <Channel id="1" name="Sig_1_2" units="V" enabled="false"><Sense>0.5</Sense>
        <Amplify>2</Amplify><Preamplifier>2</Preamplifier><Reference>1</Reference>
        <Shift>3</Shift><AFCH>a</AFCH></Channel></Channels>)"));
    const pugi::xml_node channels = doc.child("Channels");
    ChannelEntry c;
    c.Index = 1;
    c.Enabled = true;
    c.Afch = "0";
    c.Known = kChannelAfch | kChannelShift;
    WriteChannelEntry(channels, c, EntryUpdate::Merge);
    const pugi::xml_node one = channels.child("Channel");
    EXPECT_STREQ(one.attribute("enabled").value(), "true");
    EXPECT_STREQ(one.attribute("name").value(), "Sig_1_2");
    EXPECT_STREQ(one.attribute("units").value(), "V");
    EXPECT_STREQ(one.child("Sense").text().get(), "0.5");
    EXPECT_STREQ(one.child("Amplify").text().get(), "2");
    EXPECT_STREQ(one.child("Preamplifier").text().get(), "2");
    EXPECT_STREQ(one.child("Reference").text().get(), "1");
    EXPECT_STREQ(one.child("Shift").text().get(), "0");
    EXPECT_STREQ(one.child("AFCH").text().get(), "0");
    c.Index = 2;
    WriteChannelEntry(channels, c, EntryUpdate::Merge);
    const pugi::xml_node two = one.next_sibling("Channel");
    EXPECT_STREQ(two.attribute("name").value(), "");
    EXPECT_STREQ(two.child("Sense").text().get(), "0");
    EXPECT_STREQ(two.child("Amplify").text().get(), "0");
}

// Every value element and every channel value written, read back by the
// reader as the same number, including the doubles that need all 17 digits.
TEST(DevicesConfigCodecTest, AnEntryRoundTripsEveryElementAndValue) {
    velkor::testing::TempDir dir;
    const std::string path = dir / "devices.cfg";
    knet::AdcInfo b{};
    b.typeADC = 14;
    b.Channel = 0xFFFFFFFFu;
    b.ChannelDAC = 3;
    b.HCPChannel = 0x80000001u;
    b.ModaADC = 65535;
    b.Rate = 4000000000u;
    b.RateDAC = 7;
    b.sizeInterrupt = 8;
    b.sizeInterruptDAC = 9;
    for (int i = 0; i < 32; ++i) {
        b.KodAmplify[i] = static_cast<std::uint16_t>(i + 1);
        b.PRUS[i] = static_cast<std::uint16_t>(100 + i);
    }
    for (int i = 0; i < 4; ++i)
        b.Atten[i] = static_cast<std::uint16_t>(i + 50);
    b.EnaExtFreq = 1;
    b.EnaExtStart = 2;
    b.ExtOporFreq = 1.0 / 3.0;
    b.ChannelDiff = 11;
    b.DigitalInput = 12;
    b.DigitalOutput = 13;
    b.DigitalOutEnable = 14;
    b.EnaExtFreqDAC = 15;
    b.EnaExtStartDAC = 16;
    DeviceEntry e;
    e.Name = "УСТРОЙСТВО-1";
    e.Type = 14;
    e.Serial = -7;
    e.Block = &b;
    e.ExtFreqDac = 5e-324;  // the smallest subnormal
    e.MasterSync = -1;
    e.KodAmplifyCount = 16;
    e.PrusCount = 8;
    e.AttenCount = 3;
    // Doubles that are no floats, each within a float's range (beyond it the
    // reader refuses them).
    const std::vector<double> doubles = {0.1, 1.0 / 3.0, -2.5e-30, 3.0000000000000001e38,
                                         123456789.123456789};
    ASSERT_TRUE(UpdateDeviceList(
        path,
        [&](pugi::xml_node root) {
            root.append_child("Other").text().set("kept");
            const pugi::xml_node channels = WriteDeviceEntry(root, e);
            for (std::size_t i = 0; i < doubles.size(); ++i) {
                ChannelEntry c;
                c.Index = static_cast<int>(i);
                c.Name = "Канал \"" + std::to_string(i) + "\" <&>";
                c.Units = "м/с²";
                c.Sense = doubles[i];
                c.Amplify = doubles[(i + 1) % doubles.size()];
                c.Preamplifier = static_cast<std::int32_t>(i) - 1;
                c.Reference = doubles[(i + 2) % doubles.size()];
                c.Shift = -doubles[(i + 3) % doubles.size()];
                c.Afch = "АЧХ " + std::to_string(i);
                WriteChannelEntry(channels, c);
            }
        },
        {}, "Test"));

    CDevicesConfig list("Test");
    ASSERT_TRUE(list.FindDevice(path, 14, -7));
    struct U32 {
        const char* element;
        std::uint32_t value;
    };
    for (const U32& c :
         {U32{"typeADC", 14}, U32{"Channel", 0xFFFFFFFFu}, U32{"ChannelDAC", 3},
          U32{"HCPChannel", 0x80000001u}, U32{"ModaADC", 65535}, U32{"Rate", 4000000000u},
          U32{"RateDAC", 7}, U32{"sizeInterrupt", 8}, U32{"sizeInterruptDAC", 9},
          U32{"EnaExtFreq", 1}, U32{"EnaExtStart", 2}, U32{"ChannelDiff", 11},
          U32{"DigitalInput", 12}, U32{"DigitalOutput", 13}, U32{"DigitalOutEnable", 14},
          U32{"EnaExtFreqDAC", 15}, U32{"EnaExtStartDAC", 16}}) {
        std::uint32_t v = 0;
        EXPECT_EQ(list.ReadUint32(c.element, &v), ListValue::Read) << c.element;
        EXPECT_EQ(v, c.value) << c.element;
    }
    double d = 0;
    ASSERT_EQ(list.ReadDouble("ExtOporFreq", &d), ListValue::Read);
    EXPECT_EQ(d, 1.0 / 3.0);
    ASSERT_EQ(list.ReadDouble("ExtFreqDAC", &d), ListValue::Read);
    EXPECT_EQ(d, 5e-324);
    EXPECT_EQ(list.GetText("MasterSync"), "-1");
    EXPECT_EQ(list.GetText("KodAmplify"), "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16");
    EXPECT_EQ(list.GetText("PRUS"), "100,101,102,103,104,105,106,107");
    EXPECT_EQ(list.GetText("Atten"), "50,51,52");
    std::vector<ChannelRecord> channels;
    ASSERT_EQ(list.ReadChannels(channels), static_cast<int>(doubles.size()));
    for (std::size_t i = 0; i < doubles.size(); ++i) {
        SCOPED_TRACE(i);
        const ChannelRecord& r = channels[i];
        EXPECT_EQ(r.Name, "Канал \"" + std::to_string(i) + "\" <&>");
        EXPECT_EQ(r.Units, "м/с²");
        EXPECT_TRUE(r.Enabled);
        EXPECT_EQ(r.Sense, doubles[i]);
        EXPECT_EQ(r.Amplify, doubles[(i + 1) % doubles.size()]);
        EXPECT_EQ(r.Preamplifier, static_cast<std::int32_t>(i) - 1);
        EXPECT_EQ(r.Reference, doubles[(i + 2) % doubles.size()]);
        EXPECT_EQ(r.Shift, -doubles[(i + 3) % doubles.size()]);
        EXPECT_EQ(r.Afch, "АЧХ " + std::to_string(i));
    }

    // Written again unchanged: the same bytes, the unknown element still there.
    const std::string first = ReadFile(path);
    EXPECT_NE(first.find("<Other>kept</Other>"), std::string::npos);
    EXPECT_NE(first.find("<ExtFreqDAC>5e-324</ExtFreqDAC>"), std::string::npos);
    ASSERT_TRUE(UpdateDeviceList(
        path, [&](pugi::xml_node root) { WriteDeviceEntry(root, e); }, {}, "Test"));
    EXPECT_EQ(ReadFile(path), first);
}

// A merge that writes fewer codes than the entry holds: its own codes, then
// the entry's further ones as the device has them, a code the device still
// holds keeping its text; an item the reader cannot take and those after it
// stay as they are.
TEST(DevicesConfigCodecTest, AMergeOfFewerCodesKeepsTheEntrysFurtherCodes) {
    struct Case {
        const char* held;
        const char* written;
    };
    const Case cases[] = {
        {"9,9,9,4,5", "0,1,2,4,5"},        // the device still holds 4 and 5
        {"9,9,9,04, 5 ", "0,1,2,04, 5 "},  // in their own text
        {"9,9,9,7,5", "0,1,2,4,5"},        // a code the device no longer holds
        {"9,9,9,x,7,8", "0,1,2,x,7,8"},    // the reader stops at "x"
        {"9,9,9,70000,7", "0,1,2,70000,7"},
        {"9,9", "0,1,2"},
        {"", ""},  // an empty element keeps its content, written with an end tag too
    };
    knet::AdcInfo b{};
    const std::uint16_t atten[4] = {0, 1, 2, 4};
    std::copy(std::begin(atten), std::end(atten), b.Atten);
    DeviceEntry e;
    e.Type = 8;
    e.Serial = 5;
    e.Block = &b;
    e.AttenCount = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        pugi::xml_document doc;
        pugi::xml_node root = doc.append_child("Config");
        pugi::xml_node device = root.append_child("Device");
        device.append_attribute("type").set_value("8");
        device.append_attribute("serial").set_value("5");
        device.append_child("Atten").text().set(c.held);
        WriteDeviceEntry(root, e, EntryUpdate::Merge);
        EXPECT_STREQ(root.child("Device").child("Atten").text().get(), c.written);
    }
}

// A save of what the devices have leaves a list that says the same as it
// was, byte for byte: its comments, the end tag of an empty element, a value
// in its own text ("0x0F" for 15) and one the reader cannot read. A save of
// what the user changed writes those values alone, whatever the entry held.
TEST(DevicesConfigCodecTest, ASaveKeepsWhatItDoesNotChangeAsTheFileHadIt) {
    velkor::testing::TempDir dir;
    const std::string path = dir / "devices.cfg";
    const std::string list = R"(<?xml version="1.0"?>
<!-- the bench's devices -->
<Config version="1.2">
    <Device name="SIM8" type="8" serial="5">
        <!-- channels 1 and 2 only -->
        <Channel>0x3</Channel>
        <Rate>abc</Rate>
        <KodAmplify>1, 2,0</KodAmplify>
        <ExtOporFreq>2.50</ExtOporFreq>
        <DigitalInput></DigitalInput>
        <Channels>
            <Channel id="0" name="A" units="mV" enabled="true">
                <AFCH></AFCH>
                <Shift />
            </Channel>
        </Channels>
    </Device>
</Config>
)";
    WriteFile(path, list);
    knet::AdcInfo b{};
    b.Channel = 3;
    b.Rate = 7;  // the device's own: the entry's "abc" did not reach it
    b.KodAmplify[0] = 1;
    b.KodAmplify[1] = 2;
    b.ExtOporFreq = 2.5;
    b.DigitalInput = 13;
    DeviceEntry e;
    e.Name = "SIM8";
    e.Type = 8;
    e.Serial = 5;
    e.Block = &b;
    e.KodAmplifyCount = 3;
    ChannelEntry c;
    c.Index = 0;
    c.Name = "A";
    c.Units = "mV";
    c.Afch = "0";
    c.Known = kChannelName | kChannelUnits | kChannelAfch;
    const auto save = [&](const std::vector<std::string>* only) {
        return UpdateDeviceList(
            path,
            [&](pugi::xml_node root) {
                WriteChannelEntry(WriteDeviceEntry(root, e, EntryUpdate::Merge, only), c,
                                  EntryUpdate::Merge);
            },
            {}, "Test");
    };
    ASSERT_TRUE(save(nullptr));
    const std::string kept = ReadFile(path);
    // The new values go before Channels; everything that was there stays.
    for (const char* v : {"typeADC",       "ChannelDAC",       "HCPChannel",       "ModaADC",
                          "RateDAC",       "sizeInterrupt",    "sizeInterruptDAC", "PRUS",
                          "Atten",         "EnaExtFreq",       "EnaExtStart",      "ChannelDiff",
                          "DigitalOutput", "DigitalOutEnable", "EnaExtFreqDAC",    "EnaExtStartDAC",
                          "ExtFreqDAC",    "MasterSync",       "FreqADC",          "FreqDAC"})
        EXPECT_NE(kept.find(std::string("        <") + v + ">"), std::string::npos) << v;
    for (const char* line :
         {"<!-- the bench's devices -->\n", "        <!-- channels 1 and 2 only -->\n",
          "        <Channel>0x3</Channel>\n", "        <Rate>abc</Rate>\n",
          "        <KodAmplify>1, 2,0</KodAmplify>\n", "        <ExtOporFreq>2.50</ExtOporFreq>\n",
          "        <DigitalInput></DigitalInput>\n", "                <AFCH></AFCH>\n",
          "                <Shift />\n"})
        EXPECT_NE(kept.find(line), std::string::npos) << line << kept;
    struct stat first {};
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    ASSERT_TRUE(save(nullptr));
    EXPECT_EQ(ReadFile(path), kept);
    struct stat again {};
    ASSERT_EQ(stat(path.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, first.st_ino) << "a list that says the same is not written again";

    // The user set the rate and the first gain: those two are written.
    b.Rate = 9;
    b.KodAmplify[0] = 3;
    const std::vector<std::string> changed = {"Rate", "KodAmplify"};
    ASSERT_TRUE(save(&changed));
    std::string after = kept;
    after.replace(after.find("<Rate>abc</Rate>"), 16, "<Rate>9</Rate>");
    after.replace(after.find("<KodAmplify>1, 2,0</KodAmplify>"), 31,
                  "<KodAmplify>3, 2,0</KodAmplify>");
    EXPECT_EQ(ReadFile(path), after);
}

TEST(DevicesConfigCodecTest, ChannelEntriesKeepTheirValuesWhileDisabledAndValuesGetText) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(R"(<Config version="1.2"><Device type="8" serial="5">
        <Rate/><ModaADC><Note>x</Note></ModaADC>
        <Channels>
            <Channel id="1" name="old" units="V" enabled="true" colour="red">
                <Sense>0.5</Sense><Extra>y</Extra>
            </Channel>
        </Channels></Device></Config>)"));
    knet::AdcInfo b{};
    b.Rate = 1000;
    b.ModaADC = 3;
    DeviceEntry e;
    e.Type = 8;
    e.Serial = 5;
    e.Block = &b;
    const pugi::xml_node root = ListRoot(doc);
    const pugi::xml_node channels = WriteDeviceEntry(root, e);
    // An empty value element gets its value: left empty, the data server
    // would read the setting as 0.
    EXPECT_STREQ(root.child("Device").child("Rate").text().get(), "1000");
    EXPECT_STREQ(root.child("Device").child("ModaADC").text().get(), "3");
    EXPECT_STREQ(root.child("Device").child("ModaADC").child("Note").text().get(), "x");

    ChannelEntry c;
    c.Index = 1;
    c.Name = "new";
    c.Enabled = false;
    c.Sense = 2;
    WriteChannelEntry(channels, c);  // known and disabled: only the flag
    c.Index = 2;
    WriteChannelEntry(channels, c);  // new and disabled: a whole entry
    const pugi::xml_node one = channels.find_child_by_attribute("Channel", "id", "1");
    EXPECT_STREQ(one.attribute("enabled").value(), "false");
    EXPECT_STREQ(one.attribute("name").value(), "old");
    EXPECT_STREQ(one.child("Sense").text().get(), "0.5");
    const pugi::xml_node two = channels.find_child_by_attribute("Channel", "id", "2");
    EXPECT_STREQ(two.attribute("enabled").value(), "false");
    EXPECT_STREQ(two.attribute("name").value(), "new");
    EXPECT_STREQ(two.child("AFCH").name(), "AFCH");
    EXPECT_EQ(two.previous_sibling("Channel"), one);
    // Enabled again: the values are written, what the writer does not know stays.
    c.Index = 1;
    c.Enabled = true;
    WriteChannelEntry(channels, c);
    EXPECT_STREQ(one.attribute("enabled").value(), "true");
    EXPECT_STREQ(one.attribute("name").value(), "new");
    EXPECT_STREQ(one.attribute("colour").value(), "red");
    EXPECT_STREQ(one.child("Sense").text().get(), "2");
    EXPECT_STREQ(one.child("Extra").text().get(), "y");
}

// What an entry asks of a device and why the device refuses it: the entry's
// values put into the device's settings (a missing element clears its field,
// the rates and code lists keep the device's), and the reasons worked out
// against the device's limits, one of its values where none explains it.
TEST(DevicesConfigCodecTest, AnEntrysWantedSettingsAndWhyADeviceRefusesThem) {
    velkor::testing::TempDir dir;
    const std::string path = dir / "devices.cfg";
    knet::AdcInfo now{};
    now.QuantityChannelADC = 4;
    now.Channel = 0xF;
    now.Rate = 7;
    now.FreqADC = 1000;
    now.KodAmplify[0] = 1;
    now.KodAmplify[5] = 2;
    DeviceLimits limits;
    limits.GainRanges = 4;
    limits.NoIcpInputs = true;
    const struct {
        const char* what;
        const char* entry;  // the Device element's children
        const char* text;   // the reasons as the data server logs them
    } cases[] = {
        {"a gain code beyond the device's ranges",
         "<Channel>15</Channel><Rate>7</Rate>"
         "<KodAmplify>1,2,3,9</KodAmplify>",
         "<KodAmplify> code 9 for channel 3 (the device has gain codes 0 to 3)"},
        {"a mask naming channels it lacks, and ICP inputs it lacks",
         "<Channel>48</Channel><HCPChannel>1</HCPChannel><Rate>7</Rate>",
         "<Channel> 0x30 names channels the device does not have (it has 4); <HCPChannel> 0x1 "
         "asks for ICP inputs, which the device does not have"},
        {"no limit explains it: the values it asks for otherwise",
         "<Channel>3</Channel><Rate>7</Rate><FreqADC>2000</FreqADC>",
         "one of <Channel>, <FreqADC>, where the entry asks for other settings than the device "
         "has"},
        {"what the device has: one of its values", "<Channel>15</Channel><Rate>7</Rate>",
         "one of its values, where the entry asks for other settings than the device has"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path, std::string("<?xml version=\"1.0\"?>\n<Config version=\"1.2\">"
                                    "<Device name=\"D\" type=\"9\" serial=\"5\">") +
                            c.entry + "</Device></Config>\n");
        CDevicesConfig list("test");
        std::vector<std::string> said;
        ASSERT_TRUE(list.FindDevice(path, 9, 5, [&](const std::string& l) { said.push_back(l); }));
        knet::AdcInfo wanted = now;
        list.PutEntryInto(wanted);
        EXPECT_TRUE(said.empty()) << said.front();
        EXPECT_EQ(RefusedValuesText(RefusedValues(now, wanted, limits)), c.text);
    }
    // The gain code case in detail, as a window words it.
    WriteFile(path,
              "<?xml version=\"1.0\"?>\n<Config version=\"1.2\"><Device type=\"9\" "
              "serial=\"5\"><Channel>15</Channel><KodAmplify>1,0,0,9,x</KodAmplify>"
              "<FreqADC>abc</FreqADC></Device></Config>\n");
    CDevicesConfig list("test");
    std::vector<std::string> said;
    ASSERT_TRUE(list.FindDevice(path, 9, 5, [&](const std::string& l) { said.push_back(l); }));
    knet::AdcInfo wanted = now;
    list.PutEntryInto(wanted);
    EXPECT_EQ(wanted.Rate, 0u) << "a missing element clears its field";
    EXPECT_EQ(wanted.FreqADC, 1000) << "an unreadable rate keeps the device's";
    EXPECT_EQ(wanted.KodAmplify[3], 9);
    EXPECT_EQ(wanted.KodAmplify[5], 2) << "codes from an unreadable one on stay";
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0],
              "test: devices.cfg, device type 9 serial 5: <FreqADC> \"abc\" is not a usable "
              "frequency; the device keeps its setting");
    const auto why = RefusedValues(now, wanted, limits);
    ASSERT_EQ(why.size(), 1u);
    EXPECT_EQ(why[0].Reason, RefusedValue::Why::GainCode);
    EXPECT_EQ(why[0].Value, 9u);
    EXPECT_EQ(why[0].Channel, 3);
    EXPECT_EQ(why[0].Limit, 3);
}

}  // namespace
}  // namespace velkor::devlist
