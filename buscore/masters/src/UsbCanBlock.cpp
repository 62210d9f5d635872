/*
 * Builds and checks the fixed-size blocks exchanged with the USB-CAN converter. Each block holds a
 * marker, counter, type, payload length and payload, all multi-byte fields little-endian. A
 * CRC-16/MODBUS covers bytes 2 up to the CRC field. Parse returns a View whose payload points into
 * the caller's block, so the block must outlive the view.
 */
#include "buscore/masters/UsbCanBlock.h"

#include <algorithm>
#include <cstring>

#include "buscore/records/Crc.h"

namespace UsbCanBlock {

std::uint16_t Get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Starts from 0xFFFF and skips bytes 0-1, which Build leaves zero.
std::uint16_t Crc(const std::uint8_t* block) {
    return Crc16Modbus(0xFFFF, block + 2, kCrcOffset - 2);
}

void Seal(std::uint8_t* block) {
    Put16(block + kCrcOffset, Crc(block));
}

void Build(std::uint8_t* block, std::uint32_t counter, const std::uint8_t* payload, std::size_t n) {
    // A longer payload is cut to kMaxPayload, and the length field records the cut size.
    n = std::min(n, kMaxPayload);
    std::memset(block, 0, kSize);
    Put16(block + 2, kMarker);
    Put32(block + kCounterOffset, counter);
    Put16(block + kTypeOffset, kType);
    Put16(block + kLengthOffset, static_cast<std::uint16_t>(n));
    if (n > 0)
        std::memcpy(block + kPayloadOffset, payload, n);
    Seal(block);
}

bool Parse(const std::uint8_t* block, View& out) {
    out = View{};
    if (Get16(block + 2) != kMarker || Get16(block + kCrcOffset) != Crc(block))
        return false;
    const std::uint16_t length = Get16(block + kLengthOffset);
    // A CRC-valid length above kMaxPayload is still rejected, so readers never copy past the
    // payload area.
    if (length > kMaxPayload)
        return false;
    out.counter = Get32(block + kCounterOffset);
    out.type = Get16(block + kTypeOffset);
    out.length = length;
    out.payload = block + kPayloadOffset;
    return true;
}

}  // namespace UsbCanBlock
