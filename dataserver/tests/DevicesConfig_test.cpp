/*
 * Tests CDevicesConfig, which finds one device entry in an XML list by type and serial and then
 * saves a device's settings back into that list. A successful FindDevice picks the entry that
 * later calls read: GetUint32, GetUint16, GetDouble, GetText, Version and ReadChannels. After a
 * failed find, those calls answer zero. Save writes the whole list again under a lock file beside
 * it and keeps the file's mode. It keeps other entries of a 2.0 list but drops those of 1.1 or
 * unversioned lists. A list that does not parse, a path that is a folder, a held lock or a full
 * disk each make Save return false, leave the file as it was and report one line through the
 * optional log callback.
 */
#include "velkor/dataserver/DevicesConfig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "velkor/platform/text.h"
#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/TempDir.h"

namespace velkor::dataserver {
namespace {

using velkor::testing::ReadFile;
using velkor::testing::WriteFile;

// The first entry writes its serial in hex, 0x1A = 26, so "second copy" (type 14, serial 26) also
// matches, and the first match wins. Rate "12x" is only partly numeric, and ModaADC 70000 is above
// the uint16 maximum of 65535. Channel 1 holds an unreadable Sense and an Amplify of 0. The last
// entry has no type. GetUint32("Channel") must read the device-level Channel, 7, not the ids
// inside Channels.
constexpr const char* kList = R"(<?xml version="1.0"?>
<Config version="1.2">
    <Device name="A" type="14" serial="0x1A">
        <Channel>7</Channel>
        <Rate>12x</Rate>
        <ModaADC>70000</ModaADC>
        <ExtOporFreq>0.5</ExtOporFreq>
        <KodAmplify>1,2,3</KodAmplify>
        <Channels>
            <Channel id="0" name="Ось X" units="g" enabled="true">
                <Sense>0.01</Sense>
                <Amplify>2</Amplify>
                <Preamplifier>1</Preamplifier>
                <Reference>0.5</Reference>
                <Shift>-1</Shift>
                <AFCH>flat</AFCH>
            </Channel>
            <Channel id="1" name="Y" units="g" enabled="false">
                <Sense>abc</Sense>
                <Amplify>0</Amplify>
            </Channel>
        </Channels>
    </Device>
    <Device name="second copy" type="14" serial="26"><Channel>9</Channel></Device>
    <Device name="other type" type="19" serial="27"/>
    <Device name="no type" serial="28"/>
</Config>
)";

TEST(DevicesConfigTest, FindsADeviceByTypeAndSerialAndReadsItsValues) {
    velkor::testing::TempDir dir;
    const std::string path = dir / "devices.cfg";
    WriteFile(path, kList);
    CDevicesConfig list;
    ASSERT_TRUE(list.FindDevice(path, 14, 26));  // 0x1A names 26; the first entry wins
    EXPECT_EQ(list.Version(), 1.2);
    EXPECT_EQ(list.GetUint32("Channel"), 7u);
    EXPECT_EQ(list.GetUint32("Rate"), 0u);    // does not convert completely
    EXPECT_EQ(list.GetUint16("ModaADC"), 0);  // out of range
    EXPECT_EQ(list.GetUint32("Missing"), 0u);
    EXPECT_EQ(list.GetDouble("ExtOporFreq"), 0.5);
    EXPECT_EQ(list.GetText("KodAmplify"), "1,2,3");
    std::vector<ChannelRecord> channels;
    ASSERT_EQ(list.ReadChannels(channels), 2);
    EXPECT_EQ(channels[0].Name, "Ось X");
    EXPECT_TRUE(channels[0].Enabled);
    EXPECT_EQ(channels[0].Sense, 0.01);
    EXPECT_EQ(channels[0].Amplify, 2);
    EXPECT_EQ(channels[0].Preamplifier, 1);
    EXPECT_EQ(channels[0].Reference, 0.5);
    EXPECT_EQ(channels[0].Shift, -1);
    EXPECT_EQ(channels[0].Afch, "flat");
    EXPECT_FALSE(channels[1].Enabled);
    EXPECT_EQ(channels[1].Sense, 0.001);  // unreadable: the default, never 0
    // An Amplify of 0 is refused like the unreadable Sense and falls back to 1.0; the last test
    // checks that this is reported.
    EXPECT_EQ(channels[1].Amplify, 1.0);

    EXPECT_FALSE(list.FindDevice(path, 19, 26));  // right serial, other type
    EXPECT_TRUE(list.FindDevice(path, 19, 27));
    EXPECT_FALSE(list.FindDevice(path, 0, 28));  // lacks a type: nobody's entry
    // After a failed find nothing of the earlier entry remains, so the getters and ReadChannels
    // all answer zero.
    EXPECT_EQ(list.GetUint32("Channel"), 0u);
    EXPECT_EQ(list.ReadChannels(channels), 0);
    // A list cut off mid-tag does not parse, so the find fails, just as it does for a file that is
    // not there.
    WriteFile(path, "<Config version='1.2'><Device");
    EXPECT_FALSE(list.FindDevice(path, 14, 26));
    EXPECT_FALSE(list.FindDevice(dir / "none.cfg", 14, 26));
}

class DevicesConfigSaveTest : public ::testing::Test {
protected:
    // Builds four channel records with Sense 0.001·(i+1), so record i has Sense 0.001, 0.002,
    // 0.003, 0.004, and name "Канал i". Names and units are converted to UTF-16 fields with the
    // sizes 400 and 200 as passed. The block asks for QuantityChannelADC = 2, so a save writes two
    // channels taken from the records.
    void SetUp() override {
        params_ = std::make_unique<SrvChanParam[]>(4);
        for (int i = 0; i < 4; ++i) {
            SrvChanParam& p = params_[i];
            p = {};
            p.Sense = 0.001 * (i + 1);
            p.Amplify = 1;
            p.Reference = 0.1;
            platform::Utf8ToUtf16Field("Канал " + std::to_string(i), p.Name, 400);
            platform::Utf8ToUtf16Field("мВ", p.Units, 200);
        }
        block_ = {};
        block_.QuantityChannelADC = 2;
        block_.Channel = 3;
        block_.KodAmplify[0] = 5;
        block_.Atten[3] = 9;
        block_.ExtOporFreq = 0.1;
        std::strcpy(block_.Name, "E-622");
    }
    velkor::testing::TempDir dir_;
    std::string path_ = dir_ / "devices.cfg";
    knet::AdcInfo block_{};
    std::unique_ptr<SrvChanParam[]> params_;
};

TEST_F(DevicesConfigSaveTest, ANewListHasTheFormatsLayout) {
    CDevicesConfig list;
    // Arguments trace into the text below. 2.5 becomes ExtFreqDAC, -1 MasterSync, 14 the type and
    // 777 the serial. The first channel is 1 of 4 records, so records 1 and 2 are written with ids
    // 0 and 1: names "Канал 1" and "Канал 2", Sense 0.002 and 0.003.
    ASSERT_TRUE(list.Save(path_, block_, 2.5, -1, 14, 777, 1, params_.get(), 4));
    const std::string text = ReadFile(path_);
    // KodAmplify and PRUS hold 32 values each: the three written out plus these 29.
    const std::string zeros29 = [] {
        std::string s;
        for (int i = 0; i < 29; ++i)
            s += ",0";
        return s;
    }();
    const std::string expected =
        "<?xml version=\"1.0\"?>\n"
        "<Config version=\"1.2\">\n"
        "    <Device name=\"E-622\" type=\"14\" serial=\"777\">\n"
        "        <typeADC>0</typeADC>\n"
        "        <Channel>3</Channel>\n"
        "        <ChannelDAC>0</ChannelDAC>\n"
        "        <HCPChannel>0</HCPChannel>\n"
        "        <ModaADC>0</ModaADC>\n"
        "        <Rate>0</Rate>\n"
        "        <RateDAC>0</RateDAC>\n"
        "        <sizeInterrupt>0</sizeInterrupt>\n"
        "        <sizeInterruptDAC>0</sizeInterruptDAC>\n"
        "        <KodAmplify>5,0,0" +
        zeros29 +
        "</KodAmplify>\n"
        "        <PRUS>0,0,0" +
        zeros29 +
        "</PRUS>\n"
        "        <Atten>0,0,0,9</Atten>\n"
        "        <EnaExtFreq>0</EnaExtFreq>\n"
        "        <EnaExtStart>0</EnaExtStart>\n"
        "        <ExtOporFreq>0.1</ExtOporFreq>\n"
        "        <ChannelDiff>0</ChannelDiff>\n"
        "        <DigitalInput>0</DigitalInput>\n"
        "        <DigitalOutput>0</DigitalOutput>\n"
        "        <DigitalOutEnable>0</DigitalOutEnable>\n"
        "        <EnaExtFreqDAC>0</EnaExtFreqDAC>\n"
        "        <EnaExtStartDAC>0</EnaExtStartDAC>\n"
        "        <ExtFreqDAC>2.5</ExtFreqDAC>\n"
        "        <MasterSync>-1</MasterSync>\n"
        "        <FreqADC>0</FreqADC>\n"
        "        <FreqDAC>0</FreqDAC>\n"
        "        <Channels>\n"
        "            <Channel id=\"0\" name=\"Канал 1\" units=\"мВ\" enabled=\"true\">\n"
        "                <Sense>0.002</Sense>\n"
        "                <Amplify>1</Amplify>\n"
        "                <Preamplifier>0</Preamplifier>\n"
        "                <Reference>0.1</Reference>\n"
        "                <Shift>0</Shift>\n"
        "                <AFCH></AFCH>\n"
        "            </Channel>\n"
        "            <Channel id=\"1\" name=\"Канал 2\" units=\"мВ\" enabled=\"true\">\n"
        "                <Sense>0.003</Sense>\n"
        "                <Amplify>1</Amplify>\n"
        "                <Preamplifier>0</Preamplifier>\n"
        "                <Reference>0.1</Reference>\n"
        "                <Shift>0</Shift>\n"
        "                <AFCH></AFCH>\n"
        "            </Channel>\n"
        "        </Channels>\n"
        "    </Device>\n"
        "</Config>\n";
    EXPECT_EQ(text, expected);
    // Nothing of the temporary file is left beside it; the lock file stays
    // for the next writer.
    std::vector<std::string> files;
    // Only the list and its lock file may remain in the folder.
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path()))
        files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"devices.cfg", "devices.cfg.lock"}));
}

