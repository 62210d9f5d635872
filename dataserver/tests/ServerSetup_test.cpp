/*
 * Checks the data server's setup steps. ResetSrvInfo writes the defaults, ReadCorrectionFiles
 * reads per-channel ADC and pre-amplifier corrections from ADC.dat and prus.dat under a folder
 * prefix, LookUpDeviceList notes a device list's size and time, and ApplyDeviceList writes
 * devices.cfg entries to simulated KADC devices. The device tests open simulated devices of types
 * 8 and 12 from a kadc.ini in a temporary folder. They tell a write to a device from no write by
 * its modify counter. Failures are checked through the optional log callback, whose lines must
 * name the file, the device and the element concerned.
 */
#include "velkor/dataserver/ServerSetup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velkor/dataserver/DevicesConfig.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/text.h"
#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/TempDir.h"

namespace velkor::dataserver {
namespace {

using velkor::testing::WriteFile;

// Builds the whole server block on the heap; each test resets or fills the fields it needs.
std::unique_ptr<SrvInfo> Block() {
    return std::make_unique<SrvInfo>();
}

TEST(ServerSetupTest, DefaultsThenCorrectionFilesWithoutCarryingAValueToTheNextKey) {
    auto info = Block();
    info->QuantityChannel = 9;
    info->FileChan[3].Open = 1;
    // The reset must clear counts and open flags and put defaults in the channels; channels 0 and
    // 399 are checked, 399 being the one file key 400 reaches.
    ResetSrvInfo(*info);
    EXPECT_EQ(info->QuantityChannel, 0);
    EXPECT_EQ(info->FileChan[3].Open, 0);
    for (int i : {0, 399}) {
        const SrvChanParam& p = info->ChanParam[i];
        EXPECT_EQ(platform::Utf16FieldToUtf8(p.Name, 400), "Signal " + std::to_string(i + 1));
        EXPECT_EQ(platform::Utf16FieldToUtf8(p.Units, 200), "mV");
        EXPECT_EQ(p.Sense, 0.001);
        EXPECT_EQ(p.Amplify, 1.0);
        EXPECT_EQ(p.Reference, 0.001);
        EXPECT_EQ(info->CorrADC[i].Amplitude, 1.0);
        EXPECT_EQ(info->CorrADC[i].Offset, 0.0);
        EXPECT_EQ(info->CorrPRUS[i], 1.0);
    }

    velkor::testing::TempDir dir;
    // Keys are one-based channel numbers. A line with one value sets only the amplitude, a NaN or
    // a word drops the whole line, and text after the two values is ignored.
    WriteFile(dir / "ADC.dat", "1 1.5 0.25\n3 2\n4 nan 1\n5 x\n400 0.5 -1e-3 trailing\n");
    // prus.dat has one value per key, and the infinite value is refused like the NaN.
    WriteFile(dir / "prus.dat", "2 1.25\n6 inf\n");
    ReadCorrectionFiles(*info, dir.Path() + "/");
    struct Case {
        int channel;
        double amplitude, offset, prus;
    };
    // Channel 3's offset stays 0, so key 1's 0.25 does not carry over to a line that gives only an
    // amplitude.
    for (const Case& c :
         {Case{1, 1.5, 0.25, 1.0}, Case{2, 1.0, 0.0, 1.25},  // key 2 missing in ADC.dat
          Case{3, 2.0, 0.0, 1.0}, Case{4, 1.0, 0.0, 1.0},    // a NaN is refused
          Case{5, 1.0, 0.0, 1.0}, Case{6, 1.0, 0.0, 1.0}, Case{400, 0.5, -1e-3, 1.0}}) {
        EXPECT_EQ(info->CorrADC[c.channel - 1].Amplitude, c.amplitude) << c.channel;
        EXPECT_EQ(info->CorrADC[c.channel - 1].Offset, c.offset) << c.channel;
        EXPECT_EQ(info->CorrPRUS[c.channel - 1], c.prus) << c.channel;
    }
    // Missing files keep what is there.
    ReadCorrectionFiles(*info, dir.Path() + "/none/");
    EXPECT_EQ(info->CorrADC[0].Amplitude, 1.5);
}

TEST(ServerSetupTest, ADeviceListOf99BytesIsLookedUpTwiceAndItsStateNoted) {
    velkor::testing::TempDir dir;
    // Before the file exists the lookup reports it absent; once 99 spaces are written it reports
    // their length and a nonzero modification time.
    EXPECT_FALSE(LookUpDeviceList(dir / "devices.cfg").Exists);
    WriteFile(dir / "devices.cfg", std::string(99, ' '));
    ListFileState s = LookUpDeviceList(dir / "devices.cfg");
    EXPECT_TRUE(s.Exists);
    EXPECT_EQ(s.Length, 99);
    EXPECT_GT(s.Modified, 0);
}

// Each test gets its own kadc.ini describing two simulated devices, and block modules 0 and 1 are
// matched to them by type and serial.
class ApplyDeviceListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Putting the pid in the prefix gives each test process its own shared-memory names.
        setenv("VELKOR_SHM_PREFIX", ("dsapply" + std::to_string(getpid()) + "-").c_str(), 1);
        WriteFile(
            dir_ / "kadc.ini",
            "[Sim8.0]\nSerial=55\nChannels=4\nGains=1,2,4,8\n[Sim12.0]\nSerial=56\nChannels=4\n");
        setenv("VELKOR_KADC_CONFIG", (dir_ / "kadc.ini").c_str(), 1);
        // Both devices are opened before the block is built; TearDown closes them and removes both
        // variables.
        ASSERT_EQ(KOpen(8, 0), KADC_OK);
        ASSERT_EQ(KOpen(12, 0), KADC_OK);
        info_ = Block();
        info_->QuantityModule = 2;
        for (int m = 0; m < 2; ++m) {
            info_->Module[m].typeADC = m == 0 ? 8 : 12;
            info_->Module[m].nDSP = 0;
            info_->Module[m].SerialNumber = m == 0 ? 55 : 56;
        }
    }
    void TearDown() override {
        KClose(8, 0);
        KClose(12, 0);
        unsetenv("VELKOR_KADC_CONFIG");
        unsetenv("VELKOR_SHM_PREFIX");
    }
    // Returns the device's modify counter, or -1 if AdcGetModify leaves it unset; the tests
    // compare it before and after to see whether anything was written.
    std::int32_t Modify(std::int32_t type) {
        std::int32_t m = -1;
        AdcGetModify(type, 0, &m);
        return m;
    }

