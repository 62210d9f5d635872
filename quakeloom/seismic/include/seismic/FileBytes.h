// Whole-file reads of the configurator's small input files.
#pragma once

#include <optional>
#include <string>

namespace seismic {

// The bytes of a regular file; nothing for a missing file, a folder, a device
// or a read error.
std::optional<std::string> ReadFileBytes(const std::string& path);

}  // namespace seismic
