/*
 * Tests LoadConfig and DefaultConfig by writing INI text into a temporary folder, loading it, and
 * checking both the parsed Types, Modules and Sims and the exact problem lines collected in a
 * vector. Problems are joined into one newline-ended string so that an empty string means a clean
 * load and any mismatch shows every line at once. The cases cover defaults, keys and their derived
 * values, per-line refusals that leave a setting as it was, whole sections dropped for bad or
 * duplicate headers, a bound on reported lines, and paths that are not regular files.
 */
#include "../src/KadcConfig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/TempDir.h"

namespace velkor::kadc {
namespace {

// Ends every line with a newline, so an empty vector yields "" and two lists compare as whole
// strings in one failure message.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

// With no file, the two defaults stand for types 14 and 19 and no simulated device exists.
TEST(KadcConfigTest, DefaultsNameTheTwoNetworkFamilies) {
    const Config config = DefaultConfig();
    ASSERT_EQ(config.Types.count(14), 1u);
    ASSERT_EQ(config.Types.count(19), 1u);
    EXPECT_EQ(config.Types.at(14).Library, "libKnetE622.so");
    EXPECT_EQ(config.Types.at(14).Family, "E622");
    EXPECT_EQ(config.Types.at(19).Library, "libKnetE611.so");
    EXPECT_EQ(config.Types.at(19).Family, "E611");
    EXPECT_TRUE(config.Sims.empty());
    std::vector<std::string> problems;
    // A file that does not exist is no problem at all, unlike a folder or FIFO under that name,
    // which the last test refuses.
    const Config missing = LoadConfig("/nonexistent/kadc.ini", &problems);
    EXPECT_EQ(Joined(problems), "");
    EXPECT_EQ(missing.Types.size(), 2u);
}

TEST(KadcConfigTest, ReadsDevicesModulesAndTypes) {
    velkor::testing::TempDir dir;
    const std::string path = dir / "kadc.ini";
    velkor::testing::WriteFile(path, R"(
[Drivers]
Folder=/opt/drivers
[Type14]
Library=libOther.so
[Module14.70]
Address=127.0.0.1
Port=5001
[Module19.67]
Address=127.0.0.2
Port=5002
Index=9
Serial=0x1A
[Sim3.2]
Name=Bench
Channels=2
Frequencies=100, 200
Bits=32
DacChannels=1
)");
    std::vector<std::string> problems;
    const Config c = LoadConfig(path, &problems);
    EXPECT_EQ(Joined(problems), "");
    EXPECT_EQ(c.DriverFolder, "/opt/drivers");
    // A [Type14] section overrides only the keys it gives: Library changes while Kind keeps the
    // default knet backend.
    EXPECT_EQ(c.Types.at(14).Library, "libOther.so");
    EXPECT_EQ(c.Types.at(14).Kind, TypeConfig::Backend::Knet);
    // Without Index=, a module's index is its number minus 67: 70 - 67 = 3; [Module19.67] gives
    // Index=9, which wins over the derived 0.
    EXPECT_EQ(c.Modules.at({14, 70}).Index, 3);  // numbers from 67 map to indexes from 0
    EXPECT_EQ(c.Modules.at({14, 70}).Port, 5001);
    EXPECT_EQ(c.Modules.at({19, 67}).Index, 9);
    // Serial accepts a 0x prefix: 0x1A is read as 26.
    EXPECT_EQ(c.Modules.at({19, 67}).Serial, 26);
    const SimDeviceConfig& sim = c.Sims.at({3, 2});
    EXPECT_EQ(sim.Name, "Bench");
    EXPECT_EQ(sim.Channels, 2);
    EXPECT_EQ(sim.Bits, 32);
    // A space after the comma in "100, 200" is accepted.
    EXPECT_EQ(sim.Frequencies, (std::vector<double>{100, 200}));
    EXPECT_EQ(sim.DacChannels, 1);
}

// A simulated device's counts span a +-10 V input unless its Resolution says
// otherwise: 32-bit samples get the volts per count of 32 bits, not of 16.
TEST(KadcConfigTest, TheDefaultResolutionSpansTenVoltsInTheDevicesBits) {
    // Each case's keys are appended after a fixed Channels=4 line in a [Sim9.0] section.
    struct Case {
        const char* keys;
        double resolution;
    };
    // Without keys or with Bits=16 the default is 10 / 32768, about 0.000305 V per count; Bits=32
    // gives 10 / 2147483648; an explicit Resolution wins whether it comes before or after Bits.
    const Case cases[] = {{"", 10.0 / 32768},
                          {"Bits=16\n", 10.0 / 32768},
                          {"Bits=32\n", 10.0 / 2147483648.0},
                          {"Bits=32\nResolution=0.000001\n", 0.000001},
                          {"Resolution=0.0001\nBits=32\n", 0.0001}};
    velkor::testing::TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir / "kadc.ini";
        // One path is rewritten on every pass, so no case sees another's keys.
        velkor::testing::WriteFile(path, std::string("[Sim9.0]\nChannels=4\n") + c.keys);
        std::vector<std::string> problems;
        const Config config = LoadConfig(path, &problems);
        EXPECT_EQ(Joined(problems), "") << c.keys;
        // Compared exactly, so the loaded value must be the very same double as the expression in
        // the case.
        EXPECT_EQ(config.Sims.at({9, 0}).Resolution, c.resolution) << c.keys;
    }
}

// Devices of one type are told apart by serial: without one they differ all
// the same (the device number + 1); one that is given is kept.
TEST(KadcConfigTest, SimulatedDevicesOfATypeHaveSerialsOfTheirOwn) {
    // Sim8.0 and Sim8.1 take their number + 1; Sim8.2 keeps its given 40, not 3; Sim9.0 also gets
    // 1, since serials must differ only within a type.
    velkor::testing::TempDir dir;
    const std::string path = dir / "kadc.ini";
    velkor::testing::WriteFile(path,
                               "[Sim8.0]\nChannels=2\n[Sim8.1]\nChannels=2\n[Sim8.2]\nSerial=40\n"
                               "[Sim9.0]\nChannels=2\n");
    std::vector<std::string> problems;
    const Config c = LoadConfig(path, &problems);
    EXPECT_EQ(Joined(problems), "");
    EXPECT_EQ(c.Sims.at({8, 0}).Serial, 1);
    EXPECT_EQ(c.Sims.at({8, 1}).Serial, 2);
    EXPECT_EQ(c.Sims.at({8, 2}).Serial, 40);
    EXPECT_EQ(c.Sims.at({9, 0}).Serial, 1);
}

// Relative Card paths are resolved against the configuration file's folder, absolute ones kept as
// given, and StatusFor is read as CODE:STATUS pairs into a map.
TEST(KadcConfigTest, RecorderKeysAndACardBesideTheFile) {
    velkor::testing::TempDir dir;
    const std::string path = dir / "kadc.ini";
    velkor::testing::WriteFile(path,
                               "[Sim16.0]\nRecorder=1\nCard=cards/one\nSectors=1000\n"
                               "StatusFor=272:3\nLateMs=20\nReplyWait=500\n"
                               "[Sim16.1]\nRecorder=1\nCard=/abs/card\n[Sim8.0]\nChannels=2\n");
    std::vector<std::string> problems;
    const Config c = LoadConfig(path, &problems);
    EXPECT_EQ(Joined(problems), "");
    const auto& one = c.Sims.at({16, 0});
    EXPECT_TRUE(one.Recorder.Recorder);
    // DeviceType is taken from the section header, [Sim16.0], not from any key.
    EXPECT_EQ(one.Recorder.DeviceType, 16);
    EXPECT_EQ(one.Recorder.Card, std::filesystem::path(dir.Path()) / "cards/one");
    EXPECT_EQ(one.Recorder.Sectors, 1000u);
    EXPECT_EQ(one.Recorder.Faults.Status.at(272), 3);
    // LateMs=20 becomes a duration of 20 milliseconds.
    EXPECT_EQ(one.Recorder.Faults.LateBy, std::chrono::milliseconds(20));
    EXPECT_EQ(one.ReplyWaitMs, 500);
    EXPECT_EQ(c.Sims.at({16, 1}).Recorder.Card, "/abs/card");
    EXPECT_FALSE(c.Sims.at({8, 0}).Recorder.Recorder) << "a plain device answers the clock only";
}

// Each line that is not used is named with the file, the line, its text and
// why; a value that cannot be taken leaves the setting as it was.
TEST(KadcConfigTest, EachLineNotUsedIsNamedWithItsReason) {
    // Each case pairs INI text with its expected problem lines, written without the "<path>, line
    // " prefix that the loop adds.
    struct Case {
        const char* ini;
        std::vector<std::string> lines;  // after "<path>, line "
    };
    const std::vector<Case> cases = {
        {"[Sim3.0]\nChannels=40\n",
         {"2: \"Channels=40\": Channels is a whole number from 0 to 32; it stays 8"}},
        {"[Sim3.0]\nChannels=16 channels\n",
         {"2: \"Channels=16 channels\": Channels is a whole number from 0 to 32; it stays 8"}},
        {"[Sim3.0]\nChannels=x\n",
         {"2: \"Channels=x\": Channels is a whole number from 0 to 32; it stays 8"}},
        {"\xEF\xBB\xBF[Sim3.0]\r\nChannels=x\r\n",
         {"2: \"Channels=x\": Channels is a whole number from 0 to 32; it stays 8"}},
        {"[Sim3.0]\nFrequencies=100,-5\n",
         {"2: \"Frequencies=100,-5\": Frequencies is a list of numbers above 0 and up to "
          "10000000 separated by commas; it stays 1000,2000,5000,10000,20000,50000,100000"}},
        {"[Sim3.0]\nFrequencies=\n",
         {"2: \"Frequencies=\": Frequencies is a list of numbers above 0 and up to 10000000 "
          "separated by commas; it stays 1000,2000,5000,10000,20000,50000,100000"}},
        // Values a device cannot run or that make no signal are refused, each
        // with its line, never taken or replaced without a word.
        {"[Sim3.0]\nFrequencies=inf\n",
         {"2: \"Frequencies=inf\": Frequencies is a list of numbers above 0 and up to "
          "10000000 separated by commas; it stays 1000,2000,5000,10000,20000,50000,100000"}},
        {"[Sim3.0]\nFrequencies=1000,2000,5000\nFrequency=1500\n",
         {"3: \"Frequency=1500\": Frequency is one of the rates of Frequencies (1000, 2000 or "
          "5000); it stays 1000"}},
        {"[Sim3.0]\nFrequency=nan\n",
         {"2: \"Frequency=nan\": Frequency is one of the rates of Frequencies (1000, 2000, "
          "5000, 10000, 20000, 50000 or 100000); it stays 1000"}},
        {"[Sim3.0]\nDacFrequencies=1000,10000\nDacFrequency=3\n",
         {"3: \"DacFrequency=3\": DacFrequency is one of the rates of DacFrequencies (1000 or "
          "10000); it stays 10000"}},
        {"[Sim3.0]\nResolution=0\n",
         {"2: \"Resolution=0\": Resolution is a finite number above 0; it stays 0.00030517578125"}},
        {"[Sim3.0]\nSignalAmplitude=nan\n",
         {"2: \"SignalAmplitude=nan\": SignalAmplitude is a finite number; it stays 0.5"}},
        {"[Sim3.0]\nSerial=-5\n",
         {"2: \"Serial=-5\": Serial is a whole number from 0 to 2147483647; it stays 1"}},
        {"[Sim3.0]\nGains=1,inf\n",
         {"2: \"Gains=1,inf\": Gains is a list of finite numbers above 0 separated by commas; "
          "it stays 1,2,4,8"}},
        // Two simulated devices of one type and serial: the second is not
        // made, which the section's line says.
        {"[Sim3.0]\nSerial=5\n[Sim3.1]\nSerial=5\nBits=32\n[Sim4.1]\nSerial=5\n",
         {"3: \"[Sim3.1]\": [Sim3.1] has the type 3 and serial 5 of [Sim3.0] (line 1), and a "
          "device is known by its type and serial; give it a Serial= of its own; the section "
          "is not used (lines 3 to 5)"}},
        {"[Sim3.1]\n[Sim3.0]\nSerial=2\n",
         {"2: \"[Sim3.0]\": [Sim3.0] has the type 3 and serial 2 of [Sim3.1] (line 1), and a "
          "device is known by its type and serial; give it a Serial= of its own; the section "
          "is not used (lines 2 to 3)"}},
        // A line in another code page is shown with its bytes escaped.
        {"[Sim3.0]\n\xCA\xE0\xED\xE0\xEB=1\n",
         {"2: \"\\xca\\xe0\\xed\\xe0\\xeb=1\": [Sim3.0] has no key \\xca\\xe0\\xed\\xe0\\xeb; "
          "it is not used"}},
        {"[Sim3.0]\nRingWords=3\n",
         {"2: \"RingWords=3\": RingWords is a whole number from 64 to 16777216; it stays 65536"}},
        {"[Sim3.0]\nBits=24\n", {"2: \"Bits=24\": Bits is 16 or 32; it stays 16"}},
        {"[Sim3.0]\nIcp=2\n", {"2: \"Icp=2\": Icp is 0 or 1; it stays 0"}},
        {"[Sim3.0]\nSignalHz=fast\n",
         {"2: \"SignalHz=fast\": SignalHz is a finite number; it stays 10"}},
        {"[Module14.67]\nPort=70000\n",
         {"2: \"Port=70000\": Port is a whole number from 1 to 65535; it stays 0"}},
        {"[Sim3.0]\nIp=10.0.0\n",
         {"2: \"Ip=10.0.0\": Ip is 4 numbers 0 to 255 separated by \".\"; it stays "
          "192.168.0.10"}},
        {"[Sim3.0]\nGateway=10.0.0.256\n",
         {"2: \"Gateway=10.0.0.256\": Gateway is 4 numbers 0 to 255 separated by \".\"; it "
          "stays 192.168.0.1"}},
        {"[Sim3.0]\nMac=00-11-22-33-44-GG\n",
         {"2: \"Mac=00-11-22-33-44-GG\": Mac is 6 hexadecimal bytes separated by \"-\"; it "
          "stays 02-00-00-00-00-01"}},
        {"[Sim3.0]\nIpTimeout=65536\n",
         {"2: \"IpTimeout=65536\": IpTimeout is a whole number from 0 to 65535; it stays 60"}},
        {"[Sim3.0]\nPtpDomain=256\n",
         {"2: \"PtpDomain=256\": PtpDomain is a whole number from 0 to 255; it stays 0"}},
        {"[Sim3.0]\nRefuse=Ethernet,Everything\n",
         {"2: \"Refuse=Ethernet,Everything\": Refuse is a list of Ethernet, Ptp, Frequency, "
          "Digital, Sync separated by commas; it is not used"}},
        {"[Sim3.0]\nRecorder=1\n",
         {"1: \"[Sim3.0]\": a recorder (Recorder=1) needs Card=, its card folder; it has none"}},
        {"[Sim3.0]\nRecorder=1\nCard=c\nStatusFor=272\n",
         {"4: \"StatusFor=272\": expected CODE:STATUS[,CODE:STATUS...] with STATUS 1..65535; "
          "it is not used"}},
        {"[Sim3.0]\nRecorder=1\nCard=c\nBadEntry=odd\n",
         {"4: \"BadEntry=odd\": expected dotdot, nonul or none; it is not used"}},
        {"[Sim3.0]\nReplyWait=-1\n",
         {"2: \"ReplyWait=-1\": ReplyWait is a whole number from 0 to 600000; it stays 2000"}},
        {"[Type3]\nBackend=Knet\n",
         {"2: \"Backend=Knet\": Backend is knet or none; it stays none"}},
        {"[Sim3.0]\nChanels=4\n",
         {"2: \"Chanels=4\": [Sim3.0] has no key Chanels; it is not used"}},
        {"[Sim3.0]\nChannels=2\nChannels=4\n",
         {"3: \"Channels=4\": Channels of [Sim3.0] is given already at line 2; this one is not "
          "used"}},
        {"[Sim3.0]\nChannels 16\n", {"2: \"Channels 16\": no \"key=value\" line; it is not used"}},
        {"[Sim3.0]\n=16\n", {"2: \"=16\": no key before \"=\"; it is not used"}},
        {"[Type50]\nBackend=knet\n",
         {"1: \"[Type50]\": a type section is named [TypeT], T a device type from 0 to 49; the "
          "section is not used (lines 1 to 2)"}},
        {"[Sim50.0]\nChannels=1\n",
         {"1: \"[Sim50.0]\": a device section is named [SimT.N] or [ModuleT.N], T a device type "
          "from 0 to 49 and N a number from 0 to 136; the section is not used (lines 1 to 2)"}},
        {"[Sim3.137]\n",
         {"1: \"[Sim3.137]\": a device section is named [SimT.N] or [ModuleT.N], T a device "
          "type from 0 to 49 and N a number from 0 to 136; the section is not used"}},
        {"[Whatever]\nA=1\n\n; a comment\nB=2\n",
         {"1: \"[Whatever]\": KADC has no section [Whatever] (its sections: [Drivers], [TypeT], "
          "[SimT.N], [ModuleT.N]); the section is not used (lines 1 to 5)"}},
        {"[Sim3.0]\nChannels=40\nChannels=4\n[Whatever]\n",
         {"2: \"Channels=40\": Channels is a whole number from 0 to 32; it stays 8",
          "3: \"Channels=4\": Channels of [Sim3.0] is given already at line 2; this one is not "
          "used",
          "4: \"[Whatever]\": KADC has no section [Whatever] (its sections: [Drivers], "
          "[TypeT], [SimT.N], [ModuleT.N]); the section is not used"}},
        {"no section = here\n[",
         {"1: \"no section = here\": a line before any section header is not used",
          "2: \"[\": a section header needs its closing \"]\"; the section is not used"}},
    };
    // One folder and one path serve all cases; each pass rewrites the file.
    velkor::testing::TempDir dir;
    const std::string path = dir / "kadc.ini";
    for (const auto& c : cases) {
        velkor::testing::WriteFile(path, c.ini);
        std::vector<std::string> problems;
        const Config config = LoadConfig(path, &problems);
        std::vector<std::string> expected;
        // Builds the full expected text: the loaded path, then ", line " and the case's tail.
        for (const std::string& line : c.lines)
            expected.push_back(path + ", line " + line);
        EXPECT_EQ(Joined(problems), Joined(expected)) << c.ini;
        // Where [Sim3.0] survives, Channels is 2 only if that text appears, else the default 8; in
        // "Channels=40\nChannels=4" the refused 40 still counts as given, so 4 is a duplicate and
        // 8 stays.
        if (config.Sims.count({3, 0}) != 0) {
            EXPECT_EQ(config.Sims.at({3, 0}).Channels,
                      std::string(c.ini).find("Channels=2") != std::string::npos
                          ? 2
                          : SimDeviceConfig{}.Channels)
                << c.ini;
        }
    }
}

// One section header that cannot be read costs its own lines only, up to
// the next header: they are not given to the section before it, and every
// other section is used. A section given twice keeps its first.
TEST(KadcConfigTest, ABadSectionCostsOnlyItsOwnLines) {
    velkor::testing::TempDir dir;
    const std::string path = dir / "kadc.ini";
    velkor::testing::WriteFile(path,
                               "[Sim8.0]\nChannels=2\n[Sim9.0\nChannels=4\nName=NINE\n"
                               "[Sim10.0]\nChannels=3\n[Sim8.0]\nChannels=5\n[Module19.67]\n"
                               "Address=127.0.0.1\nPort=5000\n");
    std::vector<std::string> problems;
    const Config c = LoadConfig(path, &problems);
    EXPECT_EQ(Joined(problems),
              path +
                  ", line 3: \"[Sim9.0\": a section header needs its closing \"]\"; the section "
                  "is not used (lines 3 to 5)\n" +
                  path +
                  ", line 8: \"[Sim8.0]\": [Sim8.0] is given already at line 1; the section is "
                  "not used (lines 8 to 9)\n");
    // Only Sim8.0 and Sim10.0 exist; Sim9.0 is not created from its unreadable header.
    ASSERT_EQ(c.Sims.size(), 2u);
    EXPECT_EQ(c.Sims.at({8, 0}).Channels, 2);
    EXPECT_EQ(c.Sims.at({8, 0}).Name, "SIM");
    EXPECT_EQ(c.Sims.at({10, 0}).Channels, 3);
    EXPECT_EQ(c.Modules.at({19, 67}).Port, 5000);
}

// A file that is no configuration at all is named up to a bound, and the rest
// counted in one line.
TEST(KadcConfigTest, AFileOfManyBadLinesIsNamedUpToABound) {
    velkor::testing::TempDir dir;
    const std::string path = dir / "kadc.ini";
    std::string text = "[Sim8.0]\n";
    for (int i = 0; i < 80; ++i)
        text += "garbage " + std::to_string(i) + "\n";
    velkor::testing::WriteFile(path, text);
    std::vector<std::string> problems;
    const Config c = LoadConfig(path, &problems);
    ASSERT_EQ(problems.size(), 51u);
    EXPECT_EQ(problems[0], path + ", line 2: \"garbage 0\": no \"key=value\" line; it is not used");
    EXPECT_EQ(problems[50], path + ": 30 more lines cannot be used either");
    // Bad lines do not cost the section itself; [Sim8.0] is still made.
    EXPECT_EQ(c.Sims.count({8, 0}), 1u);
}

// The file's name comes from the environment: what is not a regular file of
// sane size is refused at once with a reason, and the defaults stand. A FIFO
// there never holds the caller.
TEST(KadcConfigTest, WhatIsNotAConfigurationFileIsRefusedWithoutWaiting) {
    // Four paths that are not a regular file of acceptable size, each expected to produce exactly
    // one problem whose text starts with the path and the reason.
    velkor::testing::TempDir dir;
    velkor::testing::FifoTrap fifo(dir / "fifo.ini");
    ASSERT_TRUE(fifo.Made());
    std::filesystem::create_directory(dir / "folder.ini");
    // Ten header bytes plus 1 << 20 = 1048576 semicolons: refused as too large rather than read.
    velkor::testing::WriteFile(dir / "huge.ini", "[Drivers]\n" + std::string(1 << 20, ';'));
    const struct {
        std::string path;
        const char* says;
    } cases[] = {
        {fifo.Path(), ": it is a FIFO, not a regular file"},
        {dir / "folder.ini", ": it is a folder"},
        {"/dev/zero", ": it is a device, not a regular file"},
        {dir / "huge.ini", ": it is too large"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> problems;
        // Default-constructed first, so the lambda can assign the loaded result to it from inside
        // the trap's check.
        Config config;
        EXPECT_TRUE(fifo.ReturnsByItself([&] { config = LoadConfig(c.path, &problems); }))
            << c.path;
        ASSERT_EQ(problems.size(), 1u) << c.path;
        // rfind at position 0 tests for a prefix only, so any text after the reason is allowed.
        EXPECT_EQ(
            problems[0].rfind("cannot read the KADC configuration file " + c.path + c.says, 0), 0u)
            << problems[0];
        // After a refusal the defaults are intact: two types and no simulated devices.
        EXPECT_EQ(config.Types.size(), 2u);
        EXPECT_TRUE(config.Sims.empty());
    }
}

}  // namespace
}  // namespace velkor::kadc