    velkor::testing::TempDir dir_;
    std::unique_ptr<SrvInfo> info_;
};

TEST_F(ApplyDeviceListTest, EntriesReachTheirModulesOnlyWhenTheyChangeSomethingAndNeverType12) {
    const std::string list = dir_ / "devices.cfg";
    WriteFile(list, R"(<?xml version="1.0"?>
<Config version="1.2">
    <Device type="8" serial="55"><Channel>5</Channel><KodAmplify>3,2,1</KodAmplify><MasterSync>1</MasterSync></Device>
    <Device type="12" serial="56"><Channel>1</Channel></Device>
</Config>
)");
    // Type 12's counter is taken first, to show that its entry is never written even though it
    // differs.
    const std::int32_t before12 = Modify(12);
    // Only the type-8 entry counts as a changed device, so the result is 1.
    EXPECT_EQ(ApplyDeviceList(*info_, list), 1);
    knet::AdcInfo block{};
    ASSERT_EQ(KGetDataExt(8, 0, &block), KADC_OK);
    EXPECT_EQ(block.Channel, 5u);
    EXPECT_EQ(block.KodAmplify[0], 3);
    EXPECT_EQ(block.KodAmplify[2], 1);
    EXPECT_EQ(block.KodAmplify[3], 0);             // a three-value list keeps the rest
    EXPECT_EQ(info_->Module[0].Info.Channel, 5u);  // the module record was fetched again
    std::int32_t role = 0;
    ASSERT_EQ(KGetMasterSynchr(8, 0, &role), KADC_OK);
    EXPECT_EQ(role, 1);
    EXPECT_EQ(Modify(12), before12);

    // The same list again changes nothing, so nothing is written.
    const std::int32_t before8 = Modify(8);
    EXPECT_EQ(ApplyDeviceList(*info_, list), 0);
    EXPECT_EQ(Modify(8), before8);

    // Forty codes: 32 are read, nothing beyond the block's codes is touched.
    std::string codes;
    // Codes 0, 1, 2, 3 repeat, so the 32nd code, at index 31, is 31 % 4 = 3.
    for (int i = 0; i < 40; ++i)
        codes += (i ? "," : "") + std::to_string(i % 4);
    WriteFile(list,
              "<Config version=\"1.2\"><Device type=\"8\" "
              "serial=\"55\"><Channel>5</Channel><KodAmplify>" +
                  codes + "</KodAmplify></Device></Config>");
    EXPECT_EQ(ApplyDeviceList(*info_, list), 1);
    ASSERT_EQ(KGetDataExt(8, 0, &block), KADC_OK);
    EXPECT_EQ(block.KodAmplify[31], 3);
    EXPECT_EQ(block.TypeConnection, 1);
    // A list that does not exist changes nothing and returns 0.
    EXPECT_EQ(ApplyDeviceList(*info_, dir_ / "none.cfg"), 0);
}

