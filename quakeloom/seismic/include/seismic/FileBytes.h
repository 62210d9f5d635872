// Whole-file reads of the configurator's small input files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "seismic/QuakeloomStrings.h"
#include "velkor/platform/file_read.h"

namespace seismic {

// The station, region and hypocentre files are a few kilobytes; anything far
// larger is not one of them.
inline constexpr std::size_t kMaxInputFileBytes = 16 * 1024 * 1024;

// Why a file's bytes could not be had.
enum class FileProblem {
    None,
    Missing,     // nothing at the path
    NotRegular,  // a folder, a device, a socket ...
    Unreadable,  // open or read failed (`error` is the errno)
    TooLarge,    // more than kMaxInputFileBytes
};

struct FileRead {
    std::optional<std::string> bytes;
    FileProblem problem = FileProblem::None;
    int error = 0;
};

// The bytes of a regular file of at most kMaxInputFileBytes, or why not.
FileRead ReadInputFile(const std::string& path);

// Why a file of at most `limit` bytes could not be read, for a message in
// the window's language ("это канал FIFO, а не обычный файл").
std::string DescribeReadFailure(const velkor::platform::FileReadResult& read, std::size_t limit,
                                Language language);

}  // namespace seismic
