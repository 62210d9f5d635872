/*
 * Reads an input file through the platform's regular-file reader, capped at kMaxInputFileBytes,
 * and turns the platform's status into a FileProblem plus an errno. Read moves the bytes across
 * only on Ok; every other status sets a problem instead. DescribeReadFailure words a failed read
 * in Russian or English. It composes the too-large case here from the reported size and the limit,
 * and leaves the rest to the platform.
 */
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
            // Only ENOENT counts as Missing; a NotFound status with any other errno is reported as
            // Unreadable.
            r.problem = read.error == ENOENT ? FileProblem::Missing : FileProblem::Unreadable;
            break;
        case velkor::platform::FileReadStatus::NotRegular:
            r.problem = FileProblem::NotRegular;
            // This case is described by the problem alone, so whatever errno the platform set is
            // dropped.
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

std::string DescribeReadFailure(const velkor::platform::FileReadResult& read, std::size_t limit,
                                Language language) {
    using velkor::platform::FileReadStatus;
    switch (read.status) {
        case FileReadStatus::NotRegular:
            return language == Language::Russian ? velkor::platform::NotRegularInRussian(read.type)
                                                 : velkor::platform::NotRegularInEnglish(read.type);
        case FileReadStatus::TooLarge:
            // With size 5000 and limit 4096, the English text reads "it is 5000 bytes long, and
            // such a file holds at most 4096 bytes".
            return Pick(language, "его длина ", "it is ") + std::to_string(read.size) +
                   Pick(language, " байт, а такой файл не длиннее ",
                        " bytes long, and such a file holds at most ") +
                   std::to_string(limit) + Pick(language, " байт", " bytes");
        case FileReadStatus::Ok:
        case FileReadStatus::NotFound:
        case FileReadStatus::Unreadable:
            break;
    }
    return language == Language::Russian ? velkor::platform::DescribeFileReadFailure(read, limit)
                                         : velkor::platform::FileReadFailureInEnglish(read);
}

}  // namespace seismic
