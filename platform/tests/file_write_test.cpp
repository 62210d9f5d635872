/*
 * Checks that OpenFileForWriting opens regular files (new, existing, or reached through a symlink)
 * for replacing or appending, and refuses FIFOs, folders and devices in either mode without
 * blocking. Each open yields a WritableFile whose status, fd and error are read directly, or
 * turned into a reason by FileWriteFailureInEnglish, DescribeFileWriteFailure or
 * WriteErrorInRussian. CheckFileForWriting is expected to give the same verdict as the open
 * itself.
 */
#include "velkor/platform/file_write.h"

#include <fcntl.h>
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

// Writes everything in one call, then closes. The close runs first in the return expression, so
// the descriptor is released even when the write falls short. The result is true only if the write
// took the full size and the close succeeded.
bool WriteAndClose(const WritableFile& file, const std::string& bytes) {
    const bool written =
        ::write(file.fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(file.fd) == 0 && written;
}

TEST(FileWrite, ARegularFileIsReplacedOrAppendedToAndANewOneIsMade) {
    TempDir dir;
    WriteFile(dir / "old", "old bytes");
    WriteFile(dir / "log", "first\n");
    std::filesystem::create_symlink("log", dir / "link");
    struct Case {
        std::string path;
        WriteMode mode;
        std::string written;
        std::string after;
    } const cases[] = {
        {dir / "new", WriteMode::Replace, "new", "new"},
        {dir / "old", WriteMode::Replace, "x", "x"},
        {dir / "log", WriteMode::Append, "second\n", "first\nsecond\n"},
        // Through a link, which stays one.
        {dir / "link", WriteMode::Append, "third\n", "first\nsecond\nthird\n"},
    };
    for (const Case& c : cases) {
        // The check answers true both for a name that does not exist yet ("new") and for a
        // symlink, so it cannot be requiring an existing regular file at the path itself.
        EXPECT_TRUE(CheckFileForWriting(c.path)) << c.path;
        const WritableFile file = OpenFileForWriting(c.path, c.mode, 0640);
        ASSERT_TRUE(file) << c.path << ": " << FileWriteFailureInEnglish(file);
        // The writer may wait on a full disk as on any file: the descriptor blocks.
        EXPECT_EQ(fcntl(file.fd, F_GETFL) & O_NONBLOCK, 0) << c.path;
        // The descriptor must be close-on-exec, so it does not leak into child processes.
        EXPECT_NE(fcntl(file.fd, F_GETFD) & FD_CLOEXEC, 0) << c.path;
        EXPECT_TRUE(WriteAndClose(file, c.written)) << c.path;
        EXPECT_EQ(ReadFile(c.path), c.after) << c.path;
    }
    // Appending through "link" went to "log" and left the link in place, so the open followed the
    // link rather than replacing it.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    struct stat st {};
    ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
    // Only the owner read/write bits and the absence of any "other" bits are pinned, because the
    // umask may clear the group bits of the requested 0640.
    EXPECT_EQ(st.st_mode & 0600, 0600u);
    EXPECT_EQ(st.st_mode & 0007, 0u);
}

// Nothing that is not a regular file is written into, whatever mode, and
// nothing waits: neither a FIFO nobody reads nor one somebody does.
TEST(FileWrite, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
    TempDir dir;
    // Whether an open waits is judged only by what fifo.ReturnsByItself reports for the lambda it
    // runs.
    FifoTrap fifo(dir / "fifo");
    ASSERT_TRUE(fifo.Made());
    std::filesystem::create_directory(dir / "folder");
    // A link to the FIFO is judged by what it names, so it gets the same FIFO reason as the FIFO
    // itself.
    std::filesystem::create_symlink("fifo", dir / "to-fifo");
    struct Case {
        std::string path;
        const char* english;
        const char* russian;
    } const cases[] = {
        {fifo.Path(), "it is a FIFO, not a regular file", "это канал FIFO, а не обычный файл"},
        {dir / "to-fifo", "it is a FIFO, not a regular file", "это канал FIFO, а не обычный файл"},
        {dir / "folder", "it is a folder", "это папка"},
        {"/dev/null", "it is a device, not a regular file", "это устройство, а не обычный файл"},
    };
    // Refusal must not depend on the mode: 2 modes times 4 cases gives 8 opens, each expected to
    // be NotRegular.
    for (const WriteMode mode : {WriteMode::Replace, WriteMode::Append}) {
        for (const Case& c : cases) {
            WritableFile file;
            EXPECT_TRUE(fifo.ReturnsByItself([&] { file = OpenFileForWriting(c.path, mode); }))
                << c.path;
            EXPECT_EQ(file.status, FileWriteStatus::NotRegular) << c.path;
            // A refused open carries fd -1, so a caller has nothing to close.
            EXPECT_EQ(file.fd, -1) << c.path;
            EXPECT_EQ(FileWriteFailureInEnglish(file), c.english) << c.path;
            EXPECT_EQ(DescribeFileWriteFailure(file), c.russian) << c.path;
            // The check alone reaches the same NotRegular status as the open.
            EXPECT_EQ(CheckFileForWriting(c.path).status, FileWriteStatus::NotRegular) << c.path;
        }
    }

    // A reader at the other end changes nothing: not a byte reaches it.
    const int reader = open(fifo.Path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The reader is opened non-blocking so that opening it does not itself wait for a writer.
    ASSERT_GE(reader, 0);
    const WritableFile file = OpenFileForWriting(fifo.Path(), WriteMode::Append);
    EXPECT_EQ(file.status, FileWriteStatus::NotRegular);
    char byte = 0;
    // A read returns 0 when no writer ever had the FIFO open, and -1 when a writer is present but
    // sent nothing. Either way no byte arrived, which is all this checks.
    EXPECT_LE(read(reader, &byte, 1), 0);
    close(reader);
}

TEST(FileWrite, AFileTheSystemRefusesSaysWhy) {
    TempDir dir;
    const WritableFile file = OpenFileForWriting(dir / "missing/file", WriteMode::Replace);
    EXPECT_EQ(file.status, FileWriteStatus::Failed);
    // The errno from the system is kept as is, and the English reason is the system's own text for
    // it.
    EXPECT_EQ(file.error, ENOENT);
    EXPECT_EQ(FileWriteFailureInEnglish(file), "No such file or directory");
    // The Russian reason speaks from the writer's side: a missing path while writing means the
    // folder is missing.
    EXPECT_EQ(DescribeFileWriteFailure(file), "нет такой папки");
    // A failed open must not create the missing parent folder.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A write's reasons share the reader's words where the two sides mean the same.
TEST(FileWrite, AReasonIsSaidInRussianFromTheWritersSide) {
    struct Case {
        int error;
        const char* says;
    } const cases[] = {
        {EACCES, "нет прав на запись"},  {ENOENT, "нет такой папки"},
        {ENOSPC, "нет места на диске"},  {EISDIR, "это папка"},
        {4242, "системная ошибка 4242"},
    };
    // An error with no wording of its own, such as 4242, falls back to a generic text that carries
    // the number.
    for (const Case& c : cases)
        EXPECT_EQ(WriteErrorInRussian(c.error), c.says) << c.error;
}

}  // namespace
}  // namespace velkor::platform
