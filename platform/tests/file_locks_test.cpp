#include "velkor/platform/file_locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "velkor/testing/LockHolder.h"
#include "velkor/testing/TempDir.h"

namespace velkor::platform {
namespace {

using velkor::testing::LockHolder;
using velkor::testing::TempDir;

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// Locks held now, by another process and by this one, are found with their
// kind; a file nobody locks has no holder.
TEST(FileLocks, TheHoldersOfAFilesLockAreFoundWithTheirKind) {
    TempDir dir;
    const std::string held = dir.Path() + "/held", shared = dir.Path() + "/shared",
                      free = dir.Path() + "/free";
    LockHolder other(held);
    ASSERT_GT(other.Pid(), 0);
    const int mine = open(shared.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(mine, 0);
    ASSERT_EQ(flock(mine, LOCK_SH), 0);
    const int none = open(free.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(none, 0);

    struct stat st = StatOf(held);
    auto holders = FlockHolders(st.st_dev, st.st_ino);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].Pid, other.Pid());
    EXPECT_TRUE(holders[0].Exclusive);

    st = StatOf(shared);
    holders = FlockHolders(st.st_dev, st.st_ino);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].Pid, getpid());
    EXPECT_FALSE(holders[0].Exclusive);

    st = StatOf(free);
    EXPECT_TRUE(FlockHolders(st.st_dev, st.st_ino).empty());
    close(mine);
    close(none);
}

// Only whole-file locks held on that very file count: not a waiter, not a
// record lock, not another inode or device, not a line cut short.
TEST(FileLocks, OnlyTheFilesOwnHeldLocksAreTaken) {
    const dev_t dev = makedev(8, 1);
    const std::string table =
        "1: FLOCK  ADVISORY  WRITE 100 08:01:131 0 EOF\n"
        "1: -> FLOCK  ADVISORY  WRITE 101 08:01:131 0 EOF\n"
        "2: POSIX  ADVISORY  WRITE 102 08:01:131 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 103 08:01:132 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 104 08:02:131 0 EOF\n"
        "5: FLOCK  ADVISORY  READ 105 08:01:131 0 EOF\n"
        "6: FLOCK  ADVISORY  READ 100 08:01:131 0 EOF\n"
        "7: FLOCK  ADVISORY  WRITE 106 08:01\n"
        "garbage\n"
        "8: FLOCK  ADVISORY  WRITE -1 08:01:131 0 EOF";
    const auto holders = ParseFlockTable(table, dev, 131);
    ASSERT_EQ(holders.size(), 2u);
    EXPECT_EQ(holders[0].Pid, 100);
    EXPECT_TRUE(holders[0].Exclusive);
    EXPECT_EQ(holders[1].Pid, 105);
    EXPECT_FALSE(holders[1].Exclusive);
}

// The kernel's table can skip a line between two of its pages: it is read
// again while what was found will not do, a bounded number of times, and
// not at all again once it cannot be read.
TEST(FileLocks, ATableThatSkippedTheLineIsReadAgainABoundedNumberOfTimes) {
    const dev_t dev = makedev(8, 1);
    const std::string without = "1: FLOCK  ADVISORY  WRITE 7 08:01:99 0 EOF\n";
    const std::string with = without + "2: FLOCK  ADVISORY  WRITE 42 08:01:131 0 EOF\n";
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> tables;
        int reads;
        std::vector<long> pids;
    } const cases[] = {
        {"found at once", {with}, 1, {42}},
        {"skipped once", {without, with}, 2, {42}},
        {"never there", {without, without, without, with}, kLockTableReads, {}},
        {"unreadable", {std::nullopt, with}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int reads = 0;
        const auto holders = FlockHolders(dev, 131, {}, [&]() -> std::optional<std::string> {
            return c.tables[static_cast<std::size_t>(reads++)];
        });
        EXPECT_EQ(reads, c.reads);
        std::vector<long> pids;
        for (const auto& h : holders)
            pids.push_back(h.Pid);
        EXPECT_EQ(pids, c.pids);
    }
    // A caller that knows what it expects says when it has it.
    int reads = 0;
    const auto holders = FlockHolders(
        dev, 131, [](const auto& found) { return found.size() == 2; },
        [&]() -> std::optional<std::string> {
            ++reads;
            return reads == 1 ? with : with + "3: FLOCK  ADVISORY  READ 43 08:01:131 0 EOF\n";
        });
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(holders.size(), 2u);
}

}  // namespace
}  // namespace velkor::platform
