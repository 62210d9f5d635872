// The program as a user starts it: one instance, a block a client can map,
// a clean end on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "velkor/controls/DataServerCtrl.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

extern char** environ;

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

TEST(KivServerProgramTest, RunsAloneServesTheBlockAndEndsOnSigterm) {
    velkor::testing::TempDir dir;
    const std::string runtime = dir / "run";
    setenv("VELKOR_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("VELKOR_SHM_PREFIX", ("kivpt" + std::to_string(getpid()) + "-").c_str(), 1);
    WriteFile(dir / "paths.ini",
              "[Paths]\nDirConfig=" + dir.Path() + "/\nDirCorrect=" + dir.Path() + "/\n");
    setenv("VELKOR_PATHS_INI", (dir / "paths.ini").c_str(), 1);
    setenv("VELKOR_LOG_DIR", dir.Path().c_str(), 1);
    setenv("VELKOR_KADC_CONFIG", (dir / "none.ini").c_str(), 1);
    const std::string log = dir / "velkor.log";

    const pid_t server = Start(dir / "first.err");
    ASSERT_GT(server, 0);
    ASSERT_TRUE(WaitUntil([&] {
        return ReadFile(log).find("start-up stops") != std::string::npos;
    })) << ReadFile(dir / "first.err");

    velkor::controls::CDataServerCtrl client;
    EXPECT_EQ(client.Connect(), 0);  // the block the server attached

    const pid_t second = Start(dir / "second.err");
    ASSERT_GT(second, 0);
    const int refused = WaitExit(second);
    EXPECT_TRUE(WIFEXITED(refused));
    EXPECT_EQ(WEXITSTATUS(refused), 1);
    EXPECT_NE(
        ReadFile(dir / "second.err").find("already running (process " + std::to_string(server)),
        std::string::npos)
        << ReadFile(dir / "second.err");

    ASSERT_EQ(kill(server, SIGTERM), 0);
    const int ended = WaitExit(server);
    EXPECT_TRUE(WIFEXITED(ended));
    EXPECT_EQ(WEXITSTATUS(ended), 0);
    EXPECT_NE(ReadFile(log).find("KivServer: OnClose - "), std::string::npos);
    EXPECT_EQ(client.GetChannelStatus(0), velkor::controls::kDsrvNoServer);
    EXPECT_EQ(client.Disconnect(), 0);

    // The lock went with the process.
    const int fd = open((runtime + "/KIVSERVER.EXE.lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
    for (const char* v : {"VELKOR_RUNTIME_DIR", "VELKOR_SHM_PREFIX", "VELKOR_PATHS_INI",
                          "VELKOR_LOG_DIR", "VELKOR_KADC_CONFIG"})
        unsetenv(v);
}

}  // namespace
