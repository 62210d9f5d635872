// A file that cannot be used is moved out of the way, never overwritten.
#pragma once

#include <string>

namespace dialogbase {

// Renames the file to "<file>.damaged", or ".damaged-2" ... when that name is
// taken, replacing nothing. Where `path` is a symbolic link, the file it names
// is moved and the link stays, so the file written next at `path` lands where
// the link points. The new name, or empty when the file could not be moved.
std::string KeepAside(const std::string& path);

}  // namespace dialogbase
