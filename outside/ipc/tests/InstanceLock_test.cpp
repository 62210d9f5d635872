/*
 * Tests a one-per-user lock kept in a shared memory object: taking it against a second taker,
 * reading the holder's text, what Release and a dead holder leave behind, and refusing an object
 * others could reach or a bad prefix. Each test runs under a name prefix holding this process's
 * id, so parallel runs never share an object, and TearDown removes whatever object a test left.
 */
#include "velkor/ipc/InstanceLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "velkor/ipc/SharedMemory.h"

namespace velkor::ipc {
namespace {

constexpr const char* kBase = "test.lock";
using Result = InstanceLock::Result;

// flock belongs to the open file description: two takes in one process
// contend exactly as two processes do.
class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable must be set before SharedMemoryName runs, since that call reads it to build
        // the name.
        setenv("VELKOR_SHM_PREFIX", ("ilt" + std::to_string(getpid()) + "-").c_str(), 1);
        name_ = SharedMemoryName(kBase);
    }
    void TearDown() override {
        shm_unlink(name_.c_str());
        unsetenv("VELKOR_SHM_PREFIX");
    }
    std::string name_;
};

TEST_F(InstanceLockTest, TheFirstHoldsASecondReadsItsTextAndReleaseFreesTheName) {
    InstanceLock first;
    ASSERT_EQ(first.Take(kBase, "test"), Result::kTaken);
    EXPECT_TRUE(first.Held());

    InstanceLock second;
    EXPECT_EQ(second.Take(kBase, "test"), Result::kHeld);
    EXPECT_FALSE(second.Held());
    // Before any Write, the text a fresh holder leaves is its process id.
    EXPECT_EQ(second.Holder(), std::to_string(getpid()));
    // The kernel names the holder, whatever its text says.
    ASSERT_TRUE(first.Write("4242\n"));
    // HolderPid reports the real holder, not the "4242" just written.
    EXPECT_EQ(InstanceLock::HolderPid(kBase), getpid());

    // A longer text, then a shorter one: the reader sees exactly the last.
    ASSERT_TRUE(first.Write("1234\n/run/a/very/long/path.sock\n"));
    ASSERT_TRUE(first.Write("1234\n/x\n"));
    EXPECT_EQ(InstanceLock::ReadHolder(kBase).value_or("none"), "1234\n/x\n");
    // A text one byte over kMaxPayload is refused, as is any Write from a lock that is not held.
    EXPECT_FALSE(first.Write(std::string(InstanceLock::kMaxPayload + 1, 'x')));
    EXPECT_FALSE(second.Write("not mine"));

    // Moving keeps the one lock.
    InstanceLock moved = std::move(first);
    // The moved-from lock gives up its hold; the second taker is still turned away.
    EXPECT_FALSE(first.Held());
    EXPECT_EQ(second.Take(kBase, "test"), Result::kHeld);

    moved.Release();
    struct stat st {};
    // Release removes the object itself, so nothing is left under /dev/shm.
    EXPECT_NE(stat(("/dev/shm" + name_).c_str(), &st), 0);
    EXPECT_FALSE(InstanceLock::ReadHolder(kBase).has_value());
    EXPECT_EQ(InstanceLock::HolderPid(kBase), 0);
    EXPECT_EQ(second.Take(kBase, "test"), Result::kTaken);
}

TEST_F(InstanceLockTest, AHolderThatDiedLeavesItsTextButNotItsLock) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        InstanceLock lock;
        if (lock.Take(kBase, "child") != Result::kTaken || !lock.Write("dead\n"))
            _exit(1);
        // _exit skips destructors, so Release never runs.
        _exit(0);  // ends without releasing: only the kernel drops the lock
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(InstanceLock::HolderPid(kBase), 0) << "the object stays, held by nobody";

    InstanceLock lock;
    ASSERT_EQ(lock.Take(kBase, "test"), Result::kTaken);
    // Previous gives the text the dead holder wrote.
    EXPECT_EQ(lock.Previous(), "dead\n");
    EXPECT_EQ(InstanceLock::ReadHolder(kBase).value_or(""), std::to_string(getpid()));
}

TEST_F(InstanceLockTest, ALockOthersCouldReachIsRefused) {
    const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Mode 0644 lets others read the object, which Take must refuse as a fault.
    ASSERT_EQ(fchmod(fd, 0644), 0);
    close(fd);
    InstanceLock lock;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lock.Take(kBase, "test"), Result::kFault);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "test: the lock " + name_ + " belongs to another user or is not private"),
              std::string::npos);
    EXPECT_FALSE(InstanceLock::ReadHolder(kBase).has_value());

    // The slash makes the prefix invalid, so no name can be built at all.
    setenv("VELKOR_SHM_PREFIX", "../bad", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lock.Take(kBase, "test"), Result::kFault);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "test: VELKOR_SHM_PREFIX gives no valid shared memory name"),
              std::string::npos);
}

}  // namespace
}  // namespace velkor::ipc