TEST_F(ApplyDeviceListTest, AValueThatCannotBeReadKeepsTheDevicesSettingAndIsReported) {
    const std::string list = dir_ / "devices.cfg";
    // The device's own settings to keep: channels 0 and 1, rate 3, gain codes 1,1.
    WriteFile(list,
              "<Config version=\"1.2\"><Device type=\"8\" serial=\"55\"><Channel>3</Channel>"
              "<Rate>3</Rate><ModaADC>1</ModaADC><ExtOporFreq>2.5</ExtOporFreq>"
              "<KodAmplify>1,1</KodAmplify></Device></Config>");
    // Sets the device to this entry, rate 3, so each case below has a state to keep.
    ASSERT_EQ(ApplyDeviceList(*info_, list), 1);
    struct Case {
        const char* element;
        const char* text;
        const char* kept;  // what the log names
    };
    for (const Case& c :
         {Case{"Channel", "abc", "<Channel> \"abc\""}, Case{"Channel", "-1", "<Channel> \"-1\""},
          Case{"ModaADC", "70000", "<ModaADC> \"70000\""},
          Case{"ExtOporFreq", "fast", "<ExtOporFreq> \"fast\""},
          Case{"KodAmplify", "2,x,4", "<KodAmplify> \"2,x,4\""},
          Case{"MasterSync", "leader", "<MasterSync> \"leader\""}}) {
        SCOPED_TRACE(std::string(c.element) + " " + c.text);
        // The bad element, and a readable change beside it so that the block is written.
        std::string entry =
            "<Channel>3</Channel><Rate>4</Rate><ModaADC>1</ModaADC>"
            "<ExtOporFreq>2.5</ExtOporFreq><KodAmplify>1,1</KodAmplify>";
        const std::string open = std::string("<") + c.element + ">";
        const auto at = entry.find(open);
        // Removes the case's element from the entry. For Channel this runs from 0 to the '<' of
        // "</Channel>" at 10, plus 7 + 3 characters: 20 in all, the whole "<Channel>3</Channel>".
        // MasterSync is not in the entry, so nothing is removed for it.
        if (at != std::string::npos)
            entry.erase(at, entry.find('<', at + 1) + std::strlen(c.element) + 3 - at);
        // The unreadable value is appended in the removed element's place, after the readable
        // change to Rate 4.
        entry += open + c.text + "</" + c.element + ">";
        WriteFile(list, "<Config version=\"1.2\"><Device type=\"8\" serial=\"55\">" + entry +
                            "</Device></Config>");
        std::vector<std::string> said;
        ApplyDeviceList(*info_, list, [&](const std::string& text) { said.push_back(text); });
        // Exactly one log line, naming the element with its text and the device.
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find(c.kept), std::string::npos) << said[0];
        EXPECT_NE(said[0].find("device type 8 serial 55"), std::string::npos) << said[0];
        knet::AdcInfo block{};
        ASSERT_EQ(KGetDataExt(8, 0, &block), KADC_OK);
        // An unreadable Channel must not switch the channels off, so 3 stays.
        EXPECT_EQ(block.Channel, 3u);  // never switched off
        EXPECT_EQ(block.ModaADC, 1);
        EXPECT_EQ(block.ExtOporFreq, 2.5);
        // For "2,x,4" the readable first code is taken, while the unreadable one leaves the second
        // code at 1.
        EXPECT_EQ(block.KodAmplify[0], std::strcmp(c.element, "KodAmplify") == 0 ? 2 : 1);
        EXPECT_EQ(block.KodAmplify[1], 1);
        // Put the rate back so that the next case changes something again.
        WriteFile(list,
                  "<Config version=\"1.2\"><Device type=\"8\" serial=\"55\">"
                  "<Channel>3</Channel><Rate>3</Rate><ModaADC>1</ModaADC>"
                  "<ExtOporFreq>2.5</ExtOporFreq><KodAmplify>1,1</KodAmplify></Device></Config>");
        ApplyDeviceList(*info_, list);
    }
}

