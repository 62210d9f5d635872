#include "velkor/platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/TempDir.h"

namespace velkor::platform {
namespace {

using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(AtomicFile, ReplacesTheWholeFile) {
    TempDir dir;
    const std::string file = dir / "f";
    WriteFile(file, std::string(10000, 'x'));
    ASSERT_TRUE(WriteFileAtomically(file, "short"));
    EXPECT_EQ(ReadFile(file), "short");
}

TEST(AtomicFile, KeepsTheReplacedFilesModeUnlessOneIsGiven) {
    TempDir dir;
    const std::string file = dir / "f";
    WriteFile(file, "old");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(WriteFileAtomically(file, "new"));
    EXPECT_EQ(ModeOf(file), 0640u);
    ASSERT_TRUE(WriteFileAtomically(file, "newer", 0600));
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ReadFile(file), "newer");
}

TEST(AtomicFile, AFailureLeavesNoTemporary) {
    TempDir dir;
    // The path names a folder: the rename fails after the temporary was written.
    std::filesystem::create_directory(dir / "sub");
    EXPECT_FALSE(WriteFileAtomically(dir / "sub", "bytes"));
    EXPECT_FALSE(WriteFileAtomically(dir / "missing/f", "bytes"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// A failure says why in errno and leaves the earlier file whole: a full disk
// (a limit on the size of files), a folder closed to the user.
TEST(AtomicFile, AFailureSaysWhyAndKeepsTheEarlierFile) {
    TempDir dir;
    const std::string file = dir / "f";
    const std::string earlier(3000, 'o');
    WriteFile(file, earlier);
    {
        velkor::testing::FileSizeLimit limit(1024);
        ASSERT_TRUE(limit.Active());
        errno = 0;
        EXPECT_FALSE(WriteFileAtomically(file, std::string(5000, 'n')));
        EXPECT_EQ(errno, EFBIG);
    }
    EXPECT_EQ(ReadFile(file), earlier);
    errno = 0;
    EXPECT_FALSE(WriteFileAtomically(dir / "missing/f", "bytes"));
    EXPECT_EQ(errno, ENOENT);
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(dir.Path().c_str(), 0500), 0);
        errno = 0;
        EXPECT_FALSE(WriteFileAtomically(file, "new"));
        EXPECT_EQ(errno, EACCES);
        ASSERT_EQ(chmod(dir.Path().c_str(), 0700), 0);
        EXPECT_EQ(ReadFile(file), earlier);
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// A symbolic link stays a link, and the file it names gets the new bytes:
// beside the link, through a chain, relative or absolute, the file made when
// a link names one that is not there yet.
TEST(AtomicFile, ALinkStaysALinkAndItsFileIsReplaced) {
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    WriteFile(dir / "real/f", "old");
    ASSERT_EQ(chmod((dir / "real/f").c_str(), 0640), 0);
    std::filesystem::create_symlink("real/f", dir / "relative");
    std::filesystem::create_symlink(dir / "relative", dir / "chain");
    std::filesystem::create_symlink("real/new", dir / "dangling");
    struct Case {
        const char* link;
        const char* file;
    } const cases[] = {{"relative", "real/f"}, {"chain", "real/f"}, {"dangling", "real/new"}};
    for (const Case& c : cases) {
        const std::string link = dir / c.link;
        EXPECT_EQ(FileBehindLinks(link), dir / c.file) << c.link;
        ASSERT_TRUE(WriteFileAtomically(link, std::string("via ") + c.link)) << c.link;
        EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.link;
        EXPECT_EQ(ReadFile(dir / c.file), std::string("via ") + c.link);
    }
    EXPECT_EQ(ModeOf(dir / "real/f"), 0640u);
    // Nothing was left beside the links or the files.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "real"))
        ++entries;
    EXPECT_EQ(entries, 2u);
}

// A file reached through a relative link is named as a user would write it:
// no "folder/../" in it, and where a folder on the way is a link itself, the
// folder it really is.
TEST(AtomicFile, TheFileBehindARelativeLinkIsNamedWithoutDotDot) {
    TempDir dir;
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "else/deep");
    WriteFile(dir / "else/real.cfg", "x");
    std::filesystem::create_symlink("../else/real.cfg", dir / "config/up.cfg");
    std::filesystem::create_symlink("./../config/./up.cfg", dir / "config/twice.cfg");
    // "deeplink/.." is "else", not the folder that holds the link.
    std::filesystem::create_symlink("else/deep", dir / "deeplink");
    std::filesystem::create_symlink("deeplink/../real.cfg", dir / "through.cfg");
    struct Case {
        const char* link;
        const char* file;
    } const cases[] = {{"config/up.cfg", "else/real.cfg"},
                       {"config/twice.cfg", "else/real.cfg"},
                       {"through.cfg", "else/real.cfg"}};
    const std::string real = std::filesystem::canonical(dir.Path()).string();
    for (const Case& c : cases) {
        const std::string found = FileBehindLinks(dir / c.link);
        EXPECT_TRUE(found == dir / c.file || found == real + "/" + c.file) << found;
        EXPECT_EQ(found.find(".."), std::string::npos) << found;
        EXPECT_EQ(found.find("/./"), std::string::npos) << found;
    }
}

TEST(AtomicFile, LinksThatGoRoundAreRefused) {
    TempDir dir;
    std::filesystem::create_symlink("b", dir / "a");
    std::filesystem::create_symlink("a", dir / "b");
    errno = 0;
    EXPECT_EQ(FileBehindLinks(dir / "a"), "");
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(WriteFileAtomically(dir / "a", "bytes"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "a"));
    EXPECT_EQ(FileBehindLinks(dir / "plain"), dir / "plain");
}

}  // namespace
}  // namespace velkor::platform
