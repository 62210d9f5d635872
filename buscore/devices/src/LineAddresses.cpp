#include "buscore/devices/LineAddresses.h"

#include <algorithm>

namespace {

constexpr unsigned kLastBusAddress = 63;

}  // namespace

void CLineAddresses::Add(const DeviceIdentity& device, std::string name,
                         std::vector<std::uint8_t> addresses) {
    if (addresses.empty())
        return;
    devices_[device] = {std::move(name), std::move(addresses)};
}

std::vector<std::uint8_t> CLineAddresses::AddressesAt(const DeviceIdentity& device,
                                                      std::uint8_t main) const {
    const auto it = devices_.find(device);
    if (it == devices_.end())
        return {main};
    const std::vector<std::uint8_t>& own = it->second.addresses;
    std::vector<std::uint8_t> moved;
    for (const std::uint8_t a : own) {
        // A further address lies behind the main one; one that does not is
        // no distance that could move along.
        if (a < own.front())
            continue;
        const unsigned at = static_cast<unsigned>(main) + (a - own.front());
        if (at <= kLastBusAddress)
            moved.push_back(static_cast<std::uint8_t>(at));
    }
    return moved;
}

std::optional<CLineAddresses::Holder> CLineAddresses::HolderAt(const DeviceIdentity& device,
                                                               std::uint8_t main) const {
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
    it->second.addresses = AddressesAt(device, main);
}