TEST_F(ApplyDeviceListTest, AnEntryTheDeviceRefusesIsSaidNamingTheFieldAndMarkedRefused) {
    const std::string list = dir_ / "devices.cfg";
    // Four channels, gain codes 0 to 3, pre-amplifier codes 0 and 1, no ICP inputs.
    struct Case {
        const char* entry;
        const char* named;  // what the line names
    };
    // The device refuses each entry: a gain code above 3, channel bits 0x13 where it has 4
    // channels, an ICP request, and finally two differing elements that cannot be told apart.
    for (const Case& c : {
             Case{"<Channel>3</Channel><KodAmplify>1,2,3,9</KodAmplify>",
                  "<KodAmplify> code 9 for channel 3 (the device has gain codes 0 to 3)"},
             Case{"<Channel>19</Channel>",
                  "<Channel> 0x13 names channels the device does not have (it has 4)"},
             Case{"<Channel>3</Channel><HCPChannel>1</HCPChannel>",
                  "<HCPChannel> 0x1 asks for ICP inputs"},
             // Nothing the device tells of itself explains it: the elements that differ.
             Case{"<Channel>3</Channel><PRUS>0,5</PRUS>", "one of <Channel>, <PRUS>"},
         }) {
        SCOPED_TRACE(c.entry);
        WriteFile(list, "<Config version=\"1.2\"><Device type=\"8\" serial=\"55\">" +
                            std::string(c.entry) + "</Device></Config>");
        knet::AdcInfo before{};
        ASSERT_EQ(KGetDataExt(8, 0, &before), KADC_OK);
        std::vector<std::string> said;
        // A refused entry counts as no change, so 0, and it sets ListRefused on module 0.
        EXPECT_EQ(
            ApplyDeviceList(*info_, list, [&](const std::string& text) { said.push_back(text); }),
            0);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find("device type 8 serial 55: the device refuses the entry (error 3)"),
                  std::string::npos)
            << said[0];
        EXPECT_NE(said[0].find(c.named), std::string::npos) << said[0];
        EXPECT_EQ(info_->Module[0].ListRefused, 1);
        // Nothing of the entry reached the device.
        knet::AdcInfo after{};
        ASSERT_EQ(KGetDataExt(8, 0, &after), KADC_OK);
        EXPECT_EQ(after.Channel, before.Channel);
        EXPECT_EQ(std::memcmp(after.KodAmplify, before.KodAmplify, sizeof after.KodAmplify), 0);
    }
    // A rate the device does not run (it would run another of its own):
    // refused whole, said with its rates, the device left as it was.
    {
        WriteFile(list,
                  "<Config version=\"1.2\"><Device type=\"8\" serial=\"55\"><Channel>3</Channel>"
                  "<FreqADC>1500</FreqADC></Device></Config>");
        knet::AdcInfo before{};
        ASSERT_EQ(KGetDataExt(8, 0, &before), KADC_OK);
        std::vector<std::string> said;
        std::vector<int> changed;
        // With the changed list passed in, a refused entry adds no module index.
        EXPECT_EQ(
            ApplyDeviceList(
                *info_, list, [&](const std::string& text) { said.push_back(text); }, &changed),
            0);
        EXPECT_TRUE(changed.empty());
        ASSERT_EQ(said.size(), 1u);
        // The whole line is fixed: file, device, field, the rate the device would run instead, and
        // all its rates.
        EXPECT_EQ(said[0],
                  "KivServer: devices.cfg, device type 8 serial 55: the device refuses the entry: "
                  "<FreqADC> 1500 Hz is not a rate it runs (it would run 1000 Hz; its rates: "
                  "1000, 2000, 5000, 10000, 20000, 50000, 100000 Hz); the device keeps its own "
                  "settings and the list keeps the entry");
        EXPECT_EQ(info_->Module[0].ListRefused, 1);
        knet::AdcInfo after{};
        ASSERT_EQ(KGetDataExt(8, 0, &after), KADC_OK);
        EXPECT_EQ(after.Channel, before.Channel);
        EXPECT_EQ(after.FreqADC, before.FreqADC);
    }
    // Mended, the entry reaches the device and the mark goes; a recorder is never marked.
    WriteFile(list,
              "<Config version=\"1.2\"><Device type=\"8\" serial=\"55\"><Channel>3</Channel>"
              "<KodAmplify>1,2,3,0</KodAmplify></Device></Config>");
    std::vector<int> changed;
    // An accepted entry reports module 0 as changed and clears its mark; module 1, of type 12,
    // stays unmarked.
    EXPECT_EQ(ApplyDeviceList(*info_, list, {}, &changed), 1);
    EXPECT_EQ(changed, std::vector<int>{0});
    EXPECT_EQ(info_->Module[0].ListRefused, 0);
    EXPECT_EQ(info_->Module[1].ListRefused, 0);
}

