// Which configuration KADC uses: the one the running data server published,
// whatever the process's own file says; its own file only while no live
// server publishes one. What another process published is taken only when
// the record is sound.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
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
        EXPECT_TRUE(peer->ReadUntil("serving")) << peer->Output();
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

}  // namespace
}  // namespace velkor::kadc
