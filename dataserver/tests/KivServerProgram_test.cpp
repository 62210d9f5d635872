// The program as a user starts it: one instance, a block a client can map,
// rings a client process reads while the server writes, a clean end on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../knet/tests/peer_process.h"
#include "HelperProcess.h"
#include "SimulatedSignal.h"
#include "knet/core/ring.h"
#include "sim/knetmod/Module.h"
#include "velkor/controls/DataServerCtrl.h"
#include "velkor/controls/SrvInfoLookups.h"
#include "velkor/dataserver/ChannelRings.h"
#include "velkor/dataserver/SharedData.h"
#include "velkor/ipc/InstanceLock.h"
#include "velkor/ipc/ProcessIdentity.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/kadc/KadcLibrary.h"
#include "velkor/platform/text.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/Strace.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

extern char** environ;

namespace velkor::dataserver {
namespace {

using velkor::testing::ReadFile;
using velkor::testing::WaitUntil;
using velkor::testing::WriteFile;

// Starts `program` with `args`, its standard error (and output) into files.
pid_t Spawn(const char* program, const std::vector<std::string>& args, const std::string& errFile,
            const std::string& outFile = "/dev/null", const std::string& inFile = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

pid_t Start(const std::string& errFile) {
    return Spawn(KIVSERVER_PROGRAM, {}, errFile);
}

int WaitExit(pid_t pid, int seconds = 30) {
    int status = 0;
    for (int i = 0; i < seconds * 1000; ++i) {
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
            kill(server_, SIGCONT);  // one a test stopped
            kill(server_, SIGTERM);
            WaitExit(server_);
        }
        shm_unlink(ipc::SharedMemoryName("KIVSERVER.EXE.lock").c_str());
        // A server stopped while it opened a module leaves the driver's rings,
        // which only a later user of the same runtime folder would clear.
        for (const char* family : {"E611", "E622"})
            knet::RemoveLeftovers(knet::IpcNames::For(dir_ / "run", family), family);
        for (const char* v : {"VELKOR_RUNTIME_DIR", "VELKOR_SHM_PREFIX", "VELKOR_PATHS_INI",
                              "VELKOR_LOG_DIR", "VELKOR_KADC_CONFIG"})
            unsetenv(v);
    }

    // Starts the server and connects as its client at once: a server without
    // clients closes itself after 200 passes (2 s with devices, 20 s in
    // demo mode).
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

    // The lock went with the process, its name too.
    struct stat st {};
    EXPECT_NE(stat(("/dev/shm" + ipc::SharedMemoryName("KIVSERVER.EXE.lock")).c_str(), &st), 0);
}

// Two login sessions of one user have two runtime folders: the server of the
// second is refused all the same, names the first, and leaves its shared
// objects alone, so that clients keep working.
TEST_F(KivServerProgramTest, ASecondStartFromAnotherRuntimeFolderIsRefusedAndCutsNoClientOff) {
    StartServer();
    ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }));
    std::string error;
    std::unique_ptr<CSharedData> rings;
    ASSERT_TRUE(WaitUntil([&] {
        return (rings = CSharedData::Open(*client_.Info(), &error)) != nullptr;
    })) << error;

    setenv("VELKOR_RUNTIME_DIR", (dir_ / "other-session").c_str(), 1);
    const pid_t second = Start(dir_ / "second.err");
    ASSERT_GT(second, 0);
    const int refused = WaitExit(second);
    setenv("VELKOR_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ASSERT_TRUE(WIFEXITED(refused));
    EXPECT_EQ(WEXITSTATUS(refused), 1);
    EXPECT_NE(
        ReadFile(dir_ / "second.err").find("already running (process " + std::to_string(server_)),
        std::string::npos)
        << ReadFile(dir_ / "second.err");

    // The block, the rings and the server are as they were: a new client
    // connects and reads what the running server keeps writing.
    controls::CDataServerCtrl another;
    EXPECT_EQ(another.Connect(), 0);
    EXPECT_EQ(another.GetChannelCount(), 2);
    EXPECT_EQ(client_.GetChannelCount(), 2);
    std::unique_ptr<CSharedData> again = CSharedData::Open(*another.Info(), &error);
    ASSERT_NE(again, nullptr) << error;
    const std::int32_t before = SrvLoad(client_.Info()->PhysChan[0].PointFile[0]);
    EXPECT_TRUE(
        WaitUntil([&] { return SrvLoad(another.Info()->PhysChan[0].PointFile[0]) != before; }));
    EXPECT_EQ(another.Disconnect(), 0);
}

// A control that would take over the block of a server that runs is refused.
TEST_F(KivServerProgramTest, TheBlockOfALiveServerIsNeverTakenOver) {
    StartServer();
    ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }));
    EXPECT_EQ(controls::CDataServerCtrl::RunningServer(), server_);
    controls::CDataServerCtrl intruder;
    SrvInfo* block = nullptr;
    EXPECT_EQ(intruder.GetInfoPointer(&block), controls::kDsrvNoServer);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(client_.GetChannelCount(), 2);
}

// The lock holder's text is another process's: shown escaped, never driving
// the terminal.
TEST_F(KivServerProgramTest, TheLockHoldersTextIsShownEscaped) {
    ipc::InstanceLock held;
    ASSERT_EQ(held.Take(kadc::kDataServerLockName, "test"), ipc::InstanceLock::Result::kTaken);
    ASSERT_TRUE(held.Write("12\x1b[2J\nforged\\"));
    const pid_t second = Start(dir_ / "second.err");
    ASSERT_GT(second, 0);
    const int status = WaitExit(second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(ReadFile(dir_ / "second.err"),
              "KivServer: already running (process 12\\x1b[2J\\x0aforged\\\\)\n");
}

// A block and a KADC configuration record that a process left while it does
// not hold the server's lock (a stale one whose process id now names a live
// process, or a foreign one) hold nothing back: the lock decides who serves,
// and the server runs on its own configuration.
TEST_F(KivServerProgramTest, ObjectsOfALiveProcessThatHoldsNoLockAreNotTheServers) {
    WriteFile(dir_ / "foreign.ini", "[Sim8.0]\nChannels=8\n");
    WriteFile(dir_ / "kadc.ini", "[Sim9.0]\nChannels=3\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        setenv("VELKOR_KADC_CONFIG", (dir_ / "foreign.ini").c_str(), 1);
        const char published = kadc::ServeConfiguration() ? 1 : 0;
        (void)!write(ready[1], &published, 1);
        pause();
        _exit(0);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{other};
    char published = 0;
    ASSERT_EQ(read(ready[0], &published, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(published, 1);
    const auto cases = {ipc::ProcessIdentity{other, ipc::ProcessStartTicks(other)},
                        ipc::ProcessIdentity{1, 0}};
    for (const ipc::ProcessIdentity& named : cases) {
        SCOPED_TRACE(named.Pid);
        {
            auto shm = ipc::SharedMemory::Create(ipc::SharedMemoryName(controls::kSrvInfoName),
                                                 sizeof(SrvInfo));
            ASSERT_NE(shm, nullptr);
            auto& block = *static_cast<SrvInfo*>(shm->Data());
            block.LayoutVersion = kSrvLayoutVersion;
            block.ServerWindow = named.Pid;
            block.ServerStartLo = static_cast<std::uint32_t>(named.StartTicks);
            block.ServerStartHi = static_cast<std::uint32_t>(named.StartTicks >> 32);
            block.Magic = kSrvMagic;
        }
        // Connected once the server's block is in place of the left one.
        server_ = Start(dir_ / "first.err");
        ASSERT_GT(server_, 0);
        ASSERT_TRUE(WaitUntil([&] {
            return controls::CDataServerCtrl::RunningServer() == server_ && client_.Connect() == 0;
        })) << ReadFile(dir_ / "first.err");
        EXPECT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 3; }))
            << ReadFile(dir_ / "first.err");
        const std::string said = ReadFile(dir_ / "first.err");
        EXPECT_EQ(said.find("is running"), std::string::npos) << said;
        EXPECT_EQ(said.find("type 8"), std::string::npos) << said;
        client_.Disconnect();
        EXPECT_EQ(StopServer(), 0) << ReadFile(dir_ / "first.err");
    }
}

// Started alone, as a user may start it, it closes itself a moment later and
// says why on stderr, not with its configuration line only.
TEST_F(KivServerProgramTest, AloneItClosesAndSaysThatNoClientCame) {
    WriteFile(dir_ / "kadc.ini", "[Sim8.0]\nChannels=2\nFrequency=1000\n");
    const pid_t server = Start(dir_ / "first.err");
    ASSERT_GT(server, 0);
    const int status = WaitExit(server);
    ASSERT_TRUE(WIFEXITED(status)) << ReadFile(dir_ / "first.err");
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string err = ReadFile(dir_ / "first.err");
    const std::string said = "KivServer: no client program connected for ";
    const auto at = err.find(said);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.substr(err.find(" s; ", at)),
              " s; closing (a client such as kivserver-monitor or KivDeviceManager keeps the data "
              "server running)\n")
        << err;
    EXPECT_NE(ReadFile(dir_ / "velkor.log").find(said), std::string::npos);
}

struct BadInvocation {
    const char* program;  // "server" or "monitor"
    std::vector<std::string> args;
    const char* reason;
};

class BadInvocationTest : public KivServerProgramTest,
                          public ::testing::WithParamInterface<BadInvocation> {};

// Every wrong invocation is one line naming what was wrong, and exit status 2.
TEST_P(BadInvocationTest, IsRefusedWithOneLineThatNamesIt) {
    const BadInvocation& c = GetParam();
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
        if (a.rfind("@", 0) == 0)
            a = dir_.Path() + "/" + a.substr(1);
    const bool server = std::string(c.program) == "server";
    const pid_t pid = Spawn(server ? KIVSERVER_PROGRAM : KIVSERVER_MONITOR, args, dir_ / "err");
    ASSERT_GT(pid, 0);
    const int status = WaitExit(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string err = ReadFile(dir_ / "err");
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadInvocationTest,
    ::testing::Values(
        BadInvocation{"server", {"--bogus"}, "KivServer: unknown option --bogus"},
        BadInvocation{"server", {"-x"}, "KivServer: unknown option -x"},
        BadInvocation{"server", {"devices.cfg"}, "KivServer: unexpected argument devices.cfg"},
        BadInvocation{"monitor", {"--level", "9"}, "--level 9: not a whole number from 0 to 4"},
        BadInvocation{"monitor", {"--interval", "0"}, "--interval 0: not a whole number from 10"},
        BadInvocation{"monitor", {"--count=x"}, "--count x: not a whole number"},
        BadInvocation{"monitor", {"--samples"}, "option --samples needs a value"},
        BadInvocation{"monitor", {"--bogus"}, "kivserver-monitor: unknown option --bogus"},
        BadInvocation{"monitor", {"--play", "@missing"}, "No such file or directory"},
        BadInvocation{"monitor", {"--play", "@paths.ini"}, "paths.ini: not a folder"},
        BadInvocation{"monitor", {"--real-time"}, "--real-time is for --play"},
        // An option named as it was typed, and why its value is none.
        BadInvocation{"monitor",
                      {"-c=1"},
                      "kivserver-monitor: -c=1: a one-letter option takes its value without "
                      "\"=\" (-c1 or -c 1)"},
        BadInvocation{"monitor", {"-cx"}, "kivserver-monitor: -c x: not a whole number"},
        // A folder name the data server cannot take, with why.
        BadInvocation{"monitor",
                      {"--play", "/records/\xe9t\xe9"},
                      "--play /records/\\xe9t\\xe9: its name is not UTF-8 text"},
        BadInvocation{"monitor",
                      {"--play", "/records/\xe6\x97\xa5"},
                      "--play /records/\xe6\x97\xa5: its name holds a character that the data "
                      "server's folder field (Windows-1251) cannot hold"},
        BadInvocation{"monitor",
                      {"--play", "/" + std::string(135, 'a') + "/" + std::string(135, 'b') + "/" +
                                     std::string(135, 'c')},
                      "its name is 408 characters long; the data server takes at most 402"}));

TEST_F(KivServerProgramTest, HelpListsEveryOption) {
    for (const bool server : {true, false}) {
        const pid_t pid = Spawn(server ? KIVSERVER_PROGRAM : KIVSERVER_MONITOR, {"--help"},
                                dir_ / "err", dir_ / "out");
        ASSERT_GT(pid, 0);
        const int status = WaitExit(pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const std::string out = ReadFile(dir_ / "out");
        const std::vector<std::string> options =
            server ? std::vector<std::string>{"--help", "VELKOR_KADC_CONFIG", "VELKOR_PATHS_INI"}
                   : std::vector<std::string>{
                         "--samples",
                         "--level",
                         "--count",
                         "--interval",
                         "--wait",
                         "--play",
                         "--real-time",
                         "--help",
                         "The end of a playback gives every device the\nnumbers it had before it"};
        for (const std::string& o : options)
            EXPECT_NE(out.find(o), std::string::npos) << o << "\n" << out;
    }
}

// A watching monitor only looks: its client record never paces a playback.
TEST_F(KivServerProgramTest, AWatchingMonitorDoesNotPacePlayback) {
    StartServer();
    ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }));
    const pid_t monitor =
        Spawn(KIVSERVER_MONITOR, {"--count", "0", "--interval", "50"}, dir_ / "monitor.err");
    ASSERT_GT(monitor, 0);
    const SrvInfo& info = *client_.Info();
    int record = -1;
    const bool found = WaitUntil([&] {
        for (int k = 1; k < kSrvClients; ++k)
            if (SrvLoad(info.Client[k].InUse) == 1 && SrvLoad(info.Client[k].Window) == monitor &&
                SrvLoad(info.Client[k].NoFileSync) == 1)
                record = k;
        return record > 0;
    });
    kill(monitor, SIGTERM);
    const int ended = WaitExit(monitor);
    EXPECT_TRUE(found) << ReadFile(dir_ / "monitor.err");
    EXPECT_TRUE(WIFEXITED(ended));
    EXPECT_EQ(WEXITSTATUS(ended), 0);
}

