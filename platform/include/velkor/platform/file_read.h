// Files whose names come from outside (the environment, a setting, a command
// line, a folder listing): only a regular file is taken, only up to a size the
// caller names, and opening never waits, so a folder, a device node, a FIFO or
// a huge file never reaches a parser and never holds the caller up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace velkor::platform {

enum class FileReadStatus {
    Ok,
    NotFound,    // no such file
    NotRegular,  // a folder, a device, a FIFO, a socket
    TooLarge,    // larger than the caller's limit
    Unreadable,  // no permission or an input/output error
};

inline constexpr std::uint64_t kAnyFileSize = std::numeric_limits<std::uint64_t>::max();

struct FileReadResult {
    FileReadStatus status = FileReadStatus::NotFound;
    std::string bytes;       // the whole file when status is Ok
    int error = 0;           // errno of the failing call where there was one; EISDIR for a folder
    std::uint64_t size = 0;  // the file's size where it was a regular file (also when too large)
    std::uint32_t type = 0;  // its S_IFMT bits where it could be looked at

    explicit operator bool() const { return status == FileReadStatus::Ok; }
};

// The file's bytes when `path` names a regular file of at most `maxBytes`.
FileReadResult ReadRegularFile(const std::string& path, std::size_t maxBytes);

// A descriptor for reading, when `path` names a regular file of at most
// `maxBytes`; the caller closes `fd`. For files read in parts or mapped.
struct OpenedFile {
    FileReadStatus status = FileReadStatus::NotFound;
    int fd = -1;  // only when status is Ok
    int error = 0;
    std::uint64_t size = 0;
    std::uint32_t type = 0;

    explicit operator bool() const { return status == FileReadStatus::Ok; }
};
OpenedFile OpenRegularFile(const std::string& path, std::uint64_t maxBytes = kAnyFileSize);

// Whether `path` names a regular file, looked at without reading or waiting:
// what a library must be before it is loaded (a FIFO would hold the loader
// for good, a device would feed it endless bytes). `bytes` stays empty.
FileReadResult CheckRegularFile(const std::string& path);

// Why a read failed, in a few Russian words for a log line ("это папка, а не файл"),
// the system's reason included.
std::string DescribeFileReadFailure(const FileReadResult& result, std::size_t maxBytes);

// The same in English, for the programs' lines on standard error ("it is a
// FIFO, not a regular file").
std::string FileReadFailureInEnglish(const FileReadResult& result);

// What stands in a file's place instead of a regular file, by its S_IFMT
// bits: in English ("it is a FIFO, not a regular file") and in Russian ("это
// канал FIFO, а не обычный файл"); for the reasons of readers and writers.
std::string NotRegularInEnglish(std::uint32_t type);
std::string NotRegularInRussian(std::uint32_t type);

// The reason of a failed call in Russian, as the description around it (the
// system's own text follows the process's locale, English in the suite's
// programs); "системная ошибка N" for a reason without words of its own.
// Readers and writers add what differs between them (access, a missing file).
std::string SystemErrorInRussian(int error);

// The system's own text for `error` in English, whatever locale the process
// runs under (a toolkit sets the user's, and strerror follows it): for the
// texts of an English window or program.
std::string SystemErrorInEnglish(int error);

}  // namespace velkor::platform
