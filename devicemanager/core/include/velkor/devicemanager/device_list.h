// The device list from the registry: the standard devices and channels one
// crawl left in it, as the plain records the device list is saved from.
//
// Does not open velkor::std; code inside `velkor` spells the standard library
// `::std` here as everywhere in the device manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velkor/devicemanager/devices_config.h"
#include "velkor/devicemanager/factory.h"

namespace velkor::devices_config {

// One record per standard device (kind 1) below the registry's root, with a
// record per channel (kind 2) that has an index on it (0..31; placeholders
// have none). Channel values are read from the data server where the crawl
// has not read them yet, device settings from the driver library under its
// own open and close. Holds the registry's lock throughout.
::std::vector<device_record> records_of(velkor::factory& registry);

// The record of the standard device `id` names, or of the device of the
// standard channel it names; none for another object.
::std::optional<device_record> record_of(velkor::factory& registry, const ::std::string& id);

// The record of the standard device of this type and serial: a device is
// known by them, whatever its name and id.
::std::optional<device_record> record_of(velkor::factory& registry, ::std::int32_t type,
                                         ::std::int32_t serial);

// records_of, saved into "devices.cfg" of `config_folder`. As save().
bool save_registry(velkor::factory& registry, const ::std::string& config_folder,
                   const devlist::ListLog& log = {}, devlist::ListProblem* problem = nullptr,
                   ::std::vector<unread_device>* unread = nullptr,
                   ::std::vector<unread_device>* refused = nullptr);

// Why the list at `path` was not written, in the current language.
::std::string problem_text(const devlist::ListProblem& problem, const ::std::string& path);

// Which devices refuse their entries in the list at `path`, and
// why, in the current language; `changed`: the user's changes to them were
// written, but do not take until the entries are mended.
::std::string refused_text(const ::std::vector<unread_device>& refused, const ::std::string& path,
                           bool changed);

// Which devices' entries in the list at `path` a save left as they were,
// their settings not read, in the current language.
::std::string unread_text(const ::std::vector<unread_device>& unread, const ::std::string& path);

}  // namespace velkor::devices_config
