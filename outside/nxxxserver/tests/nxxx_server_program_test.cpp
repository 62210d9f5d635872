// nxxx-server as a program: how its start-up ends on a stop signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "velkor/ipc/SharedMemory.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/Strace.h"
#include "velkor/testing/Wait.h"

namespace {

using velkor::testing::ChildProcess;

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class NxxxServerProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VELKOR_SHM_PREFIX", ("nxsp" + std::to_string(getpid()) + "-").c_str(), 1);
        block_ = "/dev/shm" + velkor::ipc::SharedMemoryName("MyDataN000");
    }
    void TearDown() override {
        unlink(block_.c_str());
        unlink(("/dev/shm" + velkor::ipc::SharedMemoryName("MyDataN000.lock")).c_str());
        unsetenv("VELKOR_SHM_PREFIX");
    }
    std::string block_;
};

// A stop signal whose grace runs out while the server makes its block: the
// block is removed whole once it is made, never left behind empty, and the
// next start publishes as ever. strace holds the server in the block's
// creation, past the grace, with the object already there.
TEST_F(NxxxServerProgramTest, AStopSignalWhileTheBlockIsMadeLeavesNoBlock) {
    const std::string strace = velkor::testing::UsableStrace();
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed or may not trace here (scripts/install-deps "
                        "installs it)";
    const char* asan = std::getenv("ASAN_OPTIONS");
    // LeakSanitizer cannot run under a tracer.
    const std::string noLeakCheck = "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                                    (asan != nullptr && *asan != 0 ? ":" : "") + "detect_leaks=0";
    ChildProcess tracer(
        strace,
        {"-f", "-qq", "-o", "/dev/null", "-P", block_, "-e", "trace=openat", "-e",
         "inject=openat:delay_exit=10000000", NXXX_SERVER, "--scripted", "--demo", "1"},
        {noLeakCheck});
    ASSERT_TRUE(tracer.Started());
    ASSERT_TRUE(velkor::testing::WaitUntil([&] { return Exists(block_) || !tracer.Running(); },
                                           std::chrono::seconds(60)))
        << tracer.Output();
    const pid_t server = velkor::testing::ChildOf(tracer.Pid());
    ASSERT_GT(server, 0) << tracer.Output();
    kill(server, SIGTERM);
    const int status = tracer.WaitFor(std::chrono::seconds(120));
    if (status == -1)
        kill(server, SIGKILL);
    // Cut during its start-up, or, on a machine so busy that the signal came
    // after it, stopped as a running server is.
    EXPECT_TRUE(status == 128 + SIGTERM || status == 0) << status << "\n" << tracer.Output();
    EXPECT_FALSE(Exists(block_)) << "the block was left behind\n" << tracer.Output();
    if (status != 0) {
        EXPECT_EQ(tracer.Output().find("published"), std::string::npos) << tracer.Output();
    }

    ChildProcess next(NXXX_SERVER, {"--scripted", "--demo", "1"});
    EXPECT_TRUE(next.ReadUntil("published 1 devices", 60000)) << next.Output();
    EXPECT_EQ(next.Stop(SIGTERM), 0) << next.Output();
    EXPECT_FALSE(Exists(block_));
}

// One server per user: a second start says which process runs and ends,
// leaving the first one's block alone, which the first removes when it stops.
TEST_F(NxxxServerProgramTest, ASecondServerIsRefusedAndTheFirstKeepsItsBlock) {
    ChildProcess first(NXXX_SERVER, {"--scripted", "--demo", "2"});
    ASSERT_TRUE(first.ReadUntil("published 2 devices", 60000)) << first.Output();
    struct stat before {};
    ASSERT_EQ(stat(block_.c_str(), &before), 0);

    ChildProcess second(NXXX_SERVER, {"--scripted", "--demo", "1"});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(second.Output(),
              "nxxx-server: already running (process " + std::to_string(first.Pid()) + ")\n");
    struct stat after {};
    ASSERT_EQ(stat(block_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    EXPECT_EQ(first.Stop(SIGTERM), 0) << first.Output();
    EXPECT_FALSE(Exists(block_));
    ChildProcess next(NXXX_SERVER, {"--scripted", "--demo", "1"});
    EXPECT_TRUE(next.ReadUntil("published 1 devices", 60000)) << next.Output();
    EXPECT_EQ(next.Stop(SIGTERM), 0) << next.Output();
}

}  // namespace
