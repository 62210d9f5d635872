// The one-copy rule between real processes (the lock is per process): a
// second start brings the first forward, from any session; a first copy that
// never answers lets the second end alone; a copy that died leaves nothing
// that stops the next one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <string>

#include "velkor/devicemanager/app/single_instance.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"

namespace {

using velkor::testing::ChildProcess;

class InstanceProcessesTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VELKOR_SHM_PREFIX", ("dminp" + std::to_string(getpid()) + "-").c_str(), 1);
        setenv("VELKOR_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    }
    void TearDown() override {
        shm_unlink(velkor::ipc::SharedMemoryName(velkor::single_instance::lock_base).c_str());
        unsetenv("VELKOR_SHM_PREFIX");
        unsetenv("VELKOR_RUNTIME_DIR");
    }

    // Starts a first copy and returns the path it listens at.
    static std::string Listening(ChildProcess& first) {
        EXPECT_TRUE(first.ReadUntil("first"));
        const std::string line = first.ReadLine(30000);
        EXPECT_EQ(line.rfind("listening ", 0), 0u) << first.Output();
        return line.substr(std::string("listening ").size());
    }

    // A second start's outcome and exit status. On a machine too busy to
    // answer within the limit a start ends with no_answer: that is tried
    // again, so only an answer that never comes fails.
    static std::string SecondStart(const std::vector<std::string>& env = {}) {
        std::string outcome;
        for (int attempt = 0; attempt < 3; ++attempt) {
            ChildProcess second(INSTANCE_PEER, {}, env);
            const std::string line = second.ReadLine(30000);
            EXPECT_EQ(second.Wait(), 0) << second.Output();
            outcome = line;
            if (outcome != "no_answer")
                break;
        }
        return outcome;
    }

    static bool Exists(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0;
    }

    velkor::testing::TempDir dir_;
};

TEST_F(InstanceProcessesTest, ASecondStartFromAnySessionBringsTheFirstForwardAndEnds) {
    ChildProcess first(INSTANCE_PEER, {});
    const std::string socket = Listening(first);
    EXPECT_TRUE(Exists(socket));

    EXPECT_EQ(SecondStart(), "forwarded");
    EXPECT_TRUE(first.ReadUntil("raised"));
    // Another login session has another runtime folder; the lock is the same.
    EXPECT_EQ(SecondStart({"VELKOR_RUNTIME_DIR=" + (dir_ / "other-session")}), "forwarded");
    EXPECT_TRUE(first.ReadUntil("raised"));

    // A test prefix of its own is another user's world: a first copy there.
    ChildProcess apart(INSTANCE_PEER, {},
                       {"VELKOR_SHM_PREFIX=dminq" + std::to_string(getpid()) + "-"});
    EXPECT_TRUE(apart.ReadUntil("first"));
    EXPECT_EQ(apart.Stop(SIGTERM), 0);

    EXPECT_EQ(first.Stop(SIGTERM), 0);
    EXPECT_FALSE(Exists(socket));
    EXPECT_FALSE(Exists("/dev/shm" + velkor::ipc::SharedMemoryName("KivPanel_WRITER_OR_READER")));
}

TEST_F(InstanceProcessesTest, AFirstCopyThatNeverAnswersLetsTheSecondEndAlone) {
    ChildProcess first(INSTANCE_PEER, {"mute"});
    const std::string socket = Listening(first);
    ChildProcess second(INSTANCE_PEER, {});
    EXPECT_EQ(second.ReadLine(30000), "no_answer");
    EXPECT_EQ(second.Wait(), 0);
    // The running copy and its objects are untouched.
    EXPECT_EQ(kill(first.Pid(), 0), 0);
    EXPECT_TRUE(Exists(socket));
    EXPECT_EQ(first.Stop(SIGTERM), 0);
    EXPECT_EQ(first.Output().find("raised"), std::string::npos);
}

TEST_F(InstanceProcessesTest, ACopyThatDiedLeavesTheNextOneFirst) {
    std::string stale;
    {
        ChildProcess dead(INSTANCE_PEER, {});
        stale = Listening(dead);
        dead.Stop(SIGKILL);
    }
    // Its lock went with it; its socket stayed until the next first copy.
    EXPECT_TRUE(Exists(stale));
    ChildProcess next(INSTANCE_PEER, {});
    const std::string socket = Listening(next);
    EXPECT_NE(socket, stale);
    EXPECT_FALSE(Exists(stale));
    EXPECT_EQ(SecondStart(), "forwarded");
    EXPECT_TRUE(next.ReadUntil("raised"));
    EXPECT_EQ(next.Stop(SIGTERM), 0);
}

// A first copy that cannot write its text into the lock (a file size limit
// of 0: the lock is a file of the memory file system) says so with the
// reason; a second start finds it all the same, by the process the kernel
// says holds the lock, and brings it forward rather than calling it silent.
TEST_F(InstanceProcessesTest, AFirstCopyThatCouldNotNoteItselfIsStillReached) {
    ChildProcess first("/bin/sh", {"-c", std::string("ulimit -f 0 && exec ") + INSTANCE_PEER});
    Listening(first);
    EXPECT_NE(first.Output().find("KivDeviceManager: cannot note the process id in the lock /"),
              std::string::npos)
        << first.Output();
    EXPECT_NE(first.Output().find(": File too large\n"), std::string::npos) << first.Output();
    EXPECT_NE(first.Output().find("KivDeviceManager: cannot note the socket in the lock: File too "
                                  "large; a second start finds it by this process's id\n"),
              std::string::npos)
        << first.Output();
    EXPECT_EQ(SecondStart(), "forwarded");
    EXPECT_TRUE(first.ReadUntil("raised"));
    EXPECT_EQ(first.Stop(SIGTERM), 0);
}

}  // namespace