// A folder of four rates played as a user plays it: every sample of every
// channel arrives, in order, up to each channel's last one, and the monitor's
// last report shows the ends.
TEST_F(KivServerProgramTest, TheMonitorPlaysChannelsOfFourRatesToTheirLastSamples) {
    struct Channel {
        const char* Rate;
        int Samples;  // each sample's value is its index
    };
    const Channel channels[] = {{"200", 800}, {"100", 400}, {"50", 200}, {"33.3", 133}};
    const std::string folder = dir_ / "played";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (int n = 0; n < 4; ++n) {
        char base[32];
        std::snprintf(base, sizeof base, "/sig%04d.", n + 1);
        const std::string name = std::string(channels[n].Rate) + " Hz";
        WriteFile(folder + base + "anp",
                  name + "\nCOMMENT " + name + "\nFRQ " + channels[n].Rate + "\n");
        std::string samples;
        for (std::int16_t j = 0; j < channels[n].Samples; ++j)
            samples.append(reinterpret_cast<const char*>(&j), 2);
        WriteFile(folder + base + "ana", samples);
    }

    StartServer();
    ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }));
    ASSERT_EQ(client_.SetPlaybackPacing(false), 0);  // this test only looks
    const pid_t monitor = Spawn(
        KIVSERVER_MONITOR, {"--play", folder, "--count", "0", "--interval", "50", "--samples", "4"},
        dir_ / "monitor.err", dir_ / "monitor.out");
    ASSERT_GT(monitor, 0);
    const SrvInfo& info = *client_.Info();
    // A wait ends as soon as the monitor has.
    int status = -1;
    const auto monitorGone = [&] { return waitpid(monitor, &status, WNOHANG) == monitor; };
    bool gone = false;
    // Played, then ended by the server at the end of the recording.
    bool played = false;
    const bool ended =
        WaitUntil(
            [&] {
                gone = gone || monitorGone();
                played = played || (SrvLoad(info.FileMode) == 2 &&
                                    (SrvLoad(info.FileCommand) == 2 || info.FileTarget > 0));
                return gone || (played && SrvLoad(info.FileCommand) == 0);
            },
            std::chrono::seconds(60), std::chrono::milliseconds(20)) &&
        !gone;
    // The rings while the playback stands at its end, before the monitor
    // leaves it.
    std::vector<std::vector<float>> got(4);
    std::int32_t ends[4] = {-1, -1, -1, -1};
    std::string error;
    std::unique_ptr<CSharedData> rings = CSharedData::Open(info, &error);
    for (int c = 0; c < 4 && rings; ++c) {
        got[c].resize(static_cast<std::size_t>(channels[c].Samples));
        ReadLatest(info, rings->Floats(), rings->Count(), c, 0, channels[c].Samples, got[c].data(),
                   &ends[c]);
    }
    // The report after the end.
    const bool reported =
        ended && WaitUntil(
                     [&] {
                         gone = gone || monitorGone();
                         return gone || ReadFile(dir_ / "monitor.out").find("(stopped)") !=
                                            std::string::npos;
                     },
                     std::chrono::seconds(30), std::chrono::milliseconds(20));
    if (!gone) {
        kill(monitor, SIGTERM);
        status = WaitExit(monitor);
    }
    ASSERT_TRUE(ended) << ReadFile(dir_ / "monitor.err") << ReadFile(dir_ / "monitor.out");
    ASSERT_NE(rings, nullptr) << error;
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(channels[c].Rate);
        EXPECT_EQ(ends[c], channels[c].Samples);
        for (int j = 0; j < channels[c].Samples; ++j)
            ASSERT_EQ(got[c][static_cast<std::size_t>(j)], static_cast<float>(j)) << "sample " << j;
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(dir_ / "monitor.err");
    ASSERT_TRUE(reported) << ReadFile(dir_ / "monitor.out");
    const std::string out = ReadFile(dir_ / "monitor.out");
    const std::string last = out.substr(out.rfind("playback at"));
    EXPECT_EQ(last.rfind("playback at 4.000 s (stopped)\n", 0), 0u) << last;
    for (const char* newest :
         {" 796 797 798 799\n", " 396 397 398 399\n", " 196 197 198 199\n", " 129 130 131 132\n"})
        EXPECT_NE(last.find(newest), std::string::npos) << newest << " in\n" << last;
}

namespace {

// A folder of one recorded channel: its header text and `bytes` of samples
// (all 0).
std::string RecordedFolder(const std::string& folder, const std::string& header, int bytes) {
    mkdir(folder.c_str(), 0700);
    WriteFile(folder + "/sig0001.anp", header);
    WriteFile(folder + "/sig0001.ana", std::string(static_cast<std::size_t>(bytes), '\0'));
    return folder;
}

}  // namespace

// What the monitor says of a folder is what the server did with it: a short
// recording that ended before the monitor looked was played, and one that
// could not be opened is named in the log with the reason.
TEST_F(KivServerProgramTest, TheMonitorSaysWhetherTheRecordingWasPlayed) {
    struct Case {
        const char* what;
        std::string header;
        int bytes;
        int status;
        const char* said;  // on stdout (played) or stderr
        const char* logged;
    };
    const Case cases[] = {
        // Played and over within a step or two, before the monitor looks.
        {"one 32-bit sample at 100 Hz", "Short\nFRQ 100\nFORMAT i2\n", 4, 0,
         "playback at 0.010 s (stopped)\n", nullptr},
        {"a header of bytes that are no text", std::string("\x8c\x01\xfe\0\x7f\x1b\n", 7), 200, 1,
         "no recorded signal could be opened in",
         "sig0001.anp left out: its header is not text (byte 0x01 at offset 1)"},
        {"a rate no playback keeps", "Fast\nFRQ 1e12\n", 200, 1,
         "no recorded signal could be opened in",
         "sig0001.anp left out: its rate FRQ 1e12 Hz is above the 4000000 Hz"},
        // Never played as 16-bit samples of twice the length.
        {"a sample format the playback does not play", "Floats\nFRQ 100\nFORMAT f4\n", 400, 1,
         "no recorded signal could be opened in",
         "sig0001.anp left out: its sample format FORMAT f4 is none that the playback plays "
         "(i1 or none: 16-bit integers, i2: 32-bit integers, f2: 32-bit floats)"},
    };
    StartServer();
    ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder =
            RecordedFolder(dir_ / ("folder" + std::to_string(n++)), c.header, c.bytes);
        const pid_t monitor =
            Spawn(KIVSERVER_MONITOR, {"--play", folder, "--count", "0", "--interval", "50"},
                  dir_ / "monitor.err", dir_ / "monitor.out");
        ASSERT_GT(monitor, 0);
        // Until it ends, or has said what it should (then it is stopped).
        int status = -1;
        WaitUntil(
            [&] {
                return waitpid(monitor, &status, WNOHANG) == monitor ||
                       ReadFile(dir_ / "monitor.out").find(c.said) != std::string::npos;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(20));
        if (status == -1) {
            kill(monitor, SIGTERM);
            status = WaitExit(monitor);
        }
        const std::string err = ReadFile(dir_ / "monitor.err");
        const std::string out = ReadFile(dir_ / "monitor.out");
        ASSERT_TRUE(WIFEXITED(status)) << err;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << err << out;
        EXPECT_NE((c.status == 0 ? out : err).find(c.said), std::string::npos) << err << out;
        if (c.logged != nullptr) {
            // Said once for the one --play.
            const std::string log = ReadFile(dir_ / "velkor.log");
            const std::string line = folder + "/" + c.logged;
            const auto at = log.find(line);
            EXPECT_NE(at, std::string::npos) << log;
            EXPECT_EQ(log.find(folder + "/sig0001.anp left out", at + 1), std::string::npos) << log;
        }
    }
}

// A monitor that starts a playback ends it however it ends: a hang-up ends it
// as SIGTERM does, and the server ends it when the monitor is killed.
TEST_F(KivServerProgramTest, APlaybackEndsWithTheMonitorThatStartedIt) {
    const std::string folder = RecordedFolder(dir_ / "long", "Long\nFRQ 100\n", 60'000);
    StartServer();
    ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }));
    const SrvInfo& info = *client_.Info();
    for (const int signal : {SIGHUP, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        const pid_t monitor =
            Spawn(KIVSERVER_MONITOR, {"--play", folder, "--count", "0", "--interval", "100"},
                  dir_ / "monitor.err", dir_ / "monitor.out");
        ASSERT_GT(monitor, 0);
        int status = -1;
        const bool playing = WaitUntil(
            [&] {
                return waitpid(monitor, &status, WNOHANG) == monitor ||
                       ReadFile(dir_ / "monitor.out").find("playback at") != std::string::npos;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(20));
        ASSERT_TRUE(playing && status == -1) << ReadFile(dir_ / "monitor.err");
        kill(monitor, signal);
        status = WaitExit(monitor);
        EXPECT_TRUE(WaitUntil([&] { return SrvLoad(info.FileMode) == 0; }, std::chrono::seconds(30),
                              std::chrono::milliseconds(20)))
            << ReadFile(dir_ / "velkor.log");
        if (signal == SIGHUP) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(dir_ / "monitor.err");
        } else {
            EXPECT_NE(ReadFile(dir_ / "velkor.log")
                          .find("KivServer: the playback of " + folder +
                                "/ ends: kivserver-monitor (process " + std::to_string(monitor) +
                                "), which started it, is gone"),
                      std::string::npos)
                << ReadFile(dir_ / "velkor.log");
            // Its record freed, said in the server's words.
            EXPECT_TRUE(WaitUntil([&] {
                return ReadFile(dir_ / "velkor.log")
                           .find("KivServer: client program kivserver-monitor (process " +
                                 std::to_string(monitor) +
                                 ") ended without disconnecting; its record and virtual "
                                 "channels are freed") != std::string::npos;
            })) << ReadFile(dir_ / "velkor.log");
        }
    }
    // Back on the devices: the demo channels.
    EXPECT_TRUE(WaitUntil([&] { return client_.GetChannelName(0) == "Demo 1"; }));
}

// Two monitors and one playback: the first is told that the second replaced
// its playback and ends without touching it; the second plays its folder on
// (its reports always show it, never "(stopped)") until another client ends
// the playback, which it says too.
TEST_F(KivServerProgramTest, AMonitorIsToldWhenAnotherClientReplacesOrEndsItsPlayback) {
    const std::string first = RecordedFolder(dir_ / "first", "First\nFRQ 100\n", 60'000);
    const std::string second = RecordedFolder(dir_ / "second", "Second\nFRQ 100\n", 72'000);
    StartServer();
    ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }));
    const auto start = [&](const std::string& folder, const std::string& name) {
        return Spawn(KIVSERVER_MONITOR, {"--play", folder, "--count", "0", "--interval", "100"},
                     dir_ / (name + ".err"), dir_ / (name + ".out"));
    };
    // A wait that ends as soon as the monitor has.
    const auto reportsOf = [&](pid_t monitor, const std::string& name, int* status, int reports) {
        return WaitUntil(
            [&] {
                if (*status == -1 && waitpid(monitor, status, WNOHANG) != monitor)
                    *status = -1;
                const std::string out = ReadFile(dir_ / (name + ".out"));
                int n = 0;
                for (auto at = out.find("playback at"); at != std::string::npos;
                     at = out.find("playback at", at + 1))
                    ++n;
                return *status != -1 || n >= reports;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(20));
    };
    int statusA = -1, statusB = -1;
    const pid_t a = start(first, "a");
    ASSERT_GT(a, 0);
    ASSERT_TRUE(reportsOf(a, "a", &statusA, 2) && statusA == -1) << ReadFile(dir_ / "a.err");
    const pid_t b = start(second, "b");
    ASSERT_GT(b, 0);
    if (statusA == -1)
        statusA = WaitExit(a);
    ASSERT_TRUE(WIFEXITED(statusA));
    EXPECT_EQ(WEXITSTATUS(statusA), 1);
    EXPECT_EQ(ReadFile(dir_ / "a.err"), "kivserver-monitor: another client started a playback of " +
                                            second + "/ in place of this one\n");
    EXPECT_EQ(ReadFile(dir_ / "a.out").find("Second"), std::string::npos)
        << ReadFile(dir_ / "a.out");

    // Ten more reports of the second monitor once the first has gone.
    const std::size_t before = ReadFile(dir_ / "b.out").size();
    ASSERT_TRUE(WaitUntil(
        [&] {
            if (statusB == -1 && waitpid(b, &statusB, WNOHANG) != b)
                statusB = -1;
            const std::string out = ReadFile(dir_ / "b.out");
            int n = 0;
            for (auto at = out.find("playback at", before); at != std::string::npos;
                 at = out.find("playback at", at + 1))
                ++n;
            return statusB != -1 || n >= 10;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20)));
    ASSERT_EQ(statusB, -1) << ReadFile(dir_ / "b.err");
    const std::string out = ReadFile(dir_ / "b.out");
    std::size_t reports = 0;
    for (auto at = out.find("channel"); at != std::string::npos; at = out.find("channel", at + 1)) {
        const std::string report = out.substr(at, out.find("channel", at + 1) - at);
        if (report.find('\n') == std::string::npos || report.find("1  Second") == std::string::npos)
            continue;
        ++reports;
        EXPECT_NE(report.find("playback at"), std::string::npos) << report;
        EXPECT_EQ(report.find("(stopped)"), std::string::npos) << report;
    }
    EXPECT_GE(reports, 10u) << out;

    // Another client ends it.
    ASSERT_EQ(client_.LeavePlayback(), 0);
    statusB = WaitExit(b);
    ASSERT_TRUE(WIFEXITED(statusB));
    EXPECT_EQ(WEXITSTATUS(statusB), 1);
    EXPECT_EQ(ReadFile(dir_ / "b.err"), "kivserver-monitor: another client ended the playback\n");
}

