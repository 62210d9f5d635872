#include "velkor/devicemanager/devices_config.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace velkor::devices_config {

namespace {

// The device manager keeps the codes of the first channels only.
constexpr int kGainCodes = 16;
constexpr int kPreamplifierCodes = 8;
constexpr int kAttenuatorCodes = 3;
constexpr int kMaxChannels = 32;

}  // namespace

std::string list_path(std::string_view config_folder) {
    std::string path(config_folder);
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + "devices.cfg";
}

bool channel_less(const channel_record& a, const channel_record& b) {
    return a.index < b.index;
}

namespace {

// The channel's entry as the merge finds it: any element with the index as id.
pugi::xml_node entry_of(pugi::xml_node channels, int index) {
    const ::std::string id = ::std::to_string(index);
    for (pugi::xml_node n : channels.children())
        if (n.type() == pugi::node_element && id == n.attribute("id").value())
            return n;
    return {};
}

// A value as the data server's control hands it out: a float.
float as_float(double v) {
    if (::std::isnan(v))
        return ::std::numeric_limits<float>::quiet_NaN();
    if (::std::fabs(v) > ::std::numeric_limits<float>::max())
        return v < 0 ? -::std::numeric_limits<float>::infinity()
                     : ::std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// The values the channel holds as the entry gave them to the data server:
// they keep the entry's text, which the server read as a double and hands
// out as a float. A name or unit the server's record holds cut keeps the
// entry's whole text.
unsigned unchanged_values(const channel_record& channel, pugi::xml_node entry) {
    unsigned same = 0;
    if (!entry)
        return same;
    const auto text_same = [&](const char* attribute, const ::std::string& held,
                               ::std::size_t units, unsigned bit) {
        const pugi::xml_attribute a = entry.attribute(attribute);
        if (a && held != a.value() && devlist::ChannelTextAsHeld(a.value(), units) == held)
            same |= bit;
    };
    text_same("name", channel.name, devlist::kChannelNameUnits, devlist::kChannelName);
    text_same("units", channel.units, devlist::kChannelUnitsUnits, devlist::kChannelUnits);
    const devlist::ChannelRecord defaults;
    const auto number_same = [&](const char* element, devlist::ChannelValue which, double fallback,
                                 double held, bool no_negative) {
        const pugi::xml_node first = entry.child(element).first_child();
        if (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)
            return;
        double served = fallback;
        devlist::ReadChannelValue(which, first.value(), &served);
        // The channel shows a negative reference as 0 and saves it so.
        if (no_negative && served < 0)
            served = 0;
        if (as_float(served) == as_float(held))
            same |= which;
    };
    number_same("Sense", devlist::kChannelSense, defaults.Sense, channel.sense, false);
    number_same("Amplify", devlist::kChannelAmplify, defaults.Amplify, channel.amplify, false);
    number_same("Reference", devlist::kChannelReference, defaults.Reference,
                channel.reference >= 0 ? channel.reference : 0.0, true);
    number_same("Shift", devlist::kChannelShift, defaults.Shift, channel.shift, false);
    // The preamplifier says the ICP mode only as "2" for mode 1: another value
    // that says the same (a sensor's "1" while the mode is off) stays.
    const pugi::xml_node pre = entry.child("Preamplifier").first_child();
    ::std::int64_t p = 0;
    if ((pre.type() == pugi::node_pcdata || pre.type() == pugi::node_cdata) &&
        devlist::ParseListInteger(pre.value(), &p) && (p == 2) == (channel.mode == 1))
        same |= devlist::kChannelPreamplifier;
    return same;
}

}  // namespace

void write_channel(const channel_record& channel, pugi::xml_node channels) {
    devlist::ChannelEntry c;
    c.Index = channel.index;
    c.Name = channel.name;
    c.Units = channel.units;
    c.Enabled = channel.enabled;
    c.Sense = channel.sense;
    c.Amplify = channel.amplify;
    c.Preamplifier = channel.mode == 1 ? 2 : 0;
    // A negative reference, or none, means no reference.
    c.Reference = channel.reference >= 0 ? channel.reference : 0.0;
    c.Shift = channel.shift;
    c.Afch = "0";
    // The values come from the data server's control as floats.
    c.FloatValues = true;
    c.Known = channel.known & ~unchanged_values(channel, entry_of(channels, channel.index));
    devlist::WriteChannelEntry(channels, c, devlist::EntryUpdate::Merge);
}

namespace {

devlist::DeviceEntry entry_of(const device_record& device) {
    devlist::DeviceEntry entry;
    entry.Name = device.name;
    entry.Type = device.type;
    entry.Serial = device.serial;
    entry.Block = &device.settings;
    entry.ExtFreqDac = device.ext_freq_dac;
    entry.MasterSync = device.master_sync;
    entry.KodAmplifyCount = kGainCodes;
    entry.PrusCount = kPreamplifierCodes;
    entry.AttenCount = kAttenuatorCodes;
    return entry;
}

// The channels with an index on the device, by index.
std::vector<const channel_record*> device_channels(const device_record& device) {
    std::vector<const channel_record*> sorted;
    for (const channel_record& c : device.channels)
        // A placeholder without an index on the device is no channel of the list.
        if (c.index >= 0 && c.index < kMaxChannels)
            sorted.push_back(&c);
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const channel_record* a, const channel_record* b) { return channel_less(*a, *b); });
    return sorted;
}

}  // namespace

