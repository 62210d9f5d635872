// The standalone recorder's command block, its directory entry and clock
// record, and every command code the device manager sends. Blocks travel as
// 512 little-endian bytes; every field is read and written byte by byte.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/devicemanager/recorder/link.h"

namespace velkor::recorder {

// Command codes.
inline constexpr std::uint16_t SR_CMD_POLL = 0;
inline constexpr std::uint16_t SR_CMD_READ_DIRECTORY = 261;
inline constexpr std::uint16_t SR_CMD_GET_TIME = 264;
inline constexpr std::uint16_t SR_CMD_SET_TIME = 265;
inline constexpr std::uint16_t SR_CMD_READ_FILE = 272;
// The second code file data replies may carry.
inline constexpr std::uint16_t SR_CMD_READ_FILE_DATA = 273;
inline constexpr std::uint16_t SR_CMD_DELETE_FILE = 276;
inline constexpr std::uint16_t SR_CMD_WRITE_FILE_OPEN = 278;
inline constexpr std::uint16_t SR_CMD_WRITE_FILE_DATA = 279;
inline constexpr std::uint16_t SR_CMD_WRITE_FILE_CLOSE = 280;
inline constexpr std::uint16_t SR_CMD_APPLY_CONFIG = 288;
inline constexpr std::uint16_t SR_CMD_FORMAT = 290;
inline constexpr std::uint16_t SR_CMD_WRITE_SETTINGS = 304;
inline constexpr std::uint16_t SR_CMD_READ_SETTINGS = 305;
inline constexpr std::uint16_t SR_CMD_WRITE_PROFILE = 312;
inline constexpr std::uint16_t SR_CMD_READ_PROFILE = 313;

// The device type codes whose clock or file times are not UTC.
inline constexpr int kTypeLocalClock = 12;      // clock and file times in local time
inline constexpr int kTypeUndecodedClock = 10;  // file times local, clock replies unused

// KADC marks a standalone recorder with this bit of AdcInfo's Features word.
inline constexpr std::uint32_t kRecorderFeatureBit = 0x08;

inline constexpr std::size_t kCommandBlockSize = 512;
inline constexpr std::size_t kCommandHeaderSize = 8;
inline constexpr std::size_t kCommandPayloadSize = 504;
inline constexpr std::size_t kDirectoryEntrySize = 24;
inline constexpr std::size_t kCardNameFieldSize = 16;
// The longest short name: 8 characters, a dot and 3 more.
inline constexpr std::size_t kShortNameMax = 12;

// The directory listing is kept in a buffer of this many entries; a header
// announcing more is taken as broken.
inline constexpr std::size_t kMaxDirectoryEntries = 65536;
inline constexpr std::size_t kMaxListingBytes = kMaxDirectoryEntries * kDirectoryEntrySize;

namespace le {
inline std::uint16_t Load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t Load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void Store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Store32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace le

// One request or reply: code u16 at 0, status u16 at 2, length u32 at 4 and
// 504 payload bytes at 8.
struct SR_COMMAND_BLOCK {
    std::array<std::uint8_t, kCommandBlockSize> bytes{};

    void Clear() { bytes.fill(0); }
    std::uint8_t* data() { return bytes.data(); }
    const std::uint8_t* data() const { return bytes.data(); }

    std::uint16_t U16(std::size_t offset) const { return le::Load16(bytes.data() + offset); }
    std::uint32_t U32(std::size_t offset) const { return le::Load32(bytes.data() + offset); }
    void SetU16(std::size_t offset, std::uint16_t v) { le::Store16(bytes.data() + offset, v); }
    void SetU32(std::size_t offset, std::uint32_t v) { le::Store32(bytes.data() + offset, v); }

    std::uint16_t Code() const { return U16(0); }
    std::uint16_t Status() const { return U16(2); }
    std::uint32_t Length() const { return U32(4); }
    void SetCode(std::uint16_t v) { SetU16(0, v); }
    void SetStatus(std::uint16_t v) { SetU16(2, v); }
    void SetLength(std::uint32_t v) { SetU32(4, v); }

    std::span<std::uint8_t, kCommandPayloadSize> Payload() {
        return std::span<std::uint8_t, kCommandPayloadSize>(bytes.data() + kCommandHeaderSize,
                                                            kCommandPayloadSize);
    }
    std::span<const std::uint8_t, kCommandPayloadSize> Payload() const {
        return std::span<const std::uint8_t, kCommandPayloadSize>(bytes.data() + kCommandHeaderSize,
                                                                  kCommandPayloadSize);
    }

