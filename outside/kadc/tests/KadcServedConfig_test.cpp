// Which configuration KADC uses: the one the running data server published,
// whatever the process's own file says; its own file only while no live
// server publishes one. What another process published is taken only when
// the record is sound.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "../src/ConfigPublication.h"
#include "KadcFixture.h"
#include "velkor/ipc/InstanceLock.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/testing/ChildProcess.h"

namespace velkor::kadc {
namespace {

using velkor::testing::ChildProcess;

// The client's own file: device 8.0 with another channel count (so another
// shared object size) than the servers below give it, and a device 3.0 that
// no server has.
constexpr const char* kOwnFile = "[Sim8.0]\nChannels=2\n[Sim3.0]\nChannels=1\n";

class KadcServedConfigTest : public KadcTest {
protected:
    void SetUp() override {
        KadcTest::SetUp();
        UseConfig(kOwnFile);
    }
    // A publisher that was killed leaves its record and its lock behind.
    void TearDown() override {
        ipc::SharedMemory::Unlink(ipc::SharedMemoryName(kConfigPublicationName));
        ipc::SharedMemory::Unlink(ipc::SharedMemoryName(kDataServerLockName));
        KadcTest::TearDown();
    }

    // A process publishing `ini` as its configuration, as a data server
    // does; `name` is the file's name as its VELKOR_KADC_CONFIG gives it,
    // relative to `folder` where the process runs.
    std::unique_ptr<ChildProcess> Serve(const std::string& ini, const std::string& name = "",
                                        const std::string& folder = "") {
        const std::string file = name.empty() ? dir_ / "server.ini" : name;
        velkor::testing::WriteFile(folder.empty() ? file : folder + "/" + file, ini);
        std::vector<std::string> args;
        if (!folder.empty())
            args.push_back(folder);
        auto peer = std::make_unique<ChildProcess>(
            KADC_SERVING_PEER, args, std::vector<std::string>{"VELKOR_KADC_CONFIG=" + file});
        // Its line alone: the program's name, which starts what it says
        // on standard error, holds the word too.
        std::string line;
        do
            line = peer->ReadLineWith("serving");
        while (!line.empty() && line != "serving");
        EXPECT_EQ(line, "serving") << peer->Output();
        return peer;
    }

    // The ADC channels of a device as this process opens it; -1 when it does
    // not open.
    static int Channels(int type, int number) {
        if (KOpen(type, number) != KADC_OK)
            return -1;
        std::int32_t n = -2;
        KGetQuantityChannelADC(type, number, &n);
        KClose(type, number);
        return n;
    }
};

TEST_F(KadcServedConfigTest, ClientsOpenTheServersDevicesAndTheirOwnOnlyWithoutOne) {
    EXPECT_EQ(Channels(8, 0), 2) << "no server: the own file";
    EXPECT_EQ(Channels(3, 0), 1);

    auto server = Serve("[Sim8.0]\nChannels=8\n");
    EXPECT_EQ(Channels(8, 0), 8) << "the server's device, at its size";
    EXPECT_EQ(Channels(3, 0), -1) << "a device only the own file names";
    EXPECT_EQ(ConfigError(), "");

    // A server that died leaves its record behind: not taken.
    server->Stop(SIGKILL);
    EXPECT_EQ(Channels(8, 0), 2);
    EXPECT_EQ(Channels(3, 0), 1);

    // The next server replaces it; one that ends takes its record back.
    server = Serve("[Sim8.0]\nChannels=6\n");
    EXPECT_EQ(Channels(8, 0), 6);
    EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Output();
    EXPECT_EQ(Channels(8, 0), 2);
    struct stat st {};
    EXPECT_NE(stat(("/dev/shm" + ipc::SharedMemoryName(kConfigPublicationName)).c_str(), &st), 0);
}

// A server started on a relative name publishes the file's absolute path,
// so that a client elsewhere finds a recorder's card beside the server's
// file; a second publisher is refused while the first lives.
TEST_F(KadcServedConfigTest, TheFileIsNamedAbsolutelyAndASecondPublisherIsRefused) {
    const std::string ini = "[Sim16.0]\nRecorder=1\nCard=card16\n";
    auto server = Serve(ini, "kadc.ini", dir_.Path());
    const auto published = ReadPublishedConfig();
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->Publisher.Pid, server->Pid());
    EXPECT_EQ(published->Text.Path, dir_ / "kadc.ini");
    EXPECT_EQ(published->Text.Bytes, ini);
    EXPECT_EQ(ParseConfig(published->Text).Sims.at({16, 0}).Recorder.Card.string(),
              dir_ / "card16");

