// The fixed 2112-byte block of every SPI transfer with the USB-CAN converter's
// processor (integers little-endian):
//   0 reserved (2) | 2 marker 0x55AA (2) | 4 block counter (4) | 8 block type 1 (2)
//   | 10 payload length n <= 2048 (2) | 12 payload (2096, n used, rest 0)
//   | 2108 CRC-16/MODBUS of bytes 2..2107, low byte first (2) | 2110 reserved (2)
#pragma once

#include <cstddef>
#include <cstdint>

namespace UsbCanBlock {

inline constexpr std::size_t kSize = 2112;
inline constexpr std::size_t kMaxPayload = 2048;
inline constexpr std::uint16_t kMarker = 0x55AA;
inline constexpr std::uint16_t kType = 1;
inline constexpr std::size_t kCounterOffset = 4;
inline constexpr std::size_t kTypeOffset = 8;
inline constexpr std::size_t kLengthOffset = 10;
inline constexpr std::size_t kPayloadOffset = 12;
inline constexpr std::size_t kCrcOffset = 2108;

// Fills all kSize bytes of `block`; n is cut at kMaxPayload.
void Build(std::uint8_t* block, std::uint32_t counter, const std::uint8_t* payload, std::size_t n);
// The CRC a block must carry (over bytes 2..2107).
std::uint16_t Crc(const std::uint8_t* block);
// Stores Crc(block) at its place; for blocks changed after Build.
void Seal(std::uint8_t* block);

struct View {
    std::uint32_t counter = 0;
    std::uint16_t type = 0;
    std::uint16_t length = 0;
    const std::uint8_t* payload = nullptr;
};
// True when the marker, the CRC and the payload length hold; the reserved
// words, the counter and the type are not judged.
bool Parse(const std::uint8_t* block, View& out);

std::uint16_t Get16(const std::uint8_t* p);
std::uint32_t Get32(const std::uint8_t* p);
void Put16(std::uint8_t* p, std::uint16_t v);
void Put32(std::uint8_t* p, std::uint32_t v);

}  // namespace UsbCanBlock
