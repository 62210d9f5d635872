#include "velkor/devicemanager/devices_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "velkor/platform/clock.h"
#include "velkor/platform/file_settle.h"
#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/PausedWriter.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace velkor::devices_config {
namespace {

using velkor::testing::ReadFile;
using velkor::testing::WriteFile;

device_record Device(const std::string& name, std::int32_t type, std::int32_t serial) {
    device_record d;
    d.name = name;
    d.type = type;
    d.serial = serial;
    d.settings_read = true;
    d.settings.typeADC = static_cast<std::uint16_t>(type);
    d.settings.Channel = 0xF;
    d.settings.Rate = 50000;
    for (int i = 0; i < 32; ++i) {
        d.settings.KodAmplify[i] = static_cast<std::uint16_t>(i);
        d.settings.PRUS[i] = static_cast<std::uint16_t>(i % 3);
    }
    d.settings.Atten[0] = 1;
    d.settings.Atten[3] = 7;  // beyond the three the device manager keeps
    d.settings.ExtOporFreq = 0.1;
    d.ext_freq_dac = 1.0 / 3.0;
    d.master_sync = -1;
    return d;
}

struct Lines {
    std::vector<std::string> Said;
    devlist::ListLog Sink() {
        return [this](const std::string& text) { Said.push_back(text); };
    }
    bool Has(const std::string& part) const {
        return std::any_of(Said.begin(), Said.end(),
                           [&](const std::string& s) { return s.find(part) != std::string::npos; });
    }
};

std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class DevicesConfigSaveTest : public ::testing::Test {
protected:
    velkor::testing::TempDir dir_;
    std::string path_ = list_path(dir_.Path());
};

TEST_F(DevicesConfigSaveTest, ANewListHoldsThePresentDevicesInTheFormatsLayout) {
    EXPECT_EQ(list_path("/cfg/"), "/cfg/devices.cfg");
    EXPECT_EQ(list_path("/cfg"), "/cfg/devices.cfg");
    device_record d = Device("E-622-1", 14, 0x1A2B);
    d.channels = {
        {65535, "placeholder", "", true, 1, 1, 1, 1, 0},  // no index on the device
        // The data server's float, widened: written as the float's text.
        {1, "Ось \"Y\"", "м/с²", false, static_cast<double>(0.001f), 2, 1.5, 0, 0},
        {0, "X & Z", "g", true, 0.1, 1, -3.5, -0.25, 1},
    };
    ASSERT_TRUE(save({d}, path_));
    const std::string expected =
        "<?xml version=\"1.0\"?>\n"
        "<Config version=\"1.2\">\n"
        "    <Device name=\"E-622-1\" type=\"14\" serial=\"6699\">\n"
        "        <typeADC>14</typeADC>\n"
        "        <Channel>15</Channel>\n"
        "        <ChannelDAC>0</ChannelDAC>\n"
        "        <HCPChannel>0</HCPChannel>\n"
        "        <ModaADC>0</ModaADC>\n"
        "        <Rate>50000</Rate>\n"
        "        <RateDAC>0</RateDAC>\n"
        "        <sizeInterrupt>0</sizeInterrupt>\n"
        "        <sizeInterruptDAC>0</sizeInterruptDAC>\n"
        "        <KodAmplify>0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15</KodAmplify>\n"
        "        <PRUS>0,1,2,0,1,2,0,1</PRUS>\n"
        "        <Atten>1,0,0</Atten>\n"
        "        <EnaExtFreq>0</EnaExtFreq>\n"
        "        <EnaExtStart>0</EnaExtStart>\n"
        "        <ExtOporFreq>0.1</ExtOporFreq>\n"
        "        <ChannelDiff>0</ChannelDiff>\n"
        "        <DigitalInput>0</DigitalInput>\n"
        "        <DigitalOutput>0</DigitalOutput>\n"
        "        <DigitalOutEnable>0</DigitalOutEnable>\n"
        "        <EnaExtFreqDAC>0</EnaExtFreqDAC>\n"
        "        <EnaExtStartDAC>0</EnaExtStartDAC>\n"
        "        <ExtFreqDAC>0.3333333333333333</ExtFreqDAC>\n"
        "        <MasterSync>-1</MasterSync>\n"
        "        <FreqADC>0</FreqADC>\n"
        "        <FreqDAC>0</FreqDAC>\n"
        "        <Channels>\n"
        "            <Channel id=\"0\" name=\"X &amp; Z\" units=\"g\" enabled=\"true\">\n"
        "                <Sense>0.1</Sense>\n"
        "                <Amplify>1</Amplify>\n"
        "                <Preamplifier>2</Preamplifier>\n"
        "                <Reference>0</Reference>\n"
        "                <Shift>-0.25</Shift>\n"
        "                <AFCH>0</AFCH>\n"
        "            </Channel>\n"
        "            <Channel id=\"1\" name=\"Ось &quot;Y&quot;\" units=\"м/с²\" "
        "enabled=\"false\">\n"
        "                <Sense>0.001</Sense>\n"
        "                <Amplify>2</Amplify>\n"
        "                <Preamplifier>0</Preamplifier>\n"
        "                <Reference>1.5</Reference>\n"
        "                <Shift>0</Shift>\n"
        "                <AFCH>0</AFCH>\n"
        "            </Channel>\n"
        "        </Channels>\n"
        "    </Device>\n"
        "</Config>\n";
    EXPECT_EQ(ReadFile(path_), expected);
    // Written through a temporary file: none is left, only the lock beside it.
    EXPECT_EQ(Files(dir_.Path()), (std::vector<std::string>{"devices.cfg", "devices.cfg.lock"}));

    // The reader of the suite takes every value back as written.
    devlist::CDevicesConfig list("Test");
    ASSERT_TRUE(list.FindDevice(path_, 14, 0x1A2B));
    EXPECT_EQ(list.GetDouble("ExtFreqDAC"), 1.0 / 3.0);
    EXPECT_EQ(list.GetDouble("ExtOporFreq"), 0.1);
    std::vector<devlist::ChannelRecord> channels;
    ASSERT_EQ(list.ReadChannels(channels), 2);
    EXPECT_EQ(channels[0].Name, "X & Z");
    EXPECT_EQ(channels[0].Sense, 0.1);
    EXPECT_EQ(channels[0].Preamplifier, 2);
    EXPECT_EQ(channels[1].Name, "Ось \"Y\"");
    EXPECT_FALSE(channels[1].Enabled);
}

// An existing list is merged: what the device manager does not write stays.
TEST_F(DevicesConfigSaveTest, SavingMergesIntoTheListAsTheFormatSays) {
    const std::string before =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n"
        "<Config version=\"VERSION\">\n"
        "  <Device name=\"gone\" type=\"19\" serial=\"5\"><Rate>9</Rate><Own>x</Own></Device>\n"
        "  <Device name=\"first\" type=\"14\" serial=\"0x1A\"><Rate>1</Rate><Own>y</Own>\n"
        "    <Channels><Channel id=\"0\" name=\"old\" enabled=\"true\"><Sense>7</Sense>"
        "<Colour>red</Colour></Channel></Channels></Device>\n"
        "  <Device name=\"second\" type=\"14\" serial=\"26\"><Rate>2</Rate></Device>\n"
        "  <Extra/>\n"
        "</Config>\n";
    struct Case {
        const char* version;
        bool keeps;
    };
    for (const Case& c : {Case{"2.0", true}, Case{"1.2", true}, Case{"1.1", false},
                          Case{"x", false}, Case{"", false}}) {
        SCOPED_TRACE(c.version);
        std::string text = before;
        text.replace(text.find("VERSION"), 7, c.version);
        WriteFile(path_, text);
        device_record same = Device("FIRST", 14, 26);
        same.channels = {{0, "new", "V", true, 0.5, 1, 0, 0, 0}};
        device_record other = Device("NEW", 14, 27);  // an existing type, a new serial
        ASSERT_TRUE(save({same, other}, path_));

        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_file(path_.c_str()));
        const pugi::xml_node root = doc.child("Config");
        EXPECT_STREQ(root.attribute("version").value(), "1.2");
        std::vector<std::string> names;
        for (pugi::xml_node d : root.children("Device"))
            names.push_back(d.attribute("name").value());
        if (!c.keeps) {
            EXPECT_EQ(names, (std::vector<std::string>{"FIRST", "NEW"}));
            EXPECT_FALSE(root.child("Extra"));
            continue;
        }
        EXPECT_EQ(names, (std::vector<std::string>{"gone", "FIRST", "second", "NEW"}));
        EXPECT_TRUE(root.child("Extra"));
        const pugi::xml_node gone = root.child("Device");
        EXPECT_STREQ(gone.child("Rate").text().get(), "9");
        EXPECT_FALSE(gone.child("Channels"));
        // The first of the two entries of 14/26 ("0x1A" is 26) is updated in
        // place, its own elements kept; the second is untouched.
        const pugi::xml_node first = gone.next_sibling("Device");
        EXPECT_STREQ(first.attribute("serial").value(), "26");
        EXPECT_STREQ(first.child("Rate").text().get(), "50000");
        EXPECT_STREQ(first.child("Own").text().get(), "y");
        const pugi::xml_node ch = first.child("Channels").child("Channel");
        EXPECT_STREQ(ch.attribute("name").value(), "new");
        EXPECT_STREQ(ch.child("Sense").text().get(), "0.5");
        EXPECT_STREQ(ch.child("Colour").text().get(), "red");
        EXPECT_STREQ(first.next_sibling("Device").child("Rate").text().get(), "2");
    }
}