    ChildProcess second(KADC_SERVING_PEER, {}, {"VELKOR_KADC_CONFIG=" + (dir_ / "kadc.ini")});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(second.Output(), "refused: process " + std::to_string(server->Pid()) +
                                   " publishes its configuration\n");
    EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Output();
}

// Records another process may leave: each unsound one, or one of a process
// that is not the running data server (the holder of its lock), is not
// taken, and the process opens what its own file names.
TEST_F(KadcServedConfigTest, AnUnsoundRecordIsNotTaken) {
    const std::string name = ipc::SharedMemoryName(kConfigPublicationName);
    const std::string text = "[Sim8.0]\nChannels=8\n";
    // The record's publisher: a process that holds the data server's lock.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ipc::InstanceLock lock;
        const char taken =
            lock.Take(kDataServerLockName, "holder") == ipc::InstanceLock::Result::kTaken;
        (void)!write(ready[1], &taken, 1);
        pause();
        _exit(0);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{holder};
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(taken, 1);
    const std::int32_t publisher = static_cast<std::int32_t>(holder);
    const std::int32_t parent = static_cast<std::int32_t>(getppid());
    struct Case {
        const char* what;
        std::function<void(PublishedRecord&)> spoil;
        bool taken = false;
        mode_t mode = 0600;
    };
    const Case cases[] = {
        {"sound", [](PublishedRecord&) {}, true},
        {"withdrawn", [](PublishedRecord& r) { r.Magic = 0; }},
        {"another layout", [](PublishedRecord& r) { r.Layout = kPublishedLayout + 1; }},
        {"publisher ended", [](PublishedRecord& r) { r.StartTicks += 1; }},
        {"publisher not the data server",
         [parent](PublishedRecord& r) {
             r.Pid = parent;
             r.StartTicks = ipc::ProcessStartTicks(parent);
         }},
        {"published by this process", [](PublishedRecord& r) { r.Pid = getpid(); }},
        {"path past its field", [](PublishedRecord& r) { r.PathBytes = kPublishedMaxPath; }},
        {"error past its field", [](PublishedRecord& r) { r.ErrorBytes = kPublishedMaxError; }},
        {"text past 1 MiB", [](PublishedRecord& r) { r.TextBytes = kMaxConfigBytes + 1; }},
        {"relative path", [](PublishedRecord& r) { r.Path[0] = 'c'; }},
        {"NUL in the path", [](PublishedRecord& r) { r.Path[3] = '\0'; }},
        {"readable by others", [](PublishedRecord&) {}, false, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto shm = ipc::SharedMemory::Create(name, sizeof(PublishedRecord));
            ASSERT_NE(shm, nullptr);
            auto& r = *static_cast<PublishedRecord*>(shm->Data());
            r.Magic = kPublishedMagic;
            r.Layout = kPublishedLayout;
            r.Pid = publisher;
            r.StartTicks = ipc::ProcessStartTicks(publisher);
            const std::string path = "/cfg/kadc.ini";
            std::memcpy(r.Path, path.data(), path.size());
            r.PathBytes = static_cast<std::uint32_t>(path.size());
            std::memcpy(r.Text, text.data(), text.size());
            r.TextBytes = static_cast<std::uint32_t>(text.size());
            c.spoil(r);
            ASSERT_EQ(chmod(("/dev/shm" + name).c_str(), c.mode), 0);
        }
        EXPECT_EQ(ReadPublishedConfig().has_value(), c.taken);
        EXPECT_EQ(Channels(8, 0), c.taken ? 8 : 2);
        ipc::SharedMemory::Unlink(name);
    }
}

// The configuration a process takes up is described (file, why it gave
// nothing, what of it is not used, its devices), and its problems are said
// once, on standard error after the program's name unless the program says
// them itself; every good section is used.
TEST_F(KadcServedConfigTest, TheConfigurationTakenUpIsDescribedAndItsProblemsSaidOnce) {
    UseConfig("[Sim8.0]\nChannels=2\n[Sim9.0\nChannels=1\n[Sim3.0]\nChannels=40\n");
    const std::string path = dir_ / "kadc.ini";
    const std::vector<std::string> problems = {
        path +
            ", line 3: \"[Sim9.0\": a section header needs its closing \"]\"; the section is not "
            "used (lines 3 to 4)",
        path + ", line 6: \"Channels=40\": Channels is a whole number from 0 to 32; it stays 8"};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Channels(8, 0), 2);
    EXPECT_EQ(Channels(3, 0), 8);
    EXPECT_EQ(Channels(9, 0), -1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "kadc_tests: " + problems[0] + "\nkadc_tests: " + problems[1] + "\n");
    const ConfigurationReport report = DescribeConfiguration();
    EXPECT_EQ(report.Path, path);
    EXPECT_EQ(report.Unread, "");
    EXPECT_EQ(report.Problems, problems);
    ASSERT_EQ(report.Devices.size(), 2u);
    EXPECT_EQ(report.Devices[0].Type, 3);
    EXPECT_EQ(report.Devices[1].Type, 8);
    EXPECT_TRUE(report.Devices[1].Simulated);