TEST_F(DevicesConfigSaveTest, SavingKeepsOtherEntriesReplacesOldVersionsAndRoundTrips) {
    struct Case {
        const char* before;
        bool keepsOther;
    };
    // The 2.0 list keeps its type-1 entry together with its unknown Extra element. The 1.1 and
    // unversioned lists are replaced whole, so their type-1 entry disappears.
    for (const Case& c :
         {Case{"<Config version=\"2.0\"><Device type=\"1\" "
               "serial=\"1\"><Extra>x</Extra></Device></Config>",
               true},
          Case{"<Config version=\"1.1\"><Device type=\"1\" serial=\"1\"/></Config>", false},
          Case{"<Config><Device type=\"1\" serial=\"1\"/></Config>", false}}) {
        WriteFile(path_, c.before);
        // The mode is set before saving and checked afterwards, so replacing the file must carry
        // the old permissions over.
        chmod(path_.c_str(), 0640);
        CDevicesConfig list;
        ASSERT_TRUE(list.Save(path_, block_, 0, 1, 14, 777, 0, params_.get(), 4)) << c.before;
        struct stat st {};
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << c.before;
        EXPECT_EQ(list.FindDevice(path_, 1, 1), c.keepsOther) << c.before;
        if (c.keepsOther) {
            EXPECT_EQ(list.GetText("Extra"), "x");
        }
        ASSERT_TRUE(list.FindDevice(path_, 14, 777)) << c.before;
        EXPECT_EQ(list.Version(), 1.2);
        EXPECT_EQ(list.GetUint32("Channel"), 3u);
        EXPECT_EQ(list.GetUint32("MasterSync"), 1u);
        std::vector<ChannelRecord> channels;
        ASSERT_EQ(list.ReadChannels(channels), 2);
        // With the first channel at 0, records 0 and 1 are saved, so channel id 1 is "Канал 1"
        // with Sense 0.002.
        EXPECT_EQ(channels[1].Name, "Канал 1");
        EXPECT_EQ(channels[1].Sense, 0.002);
    }
    // A second save updates the entry in place: still one device, one set of channels.
    CDevicesConfig list;
    // Saving type 14, serial 777 again changes the existing entry rather than appending a second
    // one.
    block_.Channel = 1;
    ASSERT_TRUE(list.Save(path_, block_, 0, 0, 14, 777, 0, params_.get(), 4));
    ASSERT_TRUE(list.FindDevice(path_, 14, 777));
    EXPECT_EQ(list.GetUint32("Channel"), 1u);
    std::vector<ChannelRecord> channels;
    EXPECT_EQ(list.ReadChannels(channels), 2);
    // A channel range beyond the records is cut, never read past.
    block_.QuantityChannelADC = 32;
    ASSERT_TRUE(list.Save(path_, block_, 0, 0, 14, 777, 2, params_.get(), 4));
    ASSERT_TRUE(list.FindDevice(path_, 14, 777));
    EXPECT_EQ(list.ReadChannels(channels), 2);
    // A folder that cannot be written: false, nothing half-written.
    EXPECT_FALSE(
        list.Save(dir_ / "missing/devices.cfg", block_, 0, 0, 14, 777, 0, params_.get(), 4));
    // A list that cannot be replaced (a full disk) stays as it was, and the
    // log learns why.
    const std::string earlier = velkor::testing::ReadFile(path_);
    std::vector<std::string> said;
    const auto log = [&said](const std::string& line) { said.push_back(line); };
    block_.QuantityChannelADC = 4;
    {
        // The limit equals the current size, so writing a longer list (a new entry 778 with four
        // channels) fails with EFBIG. The limit is lifted when this block closes, before the file
        // is read back.
        velkor::testing::FileSizeLimit limit(earlier.size());
        ASSERT_TRUE(limit.Active());
        EXPECT_FALSE(list.Save(path_, block_, 0, 0, 14, 778, 0, params_.get(), 4, log));
    }
    EXPECT_EQ(velkor::testing::ReadFile(path_), earlier);
    EXPECT_EQ(said, std::vector<std::string>{"KivServer: " + path_ +
                                             " cannot be written: " + std::strerror(EFBIG)});
}