// The ICP mode 1, and only it, is the preamplifier "2"; an untouched entry's
// value that says the same mode keeps its text.
// What the user changed on one device reaches that device's entry alone: an
// OK without a change writes nothing, a device without an entry gets none, a
// value that moves by itself (the digital inputs) is no change, and the
// values the user left stay as the file had them.
TEST_F(DevicesConfigSaveTest, ASaveOfChangesWritesWhatTheUserChangedOnTheirDevice) {
    device_record a = Device("A", 14, 1);
    a.channels = {{0, "x", "g", true, 0.5, 1, 0, 0, 0}, {1, "y", "g", true, 0.5, 1, 0, 0, 0}};
    device_record b = Device("B", 14, 2);
    b.settings.DigitalInput = 13;
    const device_record rec = Device("REC12", 12, 3);
    ASSERT_TRUE(save({a, b}, path_));
    // The user's own texts in the entries: kept unless the user changes them.
    std::string list = ReadFile(path_);
    list.replace(list.find("<Rate>50000</Rate>"), 18, "<Rate>0xC350</Rate>");
    WriteFile(path_, list);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    const auto written = st.st_mtim;

    // Untouched: the inputs moved, the recorder still has no entry.
    device_record b_now = b;
    b_now.settings.DigitalInput = 5;
    for (const auto& before : {std::vector<device_record>{a}, std::vector<device_record>{b}})
        EXPECT_TRUE(save_changes(before, {a, b_now, rec}, path_));
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_nsec, written.tv_nsec) << "not written at all";
    EXPECT_EQ(st.st_mtim.tv_sec, written.tv_sec);
    EXPECT_EQ(ReadFile(path_), list);

    // A's sampling frequency and channel 1's name changed; B and REC12 are
    // what they were before A's dialog opened.
    device_record a_now = a;
    a_now.settings.FreqADC = 2000;
    a_now.channels[1].name = "speed";
    ASSERT_TRUE(save_changes({a}, {a_now, b_now, rec}, path_));
    std::string expected = list;
    const auto entry_a = expected.find("name=\"A\"");
    expected.replace(expected.find("<FreqADC>0</FreqADC>", entry_a), 20, "<FreqADC>2000</FreqADC>");
    expected.replace(expected.find("name=\"y\"", entry_a), 8, "name=\"speed\"");
    EXPECT_EQ(ReadFile(path_), expected);
    devlist::CDevicesConfig reader("Test");
    EXPECT_FALSE(reader.FindDevice(path_, 12, 3));

    // An entry the user wrote without channels gets none with a change of a
    // value; the first channel changed brings them.
    std::string bare = ReadFile(path_);
    const auto entry_b = bare.find("name=\"B\"");
    const auto channels_b = bare.find("<Channels", entry_b);
    const auto line = bare.rfind('\n', channels_b) + 1;
    bare.erase(line, bare.find('\n', channels_b) + 1 - line);
    WriteFile(path_, bare);
    device_record b_rate = b_now;
    b_rate.settings.FreqADC = 4000;
    ASSERT_TRUE(save_changes({b_now}, {a_now, b_rate, rec}, path_));
    expected = bare;
    expected.replace(expected.find("<FreqADC>0</FreqADC>", expected.find("name=\"B\"")), 20,
                     "<FreqADC>4000</FreqADC>");
    EXPECT_EQ(ReadFile(path_), expected);
    device_record b_channel = b_rate;
    b_channel.channels = {{0, "z", "g", true, 0.5, 1, 0, 0, 0}};
    ASSERT_TRUE(save_changes({b_rate}, {a_now, b_channel, rec}, path_));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path_.c_str()));
    const pugi::xml_node entry = devlist::FindDeviceEntry(doc.child("Config"), 14, 2);
    EXPECT_STREQ(entry.child("Channels").child("Channel").attribute("name").value(), "z");
}

