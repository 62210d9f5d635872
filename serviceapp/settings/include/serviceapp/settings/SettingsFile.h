// The settings file of KivNxxxServiceWork: "KivNxxxServiceWork.cfg" in the work
// folder, an XML document (pugixml, UTF-8) with the settings and the saved
// connect flag of every line ever seen.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "buscore/records/DeviceIdentity.h"
#include "serviceapp/settings/ServiceSettings.h"

namespace pugi {
class xml_node;
}

using ConnectFlags = std::map<DeviceIdentity, bool>;

// The file in a work folder (which ends with '/'); empty for an empty folder.
std::string SettingsFilePath(const std::string& workFolder);

// What reading the file found.
enum class SettingsFileState {
    Missing,    // no file: the defaults are the first start's
    Read,       // read (values that could not be taken gave messages)
    Damaged,    // too large, not XML or without `Config`: nothing taken from it
    Untouched,  // a folder, a device or a file that cannot be read: left alone
};

// Reads the file: the values found replace those of `settings`, the saved
// connect flags go into `flags`. What is missing stays as it was; a value that
// cannot be taken leaves the field and gives a message. A missing file gives no
// message; an unreadable or malformed one gives one and changes nothing. The
// bytes of a damaged file (not of one too large to read) go into
// `damagedBytes`, for a copy of what was judged.
std::vector<std::string> LoadSettings(const std::string& file, ServiceSettings& settings,
                                      ConnectFlags& flags, SettingsFileState* state = nullptr,
                                      std::string* damagedBytes = nullptr);

// Keeps a copy of a damaged file's `bytes` without replacing anything, as
// "<file>.damaged", or ".damaged-2" ... when that is taken. The file itself
// stays where it is: another program may still be writing it (a pause longer
// than the settle time), and the user mends it there. Of a file that is a
// symbolic link, the copy goes beside the file it names. The copy's path, or
// empty when none could be made (`error` says why).
std::string KeepSettingsFileAside(const std::string& file, std::string_view bytes,
                                  std::string* error = nullptr);

// The settings and connect flags as reading the file left them, for the save
// that follows: what is the same at the save the user did not change.
struct SettingsAsRead {
    ServiceSettings settings;
    ConnectFlags flags;
    // The bytes of a damaged file a copy was kept of at the start: the save
    // makes no second copy of the same bytes.
    std::string keptBytes = {};
};

// Writes the settings and connect flags into the file as it is now, replacing
// it atomically (a temporary beside it, then a rename).
// - No file: every setting and flag, as the program lays its file out.
// - A file that reads: elements, attributes and comments the program does not
//   know, and entries it refused, stay as they are. A value the user changed
//   (each one without `asRead`) is written in its place unless the file's
//   text says it already ("057600" for 57600); one the user did not change
//   keeps what the file holds. A missing element is added at its place, a
//   line without an entry gets one in identity order; entries are never
//   removed. A file that would say what it says is not written again.
// - A file that is there but is no settings file (not XML, no `Config`, too
//   large) once it has stopped changing is never written over, nor
//   rewritten from what could be read of it: it stays as it is for the user
//   to mend, a copy of it is kept (KeepSettingsFileAside, the copy's name in
//   `keptAside`; none of a file too large to read, or of the bytes
//   `asRead->keptBytes` already kept), and nothing is written. One that
//   cannot be read (a folder, no permission) is left alone and nothing is
//   written.
// False when nothing could be written: the old file is then intact, and `why`
// says why in Russian ("нет места на диске").
bool SaveSettings(const std::string& file, const ServiceSettings& settings,
                  const ConnectFlags& flags, std::string* why = nullptr,
                  const SettingsAsRead* asRead = nullptr, std::string* keptAside = nullptr);

// Appends one `Master` element to `masters`.
void SaveMasterEntry(pugi::xml_node& masters, const ConnectFlags::value_type& entry);