    // A file that gives nothing says why; one that cannot be read is a
    // problem too, a missing or empty one is not.
    std::vector<std::string> heard;
    SetConfigProblemsReporter([&](const std::string& line) { heard.push_back(line); });
    std::filesystem::create_directory(dir_ / "folder.ini");
    velkor::testing::WriteFile(dir_ / "empty.ini", "");
    const struct {
        std::string file;
        std::string unread;
        bool said;
    } cases[] = {{dir_ / "missing.ini", "No such file or directory", false},
                 {dir_ / "empty.ini", "it is empty", false},
                 {dir_ / "folder.ini", "it is a folder", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        heard.clear();
        setenv("VELKOR_KADC_CONFIG", c.file.c_str(), 1);
        ResetLibrary();
        const ConfigurationReport r = DescribeConfiguration();
        EXPECT_EQ(r.Path, c.file);
        EXPECT_EQ(r.Unread, c.unread);
        EXPECT_TRUE(r.Devices.empty());
        EXPECT_EQ(heard, c.said
                             ? std::vector<std::string>{"cannot read the KADC configuration file " +
                                                        c.file + ": " + c.unread}
                             : std::vector<std::string>{});
    }
    SetConfigProblemsReporter({});
}

// A client says the problems of the running server's configuration when it
// takes it up, and again for each server it follows.
TEST_F(KadcServedConfigTest, AClientSaysTheProblemsOfEachServersConfigurationItTakesUp) {
    std::vector<std::string> heard;
    SetConfigProblemsReporter([&](const std::string& line) { heard.push_back(line); });
    auto server = Serve("[Sim8.0]\nChannels=8\nChanels=4\n");
    EXPECT_EQ(Channels(8, 0), 8);
    EXPECT_EQ(Channels(8, 0), 8);
    const std::string line = (dir_ / "server.ini") +
                             ", line 3: \"Chanels=4\": [Sim8.0] has no key Chanels; it is not used";
    EXPECT_EQ(heard, std::vector<std::string>{line});
    EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Output();
    server = Serve("[Sim8.0]\nChannels=8\nChanels=4\n");
    EXPECT_EQ(Channels(8, 0), 8);
    EXPECT_EQ(heard, (std::vector<std::string>{line, line}));
    EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Output();
    SetConfigProblemsReporter({});
}

}  // namespace
}  // namespace velkor::kadc