TEST_F(KivServerProgramTest, TheMonitorSaysAtOnceThatNoServerRuns) {
    const pid_t pid = Spawn(KIVSERVER_MONITOR, {"--wait", "0"}, dir_ / "err");
    ASSERT_GT(pid, 0);
    const int status = WaitExit(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadFile(dir_ / "err"),
              "kivserver-monitor: no data server is running for this user\n");
}

// A block left by a server that died, whose process id now names a live
// process that does not hold the server's lock (or a damaged one naming
// process 1), is no server: the monitor shows none of its channels.
TEST_F(KivServerProgramTest, TheMonitorTakesNoBlockOfAProcessWithoutTheLockForAServer) {
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        pause();
        _exit(0);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{other};
    std::string error;
    CSharedData::Failure failure{};
    const std::unique_ptr<CSharedData> rings = CSharedData::Create(&failure, &error);
    ASSERT_NE(rings, nullptr) << error;
    struct Unlink {
        CSharedData* rings;
        ~Unlink() { rings->Unlink(); }
    } unlink{rings.get()};
    const auto cases = {ipc::ProcessIdentity{other, ipc::ProcessStartTicks(other)},
                        ipc::ProcessIdentity{1, 0}};
    for (const ipc::ProcessIdentity& named : cases) {
        SCOPED_TRACE(named.Pid);
        auto shm = ipc::SharedMemory::Create(ipc::SharedMemoryName(controls::kSrvInfoName),
                                             sizeof(SrvInfo));
        ASSERT_NE(shm, nullptr);
        auto& block = *static_cast<SrvInfo*>(shm->Data());
        block.LayoutVersion = kSrvLayoutVersion;
        block.ServerWindow = named.Pid;
        block.ServerStartLo = static_cast<std::uint32_t>(named.StartTicks);
        block.ServerStartHi = static_cast<std::uint32_t>(named.StartTicks >> 32);
        block.QuantityChannel = 12;
        block.Alive = 1;
        block.Magic = kSrvMagic;
        const pid_t monitor =
            Spawn(KIVSERVER_MONITOR, {"--wait", "0", "--count", "1"}, dir_ / "err", dir_ / "out");
        ASSERT_GT(monitor, 0);
        const int status = WaitExit(monitor);
        ASSERT_TRUE(WIFEXITED(status)) << ReadFile(dir_ / "err");
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(ReadFile(dir_ / "err"),
                  "kivserver-monitor: no data server is running for this user\n");
        EXPECT_EQ(ReadFile(dir_ / "out"), "");
        ipc::SharedMemory::Unlink(ipc::SharedMemoryName(controls::kSrvInfoName));
    }
}

// A server that goes ends the monitor at once, with one line and status 1,
// however many reports it was asked for and however long it waits between
// them (an hour here).
TEST_F(KivServerProgramTest, TheMonitorEndsWithAFailureWhenTheServerGoes) {
    StartServer();
    ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }));
    const pid_t monitor = Spawn(KIVSERVER_MONITOR, {"--count", "0", "--interval", "3600000"},
                                dir_ / "monitor.err", dir_ / "monitor.out");
    ASSERT_GT(monitor, 0);
    const bool reported = WaitUntil(
        [&] { return ReadFile(dir_ / "monitor.out").find("Demo 2") != std::string::npos; },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
    EXPECT_EQ(StopServer(), 0);
    const int status = WaitExit(monitor);
    ASSERT_TRUE(reported) << ReadFile(dir_ / "monitor.err");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadFile(dir_ / "monitor.err"), "kivserver-monitor: the data server has gone\n");
    EXPECT_EQ(ReadFile(dir_ / "monitor.out").find("gone"), std::string::npos);
}

// The samples of channel 1 in each report of the monitor's output.
std::vector<std::vector<double>> FirstChannelSamples(const std::string& out) {
    std::vector<std::vector<double>> reports;
    std::size_t at = 0;
    while ((at = out.find("\n   1  ", at)) != std::string::npos) {
        const std::size_t end = out.find('\n', at + 1);
        const std::string line = out.substr(at + 1, end - at - 1);
        const std::size_t percent = line.find('%');
        std::vector<double> samples;
        if (percent != std::string::npos) {
            const std::string values = line.substr(percent + 1);
            char* next = nullptr;
            for (const char* p = values.c_str();; p = next) {
                const double v = std::strtod(p, &next);
                if (next == p)
                    break;
                samples.push_back(v);
            }
        }
        reports.push_back(samples);
        at = end;
    }
    return reports;
}

// A server was killed; a monitor that waits for the next one attaches while
// that one starts (here while it waits on a module that answers nothing),
// when the killed server's rings still stand under their name. It reads the
// new server's rings only: its samples move from report to report (the
// killed server's signal was flat) and stay within the simulated +-500 mV,
// and it maps no object that was replaced.
TEST_F(KivServerProgramTest, AMonitorAttachedDuringARestartReadsOnlyTheNewServersRings) {
    const std::string sim =
        "[Sim8.0]\nChannels=1\nFrequency=1000\nSignalHz=3\nSignalAmplitude=0.5\n";
    WriteFile(dir_ / "kadc.ini", "[Sim8.0]\nChannels=1\nFrequency=1000\nSignalAmplitude=0\n");
    StartServer();
    ASSERT_TRUE(WaitUntil([&] { return SrvLoad(client_.Info()->PhysChan[0].PointFile[0]) > 2000; }))
        << ReadFile(dir_ / "first.err");
    kill(server_, SIGKILL);
    WaitExit(server_);
    server_ = -1;
    client_.Disconnect();

    sim::knetmod::ModuleConfig silent;
    silent.faults.silentAfterCommands = 0;
    sim::knetmod::Module module(silent);
    ASSERT_TRUE(module.Start());
    WriteFile(dir_ / "kadc.ini", std::string("[Drivers]\nFolder=") + KNET_LIB_DIR + "\n" + sim +
                                     "[Module19.67]\nAddress=127.0.0.1\nPort=" +
                                     std::to_string(module.Port()) + "\nReplyTimeout=3000\n");
    const pid_t monitor =
        Spawn(KIVSERVER_MONITOR, {"--count", "4", "--interval", "200", "--wait", "60"},
              dir_ / "monitor.err", dir_ / "monitor.out");
    ASSERT_GT(monitor, 0);
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(dir_ / "monitor.err").find("waiting up to") != std::string::npos; }));
    StartServer();
    // What the monitor maps once it reports.
    std::string maps;
    WaitUntil(
        [&] {
            if (ReadFile(dir_ / "monitor.out").find("newest samples") == std::string::npos)
                return false;
            maps = ReadFile("/proc/" + std::to_string(monitor) + "/maps");
            return true;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(10));
    const int status = WaitExit(monitor, 90);
    EXPECT_EQ(module.GetStats().commands > 0, true) << "the server waited on the module";
    const std::string err = ReadFile(dir_ / "monitor.err");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
    EXPECT_NE(maps.find(ipc::SharedMemoryName(controls::kSharedDataName)), std::string::npos)
        << maps;
    EXPECT_EQ(maps.find("MySharedData (deleted)"), std::string::npos) << maps;
    const auto reports = FirstChannelSamples(ReadFile(dir_ / "monitor.out"));
    ASSERT_EQ(reports.size(), 4u) << ReadFile(dir_ / "monitor.out");
    for (std::size_t r = 0; r < reports.size(); ++r) {
        ASSERT_EQ(reports[r].size(), 6u) << r;
        for (double v : reports[r])
            EXPECT_LE(std::fabs(v), 500.5) << r;
        if (r > 0) {
            EXPECT_NE(reports[r], reports[r - 1]) << "report " << r << " repeats the one before";
        }
    }
}

// Another process of the user cuts the rings or the block short under a
// monitor: the monitor neither faults nor shows what it read, and ends
// saying what happened, with status 1. The server does not fault either and
// ends on SIGTERM as usual.
TEST_F(KivServerProgramTest, TheMonitorEndsSayingSoWhenItsObjectsAreCutShort) {
    struct Case {
        const char* base;
        const char* says;
    };
    for (const Case& c :
         {Case{controls::kSharedDataName,
               "kivserver-monitor: the channel rings were cut short or replaced by another "
               "process; their samples cannot be read\n"},
          Case{controls::kSrvInfoName,
               "kivserver-monitor: the data server's shared structure was cut short by another "
               "process; it cannot be read\n"}}) {
        SCOPED_TRACE(c.base);
        StartServer();
        ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }));
        const pid_t monitor = Spawn(KIVSERVER_MONITOR, {"--count", "0", "--interval", "50"},
                                    dir_ / "monitor.err", dir_ / "monitor.out");
        ASSERT_GT(monitor, 0);
        ASSERT_TRUE(WaitUntil(
            [&] { return ReadFile(dir_ / "monitor.out").find("Demo 2") != std::string::npos; }));
        const int fd = shm_open(ipc::SharedMemoryName(c.base).c_str(), O_RDWR | O_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, 4096), 0);
        close(fd);
        const int status = WaitExit(monitor);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(ReadFile(dir_ / "monitor.err"), c.says);
        const int ended = StopServer();
        EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
        client_.Disconnect();
    }
}

// Why there are no devices: the KADC configuration the server could not read,
// or the configured module that did not answer; and that it serves the demo
// channels instead, whichever it was. In stderr and in the log.
TEST_F(KivServerProgramTest, SaysWhichKadcConfigurationItUsedOrWhyItCouldNotReadOne) {
    std::filesystem::create_directory(dir_ / "folder.ini");
    WriteFile(dir_ / "empty.ini", "");
    WriteFile(dir_ / "module.ini",
              "[Module19.67]\nAddress=127.0.0.1\nPort=1\nConnectTimeout=200\nReplyTimeout=200\n");
    // A simulated device whose object is a folder: named with the cause.
    WriteFile(dir_ / "simfolder.ini", "[Sim8.0]\nChannels=2\n");
    const std::string simObject = "/dev/shm" + ipc::SharedMemoryName("kadc-sim-8-0");
    struct Case {
        const char* file;
        std::vector<std::string> said;
    };
    for (const Case& c :
         {Case{"missing.ini",
               {"cannot read the KADC configuration file ", "missing.ini: No such file",
                "serving the demo channels"}},
          Case{"folder.ini", {"folder.ini: it is a folder", "serving the demo channels"}},
          Case{"empty.ini", {"empty.ini: it is empty", "serving the demo channels"}},
          Case{"module.ini",
               {"KADC configuration file " + dir_.Path() + "/module.ini",
                "configured device type 19 number 67 (127.0.0.1:1) did not answer",
                "serving the demo channels"}},
          Case{"simfolder.ini",
               {"configured device type 8 number 0 (simulated) cannot be opened: its object " +
                    simObject + " is a folder, which cannot be removed\n",
                "serving the demo channels"}}}) {
        SCOPED_TRACE(c.file);
        setenv("VELKOR_KADC_CONFIG", (dir_ / c.file).c_str(), 1);
        const bool folder = std::string(c.file) == "simfolder.ini";
        if (folder) {
            ASSERT_EQ(mkdir(simObject.c_str(), 0700), 0);
        }
        std::filesystem::remove(dir_ / "velkor.log");
        StartServer();
        ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }));
        EXPECT_EQ(StopServer() >> 8, 0);
        const std::string err = ReadFile(dir_ / "first.err");
        const std::string log = ReadFile(dir_ / "velkor.log");
        for (const std::string& s : c.said) {
            EXPECT_NE(err.find(s), std::string::npos) << s << "\n" << err;
            EXPECT_NE(log.find(s.substr(0, s.size() - (s.back() == '\n' ? 1 : 0))),
                      std::string::npos)
                << s << "\n"
                << log;
        }
        client_.Disconnect();
        if (folder) {
            EXPECT_EQ(rmdir(simObject.c_str()), 0) << "the folder is left as it was";
        }
    }
}

