// Reading a whole file that came from outside: only a regular file, and only up
// to a size the caller names, so a folder, a device node, a FIFO or a huge file
// never reaches a parser.
#pragma once

#include <cstddef>
#include <string>

namespace velkor::platform {

enum class FileReadStatus {
    Ok,
    NotFound,    // no such file
    NotRegular,  // a folder, a device, a FIFO, a socket
    TooLarge,    // larger than the caller's limit
    Unreadable,  // no permission or an input/output error
};

struct FileReadResult {
    FileReadStatus status = FileReadStatus::NotFound;
    std::string bytes;  // the whole file when status is Ok
    int error = 0;      // errno of the failing call where there was one; EISDIR for a folder

    explicit operator bool() const { return status == FileReadStatus::Ok; }
};

// The file's bytes when `path` names a regular file of at most `maxBytes`.
FileReadResult ReadRegularFile(const std::string& path, std::size_t maxBytes);

// Why a read failed, in a few Russian words for a log line ("это папка, а не файл"),
// the system's reason included.
std::string DescribeFileReadFailure(const FileReadResult& result, std::size_t maxBytes);

}  // namespace velkor::platform