// The Save command writes the entries of the devices the list lacks, and no
// other: an entry that is there stays as the file has it at the time of the
// save, whatever the window holds of it (another program may have changed
// the file since the window read its values).
TEST_F(DevicesConfigSaveTest, TheSaveCommandWritesNoValueOverAnEntryThatIsThere) {
    device_record a = Device("A", 14, 1);
    a.channels = {{0, "x", "g", true, 0.001, 1, 0, 0, 0}};
    ASSERT_TRUE(save({a}, path_));
    std::string list = ReadFile(path_);
    const auto sense = list.find("<Sense>0.001</Sense>");
    ASSERT_NE(sense, std::string::npos) << list;
    list.replace(sense, 20, "<Sense>0.002</Sense>");
    WriteFile(path_, list);
    Lines lines;
    std::vector<unread_device> unread, refused;
    device_record b = Device("B", 14, 2);
    device_record c = Device("C", 14, 3);
    c.settings_read = false;  // a device without an entry whose settings were not read
    ASSERT_TRUE(save_unlisted({a, b, c}, path_, lines.Sink(), nullptr, "KivDeviceManager", &unread,
                              &refused));
    const std::string text = ReadFile(path_);
    const std::string kept = list.substr(0, list.rfind("</Config>"));
    EXPECT_EQ(text.substr(0, kept.size()), kept) << "A's entry as the file had it";
    EXPECT_NE(text.find("<Device name=\"B\" type=\"14\" serial=\"2\">"), std::string::npos);
    EXPECT_EQ(text.find("serial=\"3\""), std::string::npos);
    EXPECT_TRUE(refused.empty());
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_EQ(unread[0].serial, 3);
    EXPECT_TRUE(lines.Has("C (type 14, serial 3) could not be opened to read its settings"));
}

