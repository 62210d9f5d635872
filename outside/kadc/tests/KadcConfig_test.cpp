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

TEST(KadcConfigTest, DefaultsNameTheTwoNetworkFamilies) {
    const Config config = DefaultConfig();
    ASSERT_EQ(config.Types.count(14), 1u);
    ASSERT_EQ(config.Types.count(19), 1u);
    EXPECT_EQ(config.Types.at(14).Library, "libKnetE622.so");
    EXPECT_EQ(config.Types.at(14).Family, "E622");
    EXPECT_EQ(config.Types.at(19).Library, "libKnetE611.so");
    EXPECT_EQ(config.Types.at(19).Family, "E611");
    EXPECT_TRUE(config.Sims.empty());
    std::string error;
    const Config missing = LoadConfig("/nonexistent/kadc.ini", &error);
    EXPECT_EQ(error, "");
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
    std::string error;
    const Config c = LoadConfig(path, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(c.DriverFolder, "/opt/drivers");
    EXPECT_EQ(c.Types.at(14).Library, "libOther.so");
    EXPECT_EQ(c.Types.at(14).Kind, TypeConfig::Backend::Knet);
    EXPECT_EQ(c.Modules.at({14, 70}).Index, 3);  // numbers from 67 map to indexes from 0
    EXPECT_EQ(c.Modules.at({14, 70}).Port, 5001);
    EXPECT_EQ(c.Modules.at({19, 67}).Index, 9);
    EXPECT_EQ(c.Modules.at({19, 67}).Serial, 26);
    const SimDeviceConfig& sim = c.Sims.at({3, 2});
    EXPECT_EQ(sim.Name, "Bench");
    EXPECT_EQ(sim.Channels, 2);
    EXPECT_EQ(sim.Bits, 32);
    EXPECT_EQ(sim.Frequencies, (std::vector<double>{100, 200}));
    EXPECT_EQ(sim.DacChannels, 1);
}

// A simulated device's counts span a +-10 V input unless its Resolution says
// otherwise: 32-bit samples get the volts per count of 32 bits, not of 16.
TEST(KadcConfigTest, TheDefaultResolutionSpansTenVoltsInTheDevicesBits) {
    struct Case {
        const char* keys;
        double resolution;
    };
    const Case cases[] = {{"", 10.0 / 32768},
                          {"Bits=16\n", 10.0 / 32768},
                          {"Bits=32\n", 10.0 / 2147483648.0},
                          {"Bits=32\nResolution=0.000001\n", 0.000001},
                          {"Resolution=0.0001\nBits=32\n", 0.0001}};
    velkor::testing::TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir / "kadc.ini";
        velkor::testing::WriteFile(path, std::string("[Sim9.0]\nChannels=4\n") + c.keys);
        std::string error;
        const Config config = LoadConfig(path, &error);
        EXPECT_EQ(error, "") << c.keys;
        EXPECT_EQ(config.Sims.at({9, 0}).Resolution, c.resolution) << c.keys;
    }
}