// Each line of its KADC configuration that is not used is said, on stderr
// and in the log, one line each naming the file, the line, its text and why;
// the rest of the file is used: a bad section header costs only its own
// lines, a bad value only its setting.
TEST_F(KivServerProgramTest, EachKadcConfigurationLineNotUsedIsSaidAndTheRestUsed) {
    const std::string path = dir_ / "kadc.ini";
    struct Case {
        std::string ini;
        int channels;
        std::string said;  // after "KivServer: <path>, line "
    };
    const Case cases[] = {
        {"[Sim8.0]\nChannels=2\n[Sim9.0\nChannels=3\n", 2,
         "3: \"[Sim9.0\": a section header needs its closing \"]\"; the section is not used "
         "(lines 3 to 4)"},
        {"[Sim8.0]\nChannels=40\n", 8,
         "2: \"Channels=40\": Channels is a whole number from 0 to 32; it stays 8"},
        {"[Sim8.0]\nChannels=16 channels\n", 8,
         "2: \"Channels=16 channels\": Channels is a whole number from 0 to 32; it stays 8"},
        // A rate the device cannot run is refused, not replaced without a word.
        {"[Sim8.0]\nChannels=2\nFrequencies=1000,2000,5000\nFrequency=1500\n", 2,
         "4: \"Frequency=1500\": Frequency is one of the rates of Frequencies (1000, 2000 or "
         "5000); it stays 1000"},
        // Two devices of one type and serial: the second is not served under
        // the first's names.
        {"[Sim8.0]\nChannels=2\nSerial=5\n[Sim8.1]\nChannels=3\nSerial=5\n", 2,
         "4: \"[Sim8.1]\": [Sim8.1] has the type 8 and serial 5 of [Sim8.0] (line 1), and a "
         "device is known by its type and serial; give it a Serial= of its own; the section is "
         "not used (lines 4 to 6)"},
        // A line in another code page: its bytes escaped, never echoed raw.
        {"[Sim8.0]\nChannels=2\n\xCA\xE0\xED\xE0\xEB 1\n", 2,
         "3: \"\\xca\\xe0\\xed\\xe0\\xeb 1\": no \"key=value\" line; it is not used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        WriteFile(path, c.ini);
        // The device as this file makes it, not as the list of the case before saved it.
        std::filesystem::remove(dir_ / "devices.cfg");
        std::filesystem::remove(dir_ / "velkor.log");
        StartServer();
        ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == c.channels; }))
            << ReadFile(dir_ / "first.err");
        EXPECT_EQ(StopServer() >> 8, 0);
        client_.Disconnect();
        const std::string err = ReadFile(dir_ / "first.err");
        const std::string line = "KivServer: " + path + ", line " + c.said;
        const auto at = err.find("KivServer: KADC configuration file " + path + "\n" + line + "\n");
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(line, at + 1 + line.size()), std::string::npos) << "said twice\n" << err;
        EXPECT_NE(ReadFile(dir_ / "velkor.log").find(line), std::string::npos);
        for (const char* unsaid : {"did not answer", "demo"})
            EXPECT_EQ(err.find(unsaid), std::string::npos) << err;
    }
}

// A folder in the place of the shared block or of the channel rings: the
// server cannot start, and says on stderr and in the log which object is in
// the way and why.
TEST_F(KivServerProgramTest, AFolderInThePlaceOfItsSharedObjectsIsNamed) {
    struct Case {
        const char* base;
        std::string says;
    };
    for (const Case& c :
         {Case{controls::kSrvInfoName,
               "KivServer: the shared structure of the data server is not "
               "available: "},
          Case{controls::kSharedDataName, "KivServer: cannot create the channel rings: "}}) {
        SCOPED_TRACE(c.base);
        const std::string object = "/dev/shm" + ipc::SharedMemoryName(c.base);
        ASSERT_EQ(mkdir(object.c_str(), 0700), 0);
        std::filesystem::remove(dir_ / "velkor.log");
        const pid_t server = Start(dir_ / "first.err");
        ASSERT_GT(server, 0);
        const int status = WaitExit(server);
        EXPECT_EQ(rmdir(object.c_str()), 0) << "the folder is left as it was";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
        const std::string line = c.says + object + ": a folder stands in its place";
        const std::string err = ReadFile(dir_ / "first.err");
        EXPECT_NE(err.find(line + "\n"), std::string::npos) << err;
        EXPECT_NE(ReadFile(dir_ / "velkor.log").find(line), std::string::npos);
    }
}

// Files named by the environment that are FIFOs are refused at once, each in
// one line, and the server runs on its defaults: it ends on SIGTERM, and a
// second start finds the lock free. Every wait here has an end, so a server
// that hangs fails the test.
TEST_F(KivServerProgramTest, FifosWhereItsFilesAreReadAreRefusedInOneLineEach) {
    const std::string kadc = dir_ / "kadc.fifo";
    const std::string paths = dir_ / "paths.fifo";
    ASSERT_EQ(mkfifo(kadc.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(paths.c_str(), 0600), 0);
    setenv("VELKOR_KADC_CONFIG", kadc.c_str(), 1);
    setenv("VELKOR_PATHS_INI", paths.c_str(), 1);
    // The default folders of the path control, in the test's own folder.
    setenv("XDG_DATA_HOME", dir_.Path().c_str(), 1);
    StartServer();
    ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }))
        << ReadFile(dir_ / "first.err");
    const int ended = StopServer();
    client_.Disconnect();
    unsetenv("XDG_DATA_HOME");
    EXPECT_TRUE(WIFEXITED(ended)) << ended;
    EXPECT_EQ(WEXITSTATUS(ended), 0);
    const std::string err = ReadFile(dir_ / "first.err");
    for (const std::string& line :
         {"KivServer: cannot read the KADC configuration file " + kadc +
              ": it is a FIFO, not a regular file\n",
          "KivServer: " + paths +
              ": it is a FIFO, not a regular file; the default folders are used\n"}) {
        const auto at = err.find(line);
        EXPECT_NE(at, std::string::npos) << line << err;
        EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "said twice: " << line << err;
    }

    WriteFile(dir_ / "paths.ini",
              "[Paths]\nDirConfig=" + dir_.Path() + "/\nDirCorrect=" + dir_.Path() + "/\n");
    setenv("VELKOR_PATHS_INI", (dir_ / "paths.ini").c_str(), 1);
    StartServer();
    EXPECT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }))
        << ReadFile(dir_ / "first.err");
    EXPECT_EQ(ReadFile(dir_ / "first.err").find("already running"), std::string::npos)
        << ReadFile(dir_ / "first.err");
}

// A stop signal ends the server also while its start-up waits (here on a
// network module that takes the connections and then answers no command):
// the lock goes with it, so a second start is not "already running".
TEST_F(KivServerProgramTest, AStopSignalEndsAStartUpThatWaits) {
    sim::knetmod::ModuleConfig silent;
    silent.faults.silentAfterCommands = 0;
    sim::knetmod::Module module(silent);
    ASSERT_TRUE(module.Start());
    WriteFile(dir_ / "kadc.ini",
              std::string("[Drivers]\nFolder=") + KNET_LIB_DIR +
                  "\n[Sim8.0]\nChannels=2\n[Module19.67]\nAddress=127.0.0.1\nPort=" +
                  std::to_string(module.Port()) + "\nReplyTimeout=600000\n");
    const pid_t server = Start(dir_ / "first.err");
    ASSERT_GT(server, 0);
    // Its start-up waits once the module has been asked something.
    EXPECT_TRUE(WaitUntil([&] { return module.GetStats().commands > 0; }))
        << ReadFile(dir_ / "first.err");
    kill(server, SIGTERM);
    const int ended = WaitExit(server);
    EXPECT_NE(ended, -1) << "no end within 30 s\n" << ReadFile(dir_ / "first.err");
    EXPECT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == SIGTERM) << ended;
    EXPECT_NE(
        ReadFile(dir_ / "first.err").find("KivServer: stopped by SIGTERM during its start-up\n"),
        std::string::npos)
        << ReadFile(dir_ / "first.err");
    struct stat st {};
    // What it made is gone with it: the block, the simulated device it had
    // opened, the configuration record.
    for (const char* made : {controls::kSrvInfoName, "kadc-sim-8-0", kadc::kConfigPublicationName})
        EXPECT_NE(stat(("/dev/shm" + ipc::SharedMemoryName(made)).c_str(), &st), 0) << made;

    std::filesystem::remove(dir_ / "kadc.ini");
    StartServer();
    EXPECT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }))
        << ReadFile(dir_ / "first.err");
    EXPECT_EQ(ReadFile(dir_ / "first.err").find("already running"), std::string::npos)
        << ReadFile(dir_ / "first.err");
}

// What is in the place of a file the server reads or writes and is not a
// regular file (a FIFO nobody opens, a folder), or a driver library that is
// missing, is said in one line naming the file and what it is, once; the
// server runs on without it. Every wait has an end, so a server that hangs
// on one fails the test.
TEST_F(KivServerProgramTest, FilesThatAreNotRegularOrMissingAreSaidOnceEach) {
    enum Kind { None, Fifo, Folder };
    struct Case {
        Kind adc, prus, log, driver;  // driver: None is a missing library
    };
    const auto make = [](const std::string& path, Kind kind) {
        if (kind == Fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        }
        if (kind == Folder) {
            ASSERT_TRUE(std::filesystem::create_directory(path)) << path;
        }
    };
    const auto what = [](Kind kind) {
        return std::string(kind == Fifo ? "it is a FIFO, not a regular file" : "it is a folder");
    };
    for (const Case& c : {Case{Fifo, Folder, Fifo, Fifo}, Case{Folder, Fifo, Folder, Folder},
                          Case{None, None, None, None}}) {
        SCOPED_TRACE(std::to_string(c.adc) + std::to_string(c.prus) + std::to_string(c.log) +
                     std::to_string(c.driver));
        for (const char* name : {"ADC.dat", "prus.dat", "velkor.log", "drivers"})
            std::filesystem::remove_all(dir_ / name);
        const std::string drivers = dir_ / "drivers";
        std::filesystem::create_directory(drivers);
        make(dir_ / "ADC.dat", c.adc);
        make(dir_ / "prus.dat", c.prus);
        make(dir_ / "velkor.log", c.log);
        make(drivers + "/libKnetE611.so", c.driver);
        WriteFile(dir_ / "kadc.ini", "[Drivers]\nFolder=" + drivers +
                                         "\n[Module19.67]\nAddress=127.0.0.1\nPort=1\n"
                                         "ConnectTimeout=200\nReplyTimeout=200\n");
        StartServer();
        ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }))
            << ReadFile(dir_ / "first.err");
        const int ended = StopServer();
        client_.Disconnect();
        EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;

        std::vector<std::string> lines = {
            "KivServer: configured device type 19 number 67 (127.0.0.1:1) cannot be opened: its "
            "driver library cannot be loaded: " +
            drivers + "/libKnetE611.so: " +
            (c.driver == None ? "cannot open shared object file: No such file or directory"
                              : what(c.driver)) +
            "\n"};
        for (const auto& [file, kind] :
             {std::pair{"ADC.dat", c.adc}, std::pair{"prus.dat", c.prus}})
            if (kind != None)
                lines.push_back("KivServer: " + dir_ / file + ": " + what(kind) +
                                "; the default corrections stay\n");
        if (c.log != None)
            lines.push_back("KivServer: the log " + dir_ / "velkor.log" +
                            " is not written: " + what(c.log) + "\n");
        const std::string err = ReadFile(dir_ / "first.err");
        for (const std::string& line : lines) {
            const auto at = err.find(line);
            EXPECT_NE(at, std::string::npos) << line << err;
            EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "said twice: " << line << err;
        }
        EXPECT_EQ(err.find("did not answer"), std::string::npos) << err;
    }
}

// docs/outside.md's example as written, [Module14.67] with no driver folder,
// from the build tree: the build tree's libKadc.so finds the build tree's
// drivers, and the server serves the module's channels, not the demo's.
TEST_F(KivServerProgramTest, TheBuildTreesServerFindsItsOwnModuleDrivers) {
    sim::knetmod::ModuleConfig config;
    config.family = sim::knetmod::Family::E622;
    config.adcChannels = 4;
    sim::knetmod::Module module(config);
    ASSERT_TRUE(module.Start());
    WriteFile(dir_ / "kadc.ini",
              "[Module14.67]\nAddress=127.0.0.1\nPort=" + std::to_string(module.Port()) + "\n");
    StartServer();
    EXPECT_TRUE(WaitUntil([&] {
        return client_.GetChannelCount() >= 4 && client_.GetChannelName(0) != "Demo 1";
    })) << client_.GetChannelCount()
        << "\n"
        << ReadFile(dir_ / "first.err");
    const std::string err = ReadFile(dir_ / "first.err");
    EXPECT_EQ(err.find("configured device type 14"), std::string::npos) << err;
    EXPECT_EQ(err.find("demo"), std::string::npos) << err;
}

