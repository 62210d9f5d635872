// Output files whose names come from outside (a setting, a folder the user
// chose, a command line): only a regular file, or a new one, is written, and
// opening never waits. A FIFO, a device, a socket or a folder in the file's
// place is refused before anything is opened or truncated, so a FIFO nobody
// reads never holds the writer and a device never receives the bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace velkor::platform {

enum class OutputStatus {
    Ok,
    NotRegular,  // a folder, a FIFO, a device, a socket
    Failed,      // the system refused (`error` is the errno): no folder, no permission, disk full
};

struct OutputFile {
    OutputStatus status = OutputStatus::Ok;
    int fd = -1;             // for writing, only from OpenOutputFile with status Ok
    int error = 0;           // errno of the failing call
    std::uint32_t type = 0;  // S_IFMT bits of what is in the file's place (NotRegular)

    explicit operator bool() const { return status == OutputStatus::Ok; }
};

// A descriptor for writing `path` from its start: an existing regular file is
// truncated, a missing one created with `mode` (less the umask). The caller
// closes `fd`. A link is followed: what it names must be a regular file too.
OutputFile OpenOutputFile(const std::string& path, mode_t mode = 0644);

// Whether `path` may be written (a regular file or nothing there yet), looked
// at without opening it: for writers that put a file of their own in its
// place by a rename.
OutputFile CheckOutputFile(const std::string& path);

// Why writing failed: in English for a program's line ("it is a FIFO, not a
// regular file"), in Russian for a log line or a window ("это FIFO, а не
// обычный файл"). A write or close that failed after a good open is a Failed
// with its errno.
std::string OutputFailureInEnglish(const OutputFile& file);
std::string DescribeOutputFailure(const OutputFile& file);

// What stands in a file's place instead of a regular file, by its S_IFMT
// bits, in the same two languages; for readers' reasons too.
std::string NotRegularInEnglish(std::uint32_t type);
std::string NotRegularInRussian(std::uint32_t type);

}  // namespace velkor::platform
