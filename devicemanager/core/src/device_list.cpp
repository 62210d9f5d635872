/*
 * Builds device_record snapshots of the standard devices in a factory registry, and turns the
 * results of saving the list into text for the user. records_of, both record_of overloads and
 * save_registry take the registry lock and call record_for. record_for reads one device's
 * settings, limits and channels into a record that has at most one channel per index.
 * save_registry passes the records, sorted by name, to save along with the path from list_path.
 * unread_text, refused_text and problem_text format the unread devices, refused devices and
 * failure reported by that save through the string table.
 */
#include "velkor/devicemanager/device_list.h"

#include <knet/AdcInfo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/file_write.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace velkor::devices_config {

namespace {

// The record of one standard device object and its channels.
device_record record_for(velkor::object& obj, velkor::std::device& dev) {
    device_record d;
    // The device's own name: its id tells it apart from devices of the same
    // name, which its entry does by type and serial.
    d.name = dev.name.empty() ? obj.name() : dev.name;
    d.type = dev.type;
    d.serial = dev.serial;
    ::std::memset(&d.settings, 0, sizeof d.settings);
    d.settings_read = dev.read_data(&d.settings, &d.ext_freq_dac, &d.master_sync);
    // Refusal is asked only of a device whose settings were read, so an unread device is never
    // marked as refused.
    d.entry_refused = d.settings_read && dev.list_entry_refused();
    // What the device cannot take is judged against them: an entry it
    // refuses is kept, named with why.
    if (d.settings_read)
        d.limits = dev.limits();
    for (const auto& [cid, child] : obj.children()) {
        // Only children of the standard-channel kind become channel records. Every other kind
        // under the device is skipped.
        if (child->kind() != object::kind_std_channel)
            continue;
        velkor::std::channel* ch = velkor::std::channel_of(child.get());
        // Indices outside 0..31 are dropped, which keeps each record's channels within a
        // 32-channel range.
        if (ch == nullptr || ch->index < 0 || ch->index > 31)
            continue;
        channel_record c;
        c.index = ch->index;
        c.enabled = ch->enabled();
        // A placeholder has no data-server channel to ask: what it never
        // got is not known (its entry keeps it; a new entry gets the
        // record's defaults), never the "not read" marker.
        const bool ask = !ch->placeholder();
        // kChannelAfch is set for every channel, placeholder or not. The other known bits are
        // added only for fields that were actually obtained.
        c.known = devlist::kChannelAfch;
        c.name = ch->name(ask);
        c.units = ch->unit(ask);
        // For a placeholder, the name and units count as known only when they are non-empty. For
        // example, a placeholder named "X" with no unit gets kChannelName but not kChannelUnits.
        if (ask || !c.name.empty())
            c.known |= devlist::kChannelName;
        if (ask || !c.units.empty())
            c.known |= devlist::kChannelUnits;
        // Stores the value and sets its known bit, unless the channel returned its unread marker.
        // In that case the field keeps the record's default.
        const auto value = [&](double v, double& field, unsigned bit) {
            if (v == velkor::std::channel::unread)
                return;
            field = v;
            c.known |= bit;
        };
        value(ch->sense(ask), c.sense, devlist::kChannelSense);
        value(ch->amplify(ask), c.amplify, devlist::kChannelAmplify);
        value(ch->reference(ask), c.reference, devlist::kChannelReference);
        value(ch->shift(ask), c.shift, devlist::kChannelShift);
        // A placeholder's mode is not asked for. It is recorded as 0, and kChannelPreamplifier
        // stays unset.
        c.mode = ask ? ch->mode() : 0;
        if (ask)
            c.known |= devlist::kChannelPreamplifier;
        d.channels.push_back(::std::move(c));
    }
    // One record per index. While a crawl runs, a channel the server has
    // just begun to list and the placeholder it replaces are both there:
    // the listed one is the channel.
    ::std::stable_sort(d.channels.begin(), d.channels.end(),
                       [](const channel_record& a, const channel_record& b) {
                           if (a.index != b.index)
                               return channel_less(a, b);
                           // Within one index, the record with the numerically larger known mask
                           // sorts first, so unique below keeps it. For example, a listed channel
                           // with many bits wins over a placeholder that has only kChannelAfch.
                           return a.known > b.known;
                       });
    // unique keeps the first record of each run with equal indices, which is the one the sort put
    // first. The surplus tail is then erased.
    d.channels.erase(::std::unique(d.channels.begin(), d.channels.end(),
                                   [](const channel_record& a, const channel_record& b) {
                                       return a.index == b.index;
                                   }),
                     d.channels.end());
    return d;
}

}  // namespace

