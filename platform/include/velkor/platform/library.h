// Loading a shared library by its full path. Only a regular file reaches the
// loader: a FIFO in its place would hold the loader (and the caller) for good,
// a device would feed it bytes without end.
#pragma once

#include <string>

namespace velkor::platform {

// dlopen(path, flags), or nullptr with `error` (when given) set to one line
// that names the path and why: the loader's own words, or "it is a FIFO, not
// a regular file" for what is not a regular file.
void* OpenLibrary(const std::string& path, int flags, std::string* error);

}  // namespace velkor::platform
