#include "velkor/platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

}  // namespace
}  // namespace velkor::platform