// A sampling frequency the device cannot run (it runs at another one, as the
// data server put the entry on it without a word) is the user's value,
// refused: every save keeps the entry as it is and names the device with
// why, and a change of the user's written into that entry is said not to
// take. A rate of the device's own is no refusal: a save takes the one it runs.
TEST_F(DevicesConfigSaveTest, AnEntrysRateTheDeviceCannotRunIsKeptAndSaid) {
    device_record a = Device("A", 14, 1);
    a.channels = {{0, "x", "g", true, 0.5, 1, 0, 0, 0}};
    a.settings.FreqADC = 1000;
    a.settings.QuantityChannelADC = 4;  // the channels its mask names
    a.limits.AdcRates = {1000.f, 2000.f, 5000.f};
    ASSERT_TRUE(save({a}, path_));
    std::string list = ReadFile(path_);
    list.replace(list.find("<FreqADC>1000</FreqADC>"), 23, "<FreqADC>1500</FreqADC>");
    WriteFile(path_, list);
    const std::string why =
        "<FreqADC> 1500 Hz is none of the device's sampling frequencies (1000, 2000, 5000 Hz)";
    using Save = bool (*)(const std::vector<device_record>&, const std::string&,
                          const devlist::ListLog&, devlist::ListProblem*, std::string_view,
                          std::vector<unread_device>*, std::vector<unread_device>*);
    for (const auto& [what, run] :
         {std::pair<const char*, Save>{"every device", &save},
          std::pair<const char*, Save>{"the Save command", &save_unlisted}}) {
        SCOPED_TRACE(what);
        Lines lines;
        std::vector<unread_device> unread, refused;
        ASSERT_TRUE(run({a}, path_, lines.Sink(), nullptr, "nxxx-devices", &unread, &refused));
        EXPECT_EQ(ReadFile(path_), list);
        ASSERT_EQ(refused.size(), 1u);
        ASSERT_EQ(refused[0].why.size(), 1u);
        EXPECT_EQ(refused[0].why[0].Reason, devlist::RefusedValue::Why::Rate);
        EXPECT_TRUE(
            lines.Has("nxxx-devices: A (type 14, serial 1) refuses the settings of its "
                      "entry in " +
                      path_ +
                      " and runs on its own; the entry is left as it was, until "
                      "it is mended: " +
                      why))
            << (lines.Said.empty() ? "" : lines.Said[0]);
    }
    // The user renames the channel: written, and said not to take.
    device_record renamed = a;
    renamed.channels[0].name = "speed";
    Lines lines;
    std::vector<unread_device> refused;
    ASSERT_TRUE(save_changes({a}, {renamed}, path_, lines.Sink(), nullptr, "KivDeviceManager",
                             nullptr, &refused));
    EXPECT_NE(ReadFile(path_).find("name=\"speed\""), std::string::npos);
    EXPECT_NE(ReadFile(path_).find("<FreqADC>1500</FreqADC>"), std::string::npos);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(lines.Has("the change to A (type 14, serial 1) is written into its entry"));

    // One of its own rates in the entry, and the device runs at another
    // (another program set it): a save writes the one it runs.
    list = ReadFile(path_);
    list.replace(list.find("<FreqADC>1500</FreqADC>"), 23, "<FreqADC>5000</FreqADC>");
    WriteFile(path_, list);
    std::vector<unread_device> none;
    ASSERT_TRUE(save({a}, path_, {}, nullptr, "nxxx-devices", nullptr, &none));
    EXPECT_TRUE(none.empty());
    EXPECT_NE(ReadFile(path_).find("<FreqADC>1000</FreqADC>"), std::string::npos);
}