// Lines the list reports, gathered.
struct Lines {
    // Sink returns a callback that holds this, so a Lines object must outlive every list call that
    // uses its sink.
    std::vector<std::string> Said;
    ListLog Sink() {
        return [this](const std::string& text) { Said.push_back(text); };
    }
    bool Has(const std::string& part) const {
        return std::any_of(Said.begin(), Said.end(),
                           [&](const std::string& s) { return s.find(part) != std::string::npos; });
    }
};

// The rfind at position 0 is a prefix test on the file name. The tests use the result only to
// prove that no such copy was made.
std::vector<std::string> KeptAside(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind("devices.cfg.unreadable-", 0) == 0)
            names.push_back(e.path().string());
    return names;
}

// A list that does not parse may be one another program is still writing,
// or the user's to mend: the server neither moves it nor writes its entries
// over it, as reader or as writer.
TEST_F(DevicesConfigSaveTest, AListThatDoesNotParseIsLeftAsItIsAndNeverRewritten) {
    // A broken tag in the middle: the entry after it must not be lost.
    const std::string broken =
        "<Config version=\"1.2\"><Device type=\"1\" serial=\"1\"><Channel>5</Chanel></Device>"
        "<Device type=\"19\" serial=\"4\"><Channel>3</Channel></Device></Config>";
    for (const bool readFirst : {true, false}) {
        SCOPED_TRACE(readFirst ? "found by the reader" : "found by the writer");
        WriteFile(path_, broken);
        Lines lines;
        CDevicesConfig list;
        if (readFirst) {
            // Reading reports the list as Unreadable but logs nothing; only the writer below
            // reports the parse error.
            EXPECT_FALSE(list.FindDevice(path_, 19, 4, lines.Sink()));
            EXPECT_EQ(list.Loaded(), ListLoad::Unreadable);
            EXPECT_TRUE(lines.Said.empty());
        }
        EXPECT_FALSE(list.Save(path_, block_, 0, 0, 14, 777, 0, params_.get(), 4, lines.Sink()));
        EXPECT_EQ(ReadFile(path_), broken);
        EXPECT_TRUE(KeptAside(dir_.Path()).empty());
        // In both orders exactly one line is logged, and it names the byte offset of the
        // mismatched tag.
        EXPECT_EQ(lines.Said, std::vector<std::string>{
                                  "KivServer: " + path_ +
                                  " does not parse (Start-end tags mismatch at byte 62); not "
                                  "written"});
    }
    // A folder where the list should be is neither read, moved nor replaced.
    std::filesystem::remove(path_);
    // A folder at the list's path makes both reading and writing fail without touching it.
    std::filesystem::create_directory(path_);
    Lines lines;
    CDevicesConfig list;
    EXPECT_FALSE(list.FindDevice(path_, 14, 777, lines.Sink()));
    EXPECT_FALSE(list.Save(path_, block_, 0, 0, 14, 777, 0, params_.get(), 4, lines.Sink()));
    EXPECT_TRUE(std::filesystem::is_directory(path_));
    EXPECT_TRUE(lines.Has("is not a regular file"));
    EXPECT_TRUE(KeptAside(dir_.Path()).empty());
}

