// The device manager's saving of the device list "devices.cfg": the entries of
// the devices it sees now are updated in place or added, everything else in
// the file stays as it was. The list's format, lock and rules are the suite's
// one codec (shared/DevicesConfig.h), the same that the data server reads the
// list with. Toolkit-free: it takes plain records, filled from the registry's
// standard devices and channels by the caller.
#pragma once

#include <knet/AdcInfo.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/DevicesConfig.h"

namespace velkor::devices_config {

// One standard channel as its object holds it at the time of saving.
struct channel_record {
    int index = 0;  // on its device; only 0 to 31 are the device's channels
    std::string name;
    std::string units;
    bool enabled = false;
    double sense = 0.001;
    double amplify = 1.0;
    double reference = 0.001;
    double shift = 0.0;
    // The data server's ICP mode of the channel (0 for a device without ICP
    // inputs); 1 is written as preamplifier "2".
    std::int32_t mode = 0;
    // The values the channel object has (devlist::ChannelValue bits). A
    // placeholder, which the data server does not list, has none of its own:
    // its entry keeps them, and a new entry gets the defaults above.
    unsigned known = devlist::kAllChannelValues;
};

// One standard device: its identity and the settings it reports now.
struct device_record {
    std::string name;  // the data server's device name in upper case
    std::int32_t type = 0;
    std::int32_t serial = 0;
    // False when the device could not be opened to read its settings: its
    // entry is then left as it is (or not made), never filled with guesses.
    bool settings_read = false;
    // The data server says the device refuses the settings of its entry: the
    // settings read are the device's own, and the entry is left as it is.
    bool entry_refused = false;
    // What the device tells of its limits (read with its settings): the
    // reasons it refuses its entry are worked out against them.
    devlist::DeviceLimits limits;
    knet::AdcInfo settings{};  // the first 1176 bytes, as the driver library's KGetData fills them
    double ext_freq_dac = 0;   // KGetExtFreqDAC
    std::int32_t master_sync = 0;  // KGetMasterSynchr
    std::vector<channel_record> channels;
};

// The list in the configuration folder (with or without a trailing '/').
std::string list_path(std::string_view config_folder);

// Channels by index, ascending.
bool channel_less(const channel_record& a, const channel_record& b);

// Updates or creates the device's entry and its channels' entries under the
// list's root. False, with nothing changed, for a device whose settings were
// not read, and for one whose entry the device refuses: the data server says
// so, or the entry asks for a sampling frequency that is none of the device's
// (`limits`), which the device replaces by one of its own without a word.
bool write_device(const device_record& device, pugi::xml_node root);

// Updates or creates one channel's entry (any element of `Channels` with the
// channel's id); a disabled channel that has one only gets `enabled`
// "false". A value element that is there gets the new text only where its
// first child is text: an empty one keeps its content.
void write_channel(const channel_record& channel, pugi::xml_node channels);

// A device whose settings were not read, or whose entry the data server
// refuses, as a save names it.
struct unread_device {
    std::string name;
    std::int32_t type = 0;
    std::int32_t serial = 0;
    // A refused entry: why the device refuses it (empty: one of its values).
    std::vector<devlist::RefusedValue> why;
};

// Why the device refuses its entry in the list at `path`, by the rule the
// data server puts an entry on its device with, against the settings and
// limits the device has now (none of them a reason: one of its values).
std::vector<devlist::RefusedValue> why_refused(const device_record& device,
                                               const std::string& path);

// Merges the devices into the list at `path` and writes it in one step under
// the list's lock. A list that does not parse is read again until it stops
// changing (another program may be writing it), then kept aside and reported
// (`problem->keptAs` says where); one that keeps changing is not written. A
// device whose settings were not read keeps its entry (or gets none), is
// named in `log` and listed in `unread`; when no device's settings were read
// at all, nothing is written. False when nothing was written: for the list's
// own reasons (the lock not to be had, not a regular file, the folder not
// writable) the reason goes to `log`, and to `problem` when given; when it
// was for the devices, `problem` says None and `unread` lists them. A device
// whose entry it refuses keeps that entry, is named in `log` with the
// reason and listed in `refused` with it. The log's lines begin with
// `program` ("KivDeviceManager: ...").
bool save(const std::vector<device_record>& devices, const std::string& path,
          const devlist::ListLog& log = {}, devlist::ListProblem* problem = nullptr,
          std::string_view program = "KivDeviceManager",
          std::vector<unread_device>* unread = nullptr,
          std::vector<unread_device>* refused = nullptr);

// The Save command's: the devices that have no entry in the list at `path`
// get one, as save() writes it; an entry that is there stays as the file has
// it at the time of the save (what the window holds of it may be older than
// the file: what the user changed goes in through save_changes). A device
// that refuses its entry is named in `log` and listed in `refused`, as by
// save(); a device without an entry whose settings were not read is named
// and listed in `unread`. As save() for the rest.
bool save_unlisted(const std::vector<device_record>& devices, const std::string& path,
                   const devlist::ListLog& log = {}, devlist::ListProblem* problem = nullptr,
                   std::string_view program = "KivDeviceManager",
                   std::vector<unread_device>* unread = nullptr,
                   std::vector<unread_device>* refused = nullptr);

// What the user changed on one device between two records of it: the value
// elements whose text differs (never the digital inputs, a reading that moves
// by itself), and the channels with a value or their state changed, each
// with `known` holding the values changed.
struct device_change {
    std::vector<std::string> values;
    std::vector<channel_record> channels;
    bool empty() const { return values.empty() && channels.empty(); }
};
device_change change_between(const device_record& before, const device_record& after);

// Writes what the user changed into the list at `path`: of each device in
// `after` that `before` holds (by type and serial), the values and channel
// values in which the two differ, into its entry (made whole when it has
// none); a device whose settings were not read before gets its entry as a
// save writes it. Another device's entry, and every value the user did not
// change, stays as it is; a list in which nothing changed is not written.
// As save() for the rest: true when written or nothing was to write. A
// change to a device that refuses its entry is written too (it is what the
// user chose), but does not take until the entry is mended: the device is
// named in `log` and listed in `refused`, with the reason.
bool save_changes(const std::vector<device_record>& before, const std::vector<device_record>& after,
                  const std::string& path, const devlist::ListLog& log = {},
                  devlist::ListProblem* problem = nullptr,
                  std::string_view program = "KivDeviceManager",
                  std::vector<unread_device>* unread = nullptr,
                  std::vector<unread_device>* refused = nullptr);

}  // namespace velkor::devices_config
