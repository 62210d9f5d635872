/*
 * Tests the regular-file readers and their failure texts. ReadRegularFile returns bytes within a
 * byte limit, CheckRegularFile only classifies the path, and OpenRegularFile hands back a
 * descriptor and size. Each refuses missing, oversized, folder, FIFO and device paths with a
 * status and no bytes. DescribeFileReadFailure words a result in Russian, using the same limit
 * passed to the reader. FileReadFailureInEnglish words it in English.
 */
#include "velkor/platform/file_read.h"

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
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

TEST(FileRead, ReadsARegularFileWithinTheLimit) {
    TempDir dir;
    const std::string file = dir / "f";
    WriteFile(file, std::string(100000, 'x'));
    // The file is exactly 100000 bytes and the limit is 100000, so a size equal to the limit is
    // accepted.
    const FileReadResult read = ReadRegularFile(file, 100000);
    ASSERT_TRUE(read);
    EXPECT_EQ(read.bytes.size(), 100000u);
    EXPECT_TRUE(ReadRegularFile(dir / "none", 10).status == FileReadStatus::NotFound);
}

TEST(FileRead, RefusesWhatIsNotAFileOfSaneSize) {
    TempDir dir;
    const std::string big = dir / "big";
    // 1001 bytes against the limit of 1000 is one byte over, enough for TooLarge.
    WriteFile(big, std::string(1001, 'x'));
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string sub = dir / "sub";
    std::filesystem::create_directory(sub);

    // Each named for what it is.
    struct Case {
        std::string path;
        FileReadStatus status;
        const char* says;
    } const cases[] = {
        {dir / "missing", FileReadStatus::NotFound, "файл не найден"},
        {dir / "missing/below", FileReadStatus::NotFound, "файл не найден"},
        {big, FileReadStatus::TooLarge, "файл больше 1000 байт"},
        {sub, FileReadStatus::NotRegular, "это папка, а не обычный файл"},
        // never waits for a writer
        {fifo, FileReadStatus::NotRegular, "это канал FIFO, а не обычный файл"},
        {"/dev/zero", FileReadStatus::NotRegular, "это устройство, а не обычный файл"},
    };
    for (const Case& c : cases) {
        // Every refusal leaves bytes empty, and the description quotes the limit of 1000, not the
        // file's size.
        const FileReadResult read = ReadRegularFile(c.path, 1000);
        EXPECT_EQ(read.status, c.status) << c.path;
        EXPECT_TRUE(read.bytes.empty()) << c.path;
        EXPECT_EQ(DescribeFileReadFailure(read, 1000), c.says) << c.path;
    }
}

// Each way in refuses a FIFO at once, with nobody at its other end: nothing
// waits for a writer.
TEST(FileRead, AFifoIsRefusedWithoutWaiting) {
    TempDir dir;
    FifoTrap fifo(dir / "fifo");
    ASSERT_TRUE(fifo.Made());
    FileReadResult read, checked;
    OpenedFile opened;
    // All three calls run inside the one check, so none of them may block on the FIFO.
    EXPECT_TRUE(fifo.ReturnsByItself([&] {
        read = ReadRegularFile(fifo.Path(), 1000);
        checked = CheckRegularFile(fifo.Path());
        opened = OpenRegularFile(fifo.Path());
    }));
    EXPECT_EQ(read.status, FileReadStatus::NotRegular);
    EXPECT_EQ(checked.status, FileReadStatus::NotRegular);
    EXPECT_EQ(opened.status, FileReadStatus::NotRegular);
    // A refused open gives fd -1, leaving the caller nothing to close.
    EXPECT_EQ(opened.fd, -1);
    EXPECT_EQ(FileReadFailureInEnglish(read), "it is a FIFO, not a regular file");
}

TEST(FileRead, AnOpenedFileIsReadThroughItsDescriptor) {
    TempDir dir;
    WriteFile(dir / "f", "0123456789");
    // With a limit of 10 the 10-byte file is accepted. Its descriptor reads all 10 bytes, and the
    // caller closes it.
    OpenedFile opened = OpenRegularFile(dir / "f", 10);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened.size, 10u);
    char bytes[16] = {};
    EXPECT_EQ(read(opened.fd, bytes, sizeof bytes), 10);
    close(opened.fd);
    // A limit of 9 is one under the size, so the open is refused and no descriptor is returned.
    EXPECT_EQ(OpenRegularFile(dir / "f", 9).status, FileReadStatus::TooLarge);
    EXPECT_EQ(OpenRegularFile(dir / "f", 9).fd, -1);
    // CheckRegularFile succeeds on a regular file within limits but reads nothing.
    const FileReadResult checked = CheckRegularFile(dir / "f");
    EXPECT_TRUE(checked);
    EXPECT_TRUE(checked.bytes.empty());
}

TEST(FileRead, AFailureIsDescribedInEnglishForAProgramsLine) {
    TempDir dir;
    WriteFile(dir / "big", std::string(1001, 'x'));
    std::filesystem::create_directory(dir / "sub");
    struct Case {
        std::string path;
        const char* says;
    } const cases[] = {
        {dir / "missing", "No such file or directory"},
        {dir / "sub", "it is a folder"},
        {"/dev/zero", "it is a device, not a regular file"},
        {dir / "big", "it is too large (1001 bytes)"},
    };
    // The missing file gives the system's reason text. The too-large file quotes its own size of
    // 1001, not the limit.
    for (const Case& c : cases)
        EXPECT_EQ(FileReadFailureInEnglish(ReadRegularFile(c.path, 1000)), c.says) << c.path;
}

// The description is Russian throughout: the reason of a failed call too,
// whatever the process's locale would make of it.
TEST(FileRead, AFailureIsDescribedInRussianReasonIncluded) {
    struct Case {
        int error;
        const char* says;
    } const cases[] = {
        {EACCES, "нет прав на чтение"},
        {EIO, "ошибка ввода-вывода"},
        {0, "ошибка чтения"},
        {4242, "системная ошибка 4242"},
    };
    // Known error numbers get their own Russian words, 0 a generic one, and an unknown 4242 is
    // named by number.
    for (const Case& c : cases) {
        FileReadResult read;
        read.status = FileReadStatus::Unreadable;
        read.error = c.error;
        const std::string text = DescribeFileReadFailure(read, 1000);
        EXPECT_EQ(text, std::string("файл не читается: ") + c.says) << c.error;
        // Checking for Latin letters catches any reason text taken from the process locale
        // instead.
        EXPECT_EQ(text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
                  std::string::npos)
            << text;
    }
}

}  // namespace
}  // namespace velkor::platform
