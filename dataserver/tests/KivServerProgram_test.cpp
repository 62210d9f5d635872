// The program as a user starts it: one instance, a block a client can map,
// rings a client process reads while the server writes, a clean end on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "SimulatedSignal.h"
#include "velkor/controls/DataServerCtrl.h"
#include "velkor/dataserver/ChannelRings.h"
#include "velkor/dataserver/SharedData.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

extern char** environ;

namespace velkor::dataserver {
namespace {

using velkor::testing::ReadFile;
using velkor::testing::WaitUntil;
using velkor::testing::WriteFile;

pid_t Start(const std::string& errFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    char* argv[] = {const_cast<char*>(KIVSERVER_PROGRAM), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, KIVSERVER_PROGRAM, &actions, nullptr, argv, environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int WaitExit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 30000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

class KivServerProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server's rings are 400 MB of shared memory (only what is written
        // takes room, but the server wants all of it available).
        if (CSharedData::AvailableBytes(CSharedData::kSharedMemoryFolder) <
            static_cast<std::int64_t>(CSharedData::kBytes))
            GTEST_SKIP() << CSharedData::kSharedMemoryFolder << " is too small for the rings";
        setenv("VELKOR_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        setenv("VELKOR_SHM_PREFIX", ("kivpt" + std::to_string(getpid()) + "-").c_str(), 1);
        WriteFile(dir_ / "paths.ini",
                  "[Paths]\nDirConfig=" + dir_.Path() + "/\nDirCorrect=" + dir_.Path() + "/\n");
        setenv("VELKOR_PATHS_INI", (dir_ / "paths.ini").c_str(), 1);
        setenv("VELKOR_LOG_DIR", dir_.Path().c_str(), 1);
        setenv("VELKOR_KADC_CONFIG", (dir_ / "kadc.ini").c_str(), 1);
    }
    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            WaitExit(server_);
        }
        for (const char* v : {"VELKOR_RUNTIME_DIR", "VELKOR_SHM_PREFIX", "VELKOR_PATHS_INI",
                              "VELKOR_LOG_DIR", "VELKOR_KADC_CONFIG"})
            unsetenv(v);
    }

    // Starts the server and connects as its client at once: a server without
    // clients closes itself after about two seconds.
    void StartServer() {
        server_ = Start(dir_ / "first.err");
        ASSERT_GT(server_, 0);
        ASSERT_TRUE(WaitUntil([&] { return client_.Connect() == 0; }))
            << ReadFile(dir_ / "first.err");
    }

    int StopServer() {
        const pid_t server = server_;
        server_ = -1;
        kill(server, SIGTERM);
        return WaitExit(server);
    }

    velkor::testing::TempDir dir_;
    pid_t server_ = -1;
    controls::CDataServerCtrl client_;
};

TEST_F(KivServerProgramTest, RunsAloneServesTheBlockAndEndsOnSigterm) {
    StartServer();
    // Without devices it serves the demo channels.
    ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }));
    EXPECT_EQ(client_.GetChannelName(0), "Demo 1");

    const pid_t second = Start(dir_ / "second.err");
    ASSERT_GT(second, 0);
    const int refused = WaitExit(second);
    EXPECT_TRUE(WIFEXITED(refused));
    EXPECT_EQ(WEXITSTATUS(refused), 1);
    EXPECT_NE(
        ReadFile(dir_ / "second.err").find("already running (process " + std::to_string(server_)),
        std::string::npos)
        << ReadFile(dir_ / "second.err");

    const int ended = StopServer();
    EXPECT_TRUE(WIFEXITED(ended));
    EXPECT_EQ(WEXITSTATUS(ended), 0);
    EXPECT_NE(ReadFile(dir_ / "velkor.log").find("KivServer: OnClose - "), std::string::npos);
    EXPECT_EQ(client_.GetChannelStatus(0), controls::kDsrvNoServer);
    EXPECT_EQ(client_.Disconnect(), 0);

    // The lock went with the process.
    const int fd = open((dir_ / "run/KIVSERVER.EXE.lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

TEST_F(KivServerProgramTest, AClientProcessReadsLevelsZeroAndTwoWhileTheServerWrites) {
    constexpr double kSignalHz = 2;
    constexpr double kAmplitude = 0.5;
    constexpr double kRate = 5000;
    WriteFile(dir_ / "kadc.ini",
              "[Sim8.0]\nSerial=7\nChannels=2\nFrequencies=5000\nFrequency=5000\nSignalHz=2\n"
              "SignalAmplitude=0.5\n");
    StartServer();
    std::string error;
    std::unique_ptr<CSharedData> rings;
    ASSERT_TRUE(WaitUntil([&] { return (rings = CSharedData::Open(&error)) != nullptr; })) << error;
    SrvInfo& info = *client_.Info();
    ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }));
    EXPECT_EQ(client_.GetFrequency(0), 5000.0f);
    // Level 2 holds one sample per 100 of level 0.
    ASSERT_TRUE(WaitUntil([&] { return SrvLoad(info.PhysChan[0].PointFile[2]) >= 30; }));
    EXPECT_GT(client_.GetChannelLevel(0), 0.0f);

    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        std::vector<float> newest(2000);
        std::int32_t end = 0;
        ASSERT_EQ(
            ReadLatest(info, rings->Floats(), rings->Count(), c, 0, 2000, newest.data(), &end),
            2000);
        // Sampling started at ring position 0 with the device's first frame.
        for (int i = 0; i < 2000; ++i) {
            const std::int64_t frame = end - 2000 + i;
            ASSERT_EQ(
                newest[static_cast<std::size_t>(i)],
                SimulatedSample(info.Module[0].Info, info.Chan[c], c, frame, kSignalHz, kAmplitude))
                << "frame " << frame;
        }
        std::vector<float> decimated(20);
        ASSERT_EQ(
            ReadLatest(info, rings->Floats(), rings->Count(), c, 2, 20, decimated.data(), &end),
            20);
        const double cycles = kSignalHz * (c + 1) / kRate;
        const double gain = FilterGain(cycles) * FilterGain(cycles * 10);
        for (int i = 0; i < 20; ++i) {
            const double centre = 100.0 * (end - 20 + i) + 946;
            ASSERT_NEAR(decimated[static_cast<std::size_t>(i)],
                        kAmplitude / 0.001 * gain * std::sin(2 * M_PI * cycles * centre), 2.0)
                << i;
        }
    }
    const int ended = StopServer();
    EXPECT_TRUE(WIFEXITED(ended));
    EXPECT_EQ(WEXITSTATUS(ended), 0);
}

}  // namespace
}  // namespace velkor::dataserver
