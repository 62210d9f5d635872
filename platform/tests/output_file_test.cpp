/*
 * Checks that OpenOutputFile writes an existing regular file from its start, creates a missing
 * one, and follows a symlink while leaving the link in place. A folder, FIFO or device is refused
 * as NotRegular and a missing parent as Failed, always with fd -1 and a reason in English and in
 * Russian. A FIFO is refused at once, whether or not anyone reads it.
 */
#include "velkor/platform/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/TempDir.h"

namespace velkor::platform {
namespace {

using velkor::testing::FifoTrap;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// Writes the bytes in one call and closes the descriptor regardless, because close is evaluated
// first. It succeeds only if the whole length was written and the close succeeded.
bool WriteAll(const OutputFile& file, const std::string& bytes) {
    const bool ok =
        ::write(file.fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(file.fd) == 0 && ok;
}

// An existing file is written from its start; a new one is made; a link is
// followed and stays a link.
TEST(OutputFile, WritesARegularFileOrANewOne) {
    TempDir dir;
    const std::string old = dir / "old";
    // The old content is longer than "new", so reading back exactly "new" shows the file was
    // truncated, not just overwritten at its start.
    WriteFile(old, "a longer old content");
    const std::string target = dir / "target";
    // The link's target does not exist yet, so opening through the link must create "target".
    std::filesystem::create_symlink(target, dir / "link");
    for (const std::string& path : {old, dir / "new", dir / "link"}) {
        EXPECT_TRUE(CheckOutputFile(path)) << path;
        const OutputFile file = OpenOutputFile(path);
        ASSERT_TRUE(file) << path << ": " << OutputFailureInEnglish(file);
        ASSERT_GE(file.fd, 0);
        EXPECT_TRUE(WriteAll(file, "new")) << path;
    }
    EXPECT_EQ(ReadFile(old), "new");
    EXPECT_EQ(ReadFile(dir / "new"), "new");
    EXPECT_EQ(ReadFile(target), "new");
    // After writing through it, "link" is still a symlink, not a regular file put in its place.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
}

// What is not a regular file is refused before it is opened (a device never
// sees the bytes), each with its reason in both languages.
TEST(OutputFile, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        OutputStatus status;
        const char* english;
        const char* russian;
    } const cases[] = {
        {dir / "sub", OutputStatus::NotRegular, "it is a folder", "это папка"},
        {fifo, OutputStatus::NotRegular, "it is a FIFO, not a regular file",
         "это FIFO, а не обычный файл"},
        {"/dev/null", OutputStatus::NotRegular, "it is a device, not a regular file",
         "это устройство, а не обычный файл"},
        {dir / "missing/below", OutputStatus::Failed, "No such file or directory", "папки нет"},
    };
    for (const Case& c : cases) {
        // Every case, including the missing folder, must fail with fd -1.
        const OutputFile opened = OpenOutputFile(c.path);
        EXPECT_EQ(opened.status, c.status) << c.path;
        EXPECT_EQ(opened.fd, -1) << c.path;
        EXPECT_EQ(OutputFailureInEnglish(opened), c.english) << c.path;
        EXPECT_EQ(DescribeOutputFailure(opened), c.russian) << c.path;
        // Only the NotRegular cases are also passed to CheckOutputFile, which must reach the same
        // status without opening.
        if (c.status == OutputStatus::NotRegular) {
            EXPECT_EQ(CheckOutputFile(c.path).status, c.status) << c.path;
        }
    }
}

// A FIFO nobody reads, and one somebody reads, are both refused at once.
TEST(OutputFile, AFifoIsRefusedWithoutWaiting) {
    TempDir dir;
    FifoTrap fifo(dir / "fifo");
    ASSERT_TRUE(fifo.Made());
    OutputFile opened;
    // No reader yet: an open for writing that went through to the FIFO would wait here.
    EXPECT_TRUE(fifo.ReturnsByItself([&] { opened = OpenOutputFile(fifo.Path()); }));
    EXPECT_EQ(opened.status, OutputStatus::NotRegular);

    const int reader = ::open(fifo.Path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // With a reader present, an open for writing would succeed at once. So NotRegular here can
    // only come from the file's type, not from a wait that gave up.
    EXPECT_TRUE(fifo.ReturnsByItself([&] { opened = OpenOutputFile(fifo.Path()); }));
    EXPECT_EQ(opened.status, OutputStatus::NotRegular);
    ::close(reader);
}

}  // namespace
}  // namespace velkor::platform