TEST_F(DevicesConfigSaveTest, OnlyTheIcpModeOneIsPreamplifierTwo) {
    const std::pair<std::int32_t, const char*> cases[] = {{0, "0"}, {1, "2"},  {2, "0"},
                                                          {3, "0"}, {-1, "0"}, {-4, "0"}};
    for (const auto& [mode, text] : cases) {
        pugi::xml_document doc;
        const pugi::xml_node channels = doc.append_child("Channels");
        channel_record c;
        c.index = 0;
        c.enabled = true;
        c.mode = mode;
        write_channel(c, channels);
        EXPECT_STREQ(channels.child("Channel").child("Preamplifier").text().get(), text) << mode;
    }
    // An entry's value that says the same ICP mode stays as it is.
    struct Held {
        const char* held;
        std::int32_t mode;
        const char* written;
    };
    for (const Held& h :
         {Held{"1", 0, "1"}, Held{"3", 0, "3"}, Held{"-1", 0, "-1"}, Held{"2", 0, "0"},
          Held{"0", 1, "2"}, Held{"1", 1, "2"}, Held{"2", 1, "2"}, Held{"x", 0, "0"}}) {
        pugi::xml_document doc;
        pugi::xml_node channels = doc.append_child("Channels");
        pugi::xml_node entry = channels.append_child("Channel");
        entry.append_attribute("id").set_value("0");
        entry.append_child("Preamplifier").text().set(h.held);
        channel_record c;
        c.index = 0;
        c.enabled = true;
        c.mode = h.mode;
        write_channel(c, channels);
        EXPECT_STREQ(channels.child("Channel").child("Preamplifier").text().get(), h.written)
            << h.held << " " << h.mode;
    }
}

// A hand-edited serial or type with blanks or a sign around the number is
// still its device's entry: updated, not joined by a second one.
TEST_F(DevicesConfigSaveTest, AHandEditedSerialStillNamesItsDevice) {
    for (const char* serial : {"26 ", " 26", "+26", "0x1a ", "26;"}) {
        SCOPED_TRACE(serial);
        WriteFile(path_, std::string("<Config version=\"1.2\"><Device name=\"hand\" type=\" 14\" "
                                     "serial=\"") +
                             serial + "\"><Own>x</Own></Device></Config>");
        ASSERT_TRUE(save({Device("FIRST", 14, 26)}, path_));
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_file(path_.c_str()));
        const pugi::xml_node root = doc.child("Config");
        EXPECT_EQ(std::distance(root.children("Device").begin(), root.children("Device").end()), 1);
        EXPECT_STREQ(root.child("Device").attribute("name").value(), "FIRST");
        EXPECT_STREQ(root.child("Device").attribute("serial").value(), "26");
        EXPECT_STREQ(root.child("Device").child("Own").text().get(), "x");
    }
}

// The data server writes <AFCH/> and may write other elements empty: the
// device manager's save leaves them as they are, and finds a channel's entry
// among all elements of its Channels.
TEST_F(DevicesConfigSaveTest, EmptyValueElementsKeepTheirContent) {
    WriteFile(path_,
              "<Config version=\"1.2\"><Device name=\"A\" type=\"14\" serial=\"1\"><Rate/>"
              "<Channels><Channel id=\"0\" name=\"a\" units=\"V\" enabled=\"true\"><Sense>1</Sense>"
              "<AFCH/></Channel><Input id=\"1\" name=\"b\" enabled=\"true\"/></Channels></Device>"
              "</Config>");
    device_record d = Device("A", 14, 1);
    d.channels = {{0, "a", "V", true, 0.5, 1, 0, 0, 0}, {1, "b2", "V", true, 0.5, 1, 0, 0, 0}};
    ASSERT_TRUE(save({d}, path_));
    const std::string text = ReadFile(path_);
    EXPECT_NE(text.find("<Rate />"), std::string::npos) << text;
    EXPECT_NE(text.find("<AFCH />"), std::string::npos) << text;
    EXPECT_NE(text.find("<Sense>0.5</Sense>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Input id=\"1\" name=\"b2\""), std::string::npos) << text;
    EXPECT_EQ(text.find("<Channel id=\"1\""), std::string::npos) << text;
}

