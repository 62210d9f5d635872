// The link and the exchanges over the real KADC library and one of its
// simulated devices: the clock is read through it, and the command lock held
// by another process makes every exchange answer busy without sending.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "velkor/devicemanager/recorder/kadc_link.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/kadc/kadc.h"
#include "velkor/testing/TempDir.h"

namespace velkor::recorder {
namespace {

// The device every call in this file addresses; the ini section written below carries the same
// pair, so the link, the dialogs and the child process all reach one simulated recorder.
constexpr int kType = 14;
constexpr int kDsp = 0;

class KadcSim : public ::testing::Test {
protected:
    // Runs once for the whole suite: VELKOR_KADC_CONFIG points the library at a one-device ini in
    // a temporary folder, and the neutral language lets the reasons be compared with the English
    // texts below.
    static void SetUpTestSuite() {
        dir_ = new velkor::testing::TempDir();
        const std::string ini = *dir_ / "kadc.ini";
        velkor::testing::WriteFile(ini, "[Sim14.0]\nName=REC\nChannels=2\nFrequencies=1000\n");
        setenv("VELKOR_KADC_CONFIG", ini.c_str(), 1);
        // The pid in the shared-memory prefix keeps two runs of this suite on one machine from
        // seeing each other's shared state.
        const std::string prefix = "recl" + std::to_string(getpid()) + "-";
        setenv("VELKOR_SHM_PREFIX", prefix.c_str(), 1);
        velkor::strings::set_language(velkor::strings::language::neutral);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static velkor::testing::TempDir* dir_;
};
velkor::testing::TempDir* KadcSim::dir_ = nullptr;

TEST_F(KadcSim, ReadsTheClockThroughKadc) {
    kadc_link link(kType, kDsp);
    ASSERT_TRUE(link.Open());
    const auto t = link.ReadClock();
    ASSERT_TRUE(t.has_value());
    // The simulated clock runs with the PC's (TZ=UTC here).
    const auto now = UtcTimeOf(std::chrono::system_clock::now());
    EXPECT_GE(t->year, 2024);
    // The device year may be one behind the PC's only when the two reads straddle a New Year, so
    // either year is accepted.
    EXPECT_TRUE(t->year == now.year || t->year + 1 == now.year);
    link.Close();
}

TEST_F(KadcSim, TheCommandLockHeldByAnotherProcessMeansBusy) {
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    // The child opens the device and takes its command lock, reports 'y' or 'n' on to_parent, then
    // holds the lock until the parent writes to to_child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char ok =
            KOpen(kType, kDsp) == KADC_OK && KExclusive1Open(kType, kDsp) == KADC_OK ? 'y' : 'n';
        (void)!write(to_parent[1], &ok, 1);
        // The read below blocks until the parent has tried every exchange, so the lock stays held
        // through all of them.
        char go = 0;
        (void)!read(to_child[0], &go, 1);
        KExclusive1Close(kType, kDsp);
        KClose(kType, kDsp);
        // _exit ends the forked child without running the exit handlers and stream flushes it
        // shares with the test process.
        _exit(0);
    }
    char ok = 0;
    // Waiting for the child's byte orders the test: nothing below runs before the lock is held, or
    // is known not to be.
    ASSERT_EQ(read(to_parent[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    kadc_link link(kType, kDsp);
    ASSERT_TRUE(link.Open());
    const std::filesystem::path folder = *dir_ / "pc";
    std::filesystem::create_directories(folder);
    const auto download = link.Download(folder, "REC1.DAT", nullptr);
    EXPECT_EQ(download.status, transfer_status::busy);
    EXPECT_EQ(download.reason, "The recorder is in use by another program");
    EXPECT_EQ(link.Apply().status, transfer_status::busy);
    EXPECT_EQ(link.Format().status, transfer_status::busy);
    EXPECT_FALSE(link.ReadClock().has_value());
    // A download answered busy has created nothing in the target folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    kadc_exchanges dialogs(kType, kDsp);
    settings_bytes settings;
    EXPECT_FALSE(dialogs.ReadSettings(settings));

    const char go = 1;
    ASSERT_EQ(write(to_child[1], &go, 1), 1);
    int status = 0;
    // Reaping the child means its KExclusive1Close and KClose have run before the clock is read
    // again.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
        close(fd);
    // Free again: the clock answers.
    EXPECT_TRUE(link.ReadClock().has_value());
    link.Close();
}

}  // namespace
}  // namespace velkor::recorder
