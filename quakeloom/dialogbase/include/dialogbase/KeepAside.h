// A file that cannot be used is moved out of the way, never overwritten.
#pragma once

#include <cstdint>
#include <string>

namespace dialogbase {

// Renames the file to "<file>.damaged", or ".damaged-2" ... when that name is
// taken, replacing nothing. Where `path` is a symbolic link, the file it names
// is moved and the link stays, so the file written next at `path` lands where
// the link points. Only a regular file is moved: a folder, a FIFO, a device or
// a socket (or a link to one) is left as it is, and `notRegular` (when given)
// gets its S_IFMT bits. The new name, or empty when the file was not moved.
std::string KeepAside(const std::string& path, std::uint32_t* notRegular = nullptr);

}  // namespace dialogbase
