// The .dat file of a configuration image (its words, little-endian, nothing
// else) and the path rules of the configuration files.
#pragma once

#include <string>
#include <string_view>

#include "buscore/config/ConfigurationImage.h"

// A bare file name (no '/') becomes the file name and leaves the path empty;
// anything else becomes the path and leaves the file name empty. Saving uses
// the file name inside a folder; loading uses the path.
struct ConfigFileName {
    ConfigFileName() = default;
    explicit ConfigFileName(std::string_view text);

    std::string fileName;
    std::string path;
};

// Whether `text` names no folder: it has no '/'.
bool IsBareFileName(std::string_view text);

// `folder` + '/' + `name`; no second '/' when the folder ends in one; just
// `name` when the folder is empty.
std::string AppendPathElement(std::string_view folder, std::string_view name);

// Whether the last element of `path` has an extension: a '.' with no blank
// after it (the last '.' counts; "a.b c" has none, "a." has one, ".rc" has one).
bool HasExtension(std::string_view path);
// `path` + `extension` unless the path already has an extension.
std::string AddExtension(std::string_view path, std::string_view extension);

// A name that may be appended to a folder as one element: not empty, no '/',
// no NUL, not "." or "..".
bool IsSafeFileName(std::string_view name);

// Result codes of the .dat and report files.
namespace ConfigFileResult {
inline constexpr int Ok = 0;
inline constexpr int BadName = -1;     // empty (or not one path element)
inline constexpr int EmptyImage = -2;  // also longer than kMaxImageWords
inline constexpr int OpenFailed = -3;
inline constexpr int NoStream = -4;     // load: also shorter than 2 bytes or too long
inline constexpr int ShortRead = -5;    // load: fewer words than expected
inline constexpr int WriteFailed = -6;  // save: the words could not all be written
}  // namespace ConfigFileResult

// Writes `image` to folder/fileName[.dat]. Results: ConfigFileResult. The
// file is written beside its place and put there only when whole, so a
// failure keeps the earlier backup; only a regular file, or nothing yet, is
// replaced, and nothing waits; `why`, when given, gets one line naming the
// file and the cause when it is not written.
int SaveConfigImage(std::string_view fileName, const ConfigurationImage& image,
                    std::string_view folder, std::string* why = nullptr);
// Reads a .dat file (a regular file of at most kMaxImageWords words; anything
// else is refused without waiting on it); `image` is cleared first and stays
// empty on failure. `why`, when given, gets the reason of a failure in
// English, without the file's name ("it is a FIFO, not a regular file").
int LoadConfigImage(std::string_view path, ConfigurationImage& image, std::string* why = nullptr);