namespace {

// Why the device refuses `entry`, its entry in the list being written: when
// the data server says it does, every reason found (maybe none); else a
// sampling frequency of the entry that is none of the device's. None: it
// takes the entry (or there is none, or its settings were not read).
std::optional<std::vector<devlist::RefusedValue>> refusal_of(const device_record& device,
                                                             pugi::xml_node entry) {
    if (!entry || !device.settings_read)
        return std::nullopt;
    devlist::CDevicesConfig list("KivDeviceManager");
    list.SelectEntry(entry);
    knet::AdcInfo wanted = device.settings;
    list.PutEntryInto(wanted);
    auto why = devlist::RefusedValues(device.settings, wanted, device.limits);
    if (device.entry_refused)
        return why;
    // The data server puts such a rate on the device without a word, and the
    // device runs at another one: the user's value is refused all the same.
    std::erase_if(why, [](const devlist::RefusedValue& v) {
        return v.Reason != devlist::RefusedValue::Why::Rate;
    });
    if (why.empty())
        return std::nullopt;
    return why;
}

}  // namespace

bool write_device(const device_record& device, pugi::xml_node root) {
    if (!device.settings_read)
        return false;
    // What the device runs on instead of its entry is not what the user chose.
    if (refusal_of(device, devlist::FindDeviceEntry(root, device.type, device.serial)))
        return false;
    const pugi::xml_node channels =
        devlist::WriteDeviceEntry(root, entry_of(device), devlist::EntryUpdate::Merge);
    for (const channel_record* c : device_channels(device))
        write_channel(*c, channels);
    return true;
}

device_change change_between(const device_record& before, const device_record& after) {
    device_change change;
    if (!before.settings_read || !after.settings_read)
        return change;
    const auto was = devlist::DeviceEntryValues({}, entry_of(before), devlist::EntryUpdate::Set);
    const auto now = devlist::DeviceEntryValues({}, entry_of(after), devlist::EntryUpdate::Set);
    for (std::size_t i = 0; i < now.size() && i < was.size(); ++i)
        if (now[i].second != was[i].second && std::strcmp(now[i].first, "DigitalInput") != 0)
            change.values.emplace_back(now[i].first);
    for (const channel_record* c : device_channels(after)) {
        const channel_record* old = nullptr;
        for (const channel_record& b : before.channels)
            if (b.index == c->index)
                old = &b;
        channel_record changed = *c;
        changed.known = 0;
        const unsigned both = old != nullptr ? old->known & c->known : c->known;
        const auto differs = [&](unsigned bit, bool same) {
            if ((both & bit) != 0 && (old == nullptr || !same))
                changed.known |= bit;
        };
        differs(devlist::kChannelName, old && old->name == c->name);
        differs(devlist::kChannelUnits, old && old->units == c->units);
        differs(devlist::kChannelSense, old && as_float(old->sense) == as_float(c->sense));
        differs(devlist::kChannelAmplify, old && as_float(old->amplify) == as_float(c->amplify));
        differs(devlist::kChannelReference,
                old && as_float(old->reference) == as_float(c->reference));
        differs(devlist::kChannelShift, old && as_float(old->shift) == as_float(c->shift));
        differs(devlist::kChannelPreamplifier, old && (old->mode == 1) == (c->mode == 1));
        if (changed.known != 0 || old == nullptr || old->enabled != c->enabled)
            change.channels.push_back(std::move(changed));
    }
    return change;
}