::std::vector<device_record> records_of(velkor::factory& registry) {
    ::std::vector<device_record> out;
    // The lock is held for the whole walk and for every record_for call, and it is released when
    // this function returns.
    const auto held = registry.lock();
    for (const auto& [id, obj] : registry.root()->children()) {
        // Children for which device_of gives null are left out of the list.
        velkor::std::device* dev = velkor::std::device_of(obj.get());
        if (dev != nullptr)
            out.push_back(record_for(*obj, *dev));
    }
    // The registry's order is a hash map's; the file gets the devices by name,
    // and devices of one name by type and serial.
    ::std::sort(out.begin(), out.end(), [](const device_record& a, const device_record& b) {
        return ::std::tie(a.name, a.type, a.serial) < ::std::tie(b.name, b.type, b.serial);
    });
    return out;
}

::std::optional<device_record> record_of(velkor::factory& registry, const ::std::string& id) {
    const auto held = registry.lock();
    // The id may name either a device or one of its channels.
    velkor::object* obj = registry.find(id);
    // A channel's changes are its device's.
    if (obj != nullptr && obj->kind() == object::kind_std_channel)
        obj = obj->parent();
    velkor::std::device* dev = velkor::std::device_of(obj);
    // An id that does not lead to a standard device gives nullopt.
    if (dev == nullptr)
        return ::std::nullopt;
    return record_for(*obj, *dev);
}

::std::optional<device_record> record_of(velkor::factory& registry, ::std::int32_t type,
                                         ::std::int32_t serial) {
    const auto held = registry.lock();
    // A linear search over the root's direct children. The first device matching both type and
    // serial wins, and no match gives nullopt.
    for (const auto& [id, obj] : registry.root()->children()) {
        velkor::std::device* dev = velkor::std::device_of(obj.get());
        if (dev != nullptr && dev->type == type && dev->serial == serial)
            return record_for(*obj, *dev);
    }
    return ::std::nullopt;
}

bool save_registry(velkor::factory& registry, const ::std::string& config_folder,
                   const devlist::ListLog& log, devlist::ListProblem* problem,
                   ::std::vector<unread_device>* unread, ::std::vector<unread_device>* refused) {
    // The records are gathered in one locked pass, and save then runs after that lock has been
    // released.
    return save(records_of(registry), list_path(config_folder), log, problem, "KivDeviceManager",
                unread, refused);
}

::std::string unread_text(const ::std::vector<unread_device>& unread, const ::std::string& path) {
    ::std::string out;
    // Each unread device becomes one formatted sentence. Sentences are joined with "; ", and an
    // empty list gives an empty string.
    for (const unread_device& d : unread) {
        if (!out.empty())
            out += "; ";
        out += strings::format(strings::id::list_device_unread, {d.name, ::std::to_string(d.type),
                                                                 ::std::to_string(d.serial), path});
    }
    return out;
}