TEST_F(DevicesConfigSaveTest, AWriterWaitsForTheListLockAndGivesUpWithoutWriting) {
    WriteFile(path_, "<Config version=\"1.2\"/>");
    const int fd = open((path_ + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // A shared lock held elsewhere keeps Save from taking its own lock, so Save gives up, leaves
    // the list as it was and logs a line containing "locked".
    ASSERT_EQ(flock(fd, LOCK_SH), 0);  // a reader in another program
    Lines lines;
    CDevicesConfig list;
    EXPECT_FALSE(list.Save(path_, block_, 0, 0, 14, 777, 0, params_.get(), 4, lines.Sink()));
    EXPECT_EQ(ReadFile(path_), "<Config version=\"1.2\"/>");
    EXPECT_TRUE(lines.Has("locked"));
    // Readers share the lock.
    EXPECT_FALSE(list.FindDevice(path_, 14, 777));
    close(fd);
    // Once the descriptor is closed the lock is released and the same save succeeds.
    EXPECT_TRUE(list.Save(path_, block_, 0, 0, 14, 777, 0, params_.get(), 4));
}

TEST(DevicesConfigTest, ChannelValuesThatCannotBeUsedKeepTheDefaultsAndAreReported) {
    velkor::testing::TempDir dir;
    WriteFile(dir / "devices.cfg", kList);
    Lines lines;
    CDevicesConfig list;
    ASSERT_TRUE(list.FindDevice(dir / "devices.cfg", 14, 26, lines.Sink()));
    std::vector<ChannelRecord> channels;
    ASSERT_EQ(list.ReadChannels(channels), 2);
    EXPECT_EQ(channels[1].Sense, 0.001);
    EXPECT_EQ(channels[1].Amplify, 1.0);
    EXPECT_TRUE(lines.Has("channel 1: <Sense> \"abc\""));
    EXPECT_TRUE(lines.Has("channel 1: <Amplify> \"0\""));
    // Missing values are no fault: channel 1 has no Shift, channel 0 all values.
    EXPECT_EQ(lines.Said.size(), 2u);
}

}  // namespace
}  // namespace velkor::dataserver
