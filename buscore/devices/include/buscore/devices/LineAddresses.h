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
// may go there only when all of them are on the bus and no other device of
// the line answers at any of them.
class CLineAddresses {
public:
    static constexpr unsigned kLastBusAddress = 63;

    // The device of the line that answers at an address another one would take.
    struct Holder {
        DeviceIdentity device;
        std::string name;  // its display name
        std::uint8_t address = 0;
        bool further = false;  // one of its further addresses, not its main one
    };
    // A further address of a device that would lie past the bus.
    struct PastTheBus {
        unsigned address = 0;
        bool named = false;     // where its named channels answer
        unsigned lastMain = 0;  // the highest main address at which all of them fit
    };

    // `addresses` as CModbusSlave::GetBusAddresses hands them out; a device
    // without any is left out. `namedChannels`: CModbusSlave::GetNamedChannelsAddress,
    // which counts as one of its addresses also where it lies past the bus.
    void Add(const DeviceIdentity& device, std::string name, std::vector<std::uint8_t> addresses,
             unsigned namedChannels = 0);

    // The bus addresses `device` answers at once its main address is `main`:
    // each of its own at the same distance from `main`, those past the bus
    // (63) left out (PastTheBusAt names them); `main` alone for a device the
    // line does not know.
    std::vector<std::uint8_t> AddressesAt(const DeviceIdentity& device, std::uint8_t main) const;
    // The first of those addresses that would lie past the bus; none when
    // they all fit.
    std::optional<PastTheBus> PastTheBusAt(const DeviceIdentity& device, std::uint8_t main) const;
    // The first other device that answers at one of those addresses; none
    // when they are all free.
    std::optional<Holder> HolderAt(const DeviceIdentity& device, std::uint8_t main) const;
    // `device` answers from `main` on now (a write moved it).
    void Move(const DeviceIdentity& device, std::uint8_t main);

private:
    struct Entry {
        std::string name;
        // Distances from the main address, 0 first; `named` among them when set.
        std::vector<unsigned> offsets;
        std::optional<unsigned> named;
        std::vector<unsigned> addresses;  // at the main address found, past the bus included
    };
    std::map<DeviceIdentity, Entry> devices_;
};
