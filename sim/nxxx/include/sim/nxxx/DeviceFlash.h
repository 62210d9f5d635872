// The flash memory of a simulated Nxxx sensor, as the memory functions reach it:
// regions of bytes at 32-bit device addresses. Erased flash reads 0xFF, and
// programming can only clear bits (1 -> 0), as on the chip: a block written
// twice without an erase between reads back as the AND of both.
//
// Every device starts with the two 64 KB error-log regions; further regions
// (a program image, say) are added with AddRegion. Storage is sparse: a page is
// made on the first write into it, so the empty regions of a line of devices
// cost nothing.
//
// On the wire (function 68) memory travels as 16-bit little-endian words sent
// high byte first, so every pair of memory bytes arrives exchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "sim/nxxx/RtuFrame.h"

namespace velkor::sim {

namespace FlashLayout {
inline constexpr std::uint32_t kErrorLogFirst = 0x2018'0000;
inline constexpr std::uint32_t kErrorLogSecond = 0x2019'0000;
inline constexpr std::uint32_t kErrorLogRegionSize = 0x1'0000;
inline constexpr std::uint32_t kErrorRecordSize = 64;
}  // namespace FlashLayout

class DeviceFlash {
public:
    static constexpr std::uint32_t kPageSize = 4096;

    // The two error-log regions, erased.
    DeviceFlash();

    // Adds an erased region; false when it is empty, wraps past 0xFFFFFFFF or
    // overlaps a region already there.
    bool AddRegion(std::uint32_t start, std::uint32_t size);
    // Whether [address, address + length) is flash (regions that touch join).
    bool Contains(std::uint32_t address, std::uint32_t length) const;

    // The bytes of [address, address + length); false (out untouched) outside a region.
    bool Read(std::uint32_t address, std::uint32_t length, Bytes& out) const;
    // Programs n bytes: each stored byte becomes stored & data. False outside a region.
    bool Write(std::uint32_t address, const std::uint8_t* data, std::size_t n);
    // Erases [address, address + length) back to 0xFF. False outside a region.
    bool Erase(std::uint32_t address, std::uint32_t length);

private:
    struct Region {
        std::uint32_t start;
        std::uint32_t size;
    };
    using Page = std::array<std::uint8_t, kPageSize>;

    std::vector<Region> regions_;
    std::map<std::uint32_t, Page> pages_;  // by address / kPageSize
};

// One error-log record as a device stores it: entry number, error code, text
// (UTF-8, stored as CP1251 in 32 bytes), time in Unix seconds, and the check of
// bytes 0..61 (CRC-16/MODBUS, high byte first) in bytes 62 and 63.
std::array<std::uint8_t, FlashLayout::kErrorRecordSize> ErrorRecordBytes(std::uint32_t entry,
                                                                         std::uint32_t code,
                                                                         std::string_view text,
                                                                         std::uint32_t unixTime);

// Programs records one after the other from `address`; false when one falls
// outside the flash (those before it are written).
bool WriteErrorRecords(
    DeviceFlash& flash, std::uint32_t address,
    const std::vector<std::array<std::uint8_t, FlashLayout::kErrorRecordSize>>& records);

}  // namespace velkor::sim
