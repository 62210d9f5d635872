// Whole-file reads of the configurator's small input files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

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

// The bytes of a regular file; nothing for a missing file, a folder, a device
// or a read error.
std::optional<std::string> ReadFileBytes(const std::string& path);

}  // namespace seismic
