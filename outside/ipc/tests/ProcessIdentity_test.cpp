#include "velkor/ipc/ProcessIdentity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velkor::ipc {
namespace {

TEST(ProcessIdentityTest, TheCurrentProcessIsAliveUnderItsOwnStartTimeOnly) {
    const ProcessIdentity self = CurrentProcess();
    EXPECT_EQ(self.Pid, getpid());
    EXPECT_NE(self.StartTicks, 0u);
    EXPECT_TRUE(ProcessAlive(self));
    EXPECT_FALSE(ProcessAlive({self.Pid, self.StartTicks + 1}));  // a reused id
    EXPECT_FALSE(ProcessAlive({self.Pid, 0}));  // no start time: not whoever has the id
    EXPECT_FALSE(ProcessAlive({1, 0}));
    EXPECT_FALSE(ProcessAlive({0, 0}));
    EXPECT_FALSE(ProcessAlive({-5, 0}));
}

TEST(ProcessIdentityTest, AChildThatEndedIsGoneEvenBeforeItIsReaped) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    // Until waitpid the child is a zombie: gone for our purposes.
    for (int i = 0; i < 5000 && ProcessStartTicks(child) != 0; ++i)
        usleep(1000);
    EXPECT_EQ(ProcessStartTicks(child), 0u);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(ProcessAlive({child, 0}));
}

}  // namespace
}  // namespace velkor::ipc
