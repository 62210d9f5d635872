// A recorder for the profile tests: its 15 profiles and settings block in
// memory, reads and writes that can be refused, and a log of every write.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "velkor/devicemanager/recorder/exchanges.h"

namespace recorder_test {

using velkor::recorder::profile_bytes;
using velkor::recorder::settings_bytes;

class FakeExchanges : public velkor::recorder::IRecorderExchanges {
public:
    using slot = std::pair<int, int>;  // group, index

    std::map<slot, profile_bytes> profiles;  // a missing slot is not readable
    std::set<slot> refuse_write;
    std::optional<settings_bytes> settings;  // empty: the read fails
    bool refuse_settings_write = false;

    std::vector<slot> profile_writes;
    std::vector<settings_bytes> settings_writes;
    int reads = 0;
    std::function<void()> on_exchange;  // runs at the start of every exchange

    bool ReadSettings(settings_bytes& out) override {
        if (on_exchange)
            on_exchange();
        ++reads;
        out.fill(0);
        if (!settings)
            return false;
        out = *settings;
        return true;
    }
    bool WriteSettings(const settings_bytes& in) override {
        if (on_exchange)
            on_exchange();
        settings_writes.push_back(in);
        if (refuse_settings_write)
            return false;
        settings = in;
        return true;
    }
    bool ReadProfile(int group, int index, profile_bytes& out) override {
        if (on_exchange)
            on_exchange();
        ++reads;
        out.fill(0);
        const auto it = profiles.find({group, index});
        if (it == profiles.end())
            return false;
        out = it->second;
        return true;
    }
    bool WriteProfile(int group, int index, const profile_bytes& in) override {
        if (on_exchange)
            on_exchange();
        profile_writes.push_back({group, index});
        if (refuse_write.count({group, index}) != 0)
            return false;
        profiles[{group, index}] = in;
        return true;
    }
};

}  // namespace recorder_test