std::vector<devlist::RefusedValue> why_refused(const device_record& device,
                                               const std::string& path) {
    devlist::CDevicesConfig list("KivDeviceManager");
    if (!list.FindDevice(path, device.type, device.serial))
        return {};
    knet::AdcInfo wanted = device.settings;
    list.PutEntryInto(wanted);
    return devlist::RefusedValues(device.settings, wanted, device.limits);
}

namespace {

std::string identity_text(const device_record& d) {
    return d.name + " (type " + std::to_string(d.type) + ", serial " + std::to_string(d.serial) +
           ")";
}

}  // namespace

bool save_changes(const std::vector<device_record>& before, const std::vector<device_record>& after,
                  const std::string& path, const devlist::ListLog& log,
                  devlist::ListProblem* problem, std::string_view program,
                  std::vector<unread_device>* unread, std::vector<unread_device>* refused) {
    if (problem != nullptr)
        *problem = {};
    struct edit {
        const device_record* device;
        device_change change;
        bool whole;
    };
    std::vector<edit> edits;
    for (const device_record& d : after) {
        const device_record* was = nullptr;
        for (const device_record& b : before)
            if (b.type == d.type && b.serial == d.serial)
                was = &b;
        if (was == nullptr)
            continue;
        if (!d.settings_read) {
            if (log)
                log(std::string(program) + ": " + d.name + " (type " + std::to_string(d.type) +
                    ", serial " + std::to_string(d.serial) +
                    ") could not be opened to read its settings; its entry in " + path +
                    " is left as it was");
            if (unread != nullptr)
                unread->push_back({d.name, d.type, d.serial, {}});
            continue;
        }
        edit e{&d, change_between(*was, d), !was->settings_read};
        if (e.whole || !e.change.empty())
            edits.push_back(std::move(e));
    }
    if (edits.empty())
        return true;
    const bool written = devlist::UpdateDeviceList(
        path,
        [&](pugi::xml_node root) {
            for (const edit& e : edits) {
                if (e.whole) {
                    write_device(*e.device, root);
                    continue;
                }
                pugi::xml_node channels = devlist::WriteDeviceEntry(
                    root, entry_of(*e.device), devlist::EntryUpdate::Merge, &e.change.values);
                if (!channels && !e.change.channels.empty())
                    channels = devlist::FindDeviceEntry(root, e.device->type, e.device->serial)
                                   .append_child("Channels");
                for (const channel_record& c : e.change.channels)
                    write_channel(c, channels);
            }
        },
        log, program, problem);
    if (!written)
        return false;
    // The change is in the entry its device refuses: it does not reach
    // the device, now or at the next start, until the entry is mended.
    for (const edit& e : edits) {
        auto why = why_refused(*e.device, path);
        const bool rate = std::any_of(why.begin(), why.end(), [](const devlist::RefusedValue& v) {
            return v.Reason == devlist::RefusedValue::Why::Rate;
        });
        if (!e.device->entry_refused && !rate)
            continue;
        if (log)
            log(std::string(program) + ": the change to " + identity_text(*e.device) +
                " is written into its entry in " + path +
                ", but does not take until the entry is mended: the device refuses it: " +
                devlist::RefusedValuesText(why));
        if (refused != nullptr)
            refused->push_back({e.device->name, e.device->type, e.device->serial, std::move(why)});
    }
    return true;
}

