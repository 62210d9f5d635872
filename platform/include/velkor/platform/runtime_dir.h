// The per-user runtime directory: where the suite's programs put their sockets,
// lock files and other objects that other processes of the same user find by name.
#pragma once

#include <string>

namespace velkor::platform {

// $VELKOR_RUNTIME_DIR, else $XDG_RUNTIME_DIR/velkor, else /tmp/velkor-<uid>.
// The folder is created with mode 0700 when missing; an existing one must be a
// folder owned by this user that no other user can enter. Returns the path with
// a trailing '/', or an empty text (and the reason in `error`) when the folder
// cannot be used.
std::string RuntimeDir(std::string* error = nullptr);

}  // namespace velkor::platform