// A module simulator as a user runs it: its port and serial from its first
// line; killed when the test ends.
struct ModuleSim {
    ModuleSim(const std::string& family, unsigned wantedPort = 0, const std::string& rate = "20",
              const std::vector<std::string>& more = {})
        : Program(KNETMOD_SIM, Arguments(family, wantedPort, rate, more)) {
        const std::string line = Program.ReadLine(60000);
        if (std::sscanf(line.c_str(), "port %u, serial %u", &Port, &Serial) != 2)
            Port = 0;
    }
    static std::vector<std::string> Arguments(const std::string& family, unsigned port,
                                              const std::string& rate,
                                              const std::vector<std::string>& more) {
        std::vector<std::string> args = {"--family",   family, "--port", std::to_string(port),
                                         "--channels", "4",    "--rate", rate};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    velkor::testing::ChildProcess Program;
    unsigned Port = 0;
    unsigned Serial = 0;
};

// The KADC section of a module simulator as device `number` of the E611
// family (19) or the E622 family (14).
std::string ModuleSection(int type, int number, unsigned port) {
    return "[Module" + std::to_string(type) + "." + std::to_string(number) +
           "]\nAddress=127.0.0.1\nPort=" + std::to_string(port) +
           "\nConnectTimeout=2000\nReplyTimeout=2000\n";
}

// The lines of KivServer's standard error in which a module's driver says a
// process stopped the module's stream for every process that uses it.
int StreamStopLines(const std::string& err) {
    int n = 0;
    for (auto at = err.find("stops its ADC stream"); at != std::string::npos;
         at = err.find("stops its ADC stream", at + 1))
        ++n;
    return n;
}

// A module that is killed and started again on its port is taken back, on
// the slots it had, beside a simulated device of its type and another module
// of its family: each is known by its own serial, and the device of its type
// never hides it from the server's watcher.
TEST_F(KivServerProgramTest, AModuleStartedAgainOnItsPortComesBackOnItsOwnSlots) {
    auto e611 = std::make_unique<ModuleSim>("E611");
    auto first = std::make_unique<ModuleSim>("E622");
    auto second = std::make_unique<ModuleSim>("E622");
    for (const ModuleSim* m : {e611.get(), first.get(), second.get()})
        ASSERT_NE(m->Port, 0u) << m->Program.Output();
    ASSERT_NE(first->Serial, second->Serial);
    WriteFile(dir_ / "kadc.ini",
              std::string("[Drivers]\nFolder=") + KNET_LIB_DIR +
                  "\n[Sim14.0]\nChannels=2\nSerial=7\n" + ModuleSection(19, 67, e611->Port) +
                  ModuleSection(14, 68, first->Port) + ModuleSection(14, 69, second->Port));
    StartServer();
    SrvInfo& info = *client_.Info();
    // The identity of each slot's channel: serial x 65536 + type x 256 + channel.
    const auto identity = [&](int s) {
        std::int32_t word = 0;
        std::memcpy(&word, info.Chan[s].Guid + 12, 4);
        return static_cast<std::uint32_t>(word);
    };
    const auto of = [](unsigned serial, int type, int channel) {
        return static_cast<std::uint32_t>(serial * 65536u + type * 256u + channel);
    };
    // In the order the server finds them: type 14 numbers 0, 68, 69, then 19.67.
    std::vector<std::uint32_t> expected;
    for (int c = 0; c < 2; ++c)
        expected.push_back(of(7, 14, c));
    for (const unsigned serial : {first->Serial, second->Serial})
        for (int c = 0; c < 4; ++c)
            expected.push_back(of(serial, 14, c));
    for (int c = 0; c < 4; ++c)
        expected.push_back(of(e611->Serial, 19, c));
    const auto kinds = [&] {
        std::string text;
        for (int s = 0; s < std::min(SrvLoad(info.QuantityChannel), 400); ++s)
            text += std::to_string(info.Chan[s].Kind) + ":" + std::to_string(identity(s)) + " ";
        return text + "\n" + ReadFile(dir_ / "velkor.log");
    };
    // Every slot holds its own channel, of the module it names, served.
    const auto asAtStart = [&](int absentFrom, int absentTo) {
        if (SrvLoad(info.QuantityChannel) != static_cast<int>(expected.size()))
            return false;
        for (int s = 0; s < static_cast<int>(expected.size()); ++s) {
            const bool absent = s >= absentFrom && s < absentTo;
            if (identity(s) != expected[static_cast<std::size_t>(s)] ||
                info.Chan[s].Kind != (absent ? 5 : 0))
                return false;
            // A served slot reads the module its identity names.
            const int m = info.Chan[s].ModuleIndex;
            if (!absent &&
                (m < 0 || m >= SrvLoad(info.QuantityModule) ||
                 std::memcmp(ChannelIdentity(info, m, info.Chan[s].ChannelIndex, false).Bytes + 12,
                             info.Chan[s].Guid + 12, 4) != 0))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(WaitUntil([&] { return asAtStart(0, 0); }, std::chrono::seconds(60))) << kinds();

    // Killed: its slots are absent, the others served as they were.
    const unsigned port = first->Port;
    EXPECT_EQ(first->Program.Stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return asAtStart(2, 6); }, std::chrono::seconds(60))) << kinds();

    // Started again on its port: the same module, back on its slots.
    first = std::make_unique<ModuleSim>("E622", port);
    ASSERT_EQ(first->Port, port) << first->Program.Output();
    ASSERT_TRUE(WaitUntil([&] { return asAtStart(0, 0); }, std::chrono::seconds(120))) << kinds();
    const std::int64_t before = std::atomic_ref<std::int64_t>(info.PhysChan[2].Total).load();
    EXPECT_TRUE(WaitUntil([&] {
        return std::atomic_ref<std::int64_t>(info.PhysChan[2].Total).load() > before + 100 &&
               asAtStart(0, 0);
    })) << kinds();
    const std::string log = ReadFile(dir_ / "velkor.log");
    EXPECT_NE(log.find("(type 14, serial " + std::to_string(port) + ") answers again"),
              std::string::npos)
        << log;
}

// A change of one module's channels in devices.cfg, written as a new file
// renamed over the list, restarts that module alone. A network module takes
// a fraction of a second or more to stop its stream; meanwhile every other
// device's channels stream on, present, their numbering as it was and every
// sample in order in their rings (a simulated device at 10 kHz holds less
// than a second in its own ring). The restarted module's numbering shows its
// gap, and its driver tells KivServer, the module's only user, nothing of a
// stream stopped for others.
TEST_F(KivServerProgramTest, AModulesChangedChannelsCostTheOtherDevicesNoSample) {
    struct Sim {
        int Type, Serial, Channels, FirstSlot;
        double Rate, SignalHz, Amplitude;
        const char* Extra;
    };
    const Sim sims[] = {{8, 8, 8, 0, 1000, 2, 0.5, ""},
                        {9, 9, 4, 8, 10000, 50, 1.5, "Bits=32\n"},
                        {19, 19, 8, 12, 1000, 5, 0.5, ""}};
    auto e611 = std::make_unique<ModuleSim>("E611");
    ASSERT_NE(e611->Port, 0u) << e611->Program.Output();
    std::string ini = std::string("[Drivers]\nFolder=") + KNET_LIB_DIR + "\n";
    for (const Sim& d : sims) {
        const std::string rate = std::to_string(static_cast<int>(d.Rate));
        ini += "[Sim" + std::to_string(d.Type) + ".0]\nSerial=" + std::to_string(d.Serial) +
               "\nChannels=" + std::to_string(d.Channels) + "\nFrequencies=" + rate +
               "\nFrequency=" + rate + "\nSignalHz=" + std::to_string(d.SignalHz) +
               "\nSignalAmplitude=" + std::to_string(d.Amplitude) + "\n" + d.Extra;
    }
    WriteFile(dir_ / "kadc.ini", ini + ModuleSection(19, 67, e611->Port));
    StartServer();
    SrvInfo& info = *client_.Info();
    constexpr int kModule = 3;  // the network module, after the simulated devices
    constexpr int kModuleSlot = 20;
    const auto total = [&](int s) {
        return std::atomic_ref<std::int64_t>(info.PhysChan[s].Total).load();
    };
    const auto numbered = [&](int s) {
        return std::atomic_ref<std::int64_t>(info.PhysChan[s].StartSample).load() + total(s);
    };
    const std::string list = dir_ / "devices.cfg";
    const std::string entry = "serial=\"" + std::to_string(e611->Serial) + "\"";
    // Served, with samples of the module and a second of the 10 kHz device.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return SrvLoad(info.QuantityChannel) == 24 && total(kModuleSlot) > 0 &&
                   total(8) > 10000 && ReadFile(list).find(entry) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << SrvLoad(info.QuantityChannel) << "\n"
        << ReadFile(dir_ / "first.err");
    ASSERT_EQ(info.Module[kModule].typeADC, 19);
    ASSERT_EQ(info.Module[kModule].nDSP, 67);

    // The module's channel 4 switched off, as the suite's writers write.
    std::string text = ReadFile(list);
    const auto mask = text.find("<Channel>15</Channel>", text.find(entry));
    ASSERT_NE(mask, std::string::npos) << text;
    text.replace(mask, 21, "<Channel>7</Channel>");
    WriteFile(list + ".new", text);
    std::vector<std::int64_t> from;
    for (const Sim& d : sims)
        from.push_back(total(d.FirstSlot));
    ASSERT_EQ(rename((list + ".new").c_str(), list.c_str()), 0);

    // From the moment the server takes the new mask until the module's
    // numbering shows its restart.
    const std::int64_t moduleStart = info.PhysChan[kModuleSlot].StartSample;
    std::int64_t moduleBefore = -1;
    int moves = 0;
    std::int64_t last = -1;
    bool present = true;
    const bool restarted = WaitUntil(
        [&] {
            if (info.Module[kModule].Info.Channel != 7u)
                return false;
            if (moduleBefore < 0)
                moduleBefore = numbered(kModuleSlot);
            for (const Sim& d : sims)
                for (int c = 0; c < d.Channels; ++c)
                    present = present && info.Chan[d.FirstSlot + c].Kind == 0;
            const std::int64_t now = total(0);
            moves += last >= 0 && now != last ? 1 : 0;
            last = now;
            return info.PhysChan[kModuleSlot].StartSample != moduleStart;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(1));
    ASSERT_TRUE(restarted) << ReadFile(dir_ / "velkor.log");
    EXPECT_GE(numbered(kModuleSlot), moduleBefore);  // the gap shows; no number twice
    EXPECT_GE(moves, 2) << "the other devices' channels stood still while the module restarted";
    EXPECT_TRUE(present);
    ASSERT_TRUE(WaitUntil([&] { return info.Chan[kModuleSlot + 3].Kind == 4; }));
    // Half a second more of every device.
    const std::int64_t after = total(8);
    ASSERT_TRUE(WaitUntil([&] { return total(8) > after + 5000; }));

    std::string error;
    std::unique_ptr<CSharedData> rings = CSharedData::Open(info, &error);
    ASSERT_NE(rings, nullptr) << error;
    for (std::size_t i = 0; i < std::size(sims); ++i) {
        const Sim& d = sims[i];
        if (d.Type == 19)
            continue;  // a type 19 device's samples carry the server's time frames in bit 0
        for (int c = 0; c < d.Channels; ++c) {
            const int s = d.FirstSlot + c;
            SCOPED_TRACE("device type " + std::to_string(d.Type) + " channel " + std::to_string(c));
            // Never restarted: numbered from the first start, frame k at ring position k.
            EXPECT_EQ(info.PhysChan[s].StartSample, 0);
            const RingRef ring = CheckedRing(info.PhysChan[s], 0,
                                             const_cast<float*>(rings->Floats()), rings->Count());
            ASSERT_TRUE(ring);
            const std::int64_t end = total(s);
            const std::int64_t first = std::max<std::int64_t>(0, from[i] - d.Rate / 2);
            ASSERT_LT(end - first, ring.Size);
            for (std::int64_t k = first; k < end; ++k)
                ASSERT_EQ(ring.Data[k % ring.Size],
                          SimulatedSample(info.Module[i].Info, info.Chan[s], c, k, d.SignalHz,
                                          d.Amplitude))
                    << "frame " << k << " of " << end << ", the change at " << from[i];
        }
    }
    EXPECT_EQ(StreamStopLines(ReadFile(dir_ / "first.err")), 0) << ReadFile(dir_ / "first.err");
}

// What a client shows is what the channels hold now: a module that has not
// sent its first samples yet shows none (its ring is zeros, which are no
// samples), and after a playback the device channels show neither the
// played files' levels nor zeros as samples. Starting and ending the
// playback stops the module's stream, of which its driver tells KivServer,
// the module's only user, nothing.
TEST_F(KivServerProgramTest, ChannelsWithoutSamplesAndAfterAPlaybackShowWhatTheyHold) {
    // A module whose stream runs but brings no block: its channels have no
    // samples yet, however long the machine takes.
    auto e611 = std::make_unique<ModuleSim>("E611", 0, "5",
                                            std::vector<std::string>{"--fault", "quiet-adc"});
    ASSERT_NE(e611->Port, 0u) << e611->Program.Output();
    WriteFile(dir_ / "kadc.ini", std::string("[Drivers]\nFolder=") + KNET_LIB_DIR +
                                     "\n[Sim8.0]\nSerial=8\nChannels=2\nFrequencies=1000\n"
                                     "Frequency=1000\nSignalHz=2\nSignalAmplitude=0.5\n" +
                                     ModuleSection(19, 67, e611->Port));
    // Recordings far louder than their full scale: levels of 150000 %.
    const std::string folder = dir_ / "played";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (int n = 0; n < 6; ++n) {
        char base[32];
        std::snprintf(base, sizeof base, "/sig%04d.", n + 1);
        WriteFile(folder + base + "anp", "loud\nFRQ 100\nFORMAT f2\n");
        std::string samples;
        for (int j = 0; j < 100; ++j) {
            const float v = j % 2 == 0 ? 1500.0f : -1500.0f;
            samples.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
        WriteFile(folder + base + "ana", samples);
    }
    StartServer();
    SrvInfo& info = *client_.Info();
    ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 6; }, std::chrono::seconds(60)))
        << ReadFile(dir_ / "first.err");
    // The rows of a monitor's report, by channel number.
    const auto report = [&](const std::string& name) {
        const pid_t monitor = Spawn(KIVSERVER_MONITOR, {"--count", "1", "--samples", "4"},
                                    dir_ / (name + ".err"), dir_ / (name + ".out"));
        EXPECT_EQ(WaitExit(monitor), 0) << ReadFile(dir_ / (name + ".err"));
        std::map<int, std::string> rows;
        std::istringstream lines(ReadFile(dir_ / (name + ".out")));
        for (std::string line; std::getline(lines, line);) {
            int number = 0;
            if (std::sscanf(line.c_str(), "%d", &number) == 1 && line.rfind("   ", 0) == 0)
                rows[number] = line;
        }
        return rows;
    };
    const auto expectRows = [&](const std::string& name) {
        SCOPED_TRACE(name);
        const std::map<int, std::string> rows = report(name);
        ASSERT_EQ(rows.size(), 6u);
        for (const auto& [number, row] : rows) {
            SCOPED_TRACE(row);
            // The simulated device's channels show their samples (none
            // yet at the very start of their stream), never zeros in their
            // place; the module's have none yet.
            if (number <= 2) {
                EXPECT_EQ(row.find(" 0 0 0 0"), std::string::npos);
            } else {
                EXPECT_NE(row.find("       -  (no samples yet)"), std::string::npos);
            }
            // No level of another channel or series.
            const auto percent = row.find('%');
            if (percent != std::string::npos) {
                const double level = std::atof(row.substr(percent - 6, 6).c_str());
                EXPECT_LT(level, 100.0);
            }
        }
    };
    expectRows("start");

