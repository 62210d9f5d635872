/*
 * Keeps, per device of a line, its bus addresses and their distances from the main address, so
 * that a proposed new main address can be checked before it is written. Add records a device as
 * the search found it; AddressesAt, PastTheBusAt and HolderAt judge a candidate main address from
 * the stored distances; Move rewrites the stored addresses after a write, so later HolderAt checks
 * see the device at its new place.
 */
#include "buscore/devices/LineAddresses.h"

#include <algorithm>

void CLineAddresses::Add(const DeviceIdentity& device, std::string name,
                         std::vector<std::uint8_t> addresses, unsigned namedChannels) {
    // A device without addresses is not recorded, so every lookup treats it as unknown.
    if (addresses.empty())
        return;
    Entry entry;
    entry.name = std::move(name);
    const unsigned main = addresses.front();
    for (const std::uint8_t a : addresses) {
        entry.addresses.push_back(a);
        // A further address lies behind the main one; one that does not is
        // no distance that could move along.
        if (a >= main)
            entry.offsets.push_back(a - main);
    }
    // Example: addresses 60..63 and namedChannels 64 give distance 4, and 64 is appended because
    // it was not listed, so HolderAt and PastTheBusAt still see it.
    if (namedChannels > main) {
        entry.named = namedChannels - main;
        if (std::find(entry.addresses.begin(), entry.addresses.end(), namedChannels) ==
            entry.addresses.end()) {
            entry.addresses.push_back(namedChannels);
            entry.offsets.push_back(*entry.named);
        }
    }
    // A second Add for the same device replaces its entry.
    devices_[device] = std::move(entry);
}

std::vector<std::uint8_t> CLineAddresses::AddressesAt(const DeviceIdentity& device,
                                                      std::uint8_t main) const {
    const auto it = devices_.find(device);
    if (it == devices_.end())
        return {main};
    std::vector<std::uint8_t> moved;
    for (const unsigned offset : it->second.offsets) {
        const unsigned at = main + offset;
        // Distances that land past 63 are dropped here; PastTheBusAt reports them instead.
        if (at <= kLastBusAddress)
            moved.push_back(static_cast<std::uint8_t>(at));
    }
    return moved;
}

std::optional<CLineAddresses::PastTheBus> CLineAddresses::PastTheBusAt(const DeviceIdentity& device,
                                                                       std::uint8_t main) const {
    const auto it = devices_.find(device);
    if (it == devices_.end())
        return std::nullopt;
    const Entry& entry = it->second;
    // The main address always contributes distance 0, so offsets is never empty here.
    const unsigned widest = *std::max_element(entry.offsets.begin(), entry.offsets.end());
    for (const unsigned offset : entry.offsets) {
        // Example: offsets {0,1,4} and main 62: 63 fits, 66 is past the bus, reported with
        // lastMain 63-4 = 59.
        if (main + offset > kLastBusAddress)
            return PastTheBus{main + offset, entry.named == offset,
                              widest < kLastBusAddress ? kLastBusAddress - widest : 0};
    }
    return std::nullopt;
}

std::optional<CLineAddresses::Holder> CLineAddresses::HolderAt(const DeviceIdentity& device,
                                                               std::uint8_t main) const {
    // Candidate addresses are checked in order and, for each, the other devices in map order; the
    // first match wins, and it counts as further unless it is the holder's first stored address.
    for (const std::uint8_t wanted : AddressesAt(device, main)) {
        for (const auto& [other, entry] : devices_) {
            if (other == device)
                continue;
            const auto at = std::find(entry.addresses.begin(), entry.addresses.end(), wanted);
            if (at != entry.addresses.end())
                return Holder{other, entry.name, wanted, at != entry.addresses.begin()};
        }
    }
    return std::nullopt;
}

void CLineAddresses::Move(const DeviceIdentity& device, std::uint8_t main) {
    const auto it = devices_.find(device);
    if (it == devices_.end())
        return;
    Entry& entry = it->second;
    entry.addresses.clear();
    // Addresses past the bus are stored too, since the vector holds unsigned values; the distances
    // stay as Add found them.
    for (const unsigned offset : entry.offsets)
        entry.addresses.push_back(main + offset);
}
