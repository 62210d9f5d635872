// Version records for the update tests.
#pragma once

#include <cstdint>
#include <cstring>

#include "buscore/devices/DeviceVersionInfo.h"

// strncpy zero-fills the rest of boardName, and a name that fills the field is left without a NUL,
// which BoardNameOf's strnlen allows.
inline DeviceVersionInfo Version(const char* board, std::uint16_t major, std::uint16_t minor) {
    DeviceVersionInfo v;
    v.major = major;
    v.minor = minor;
    std::strncpy(v.boardName, board, sizeof v.boardName);
    return v;
}
