// The per-user runtime directory that holds the suite's named objects (lock
// files, local sockets): $VELKOR_RUNTIME_DIR, else $XDG_RUNTIME_DIR/velkor,
// else /tmp/velkor-<uid>. It is created with mode 0700 and must belong to the
// current user and be reachable by nobody else; a directory that fails these
// checks is refused rather than used, since anyone who could write into it
// could pose as one of our programs.
#pragma once

#include <string>

namespace velkor::platform {

// The path the rules above name (not created, not checked).
std::string RuntimeDirectoryPath();

// Creates the directory (and a missing parent of the /velkor form) when needed
// and checks it. Returns the path, or an empty string with `error` set to a
// short English reason.
std::string RuntimeDirectory(std::string* error = nullptr);

// Same checks for a given path (tests and programs that take a folder option).
bool EnsurePrivateDirectory(const std::string& path, std::string* error = nullptr);

}  // namespace velkor::platform