// Devices of one type are told apart by serial: without one they differ all
// the same (the device number + 1); one that is given is kept.
TEST(KadcConfigTest, SimulatedDevicesOfATypeHaveSerialsOfTheirOwn) {
    velkor::testing::TempDir dir;
    const std::string path = dir / "kadc.ini";
    velkor::testing::WriteFile(path,
                               "[Sim8.0]\nChannels=2\n[Sim8.1]\nChannels=2\n[Sim8.2]\nSerial=40\n"
                               "[Sim9.0]\nChannels=2\n");
    std::string error;
    const Config c = LoadConfig(path, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(c.Sims.at({8, 0}).Serial, 1);
    EXPECT_EQ(c.Sims.at({8, 1}).Serial, 2);
    EXPECT_EQ(c.Sims.at({8, 2}).Serial, 40);
    EXPECT_EQ(c.Sims.at({9, 0}).Serial, 1);
}

TEST(KadcConfigTest, RecorderKeysAndACardBesideTheFile) {
    velkor::testing::TempDir dir;
    const std::string path = dir / "kadc.ini";
    velkor::testing::WriteFile(path,
                               "[Sim16.0]\nRecorder=1\nCard=cards/one\nSectors=1000\n"
                               "StatusFor=272:3\nLateMs=20\nReplyWait=500\n"
                               "[Sim16.1]\nRecorder=1\nCard=/abs/card\n[Sim8.0]\nChannels=2\n");
    std::string error;
    const Config c = LoadConfig(path, &error);
    EXPECT_EQ(error, "");
    const auto& one = c.Sims.at({16, 0});
    EXPECT_TRUE(one.Recorder.Recorder);
    EXPECT_EQ(one.Recorder.DeviceType, 16);
    EXPECT_EQ(one.Recorder.Card, std::filesystem::path(dir.Path()) / "cards/one");
    EXPECT_EQ(one.Recorder.Sectors, 1000u);
    EXPECT_EQ(one.Recorder.Faults.Status.at(272), 3);
    EXPECT_EQ(one.Recorder.Faults.LateBy, std::chrono::milliseconds(20));
    EXPECT_EQ(one.ReplyWaitMs, 500);
    EXPECT_EQ(c.Sims.at({16, 1}).Recorder.Card, "/abs/card");
    EXPECT_FALSE(c.Sims.at({8, 0}).Recorder.Recorder) << "a plain device answers the clock only";
}

TEST(KadcConfigTest, BadValuesAreReportedAndLeaveTheDefault) {
    struct Case {
        const char* ini;
        const char* inError;
    };
    const std::vector<Case> cases = {
        {"[Sim3.0]\nChannels=33\n", "Channels"},
        {"[Sim3.0]\nChannels=x\n", "Channels"},
        {"[Sim3.0]\nFrequencies=100,-5\n", "Frequencies"},
        {"[Sim3.0]\nFrequencies=\n", "Frequencies"},
        {"[Sim3.0]\nRingWords=3\n", "RingWords"},
        {"[Sim3.0]\nIcp=2\n", "Icp"},
        {"[Module14.67]\nPort=70000\n", "Port"},
        {"[Sim3.0]\nIp=10.0.0\n", "Ip"},
        {"[Sim3.0]\nGateway=10.0.0.256\n", "Gateway"},
        {"[Sim3.0]\nMac=00-11-22-33-44-GG\n", "Mac"},
        {"[Sim3.0]\nIpTimeout=65536\n", "IpTimeout"},
        {"[Sim3.0]\nPtpDomain=256\n", "PtpDomain"},
        {"[Sim3.0]\nRefuse=Ethernet,Everything\n", "Refuse"},
        {"[Sim3.0]\nRecorder=1\n", "Card"},
        {"[Sim3.0]\nRecorder=1\nCard=c\nStatusFor=272\n", "StatusFor"},
        {"[Sim3.0]\nRecorder=1\nCard=c\nBadEntry=odd\n", "BadEntry"},
        {"[Sim3.0]\nReplyWait=-1\n", "ReplyWait"},
        {"[Type50]\nBackend=knet\n", "no such type"},
        {"[Sim50.0]\nChannels=1\n", "unknown section"},
        {"[Sim3.137]\nChannels=1\n", "unknown section"},
        {"[Whatever]\nA=1\n", "unknown section"},
        {"no section = here\n[", ""},
    };
    velkor::testing::TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir / "kadc.ini";
        velkor::testing::WriteFile(path, c.ini);
        std::string error;
        const Config config = LoadConfig(path, &error);
        EXPECT_FALSE(error.empty()) << c.ini;
        EXPECT_NE(error.find(c.inError), std::string::npos) << c.ini << " -> " << error;
        if (config.Sims.count({3, 0}) != 0) {
            EXPECT_EQ(config.Sims.at({3, 0}).Channels, SimDeviceConfig{}.Channels) << c.ini;
        }
    }
}

// The file's name comes from the environment: what is not a regular file of
// sane size is refused at once with a reason, and the defaults stand. A FIFO
// there never holds the caller.
TEST(KadcConfigTest, WhatIsNotAConfigurationFileIsRefusedWithoutWaiting) {
    velkor::testing::TempDir dir;
    velkor::testing::FifoTrap fifo(dir / "fifo.ini");
    ASSERT_TRUE(fifo.Made());
    std::filesystem::create_directory(dir / "folder.ini");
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
        std::string error;
        Config config;
        EXPECT_TRUE(fifo.ReturnsByItself([&] { config = LoadConfig(c.path, &error); })) << c.path;
        EXPECT_EQ(error.rfind(c.path + c.says, 0), 0u) << error;
        EXPECT_EQ(config.Types.size(), 2u);
        EXPECT_TRUE(config.Sims.empty());
    }
}

}  // namespace
}  // namespace velkor::kadc
