// The settings file of KivNxxxServiceWork: "KivNxxxServiceWork.cfg" in the work
// folder, an XML document (pugixml, UTF-8) with the settings and the saved
// connect flag of every line ever seen.
#pragma once

#include <map>
#include <string>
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
// message; an unreadable or malformed one gives one and changes nothing.
std::vector<std::string> LoadSettings(const std::string& file, ServiceSettings& settings,
                                      ConnectFlags& flags, SettingsFileState* state = nullptr);

// Moves a damaged file out of the way without replacing anything: to
// "<file>.damaged", or ".damaged-2" ... when that is taken. The new path, or
// empty when it could not be moved (`error` says why). Of a file that is a
// symbolic link, the file it names is moved (beside itself); the link stays.
std::string KeepSettingsFileAside(const std::string& file, std::string* error = nullptr);

// Writes every setting and connect flag, replacing the file atomically; false
// when it could not be written (the old file is then intact, and `why` gets
// the system's reason in Russian, "нет места на диске").
bool SaveSettings(const std::string& file, const ServiceSettings& settings,
                  const ConnectFlags& flags, std::string* why = nullptr);

// Appends one `Master` element to `masters`.
void SaveMasterEntry(pugi::xml_node& masters, const ConnectFlags::value_type& entry);