    ASSERT_EQ(client_.SetPlaybackPacing(false), 0);
    ASSERT_EQ(client_.EnterPlayback(folder), 0);
    ASSERT_TRUE(WaitUntil([&] { return SrvLoad(info.FileMode) == 2; }));
    for (int c = 0; c < 6; ++c)
        client_.SetPlaybackSteps(c, INT32_MAX);
    ASSERT_EQ(client_.PlaybackCommand(1, 0), 0);
    // Played to its end: every file channel at the files' level.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return SrvLoad(info.FileCommand) == 0 && client_.GetChannelCount() == 6 &&
                   client_.GetChannelLevel(5) > 100;
        },
        std::chrono::seconds(60)))
        << client_.GetChannelLevel(5);
    ASSERT_EQ(client_.LeavePlayback(), 0);
    // The devices again: levels start anew with them.
    ASSERT_TRUE(WaitUntil(
        [&] { return SrvLoad(info.FileMode) == 0 && client_.GetChannelName(0) == "Sig_1_1"; },
        std::chrono::seconds(60)));
    for (int c = 0; c < 6; ++c)
        EXPECT_LT(client_.GetChannelLevel(c), 1.0f) << "channel " << c + 1;
    expectRows("after");
    EXPECT_EQ(StreamStopLines(ReadFile(dir_ / "first.err")), 0) << ReadFile(dir_ / "first.err");
}

// A stop signal while the server takes its lock: whatever the signal cuts,
// no lock object is left behind, and the next start is not "already running".
// strace holds the server in the lock's flock, long past the start-up's
// grace, with the lock object already made.
TEST_F(KivServerProgramTest, AStopSignalWhileTheLockIsTakenLeavesNoLock) {
    const std::string strace = velkor::testing::UsableStrace();
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed or may not trace here (scripts/install-deps "
                        "installs it)";
    const std::string lock = "/dev/shm" + ipc::SharedMemoryName("KIVSERVER.EXE.lock");
    // LeakSanitizer cannot run under a tracer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string before = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (before + (before.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    const pid_t tracer = Spawn(strace.c_str(),
                               {"-f", "-qq", "-o", "/dev/null", "-e", "trace=flock", "-e",
                                "inject=flock:delay_enter=8000000:when=1", KIVSERVER_PROGRAM},
                               dir_ / "first.err");
    if (asan != nullptr)
        setenv("ASAN_OPTIONS", before.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    ASSERT_GT(tracer, 0);
    pid_t server = -1;
    int status = 0;
    bool traced = false;  // strace ended first
    EXPECT_TRUE(WaitUntil(
        [&] {
            struct stat st {};
            if (waitpid(tracer, &status, WNOHANG) == tracer)
                return traced = true;
            return stat(lock.c_str(), &st) == 0 && (server = velkor::testing::ChildOf(tracer)) > 0;
        },
        std::chrono::seconds(60)));
    if (traced || server <= 0) {
        if (!traced) {
            if (const pid_t child = velkor::testing::ChildOf(tracer); child > 0)
                kill(child, SIGKILL);
            WaitExit(tracer, 0);
        }
        FAIL() << "the server never reached its lock\n" << ReadFile(dir_ / "first.err");
    }
    kill(server, SIGTERM);
    const int ended = WaitExit(tracer, 120);
    EXPECT_NE(ended, -1) << "no end within 120 s\n" << ReadFile(dir_ / "first.err");
    // Cut during its start-up, or, on a machine so busy that the signal came
    // after it, closed as a running server does.
    EXPECT_TRUE((WIFSIGNALED(ended) && WTERMSIG(ended) == SIGTERM) ||
                (WIFEXITED(ended) && WEXITSTATUS(ended) == 0))
        << ended << "\n"
        << ReadFile(dir_ / "first.err");
    struct stat st {};
    EXPECT_NE(stat(lock.c_str(), &st), 0) << "the lock was left behind";

    StartServer();
    EXPECT_TRUE(WaitUntil([&] { return client_.GetChannelCount() == 2; }))
        << ReadFile(dir_ / "first.err");
    EXPECT_EQ(ReadFile(dir_ / "first.err").find("already running"), std::string::npos)
        << ReadFile(dir_ / "first.err");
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
    ASSERT_TRUE(WaitUntil([&] {
        return (rings = CSharedData::Open(*client_.Info(), &error)) != nullptr;
    })) << error;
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

// A server stopped by a signal: a watching monitor says that the server
// makes no pass and that its process is stopped, and shows no channel's last
// samples as if they were new; once the server runs on, its reports show
// samples again.
TEST_F(KivServerProgramTest, AStoppedServerIsSaidAndItsSamplesAreNotShownAsLive) {
    WriteFile(dir_ / "kadc.ini",
              "[Sim8.0]\nSerial=8\nChannels=2\nFrequencies=1000\nFrequency=1000\n");
    StartServer();
    ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelName(0) == "Sig_1_1"; }))
        << ReadFile(dir_ / "first.err");
    const pid_t monitor =
        Spawn(KIVSERVER_MONITOR, {"--count", "0", "--interval", "200", "--samples", "2"},
              dir_ / "monitor.err", dir_ / "monitor.out");
    ASSERT_GT(monitor, 0);
    const auto out = [&] { return ReadFile(dir_ / "monitor.out"); };
    const auto reportsAfter = [&](std::size_t from) {
        int n = 0;
        const std::string text = out();
        for (auto at = text.find("2 channels;", from); at != std::string::npos;
             at = text.find("2 channels;", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return reportsAfter(0) >= 2; })) << ReadFile(dir_ / "monitor.err");
    const std::size_t live = out().size();
    EXPECT_EQ(out().find("(no new sample"), std::string::npos) << out();

    ASSERT_EQ(kill(server_, SIGSTOP), 0);
    const bool said = WaitUntil(
        [&] {
            const std::string text = out().substr(live);
            return text.find("the data server has made no pass for") != std::string::npos &&
                   text.find("its process is stopped (a stop signal or a debugger holds it)") !=
                       std::string::npos &&
                   text.find("   1  Sig_1_1") != std::string::npos &&
                   text.find("(no new sample for") != std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    const std::size_t stopped = out().size();
    ASSERT_EQ(kill(server_, SIGCONT), 0);
    ASSERT_TRUE(said) << out().substr(live);
    // Running on: a later report of live samples again.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string text = out();
        const auto last = text.rfind("2 channels;");
        return last != std::string::npos && last > stopped &&
               text.find('\n', text.find("   2  Sig_1_2", last)) != std::string::npos &&
               text.find("no new sample", last) == std::string::npos &&
               text.find("no pass", last) == std::string::npos;
    })) << out().substr(stopped);
    kill(monitor, SIGTERM);
    EXPECT_EQ(WaitExit(monitor), 0) << ReadFile(dir_ / "monitor.err");
}

// Playbacks back to back as a user runs them, with a monitor watching every
// 20 ms: every device comes back on the slots it had, by type and serial,
// with no slot of a recording left among them; and each report the watching
// monitor prints is of one state, the recording's or the devices'.
TEST_F(KivServerProgramTest, PlaybacksBackToBackLeaveEveryDeviceOnItsSlots) {
    WriteFile(dir_ / "kadc.ini",
              "[Sim9.0]\nName=SIM4\nChannels=4\n[Sim14.0]\nName=SIM8\nChannels=8\n");
    const std::string folder = dir_ / "noise";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const char* n : {"1", "2"}) {
        WriteFile(folder + "/sig000" + n + ".anp",
                  std::string("KAM-1") + n + "\nFRQ 100\nFORMAT f2\nTypeAdc 19\nSerial 12345\n");
        WriteFile(folder + "/sig000" + n + ".ana", std::string(200, '\0'));
    }
    StartServer();
    SrvInfo& info = *client_.Info();
    const auto table = [&] {
        std::string text;
        for (int s = 0; s < std::min(SrvLoad(info.QuantityChannel), 400); ++s)
            text += std::to_string(GuidLastWord(info.Chan[s].Guid)) + ":" +
                    std::to_string(info.Chan[s].Kind) + " ";
        return text;
    };
    ASSERT_TRUE(WaitUntil([&] {
        return SrvLoad(info.QuantityChannel) == 12 && SrvLoad(info.Alive) == 1 &&
               table().find(":5") == std::string::npos && client_.GetChannelName(0) == "Sig_1_1";
    })) << table()
        << ReadFile(dir_ / "first.err");
    const std::string atStart = table();
    const pid_t watcher = Spawn(KIVSERVER_MONITOR, {"--count", "0", "--interval", "20"},
                                dir_ / "watch.err", dir_ / "watch.out");
    ASSERT_GT(watcher, 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("playback " + std::to_string(round + 1));
        const pid_t player =
            Spawn(KIVSERVER_MONITOR, {"--play", folder, "--count", "2", "--interval", "500"},
                  dir_ / "play.err", dir_ / "play.out");
        ASSERT_GT(player, 0);
        const int status = WaitExit(player, 120);
        ASSERT_TRUE(WIFEXITED(status)) << ReadFile(dir_ / "play.err");
        EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(dir_ / "play.err");
    }
    EXPECT_TRUE(WaitUntil([&] { return SrvLoad(info.FileMode) == 0 && table() == atStart; },
                          std::chrono::seconds(60)))
        << table() << "\nat the start: " << atStart;
    kill(watcher, SIGTERM);
    EXPECT_EQ(WaitExit(watcher), 0) << ReadFile(dir_ / "watch.err");
    // Report by report: a playback shows the recording's channels only, the
    // devices' reports the devices' only.
    const std::string watched = ReadFile(dir_ / "watch.out");
    int playbackReports = 0;
    for (std::size_t at = watched.find(" channel"); at != std::string::npos;) {
        const std::size_t next = watched.find(" channel", watched.find('\n', at));
        const std::string report = watched.substr(at, next == std::string::npos ? next : next - at);
        const bool playing = report.find("playback at") != std::string::npos;
        playbackReports += playing ? 1 : 0;
        EXPECT_EQ(report.find(playing ? "Sig_" : "KAM-"), std::string::npos) << report;
        at = next;
    }
    EXPECT_GT(playbackReports, 0) << watched;
}

