#pragma once

#include <compare>

#include "buscore/records/DeviceIdentity.h"

// A device as one line sees it: the line's master and the device. Two lines
// may each hold a device of one type and serial (the same set-up on two
// cables); what is asked of a line's device reaches that line's alone. A
// line's own entry has line == device.
struct LineDevice {
    // Not an aggregate: a braced {type, serial} is a DeviceIdentity, never a
    // line with a device left empty.
    LineDevice() = default;
    LineDevice(const DeviceIdentity& onLine, const DeviceIdentity& what)
        : line(onLine), device(what) {}

    DeviceIdentity line;
    DeviceIdentity device;

    friend bool operator==(const LineDevice&, const LineDevice&) = default;
    // Line first, then device.
    friend std::strong_ordering operator<=>(const LineDevice& a, const LineDevice& b) {
        if (auto c = a.line <=> b.line; c != 0)
            return c;
        return a.device <=> b.device;
    }
};
