#pragma once

#include <cstddef>
#include <cstdint>

// Software version of a bus device: the 20 data bytes of the answer to command 69,
// held after the per-register byte swap (the name's first character is the low
// byte of word 2).
struct DeviceVersionInfo {
    std::uint16_t major = 0;  // also the board line a firmware file must match
    std::uint16_t minor = 0;
    char boardName[16] = {};  // CP1251, NUL-terminated when shorter

    friend bool operator==(const DeviceVersionInfo&, const DeviceVersionInfo&) = default;
};
static_assert(sizeof(DeviceVersionInfo) == 20);
static_assert(offsetof(DeviceVersionInfo, minor) == 2);
static_assert(offsetof(DeviceVersionInfo, boardName) == 4);

// The record from its 10 host-order register words.
DeviceVersionInfo DeviceVersionInfoFromWords(const std::uint16_t* words);
