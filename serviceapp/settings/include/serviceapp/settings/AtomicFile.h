// Writing a whole file so that readers see the old or the new content, never a
// part: a temporary file beside it, flushed to disk, then renamed over it.
#pragma once

#include <string>
#include <string_view>

// false (the old file untouched, no temporary left) when any step fails.
bool WriteFileAtomically(const std::string& path, std::string_view bytes);