::std::string refused_text(const ::std::vector<unread_device>& refused, const ::std::string& path,
                           bool changed) {
    namespace sid = strings::id;
    using Why = devlist::RefusedValue::Why;
    ::std::string out;
    for (const unread_device& d : refused) {
        ::std::string why;
        ::std::string differ;
        for (const devlist::RefusedValue& v : d.why) {
            // The value as "0x%X" text, e.g. 255 gives "0xFF". The channel and ICP reasons use
            // this form, while the gain-code reason shows the value in decimal.
            char hex[16];
            ::std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(v.Value));
            ::std::string one;
            switch (v.Reason) {
                case Why::NoSuchChannels:
                    one = strings::format(sid::refused_no_such_channels,
                                          {v.Element, hex, ::std::to_string(v.Limit)});
                    break;
                case Why::NoIcpInputs:
                    one = strings::format(sid::refused_no_icp, {hex});
                    break;
                case Why::GainCode:
                    one = strings::format(sid::refused_gain_code,
                                          {::std::to_string(v.Value), ::std::to_string(v.Channel),
                                           ::std::to_string(v.Limit)});
                    break;
                case Why::Rate: {
                    ::std::string rates;
                    for (const float r : v.Rates)
                        rates += (rates.empty() ? "" : ", ") + devlist::RateText(r);
                    one = strings::format(sid::refused_rate,
                                          {v.Element, devlist::RateText(v.Hz), rates});
                    break;
                }
                case Why::Differs:
                    // Differs reasons are only gathered as "<element>" names and skip the join
                    // below. They appear only when the device has no other reason.
                    differ += (differ.empty() ? "<" : ", <") + v.Element + ">";
                    continue;
            }
            why += (why.empty() ? "" : "; ") + one;
        }
        // When there is no other reason, the differing elements are named, e.g. "<A>, <B>". When
        // there are none at all, a generic differs text is used.
        if (why.empty())
            why = differ.empty() ? strings::format(sid::refused_differs_any)
                                 : strings::format(sid::refused_differs, {differ});
        if (!out.empty())
            out += "\n";
        out += strings::format(
            changed ? sid::list_change_not_taken : sid::list_entry_refused,
            {d.name, ::std::to_string(d.type), ::std::to_string(d.serial), path, why});
    }
    return out;
}

::std::string problem_text(const devlist::ListProblem& problem, const ::std::string& path) {
    namespace sid = strings::id;
    using devlist::ListFailure;
    // The system's reason in the window's language: the codec's detail is
    // the log's English.
    const bool russian = strings::current_language() == strings::language::russian;
    // The raw detail is used unless the window is in Russian and a system error code is present.
    // The reading flag chooses the read-error or write-error wording.
    const auto reason = [&](bool reading) {
        if (!russian || problem.error == 0)
            return problem.detail;
        return reading ? platform::SystemErrorInRussian(problem.error)
                       : platform::WriteErrorInRussian(problem.error);
    };
    // Each failure kind maps to its own message. None and NotWritten fall through to the generic
    // not-written text below.
    switch (problem.what) {
        case ListFailure::Locked:
            return strings::format(sid::list_locked, {path});
        case ListFailure::CannotRead:
            return strings::format(sid::list_cannot_read, {path, reason(true)});
        case ListFailure::NotAFile:
            return strings::format(sid::list_not_a_file, {path});
        case ListFailure::CannotKeepAside:
            return strings::format(sid::list_cannot_keep_aside,
                                   {path, problem.parse, reason(false)});
        case ListFailure::BeingWritten:
            return strings::format(sid::list_being_written, {path, problem.parse});
        case ListFailure::DoesNotParse:
            // Damaged: left where it is for the user to mend, a copy kept.
            if (!problem.keptAs.empty())
                return strings::format(sid::list_damaged_kept,
                                       {path, problem.parse, problem.keptAs});
            return strings::format(sid::list_damaged, {path, problem.parse});
        case ListFailure::None:
        case ListFailure::NotWritten:
            break;
    }
    // Any detail, even one without an error code, adds a reason to the not-written message.
    if (!problem.detail.empty())
        return strings::format(sid::list_not_written_because, {path, reason(false)});
    return strings::format(sid::list_not_written, {path});
}

}  // namespace velkor::devices_config