// A device that cannot be opened leaves its entry as it was and makes none.
TEST_F(DevicesConfigSaveTest, ADeviceWhoseSettingsWereNotReadLeavesNoBlockBehind) {
    ASSERT_TRUE(save({Device("A", 14, 1)}, path_));
    const std::string before = ReadFile(path_);
    device_record known = Device("A", 14, 1);
    known.settings_read = false;
    known.settings = {};  // what a failed open leaves
    known.channels = {{0, "renamed", "V", true, 1, 1, 1, 1, 0}};
    device_record unknown = Device("B", 19, 2);
    unknown.settings_read = false;
    Lines lines;
    // No device read: nothing is written, and the save says which were not.
    devlist::ListProblem problem;
    std::vector<unread_device> unread;
    EXPECT_FALSE(
        save({known, unknown}, path_, lines.Sink(), &problem, "KivDeviceManager", &unread));
    EXPECT_EQ(problem.what, devlist::ListFailure::None);
    ASSERT_EQ(unread.size(), 2u);
    EXPECT_EQ(unread[0].name, "A");
    EXPECT_EQ(unread[1].type, 19);
    EXPECT_EQ(unread[1].serial, 2);
    EXPECT_EQ(ReadFile(path_), before);
    EXPECT_TRUE(lines.Has("KivDeviceManager: A (type 14, serial 1) could not be opened"));
    EXPECT_TRUE(lines.Has("KivDeviceManager: B (type 19, serial 2) could not be opened"));
    EXPECT_EQ(lines.Said.size(), 2u);
    // With another device read, the list is written for it alone.
    unread.clear();
    lines.Said.clear();
    ASSERT_TRUE(save({known, Device("C", 9, 3)}, path_, lines.Sink(), &problem, "KivDeviceManager",
                     &unread));
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_EQ(unread[0].name, "A");
    EXPECT_EQ(lines.Said.size(), 1u);
    devlist::CDevicesConfig list("Test");
    EXPECT_TRUE(list.FindDevice(path_, 9, 3));
    EXPECT_EQ(ReadFile(path_).find("renamed"), std::string::npos) << "A's entry as it was";
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("Config");
    EXPECT_FALSE(write_device(unknown, root));
    EXPECT_FALSE(root.first_child());
}

std::vector<std::string> KeptAside(const std::string& folder) {
    std::vector<std::string> aside;
    for (const std::string& name : Files(folder))
        if (name.rfind("devices.cfg.unreadable-", 0) == 0)
            aside.push_back(name);
    return aside;
}

