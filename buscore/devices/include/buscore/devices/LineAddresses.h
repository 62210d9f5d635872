#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "buscore/records/DeviceIdentity.h"

// Where the devices of one line answer, as its last search found them: every
// bus address of each device, its further ones included (the named channels
// behind its own address), main address first. A device that is given a new
// main address takes its further addresses along at the same distance, and
// may go there only when no other device of the line answers at any of them.
class CLineAddresses {
public:
    // The device of the line that answers at an address another one would take.
    struct Holder {
        DeviceIdentity device;
        std::string name;  // its display name
        std::uint8_t address = 0;
        bool further = false;  // one of its further addresses, not its main one
    };

    // `addresses` as CModbusSlave::GetBusAddresses hands them out; a device
    // without any is left out.
    void Add(const DeviceIdentity& device, std::string name, std::vector<std::uint8_t> addresses);

    // The addresses `device` answers at once its main address is `main`: each
    // of its own at the same distance from `main`, those past the bus (63) left
    // out; `main` alone for a device the line does not know.
    std::vector<std::uint8_t> AddressesAt(const DeviceIdentity& device, std::uint8_t main) const;
    // The first other device that answers at one of those addresses; none
    // when they are all free.
    std::optional<Holder> HolderAt(const DeviceIdentity& device, std::uint8_t main) const;
    // `device` answers from `main` on now (a write moved it).
    void Move(const DeviceIdentity& device, std::uint8_t main);

private:
    struct Entry {
        std::string name;
        std::vector<std::uint8_t> addresses;
    };
    std::map<DeviceIdentity, Entry> devices_;
};
