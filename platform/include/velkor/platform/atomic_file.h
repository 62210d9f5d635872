// Writing a whole file so that readers see the old or the new content, never a
// part: a temporary file beside it, flushed to disk, then renamed over it.
// A symbolic link stays a link: what is replaced is the file it names.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace velkor::platform {

// `mode` gives the file's permissions; without it the file keeps those of the
// file it replaces, and a new file gets 0666 less the umask. false (the old
// file untouched, no temporary left) when any step fails, with errno saying
// why (the failing step's). `written`, when given, gets the stamp of the file
// put in place (FileReplacement::Written).
struct FileStamp;
bool WriteFileAtomically(const std::string& path, std::string_view bytes,
                         std::optional<mode_t> mode = std::nullopt, FileStamp* written = nullptr);

// The file that replacing `path` must replace: `path` itself, or when it is a
// symbolic link (or a chain of them), the file the last link names, whether
// that exists yet or not. Empty, with errno set, when a link cannot be read or
// the links go round (ELOOP). Writers that rename a file of their own over a
// user's file, or keep a damaged one aside, go through it.
std::string FileBehindLinks(const std::string& path);

// Renames `file` to "<file><suffix>", or "<file><suffix>-2" up to "-100" when
// that name is taken, replacing nothing: how a file that cannot be used is
// moved out of the way. The new name, or empty with errno set (EEXIST when
// every name is taken).
std::string RenameToFreeName(const std::string& file, const std::string& suffix);

// Writes `bytes` as a new file at the name RenameToFreeName would give
// `file`, replacing nothing: a copy kept aside of a file that must stay where
// it is (another program may still be writing it). `mode` gives its
// permissions. The new name, or empty with errno set; nothing is left behind
// on failure.
std::string CopyToFreeName(const std::string& file, const std::string& suffix,
                           std::string_view bytes, mode_t mode = 0600);

}  // namespace velkor::platform