// Another program writes the list in place in two pieces with a pause (a
// copy over a network share, an editor): a save meanwhile waits for it to
// stop changing and merges into the whole list. A list that stays as it is
// for the settle time and does not parse is damaged: a copy of it is kept
// and named, and nothing is written over it, so a writer that was only
// pausing longer still finishes the user's list whole in its place. A save
// again keeps no second copy of the same bytes.
TEST_F(DevicesConfigSaveTest, AListBeingWrittenIsWaitedForAndAStillBrokenOneLeftWithACopy) {
    using namespace std::chrono_literals;
    const std::string whole =
        "<?xml version=\"1.0\"?>\n<Config version=\"1.2\">\n    <Device name=\"B\" "
        "type=\"19\" serial=\"4\">\n        <Rate>5</Rate>\n    </Device>\n</Config>\n";
    struct Case {
        platform::Nanoseconds pause;  // before the second piece; max: it never comes
    };
    for (const Case c : {Case{200ms}, Case{1s}, Case{3s}, Case{6s}}) {
        const bool damaged = c.pause > platform::kFileSettleTime;
        SCOPED_TRACE(std::to_string(c.pause.count()));
        std::filesystem::remove(path_);
        for (const std::string& name : KeptAside(dir_.Path()))
            std::filesystem::remove(dir_ / name);
        platform::VirtualClock clock(platform::VirtualClock::Mode::Manual);
        platform::ScopedClock use(clock);
        Lines lines;
        devlist::ListProblem problem;
        bool saved = false;
        const platform::Nanoseconds waited =
            velkor::testing::ReadWhileWrittenInTwoPieces(clock, path_, whole, 60, c.pause, [&] {
                chmod(path_.c_str(), 0640);
                saved = save({Device("A", 14, 1)}, path_, lines.Sink(), &problem);
            });
        const std::vector<std::string> aside = KeptAside(dir_.Path());
        if (!damaged) {
            ASSERT_TRUE(saved);
            const std::string list = ReadFile(path_);
            EXPECT_NE(list.find("<Device name=\"A\" type=\"14\" serial=\"1\">"), std::string::npos);
            EXPECT_NE(list.find("<Device name=\"B\" type=\"19\" serial=\"4\">"), std::string::npos)
                << list;
            EXPECT_TRUE(aside.empty());
            EXPECT_TRUE(lines.Said.empty());
            EXPECT_EQ(problem.keptAs, "");
            continue;
        }
        EXPECT_FALSE(saved);
        EXPECT_GE(waited, platform::kFileSettleTime);
        EXPECT_EQ(ReadFile(path_), whole.substr(0, 60)) << "the list stays in its place";
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(ReadFile(dir_ / aside[0]), whole.substr(0, 60));
        struct stat st {};
        ASSERT_EQ(stat((dir_ / aside[0]).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "the copy is as private as the list";
        EXPECT_EQ(problem.keptAs, dir_ / aside[0]);
        EXPECT_EQ(problem.what, devlist::ListFailure::DoesNotParse);
        ASSERT_EQ(lines.Said.size(), 1u);
        EXPECT_TRUE(lines.Has("KivDeviceManager: " + path_ + " does not parse"));
        EXPECT_TRUE(lines.Has("it is left as it is and a copy is kept as " + dir_ / aside[0] +
                              ". Nothing was written"));
        // Saved again: the same copy is named, no second one is made.
        Lines again;
        devlist::ListProblem second;
        velkor::testing::ReadWhileWrittenInTwoPieces(
            clock, path_, whole, 60, platform::Nanoseconds::max(),
            [&] { EXPECT_FALSE(save({Device("A", 14, 1)}, path_, again.Sink(), &second)); });
        EXPECT_EQ(KeptAside(dir_.Path()), aside);
        EXPECT_EQ(second.keptAs, dir_ / aside[0]);
        // The writer was only pausing: it ends the user's list, whole, in its place.
        std::ofstream(path_, std::ios::binary | std::ios::app) << whole.substr(60);
        EXPECT_EQ(ReadFile(path_), whole);
    }
}

// A list that keeps changing and never parses is not written over.
TEST_F(DevicesConfigSaveTest, AListThatKeepsChangingIsNotWrittenOver) {
    platform::VirtualClock clock(platform::VirtualClock::Mode::Manual);
    platform::ScopedClock use(clock);
    std::string text = "<Config version=\"1.2\">";
    WriteFile(path_, text);
    Lines lines;
    devlist::ListProblem problem;
    std::atomic<bool> done{false};
    bool saved = true;
    std::thread saver([&] {
        saved = save({Device("A", 14, 1)}, path_, lines.Sink(), &problem);
        done = true;
    });
    std::uint64_t seen = 0;  // the save's waits on the clock that were let go
    while (!done) {
        ASSERT_TRUE(velkor::testing::WaitUntil([&] { return clock.Sleeps() > seen || done; }));
        if (done)
            break;
        seen = clock.Sleeps();
        text += "<Device/>";  // a slow writer, never done
        WriteFile(path_, text);
        clock.Advance(std::chrono::milliseconds(100));
    }
    saver.join();
    EXPECT_FALSE(saved);
    EXPECT_EQ(problem.what, devlist::ListFailure::BeingWritten);
    EXPECT_TRUE(KeptAside(dir_.Path()).empty());
    EXPECT_EQ(ReadFile(path_), text);
    ASSERT_EQ(lines.Said.size(), 1u);
    EXPECT_TRUE(lines.Has("is still changing: another program is writing it; not written"));
}

// A list that is a symbolic link stays a link: the file it names gets the
// new list, and a copy of a damaged one is kept beside that file, which
// stays as it is.
TEST_F(DevicesConfigSaveTest, AListThatIsALinkStaysALink) {
    // The damaged list's wait to settle passes at once.
    platform::VirtualClock clock;
    platform::ScopedClock use(clock);
    std::filesystem::create_directory(dir_ / "shared");
    const std::string target = dir_ / "shared/devices.cfg";
    for (const std::string& before :
         {std::string(), std::string("<Config version=\"1.2\"><Device></Config>")}) {
        SCOPED_TRACE(before.empty() ? "a new list" : "a damaged list");
        std::filesystem::remove_all(dir_ / "shared");
        std::filesystem::create_directory(dir_ / "shared");
        std::filesystem::remove(path_);
        std::filesystem::create_symlink("shared/devices.cfg", path_);
        if (!before.empty())
            WriteFile(target, before);
        Lines lines;
        EXPECT_EQ(save({Device("A", 14, 1)}, path_, lines.Sink()), before.empty());
        EXPECT_TRUE(std::filesystem::is_symlink(path_));
        const std::vector<std::string> beside = Files(dir_ / "shared");
        if (before.empty()) {
            EXPECT_NE(ReadFile(target).find("<Device name=\"A\" type=\"14\" serial=\"1\">"),
                      std::string::npos)
                << ReadFile(target);
            EXPECT_EQ(beside, std::vector<std::string>{"devices.cfg"});
        } else {
            EXPECT_EQ(ReadFile(target), before);
            ASSERT_EQ(beside.size(), 2u);
            EXPECT_EQ(beside[1].rfind("devices.cfg.unreadable-", 0), 0u) << beside[1];
            EXPECT_EQ(ReadFile(dir_ / ("shared/" + beside[1])), before);
        }
    }
}

TEST_F(DevicesConfigSaveTest, TheListIsReplacedInOneStepUnderTheSuitesLock) {
    ASSERT_TRUE(save({Device("A", 14, 1)}, path_));
    const std::string first = ReadFile(path_);
    // A reader that opened the list keeps reading the whole old list.
    const int reader = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    struct stat old {};
    ASSERT_EQ(fstat(reader, &old), 0);

    // Another program holds the lock (the data server reading, or writing):
    // the save waits, gives up, says so and writes nothing.
    for (const int how : {LOCK_SH, LOCK_EX}) {
        const int fd = open((path_ + ".lock").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, how), 0);
        Lines lines;
        EXPECT_FALSE(save({Device("B", 14, 2)}, path_, lines.Sink()));
        EXPECT_TRUE(lines.Has("is locked by another program; not written"));
        EXPECT_EQ(ReadFile(path_), first);
        close(fd);
    }

    ASSERT_TRUE(save({Device("B", 14, 2)}, path_));
    struct stat now {};
    ASSERT_EQ(stat(path_.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, old.st_ino);
    std::string seen(static_cast<std::size_t>(old.st_size), '\0');
    ASSERT_EQ(pread(reader, seen.data(), seen.size(), 0), old.st_size);
    EXPECT_EQ(seen, first);
    close(reader);

    // Where the list cannot be: a folder in its place, or no folder at all.
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
    Lines lines;
    EXPECT_FALSE(save({Device("A", 14, 1)}, path_, lines.Sink()));
    EXPECT_TRUE(lines.Has("is not a regular file"));
    EXPECT_TRUE(std::filesystem::is_directory(path_));
    EXPECT_FALSE(save({Device("A", 14, 1)}, dir_ / "missing/devices.cfg"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// A save that writes nothing says why, for a caller that words it itself,
// and its lines name the program once: the one that saves.
TEST_F(DevicesConfigSaveTest, ASaveThatWritesNothingSaysWhy) {
    const int fd = open((path_ + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const std::string folder = dir_ / "folder/devices.cfg";
    std::filesystem::create_directories(folder);
    const std::string gone = dir_ / "missing/devices.cfg";
    struct Case {
        std::string path;
        devlist::ListFailure what;
        std::string detail;
        std::string line;
    };
    const Case cases[] = {
        {path_, devlist::ListFailure::Locked, "",
         "nxxx-devices: " + path_ + " is locked by another program; not written"},
        {folder, devlist::ListFailure::NotAFile, "",
         "nxxx-devices: " + folder + " is not a regular file; left alone"},
        // Its folder is gone: no other program's lock.
        {gone, devlist::ListFailure::NotWritten, std::strerror(ENOENT),
         "nxxx-devices: " + gone + " cannot be written: " + std::strerror(ENOENT)},
    };
    for (const Case& c : cases) {
        Lines lines;
        devlist::ListProblem problem;
        EXPECT_FALSE(save({Device("A", 14, 1)}, c.path, lines.Sink(), &problem, "nxxx-devices"));
        EXPECT_EQ(problem.what, c.what) << c.path;
        EXPECT_EQ(problem.detail, c.detail) << c.path;
        EXPECT_EQ(lines.Said, std::vector<std::string>{c.line});
    }
    close(fd);
}

// A list that cannot be written (a full disk, a folder closed to the user
// while the list's lock is still to be had) keeps the earlier one whole and
// no temporary, and says the system's reason.
TEST_F(DevicesConfigSaveTest, AListThatCannotBeWrittenKeepsTheEarlierOneAndSaysWhy) {
    struct Case {
        const char* what;
        int error;
    };
    for (const Case& c : {Case{"a full disk", EFBIG}, Case{"a closed folder", EACCES}}) {
        SCOPED_TRACE(c.what);
        if (c.error == EACCES && geteuid() == 0)
            continue;  // nothing is closed to the superuser
        const std::string folder = dir_ / (c.error == EFBIG ? "full" : "closed");
        std::filesystem::create_directory(folder);
        const std::string path = list_path(folder);
        ASSERT_TRUE(save({Device("A", 14, 1)}, path));
        const std::string earlier = ReadFile(path);
        std::vector<device_record> more;
        for (int i = 0; i < 20; ++i)
            more.push_back(Device("Device " + std::to_string(i), 14, 100 + i));
        Lines lines;
        devlist::ListProblem problem;
        bool saved = true;
        if (c.error == EFBIG) {
            velkor::testing::FileSizeLimit limit(earlier.size() + 100);
            ASSERT_TRUE(limit.Active());
            saved = save(more, path, lines.Sink(), &problem, "nxxx-devices");
        } else {
            ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
            saved = save(more, path, lines.Sink(), &problem, "nxxx-devices");
            ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(problem.what, devlist::ListFailure::NotWritten);
        EXPECT_EQ(problem.error, c.error);
        EXPECT_EQ(problem.detail, std::strerror(c.error));
        EXPECT_EQ(lines.Said,
                  std::vector<std::string>{"nxxx-devices: " + path +
                                           " cannot be written: " + std::strerror(c.error)});
        EXPECT_EQ(ReadFile(path), earlier);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder))
            ++entries;
        EXPECT_EQ(entries, 2u) << "the list and its lock file, no temporary";
    }
}

}  // namespace
}  // namespace velkor::devices_config
