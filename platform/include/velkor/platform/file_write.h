// Output files whose place may hold something else: only a regular file, or a
// new one, is written. Opening never waits, so a FIFO nobody reads never holds
// the writer (a window, a server's start-up) up, and a folder, a device or a
// FIFO there is refused with a reason instead of written into.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::platform {

enum class FileWriteStatus {
    Ok,
    NotRegular,  // a folder, a FIFO, a device or a socket is there
    Failed,      // the system refused (no folder, no permission, no room ...)
};

enum class WriteMode {
    Replace,  // the file's old bytes go
    Append,
};

struct WritableFile {
    FileWriteStatus status = FileWriteStatus::Ok;
    int fd = -1;             // only when status is Ok; blocking, close-on-exec
    int error = 0;           // errno of the failing call; EISDIR for a folder
    std::uint32_t type = 0;  // S_IFMT bits of what is there, where it could be looked at

    explicit operator bool() const { return status == FileWriteStatus::Ok; }
};

// A descriptor for writing `path` when it names a regular file (through
// symbolic links) or nothing yet (then made with `permissions` less the
// umask); the caller closes `fd`.
WritableFile OpenFileForWriting(const std::string& path, WriteMode mode, mode_t permissions = 0666);

// Whether `path` may be written (a regular file or nothing there yet), looked
// at without opening it: for writers that put a file of their own in its
// place by a rename.
WritableFile CheckFileForWriting(const std::string& path);

// Writes all of `bytes` to `fd`, through interruptions and short writes: 0,
// or the errno of the write that failed.
int WriteAll(int fd, std::string_view bytes);

// Why it failed, for the programs' lines on standard error ("it is a FIFO,
// not a regular file", "Permission denied").
std::string FileWriteFailureInEnglish(const WritableFile& file);

// The same in Russian, for a log line or a window ("это канал FIFO, а не обычный файл").
std::string DescribeFileWriteFailure(const WritableFile& file);

// Why a write or a close of such a file failed, in Russian ("нет места на диске").
std::string WriteErrorInRussian(int error);

// Every program calls this first thing in main. A file-size limit (ulimit -f)
// would otherwise kill the program with SIGXFSZ in the middle of a write,
// leaving its temporary files behind and nothing said; ignored, the write that
// reaches the limit fails with EFBIG and is met as a full disk is: the earlier
// file stays whole and the failure is said. The disposition passes to the
// programs this one starts.
void IgnoreFileSizeLimitSignal();

}  // namespace velkor::platform