TEST(ServerSetupTest, CorrectionsThatOverflowAFloatAreRefusedWithALogLine) {
    auto info = Block();
    ResetSrvInfo(*info);
    velkor::testing::TempDir dir;
    // 1e300 does not fit a float. -1e39 is past the float range too, so channel 2's whole line is
    // refused and its amplitude 2 is not kept. 3.4e38 lies just within the range, and 1e-50 is
    // kept as written.
    WriteFile(dir / "ADC.dat", "1 1e300 0\n2 2 -1e39\n3 3.4e38 1\n4 1.5 1e-50\n");
    // -3.5e38 is past the float range on the negative side, so it is refused.
    WriteFile(dir / "prus.dat", "1 -3.5e38\n2 0.5\n");
    std::vector<std::string> said;
    ReadCorrectionFiles(*info, dir.Path() + "/",
                        [&](const std::string& text) { said.push_back(text); });
    struct Case {
        int channel;
        double amplitude, offset, prus;
    };
    for (const Case& c : {Case{1, 1.0, 0.0, 1.0}, Case{2, 1.0, 0.0, 0.5}, Case{3, 3.4e38, 1.0, 1.0},
                          Case{4, 1.5, 1e-50, 1.0}}) {
        EXPECT_EQ(info->CorrADC[c.channel - 1].Amplitude, c.amplitude) << c.channel;
        EXPECT_EQ(info->CorrADC[c.channel - 1].Offset, c.offset) << c.channel;
        EXPECT_EQ(info->CorrPRUS[c.channel - 1], c.prus) << c.channel;
    }
    // One line per refused line, in file order: ADC.dat channels 1 and 2, then prus.dat channel 1.
    ASSERT_EQ(said.size(), 3u);
    EXPECT_NE(said[0].find("ADC.dat, channel 1: \"1e300 0\" does not fit a float"),
              std::string::npos)
        << said[0];
    EXPECT_NE(said[1].find("ADC.dat, channel 2"), std::string::npos) << said[1];
    EXPECT_NE(said[2].find("prus.dat, channel 1"), std::string::npos) << said[2];
}

// A FIFO or a folder where a correction file is read leaves the defaults at
// once and is said in one line naming it; a missing file is the usual case
// and is not.
TEST(ServerSetupTest, ACorrectionFileThatIsNotAFileIsSaidAndLeavesTheDefaults) {
    auto info = Block();
    ResetSrvInfo(*info);
    velkor::testing::TempDir dir;
    // Opening a FIFO for reading waits for a writer, so the call is expected to come back on its
    // own.
    velkor::testing::FifoTrap fifo(dir / "ADC.dat");
    ASSERT_TRUE(fifo.Made());
    // prus.dat is made a folder.
    std::filesystem::create_directory(dir / "prus.dat");
    std::vector<std::string> said;
    const auto log = [&](const std::string& text) { said.push_back(text); };
    EXPECT_TRUE(fifo.ReturnsByItself([&] { ReadCorrectionFiles(*info, dir.Path() + "/", log); }));
    // Two lines, one per file, each with the full path and what the path turned out to be.
    EXPECT_EQ(said, (std::vector<std::string>{
                        "KivServer: " + dir / "ADC.dat" +
                            ": it is a FIFO, not a regular file; the default corrections stay",
                        "KivServer: " + dir / "prus.dat" +
                            ": it is a folder; the default corrections stay"}));
    EXPECT_EQ(info->CorrADC[0].Amplitude, 1.0);
    EXPECT_EQ(info->CorrPRUS[0], 1.0);

    said.clear();
    // A folder holding neither file leads to no log line; a failure prints the first unexpected
    // line.
    ReadCorrectionFiles(*info, dir.Path() + "/none/", log);
    EXPECT_TRUE(said.empty()) << said[0];
}

}  // namespace
}  // namespace velkor::dataserver