// Whether a connection to 127.0.0.1:`port` is established (the system's
// table of TCP sockets).
bool Connected(unsigned port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::istringstream table(ReadFile("/proc/net/tcp"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream words(line);
        std::string slot, from, to, state;
        if (words >> slot >> from >> to >> state && from == local && state == "01")
            return true;
    }
    return false;
}

// Two network modules that swap their ports while a playback runs (each
// stopped and started again on the other's port): at the playback's end each
// is taken up by its own identity, its samples on its own slots, never on
// the other's.
TEST_F(KivServerProgramTest, ModulesThatSwapPortsDuringAPlaybackKeepTheirOwnSlots) {
    const auto module = [](unsigned port, const char* serial) {
        return std::make_unique<ModuleSim>("E622", port, "20",
                                           std::vector<std::string>{"--serial", serial});
    };
    auto first = module(0, "111");
    auto second = module(0, "222");
    ASSERT_NE(first->Port, 0u) << first->Program.Output();
    ASSERT_NE(second->Port, 0u) << second->Program.Output();
    const unsigned firstPort = first->Port;
    const unsigned secondPort = second->Port;
    WriteFile(dir_ / "kadc.ini", std::string("[Drivers]\nFolder=") + KNET_LIB_DIR + "\n" +
                                     ModuleSection(14, 67, firstPort) +
                                     ModuleSection(14, 68, secondPort));
    const std::string folder = RecordedFolder(dir_ / "long", "Long\nFRQ 100\n", 60'000);
    StartServer();
    SrvInfo& info = *client_.Info();
    // Each slot: the serial its identity names, and the serial of the module
    // record whose samples it gets, with the record's device number.
    const auto table = [&] {
        std::string text;
        for (int s = 0; s < std::min(SrvLoad(info.QuantityChannel), 400); ++s) {
            const SrvChannel& c = info.Chan[s];
            const int m = c.ModuleIndex;
            text += std::to_string(static_cast<std::uint32_t>(GuidLastWord(c.Guid)) >> 16) + "<-";
            text += c.Kind == 0 && m >= 0 && m < SrvLoad(info.QuantityModule)
                        ? std::to_string(info.Module[m].SerialNumber) + "@" +
                              std::to_string(info.Module[m].nDSP)
                        : "kind " + std::to_string(c.Kind);
            text += " ";
        }
        return text;
    };
    const std::string atStart =
        "111<-111@67 111<-111@67 111<-111@67 111<-111@67 222<-222@68 222<-222@68 222<-222@68 "
        "222<-222@68 ";
    ASSERT_TRUE(WaitUntil([&] { return table() == atStart; }, std::chrono::seconds(60)))
        << table() << ReadFile(dir_ / "first.err");

    ASSERT_EQ(client_.SetPlaybackPacing(false), 0);
    ASSERT_EQ(client_.EnterPlayback(folder), 0);
    ASSERT_TRUE(WaitUntil([&] { return SrvLoad(info.FileMode) == 2; }));
    ASSERT_EQ(client_.PlaybackCommand(1, 0), 0);
    // Both gone, and started again each on the other's port.
    EXPECT_EQ(first->Program.Stop(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(second->Program.Stop(SIGKILL), 128 + SIGKILL);
    first = module(secondPort, "111");
    second = module(firstPort, "222");
    ASSERT_EQ(first->Port, secondPort) << first->Program.Output();
    ASSERT_EQ(second->Port, firstPort) << second->Program.Output();
    // The modules' driver has connected to both again.
    ASSERT_TRUE(WaitUntil([&] { return Connected(firstPort) && Connected(secondPort); },
                          std::chrono::seconds(120), std::chrono::milliseconds(100)))
        << ReadFile(dir_ / "first.err");
    ASSERT_EQ(client_.LeavePlayback(), 0);
    const std::string after =
        "111<-111@68 111<-111@68 111<-111@68 111<-111@68 222<-222@67 222<-222@67 222<-222@67 "
        "222<-222@67 ";
    EXPECT_TRUE(WaitUntil([&] { return SrvLoad(info.FileMode) == 0 && table() == after; },
                          std::chrono::seconds(120)))
        << table() << "\n"
        << ReadFile(dir_ / "velkor.log");
}

// A client's change of one device (a channel switched off, a rate set, as
// the device manager makes them) and a network module whose stream starts
// over restart that device alone, each said with its cause: every other
// device streams on, never numbered anew, every sample in order.
TEST_F(KivServerProgramTest, AClientsChangeOrAModulesNewStreamCostsNoOtherDeviceASample) {
    auto e611 = std::make_unique<ModuleSim>(
        "E611", 0, "20", std::vector<std::string>{"--fault", "counter-jump-at=60"});
    ASSERT_NE(e611->Port, 0u) << e611->Program.Output();
    WriteFile(dir_ / "kadc.ini",
              std::string("[Drivers]\nFolder=") + KNET_LIB_DIR +
                  "\n[Sim8.0]\nSerial=8\nChannels=8\nFrequencies=1000,2000\nFrequency=1000\n"
                  "SignalHz=2\nSignalAmplitude=0.5\n"
                  "[Sim9.0]\nSerial=9\nChannels=4\nBits=32\nFrequencies=10000\nFrequency=10000\n"
                  "SignalHz=50\nSignalAmplitude=1.5\n" +
                  ModuleSection(19, 67, e611->Port));
    StartServer();
    SrvInfo& info = *client_.Info();
    constexpr int kOther = 8;  // the 10 kHz device's first slot
    const auto total = [&](int s) {
        return std::atomic_ref<std::int64_t>(info.PhysChan[s].Total).load();
    };
    ASSERT_TRUE(
        WaitUntil([&] { return SrvLoad(info.QuantityChannel) == 16 && total(kOther) > 10000; },
                  std::chrono::seconds(60)))
        << ReadFile(dir_ / "first.err");
    const auto logged = [&](const std::string& line) {
        return ReadFile(dir_ / "velkor.log").find(line) != std::string::npos;
    };
    std::string error;
    std::unique_ptr<CSharedData> rings = CSharedData::Open(info, &error);
    ASSERT_NE(rings, nullptr) << error;
    // The 10 kHz device's samples from half a second before `from` to now:
    // in order, none lost, numbered from the first start.
    const auto expectUntouched = [&](std::int64_t from) {
        for (int c = 0; c < 4; ++c) {
            const int s = kOther + c;
            SCOPED_TRACE("channel " + std::to_string(c));
            EXPECT_EQ(info.PhysChan[s].StartSample, 0);
            const RingRef ring = CheckedRing(info.PhysChan[s], 0,
                                             const_cast<float*>(rings->Floats()), rings->Count());
            ASSERT_TRUE(ring);
            const std::int64_t end = total(s);
            const std::int64_t first = std::max<std::int64_t>(0, from - 5000);
            ASSERT_LT(end - first, ring.Size);
            for (std::int64_t k = first; k < end; ++k)
                ASSERT_EQ(ring.Data[k % ring.Size],
                          SimulatedSample(info.Module[1].Info, info.Chan[s], c, k, 50, 1.5))
                    << "frame " << k << " of " << end << ", the change at " << from;
        }
    };
    struct Change {
        const char* what;
        std::function<void()> make;
        std::string said;
    };
    const std::string module =
        "module " +
        platform::Cp1251FieldToUtf8(info.Module[2].Info.Name, sizeof info.Module[2].Info.Name) +
        " (type 19, serial " + std::to_string(e611->Serial) + ")";
    const Change changes[] = {
        {"the module's block counter jumps", [] {},
         "KivServer: " + module +
             " restarts alone: its change counter moved (a setting changed, or its stream "
             "started over); the other devices stream on"},
        {"a channel switched off by a client",
         [&] {
             // By another program, with its own KADC, as the device manager does.
             WriteFile(dir_ / "client.in", "enable 0 3 0\nquit\n");
             const pid_t helper = Spawn(DSRV_CLIENT_HELPER, {}, dir_ / "client.err",
                                        dir_ / "client.out", dir_ / "client.in");
             EXPECT_EQ(WaitExit(helper), 0) << ReadFile(dir_ / "client.err");
             EXPECT_NE(ReadFile(dir_ / "client.out").find("\n0\nbye 0"), std::string::npos)
                 << ReadFile(dir_ / "client.out");
         },
         "KivServer: module SIM (type 8, serial 8) restarts alone: its channel mask changed "
         "from 0xff to 0xf7; the other devices stream on"},
        {"a rate set by a client's request",
         [&] { EXPECT_EQ(client_.SetDeviceFrequency(0, 2000), 2000); },
         "KivServer: module SIM (type 8, serial 8) restarts alone: its rate changed from 1000 "
         "to 2000 Hz; the other devices stream on"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        const std::int64_t from = total(kOther);
        c.make();
        ASSERT_TRUE(WaitUntil([&] { return logged(c.said); }, std::chrono::seconds(60)))
            << ReadFile(dir_ / "velkor.log");
        const std::int64_t after = total(kOther);
        ASSERT_TRUE(WaitUntil([&] { return total(kOther) > after + 5000; }));
        expectUntouched(from);
    }
    EXPECT_FALSE(logged("every module stops and starts again")) << ReadFile(dir_ / "velkor.log");
}

// Two network modules that report one serial (a configuration that gives
// both the same): the second is not served under the first one's channel
// names, and the user is told why, not that it did not answer.
TEST_F(KivServerProgramTest, ADeviceWithTheTypeAndSerialOfOneServedIsNotServed) {
    auto first = std::make_unique<ModuleSim>("E622");
    auto second = std::make_unique<ModuleSim>("E622");
    ASSERT_NE(first->Port, 0u) << first->Program.Output();
    ASSERT_NE(second->Port, 0u) << second->Program.Output();
    WriteFile(dir_ / "kadc.ini", std::string("[Drivers]\nFolder=") + KNET_LIB_DIR + "\n" +
                                     ModuleSection(14, 67, first->Port) + "Serial=7\n" +
                                     ModuleSection(14, 68, second->Port) + "Serial=7\n");
    StartServer();
    const std::string said =
        "KivServer: device type 14 number 68 has the serial 7 of device type 14 number 67, "
        "which is served; a device is known by its type and serial, so this one is not served "
        "(give each device a serial of its own)";
    ASSERT_TRUE(WaitUntil(
        [&] {
            return client_.GetChannelCount() == 4 &&
                   ReadFile(dir_ / "velkor.log").find(said) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << client_.GetChannelCount() << "\n"
        << ReadFile(dir_ / "first.err") << ReadFile(dir_ / "velkor.log");
    const std::string err = ReadFile(dir_ / "first.err");
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find("did not answer"), std::string::npos) << err;
    EXPECT_EQ(SrvLoad(client_.Info()->QuantityModule), 1);
}

// devices.cfg asks a device for a rate it does not run: the server says so
// with the device's rates, the device runs on as it was, and the user's entry
// stays as it was written, the module's record saying that it is refused.
TEST_F(KivServerProgramTest, ARateTheDeviceDoesNotRunIsRefusedAndTheEntryKept) {
    WriteFile(dir_ / "kadc.ini",
              "[Sim8.0]\nSerial=8\nChannels=2\nFrequencies=1000,2000,5000\nFrequency=1000\n");
    StartServer();
    const std::string list = dir_ / "devices.cfg";
    ASSERT_TRUE(WaitUntil([&] {
        return ReadFile(list).find("<FreqADC>1000</FreqADC>") != std::string::npos;
    })) << ReadFile(dir_ / "first.err");
    std::string text = ReadFile(list);
    text.replace(text.find("<FreqADC>1000</FreqADC>"), 23, "<FreqADC>1500</FreqADC>");
    WriteFile(list + ".new", text);
    ASSERT_EQ(rename((list + ".new").c_str(), list.c_str()), 0);
    const std::string said =
        "KivServer: devices.cfg, device type 8 serial 8: the device refuses the entry: <FreqADC> "
        "1500 Hz is not a rate it runs (it would run 1000 Hz; its rates: 1000, 2000, 5000 Hz); "
        "the device keeps its own settings and the list keeps the entry";
    ASSERT_TRUE(WaitUntil([&] {
        return ReadFile(dir_ / "velkor.log").find(said) != std::string::npos;
    })) << ReadFile(dir_ / "velkor.log");
    EXPECT_EQ(client_.GetDeviceListRefused(0), 1);
    EXPECT_EQ(client_.Info()->Module[0].Info.FreqADC, 1000.0);
    EXPECT_EQ(client_.GetFrequency(0), 1000.0f);
    // Nothing is written over the user's entry meanwhile.
    const std::int64_t total = client_.Info()->PhysChan[0].Total;
    ASSERT_TRUE(WaitUntil([&] { return client_.Info()->PhysChan[0].Total > total + 500; }));
    EXPECT_EQ(ReadFile(list), text);
}

// The user's road: KivServer serves a module with a recorder beside a
// simulated device, and another program (knet-peer) holds the module's
// commands. A client program's request that reaches the module is answered
// with the module's failure to answer (0x80202) before the client gives up
// on the server (-2), and every other request of every client is answered
// meanwhile; once the program lets go, the module answers again.
TEST_F(KivServerProgramTest, ARequestForAModuleAnotherProgramHoldsHoldsNoOtherRequestBack) {
    ModuleSim e611("E611", 0, "20", {"--recorder", dir_ / "card"});
    ASSERT_NE(e611.Port, 0u) << e611.Program.Output();
    WriteFile(dir_ / "kadc.ini", std::string("[Drivers]\nFolder=") + KNET_LIB_DIR +
                                     "\n[Sim8.0]\nSerial=8\nChannels=2\nDigitalLines=8\n"
                                     "DigitalInput=0x33\n[Module19.67]\nAddress=127.0.0.1\nPort=" +
                                     std::to_string(e611.Port) + "\n");
    StartServer();
    SrvInfo& info = *client_.Info();
    ASSERT_TRUE(
        WaitUntil([&] { return SrvLoad(info.QuantityModule) == 2; }, std::chrono::seconds(60)))
        << ReadFile(dir_ / "first.err");

    knet::testing::PeerProcess peer("E611", dir_ / "run", dir_ / "peer.err");
    ASSERT_TRUE(peer.Running());
    ASSERT_EQ(peer.Ask("open 0 " + std::to_string(e611.Port)), "0");
    ASSERT_EQ(peer.Ask("lock 0"), "0");

    // A client program asks for the held module's digital inputs.
    controls::HelperProcess held;
    ASSERT_EQ(held.ReadLine().substr(0, 9), "connect 0");
    ASSERT_TRUE(held.Send("request 2 19 67 0 0"));
    ASSERT_TRUE(WaitUntil([&] {
        for (const SrvClient& c : info.Client)
            if (SrvLoad(c.InUse) == 1 && SrvLoad(c.ReqPending) == 1 && SrvLoad(c.ReqValid) == 1 &&
                SrvLoad(c.ReqCode) == 2 && SrvLoad(c.ReqType) == 19)
                return true;
        return false;
    }));
    // Meanwhile another client's requests are answered: the module's rate as
    // the driver keeps it, and the other device's inputs.
    std::int32_t result = 0;
    EXPECT_EQ(client_.PostRequest(8, 19, 67, 0, 0, &result), 0);
    EXPECT_EQ(client_.PostRequest(2, 8, 0, 0, 0, &result), 0);
    EXPECT_EQ(result, 0x33);
    // The held request: the module did not answer, the server did.
    const std::string timedOut = std::to_string(KADC_E_TIMEOUT) + " 0";
    EXPECT_EQ(held.ReadLine(), timedOut);
    // The next one for that module is answered so at once: its earlier call
    // still waits on the module.
    EXPECT_EQ(held.Ask("request 4 19 67 1 0"), timedOut);

    // Let go: once the call that waited has ended, the module answers.
    ASSERT_EQ(peer.Ask("unlock 0"), "0");
    std::string answer;
    ASSERT_TRUE(WaitUntil([&] {
        answer = held.Ask("request 2 19 67 0 0");
        return answer != timedOut;
    })) << answer;
    EXPECT_EQ(answer.substr(0, 2), "0 ") << answer;
    EXPECT_EQ(held.Ask("quit"), "bye 0");
    EXPECT_EQ(peer.Ask("close 0"), "0");
    const std::string log = ReadFile(dir_ / "velkor.log");
    EXPECT_EQ(log.find("does not answer"), std::string::npos) << log;
    EXPECT_EQ(log.find("every module stops"), std::string::npos) << log;
}

// A recorder (a simulated device of type 12) whose commands another program
// (dataserver_recorder_holder) holds while KivServer takes its channels up again (the device list
// was written): its channel keeps the sensor read before, the hold is said once in the log, not as
// the recorder's fault, and the sensor is read once the program lets the recorder go. Beside it a
// device that has an entry in the list.
TEST_F(KivServerProgramTest, ARecordersSensorIsKeptWhileAnotherProgramHoldsItAndReadOnceLetGo) {
    WriteFile(dir_ / "kadc.ini",
              "[Sim8.0]\nSerial=8\nChannels=2\n"
              "[Sim12.0]\nName=REC12\nSerial=1201\nChannels=2\nRecorder=1\nCard=card\n");
    StartServer();
    SrvInfo& info = *client_.Info();
    constexpr int kRecorder = 2;  // the recorder's first channel, after the other device's two
    ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelName(kRecorder) == "Profile 0.0"; }))
        << client_.GetChannelName(kRecorder) << "\n"
        << ReadFile(dir_ / "first.err");
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir_ / "devices.cfg").size() > 0; }));

    // The other program, a process of its own: it holds the recorder's
    // commands and gives the active profile another sensor meanwhile.
    const std::string fifo = dir_ / "holder.in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int to = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer before the reader
    ASSERT_GE(to, 0);
    const pid_t holder = Spawn(RECORDER_HOLDER, {}, dir_ / "holder.err", dir_ / "holder.out", fifo);
    ASSERT_GT(holder, 0);
    struct Reap {
        int to;
        pid_t pid;
        ~Reap() {
            close(to);  // the end of its input ends it
            WaitExit(pid);
        }
    } reap{to, holder};
    std::size_t asked = 0;
    const auto ask = [&](const std::string& command) {
        const std::string line = command + "\n";
        EXPECT_EQ(write(to, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ++asked;
        std::vector<std::string> lines;
        WaitUntil([&] {
            lines.clear();
            std::istringstream out(ReadFile(dir_ / "holder.out"));
            for (std::string l; std::getline(out, l);)
                lines.push_back(l);
            return lines.size() >= asked;
        });
        return lines.size() >= asked ? lines[asked - 1]
                                     : "(no answer) " + ReadFile(dir_ / "holder.err");
    };
    ASSERT_EQ(ask("open 12 0"), "0");
    ASSERT_EQ(ask("lock"), "0");
    ASSERT_EQ(ask("profile Geophone m/s 0.25"), "0");

    // The list written again: the server takes its channels up again.
    const std::uint32_t version = SrvLoad(info.TableVersion);
    WriteFile(dir_ / "devices.cfg", ReadFile(dir_ / "devices.cfg"));
    const std::string held =
        "KivServer: module REC12 (type 12, serial 1201): the sensor of the recorder cannot be "
        "read now: another program holds the recorder's commands (its command lock); the channel "
        "keeps the sensor read before, and the sensor is read once that program lets the "
        "recorder go";
    const auto said = [&](const std::string& line) {
        const std::string log = ReadFile(dir_ / "velkor.log");
        int n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return said(held) == 1; }, std::chrono::seconds(60)))
        << ReadFile(dir_ / "velkor.log");
    EXPECT_NE(SrvLoad(info.TableVersion), version);
    EXPECT_EQ(client_.GetChannelName(kRecorder), "Profile 0.0");

    // Let go: the sensor is read, said once, and the channel shows it.
    ASSERT_EQ(ask("unlock"), "0");
    ASSERT_TRUE(WaitUntil([&] { return client_.GetChannelName(kRecorder) == "Geophone"; },
                          std::chrono::seconds(60)))
        << client_.GetChannelName(kRecorder);
    EXPECT_EQ(client_.GetChannelUnits(kRecorder), "m/s");
    ASSERT_TRUE(WaitUntil([&] {
        return said(
                   "KivServer: module REC12 (type 12, serial 1201): the sensor of the recorder is "
                   "read, now that the other program has let the recorder go") == 1;
    }));
    EXPECT_EQ(said(held), 1);
    EXPECT_EQ(said("does not answer"), 0);
    EXPECT_EQ(ask("close"), "0");
}

