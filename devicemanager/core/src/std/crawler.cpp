#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/nxxx/device.h"
// Last: they open velkor::std.
#include "velkor/devicemanager/crawler.h"
#include "velkor/devicemanager/std/crawler.h"
#include "velkor/devicemanager/std/device.h"

namespace velkor::std {

namespace {

void interruption_point(const ::std::stop_token& stop) {
    if (stop.stop_requested())
        throw crawl_interrupted{};
}

// The channels a device's block describes (its per-channel tables hold 32):
// an index or a count the server's shared block gives beyond that is no
// device's, whatever process wrote it.
constexpr int kDeviceChannels = 32;

}  // namespace

crawler::crawler(::std::shared_ptr<factory> registry) : factory_(::std::move(registry)) {
    server_.Create(control_id);
    server_.Connect();
}

crawler::~crawler() {
    server_.Disconnect();
    server_.DestroyWindow();
}

::std::string crawler::device_key(const ::std::string& device_name, const identity* told_apart) {
    // Whole whatever it holds: a ';' or '|' in a name is escaped, not taken
    // for the separators of ids.
    ::std::string key = object::id_part(device_name);
    for (char& c : key)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (told_apart == nullptr)
        return key;
    ::std::string what;
    if (told_apart->type >= 0)
        what = "type " + ::std::to_string(told_apart->type) + ", serial " +
               ::std::to_string(told_apart->serial);
    if (told_apart->number >= 0)
        what += (what.empty() ? "device " : ", device ") + ::std::to_string(told_apart->number);
    return key + " (" + what + ")";
}

::std::string crawler::make_id(const ::std::string& device_name, const ::std::string& channel_name,
                               int n) {
    return channel_id(device_key(device_name), channel_name, n);
}

::std::string crawler::channel_id(const ::std::string& key, const ::std::string& channel_name,
                                  int n) {
    return key + ";" + object::id_part(channel_name) + "|" + ::std::to_string(n);
}

int crawler::crawl(::std::stop_token stop) {
    // What the walk found of one device. The server lists a device's
    // channels together, except one switched on since it built its table:
    // that channel joins the table at its end, so a device may come back
    // after others. Its gaps are filled once the whole list is walked.
    struct walked_device {
        int next = 0;  // the index after the highest one placed
        int announced = 0;
        ::std::string name;
        ::std::set<int> taken;
        ::std::vector<int> listed;  // its data-server channels
        ::std::string key;          // its registry id
        ::std::optional<identity> told_apart;
    };
    // One channel to add once every device's id is known: a bus-sensor
    // channel (device -1) comes with its id.
    struct found_channel {
        int device = -1;
        int index = 0;
        int server_channel = -1;
        bool enabled = false;
        ::std::string name;
        ::std::string id;
    };
    // During a playback the server's channels are the recording's, of no
    // device: they are not the devices, which come back when it ends.
    const bool playing = server_.GetPlayback() == 1;
    playback_.store(playing);
    if (playing)
        return 0;

    ::std::map<int, walked_device> devices;
    ::std::vector<int> order;  // device numbers as first met
    ::std::vector<found_channel> found;
    int current = -1;
    int ordinal = 0;

    const int count = server_.GetChannelCount();
    for (int i = 0; i < count; ++i) {
        server_.GetChannelStatus(i);
        const int state = server_.GetChannelState(i);
        int index = server_.GetChannelNumberOnDevice(i);
        bool enabled = false;
        switch (state) {
            case 0:
                enabled = true;
                break;
            case 1:
            case 2:
            case 3:
            case 5:
                continue;
            case 6:
            case 8: {
                const ::std::string name = server_.GetChannelName(i);
                const ::std::string dev = server_.GetChannelDeviceName(i);
                found.push_back({-1, ordinal, i, false, name, make_id(dev, name, ordinal)});
                ++ordinal;
                continue;
            }
            case 7:
                ++ordinal;
                continue;
            default:
                break;
        }

        int dev = server_.GetChannelDevice(i);
        if (dev < 0) {
            // Without a device of its own: the current device's while that
            // still lacks channels, else the start of the next device.
            const auto it = devices.find(current);
            if (it != devices.end() && it->second.next < it->second.announced) {
                dev = current;
            } else {
                dev = current + 1;
                index = 0;
            }
        }
        const auto [it, first] = devices.try_emplace(dev);
        walked_device& d = it->second;
        if (first) {
            d.announced = ::std::clamp(server_.GetDeviceChannelCount(dev), 0, kDeviceChannels);
            d.name = server_.GetChannelDeviceName(i);
            order.push_back(dev);
        }
        current = dev;
        if (d.name.empty())
            d.name = server_.GetChannelDeviceName(i);
        // A disabled channel keeps the table's place of a channel switched off
        // since: its own index when that is one of the device's and still
        // free, else the index after the highest one placed.
        if (state == 4 && (index < 0 || index >= d.announced || d.taken.count(index) != 0))
            index = d.next;
        // An index no device has takes the next place, so the places (and the
        // placeholders below) never outgrow the channels listed.
        if (index < 0 || index >= kDeviceChannels)
            index = d.next;
        found.push_back({dev, index, i, enabled, server_.GetChannelName(i), {}});
        d.listed.push_back(i);
        d.taken.insert(index);
        d.next = ::std::max(d.next, index + 1);
    }

    // A device is known by its name only while no other device has that
    // name: two modules of one model must not become one object, with one
    // module's channels switched on the other.
    ::std::map<::std::string, ::std::vector<int>> by_name;
    for (const int dev : order)
        by_name[device_key(devices[dev].name)].push_back(dev);
    for (auto& [name, numbers] : by_name) {
        if (numbers.size() == 1) {
            devices[numbers.front()].key = name;
            continue;
        }
        ::std::vector<identity> told;
        for (const int dev : numbers)
            told.push_back(identity_of(devices[dev].listed));
        for (::std::size_t a = 0; a < told.size(); ++a) {
            // Devices the identity does not tell apart (or without one) are
            // told apart by the server's number as well.
            bool alike = told[a].type < 0;
            for (::std::size_t b = 0; b < told.size() && !alike; ++b)
                alike = b != a && told[b].type == told[a].type && told[b].serial == told[a].serial;
            if (alike)
                told[a].number = numbers[a];
        }
        for (::std::size_t a = 0; a < told.size(); ++a) {
            walked_device& d = devices[numbers[a]];
            d.key = device_key(d.name, &told[a]);
            d.told_apart = told[a];
        }
    }

    for (const found_channel& f : found) {
        if (f.device < 0) {
            add_nxxx_channel(f.id, f.index, f.server_channel, stop);
            continue;
        }
        const walked_device& d = devices[f.device];
        add_channel(channel_id(d.key, f.name, f.index), d.name, d.told_apart, f.device, f.index,
                    f.server_channel, f.enabled, stop);
    }
    // Placeholders: every index of a device up to the channels it announces
    // (or the highest listed) that no listed channel took.
    for (const int dev : order) {
        const walked_device& d = devices[dev];
        const int upto = ::std::max(d.announced, d.next);
        for (int k = 0; k < upto; ++k)
            if (d.taken.count(k) == 0)
                add_channel(channel_id(d.key, "", k), d.name, d.told_apart, dev, k, -1, false,
                            stop);
    }
    return 0;
}

crawler::identity crawler::identity_of(const ::std::vector<int>& listed) {
    identity found;
    for (const int k : listed) {
        const int type = server_.GetChannelDeviceType(k);
        if (type < 0)
            continue;
        // Whole, as the server keeps it: the channel identity's word holds
        // only its low 16 bits, which another device's serial may share.
        ::std::int32_t serial = 0;
        if (server_.GetChannelDeviceSerial(k, &serial) != 0)
            continue;
        found.type = type;
        found.serial = serial;
        return found;
    }
    return found;
}

void crawler::add_channel(const ::std::string& id, const ::std::string& device_name,
                          const ::std::optional<identity>& told_apart, int device, int index,
                          int server_channel, bool enabled, ::std::stop_token& stop) {
    {
        const auto held = factory_->lock();
        device_ = device;
        device_name_ = device_name;
        told_apart_ = told_apart;
        channel_index_ = index;
        server_channel_ = server_channel;
        enabled_ = enabled;
        if (object* obj = factory_->find(id)) {
            init_object(obj->parent(), stop);
            init_object(obj, stop);
        } else {
            // A known device meets its new channel too, so a device first made
            // for a placeholder learns its identity from its first real channel.
            if (object* dev = factory_->find(id.substr(0, object::find_separator(id, ';'))))
                init_object(dev, stop);
            factory_->add(
                id, object::kind_std_channel,
                [this, &stop](object* o) { return init_object(o, stop); }, stop);
        }
    }
    interruption_point(stop);
}

void crawler::add_nxxx_channel(const ::std::string& id, int ordinal, int server_channel,
                               ::std::stop_token& stop) {
    {
        const auto held = factory_->lock();
        channel_index_ = ordinal;
        server_channel_ = server_channel;
        if (object* obj = factory_->find(id))
            init_object(obj, stop);
        else
            factory_->add(
                id, object::kind_nxxx_channel,
                [this, &stop](object* o) { return init_object(o, stop); }, stop);
    }
    interruption_point(stop);
}

bool crawler::init_object(object* obj, ::std::stop_token& stop) {
    if (obj == nullptr)
        return true;
    obj->set_present(true);
    if (obj->kind() == object::kind_std_device) {
        device& d = *device_of(obj);
        d.server = &server_;
        d.number = device_;
        d.name = device_name_;
        d.told_apart = told_apart_;
        // One channel's identity: type, DSP number and serial; the type only
        // when the channel has one.
        auto read_identity = [&](int k) {
            const int type = server_.GetChannelDeviceType(k);
            if (type >= 0)
                d.type = type;
            const int dsp = server_.GetChannelDspNumber(k);
            if (dsp >= 0)
                d.dsp = dsp;
            // The serial as the server keeps it, whole.
            ::std::int32_t serial = 0;
            if (server_.GetChannelDeviceSerial(k, &serial) == 0)
                d.serial = serial;
            return type;
        };
        if (d.type == -1) {
            // Forward over the channels until one names the type; bounded by the
            // channel count, so a server that never answers -4 cannot run it away.
            // A placeholder has no channel to start from: another device's
            // channel must not lend its identity.
            const int count = server_channel_ < 0 ? 0 : server_.GetChannelCount();
            for (int k = server_channel_ < 0 ? 0 : server_channel_; k < count; ++k) {
                const int type = read_identity(k);
                if (type == -4)
                    break;
                if (stop.stop_requested())
                    break;
                if (type >= 0)
                    break;
            }
        } else if (server_channel_ >= 0 && server_.GetChannelDeviceType(server_channel_) >= 0) {
            read_identity(server_channel_);
        }
    } else if (obj->kind() == object::kind_std_channel ||
               obj->kind() == object::kind_nxxx_channel) {
        channel& c = *channel_of(obj);
        c.server = &server_;
        object* parent = obj->parent();
        c.device =
            parent && parent->kind() == object::kind_std_device ? device_of(parent) : nullptr;
        c.index = channel_index_ < 0 ? 65535 : channel_index_;
        c.server_channel = server_channel_;
        c.init_enabled(enabled_);
        // A placeholder has no data-server channel: asking for channel -1
        // would cache whatever the server answers for it (a sensitivity of 0).
        const bool ask = server_channel_ >= 0;
        c.name(ask);
        c.unit(ask);
        c.sense(ask);
        c.reference(ask);
        c.shift(ask);
        c.amplify(ask);
        if (obj->kind() == object::kind_nxxx_channel && obj->nxxx_device() != nullptr)
            obj->nxxx_device()->set_server_device_number(channel_index_);
    }
    return true;
}

}  // namespace velkor::std
