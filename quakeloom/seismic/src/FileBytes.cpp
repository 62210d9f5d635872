#include "seismic/FileBytes.h"

#include <cerrno>
#include <utility>

#include "velkor/platform/file_read.h"

namespace seismic {
namespace {

FileRead Read(const std::string& path, std::size_t limit) {
    // Opened without waiting: a FIFO of that name is refused, never read.
    velkor::platform::FileReadResult read = velkor::platform::ReadRegularFile(path, limit);
    FileRead r;
    r.error = read.error;
    switch (read.status) {
        case velkor::platform::FileReadStatus::Ok:
            r.bytes = std::move(read.bytes);
            break;
        case velkor::platform::FileReadStatus::NotFound:
            r.problem = read.error == ENOENT ? FileProblem::Missing : FileProblem::Unreadable;
            break;
        case velkor::platform::FileReadStatus::NotRegular:
            r.problem = FileProblem::NotRegular;
            r.error = 0;
            break;
        case velkor::platform::FileReadStatus::TooLarge:
            r.problem = FileProblem::TooLarge;
            break;
        case velkor::platform::FileReadStatus::Unreadable:
            r.problem = FileProblem::Unreadable;
            break;
    }
    return r;
}

}  // namespace

FileRead ReadInputFile(const std::string& path) {
    return Read(path, kMaxInputFileBytes);
}

std::optional<std::string> ReadFileBytes(const std::string& path) {
    return Read(path, static_cast<std::size_t>(-1)).bytes;
}

}  // namespace seismic
