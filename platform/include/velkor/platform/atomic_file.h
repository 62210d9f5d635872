// Writing a whole file so that readers see the old or the new content, never a
// part: a temporary file beside it, flushed to disk, then renamed over it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace velkor::platform {

// `mode` gives the file's permissions; without it the file keeps those of the
// file it replaces, and a new file gets 0666 less the umask. false (the old
// file untouched, no temporary left) when any step fails.
bool WriteFileAtomically(const std::string& path, std::string_view bytes,
                         std::optional<mode_t> mode = std::nullopt);

}  // namespace velkor::platform