// Two simulated devices of one type whose serials share their low 16 bits
// (4465 and 70001 = 65536 + 4465: their channels' identity words are alike)
// beside a third device. A channel switched off on the first and a rate set
// on the second restart each its own device: the other twin streams on, its
// samples numbered on. Two playbacks and their ends leave every channel on
// its own slot, under its own name (the devices take their entries of
// devices.cfg again at the end, so the channel switched off by the client
// alone is on again).
TEST_F(KivServerProgramTest, TwinsWhoseSerialsShareTheirLow16BitsKeepTheirOwnSlots) {
    WriteFile(dir_ / "kadc.ini",
              "[Sim8.0]\nName=TWIN\nSerial=4465\nChannels=2\nFrequencies=1000,2000\n"
              "[Sim8.1]\nName=TWIN\nSerial=70001\nChannels=2\nFrequencies=1000,2000\n"
              "[Sim9.0]\nName=THIRD\nSerial=9\nChannels=2\n");
    const std::string folder = RecordedFolder(dir_ / "rec", "Rec\nFRQ 100\nFORMAT f2\n", 400);
    StartServer();
    SrvInfo& info = *client_.Info();
    // Each slot: the whole serial of the module whose samples it gets, the
    // channel, the kind and the name.
    const auto table = [&] {
        std::string text;
        for (int s = 0; s < std::min(SrvLoad(info.QuantityChannel), 400); ++s) {
            const SrvChannel& c = info.Chan[s];
            const int m = c.ModuleIndex;
            text += (m >= 0 && m < SrvLoad(info.QuantityModule)
                         ? std::to_string(info.Module[m].SerialNumber)
                         : std::string("-")) +
                    "/" + std::to_string(c.ChannelIndex) + ":" + std::to_string(c.Kind) + " " +
                    client_.GetChannelName(s) + "; ";
        }
        return text;
    };
    const std::string atStart =
        "4465/0:0 Sig_1_1; 4465/1:0 Sig_1_2; 70001/0:0 Sig_2_1; 70001/1:0 Sig_2_2; "
        "9/0:0 Sig_3_1; 9/1:0 Sig_3_2; ";
    ASSERT_TRUE(WaitUntil([&] { return table() == atStart; }, std::chrono::seconds(60)))
        << table() << ReadFile(dir_ / "first.err");
    const auto total = [&](int s) {
        return std::atomic_ref<std::int64_t>(info.PhysChan[s].Total).load();
    };
    const auto logged = [&](const std::string& line) {
        return ReadFile(dir_ / "velkor.log").find(line) != std::string::npos;
    };
    struct Change {
        const char* what;
        std::function<void()> make;
        std::string said;
        int other;  // the first slot of the twin left alone
        std::string after;
    };
    const Change changes[] = {
        {"the first twin's second channel switched off by a client",
         [&] {
             WriteFile(dir_ / "client.in", "enable 0 1 0\nquit\n");
             const pid_t helper = Spawn(DSRV_CLIENT_HELPER, {}, dir_ / "client.err",
                                        dir_ / "client.out", dir_ / "client.in");
             EXPECT_EQ(WaitExit(helper), 0) << ReadFile(dir_ / "client.err");
             EXPECT_NE(ReadFile(dir_ / "client.out").find("\n0\nbye 0"), std::string::npos)
                 << ReadFile(dir_ / "client.out");
         },
         "KivServer: module TWIN (type 8, serial 4465) restarts alone: its channel mask changed "
         "from 0x3 to 0x1; the other devices stream on",
         2,
         "4465/0:0 Sig_1_1; 4465/1:4 Sig_1_2; 70001/0:0 Sig_2_1; 70001/1:0 Sig_2_2; "
         "9/0:0 Sig_3_1; 9/1:0 Sig_3_2; "},
        {"a rate set on the second twin by a client's request",
         [&] { EXPECT_EQ(client_.SetDeviceFrequency(1, 2000), 2000); },
         "KivServer: module TWIN (type 8, serial 70001) restarts alone: its rate changed from "
         "1000 to 2000 Hz; the other devices stream on",
         0,
         "4465/0:0 Sig_1_1; 4465/1:4 Sig_1_2; 70001/0:0 Sig_2_1; 70001/1:0 Sig_2_2; "
         "9/0:0 Sig_3_1; 9/1:0 Sig_3_2; "},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        // The twin left alone: the samples its rings hold never drop (a
        // table built anew gives it its own rings back, not fresh ones).
        std::int32_t held = 0;
        bool dropped = false;
        const auto look = [&] {
            const std::int32_t now = HeldSamples(info.PhysChan[c.other], 0);
            dropped = dropped || now < held;
            held = now;
            return held;
        };
        ASSERT_TRUE(WaitUntil([&] { return look() > 1000; }));
        const std::int64_t before = total(c.other);
        const std::int64_t start = info.PhysChan[c.other].StartSample;
        c.make();
        ASSERT_TRUE(
            WaitUntil([&] { return look() > 0 && logged(c.said); }, std::chrono::seconds(60)))
            << ReadFile(dir_ / "velkor.log");
        EXPECT_TRUE(WaitUntil([&] { return look() > 0 && table() == c.after; })) << table();
        ASSERT_TRUE(WaitUntil([&] { return look() > 0 && total(c.other) > before + 1000; }));
        EXPECT_FALSE(dropped) << "the twin's samples were dropped at the change";
        EXPECT_EQ(info.PhysChan[c.other].StartSample, start) << "numbered anew";
    }
    EXPECT_EQ(info.Module[0].Info.FreqADC, 1000.0);
    EXPECT_EQ(info.Module[1].Info.FreqADC, 2000.0);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("playback " + std::to_string(round + 1));
        const pid_t player =
            Spawn(KIVSERVER_MONITOR, {"--play", folder, "--count", "2", "--interval", "300"},
                  dir_ / "play.err", dir_ / "play.out");
        ASSERT_GT(player, 0);
        const int status = WaitExit(player, 120);
        ASSERT_TRUE(WIFEXITED(status)) << ReadFile(dir_ / "play.err");
        EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(dir_ / "play.err");
        EXPECT_TRUE(WaitUntil([&] { return SrvLoad(info.FileMode) == 0 && table() == atStart; },
                              std::chrono::seconds(60)))
            << table() << "\nat the start: " << atStart << "\n"
            << ReadFile(dir_ / "velkor.log");
    }
}

}  // namespace
}  // namespace velkor::dataserver
