#pragma once

#include <compare>
#include <cstdint>

// The key of a bus line (its master) or of a device on a line.
struct DeviceIdentity {
    std::int32_t type = 0;     // a DeviceTypeNames code; 1000 for a serial-port line
    std::uint64_t serial = 0;  // device serial number; the port number of a serial line

    friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
    // Type as a signed number first, then serial as an unsigned number.
    friend std::strong_ordering operator<=>(const DeviceIdentity& a, const DeviceIdentity& b) {
        if (auto c = a.type <=> b.type; c != 0)
            return c;
        return a.serial <=> b.serial;
    }
};

// Type codes with a meaning of their own.
namespace DeviceTypes {
inline constexpr std::int32_t UsbCan = 6;
inline constexpr std::int32_t UsbRs485 = 8;
inline constexpr std::int32_t EthernetCan = 25;
inline constexpr std::int32_t EthernetRs485 = 46;
inline constexpr std::int32_t SerialPort = 1000;
}  // namespace DeviceTypes