namespace {

// save() and save_unlisted(): every device, or only those without an entry.
bool save_devices(const std::vector<device_record>& devices, const std::string& path,
                  const devlist::ListLog& log, devlist::ListProblem* problem,
                  std::string_view program, std::vector<unread_device>* unread,
                  std::vector<unread_device>* refused, bool unlisted_only) {
    // The devices whose settings were needed and not read.
    std::vector<const device_record*> left;
    if (!unlisted_only)
        for (const device_record& d : devices)
            if (!d.settings_read)
                left.push_back(&d);
    const auto tell = [&] {
        if (!log)
            return;
        for (const device_record* d : left)
            log(std::string(program) + ": " + d->name + " (type " + std::to_string(d->type) +
                ", serial " + std::to_string(d->serial) +
                ") could not be opened to read its settings; its entry in " + path +
                " is left as it was");
    };
    if (problem != nullptr)
        *problem = {};
    // Nothing read is nothing to write: the Save command names the devices
    // that get no entry for it.
    const bool none_read =
        !devices.empty() && std::none_of(devices.begin(), devices.end(),
                                         [](const device_record& d) { return d.settings_read; });
    if (unlisted_only && none_read) {
        for (const device_record& d : devices) {
            devlist::CDevicesConfig list{std::string(program)};
            if (!list.FindDevice(path, d.type, d.serial))
                left.push_back(&d);
        }
        tell();
        if (unread != nullptr)
            for (const device_record* d : left)
                unread->push_back({d->name, d->type, d->serial, {}});
        return left.empty();
    }
    // A list written for nothing that was read would only claim a save.
    if (!unlisted_only && !devices.empty() && left.size() == devices.size()) {
        tell();
        if (unread != nullptr)
            for (const device_record* d : left)
                unread->push_back({d->name, d->type, d->serial, {}});
        return false;
    }
    std::vector<const device_record*> kept;
    const bool written = devlist::UpdateDeviceList(
        path,
        [&](pugi::xml_node root) {
            kept.clear();
            if (unlisted_only)
                left.clear();
            for (const device_record& d : devices) {
                const pugi::xml_node entry = devlist::FindDeviceEntry(root, d.type, d.serial);
                // An entry is the user's: the Save command leaves it as the file
                // has it now (what the user changed went in through
                // save_changes), and names one its device refuses.
                if (refusal_of(d, entry)) {
                    kept.push_back(&d);
                    continue;
                }
                if (unlisted_only && entry)
                    continue;
                if (!d.settings_read) {
                    if (unlisted_only)
                        left.push_back(&d);
                    continue;
                }
                write_device(d, root);
            }
        },
        log, program, problem);
    if (unread != nullptr)
        for (const device_record* d : left)
            unread->push_back({d->name, d->type, d->serial, {}});
    if (written) {
        tell();
        for (const device_record* d : kept) {
            auto why = why_refused(*d, path);
            if (log)
                log(std::string(program) + ": " + identity_text(*d) +
                    " refuses the settings of its entry in " + path +
                    " and runs on its own; the entry is left as it was, until it is mended: " +
                    devlist::RefusedValuesText(why));
            if (refused != nullptr)
                refused->push_back({d->name, d->type, d->serial, std::move(why)});
        }
    }
    return written;
}

}  // namespace

bool save(const std::vector<device_record>& devices, const std::string& path,
          const devlist::ListLog& log, devlist::ListProblem* problem, std::string_view program,
          std::vector<unread_device>* unread, std::vector<unread_device>* refused) {
    return save_devices(devices, path, log, problem, program, unread, refused, false);
}

bool save_unlisted(const std::vector<device_record>& devices, const std::string& path,
                   const devlist::ListLog& log, devlist::ListProblem* problem,
                   std::string_view program, std::vector<unread_device>* unread,
                   std::vector<unread_device>* refused) {
    return save_devices(devices, path, log, problem, program, unread, refused, true);
}

}  // namespace velkor::devices_config