    // The payload bytes a reply's length announces; nothing when the length
    // is larger than the payload (a broken reply).
    std::optional<std::span<const std::uint8_t>> Data() const;

    // Puts a NUL-terminated ANSI name at offset 8; false when it does not fit.
    bool SetName(std::string_view ansi);
};
static_assert(sizeof(SR_COMMAND_BLOCK) == kCommandBlockSize);

// One entry of the card's directory listing (24 bytes).
struct SR_DIRECTORY_ENTRY {
    std::array<std::uint8_t, kCardNameFieldSize> name{};  // ANSI, NUL-terminated or full
    std::uint32_t size = 0;
    std::uint16_t time = 0;  // FAT time word
    std::uint16_t date = 0;  // FAT date word

    static SR_DIRECTORY_ENTRY Decode(std::span<const std::uint8_t, kDirectoryEntrySize> in);
    void Encode(std::span<std::uint8_t, kDirectoryEntrySize> out) const;
    // The name's ANSI bytes up to the first NUL, at most 16 of them.
    std::string Name() const;
};

// --- Times --------------------------------------------------------------------

using wall_time = std::chrono::system_clock::time_point;

// A wall time broken down in the PC's local time or in UTC.
recorder_time LocalTimeOf(wall_time t);
recorder_time UtcTimeOf(wall_time t);
// A valid UTC date and time in the PC's local time (its current time-zone
// rules); nothing when the fields are no valid date and time.
std::optional<recorder_time> UtcToLocal(const recorder_time& utc);
// True for a real calendar date with a time of day.
bool IsValidTime(const recorder_time& t);

// FAT words: time bits 11-15 hour, 5-10 minute, 0-4 seconds / 2; date bits
// 9-15 year - 1980, 5-8 month, 0-4 day.
recorder_time UnpackFatDateTime(std::uint16_t time, std::uint16_t date);
inline bool FatDateHasYear(std::uint16_t date) {
    return (date & 0xFE00) != 0;
}

// A card file's time in the PC's local time: the PC's current local time when
// the date word has no year, UTC converted for every type but 10 and 12. A
// time that is no valid date counts as none (day 0).
recorder_time CardFileTime(std::uint16_t time, std::uint16_t date, int device_type, wall_time now);

// The clock reply of 264 and 265 in the PC's local time: type 10's replies
// are not decoded (the PC's local time), type 12 is local time, the others
// UTC. Day 0 when the reply holds no valid time.
recorder_time DecodeClockReply(const SR_COMMAND_BLOCK& reply, int device_type, wall_time now);

// The request of 265: `now` as UTC (type 12: local time), with the time packed
// hour << 12 | minute << 6 | second.
void EncodeClockRequest(SR_COMMAND_BLOCK& request, int device_type, wall_time now);

// --- Names --------------------------------------------------------------------

// info.adc, config.par and calibr.cfg, in any letter case.
bool IsProtectedCardName(std::string_view name);

// True when the ANSI name is a short name (1-8 characters, optionally a dot
// and 1-3 more) that is also safe as a file name on the PC: no separators,
// control characters, characters file systems refuse, "." or "..".
bool IsSafeCardName(std::string_view ansi);

// The card name of a UTF-8 name (ANSI, code page 1251) when it converts
// exactly and is safe; nothing otherwise.
std::optional<std::string> CardNameFromUtf8(std::string_view utf8);

// --- Directory ------------------------------------------------------------------

struct directory_header {
    std::int32_t length = 0;    // listing bytes
    std::int64_t capacity = 0;  // usable sectors; 0 when the header is not valid
    bool fits = true;           // the listing fits the fixed buffer
};
directory_header DecodeDirectoryHeader(const SR_COMMAND_BLOCK& header);
// Number of chunk replies that carry a listing of `length` bytes.
inline std::size_t ListingChunks(std::int32_t length) {
    return length > 0 ? static_cast<std::size_t>(length - 1) / kCommandPayloadSize + 1 : 0;
}

// The listing's length / 24 entries as card files; entries with an empty or
// unsafe name are dropped.
std::vector<card_file> DecodeListing(std::span<const std::uint8_t> listing, std::int32_t length,
                                     int device_type, wall_time now);

}  // namespace velkor::recorder
