/*
 * Builds and checks fixed-size blocks: encode_block zeroes a block, fills its marker,
 * little-endian counter, command, clamped length, data and parameters, then stores a Modbus CRC-16
 * over everything between the first two bytes and the check field. decode_block reverses this,
 * rejecting a block in the order size, marker, check, then length, and yields a view whose data
 * pointer points into the block itself. The CRC tables are computed at compile time from the
 * polynomial, and the static asserts stop the build if the generator changes.
 */
#include "velkor/devicemanager/n104/spi_block.h"

#include <cstring>

namespace velkor::n104 {

namespace {

// The two tables of the Modbus serial-line standard, built from the reflected
// polynomial 0xA001: the high-order table holds the low byte of each entry.
struct tables {
    std::uint8_t hi[256];
    std::uint8_t lo[256];
};

// Each entry is the byte value pushed through eight shift-and-xor rounds, so the tables exist only
// in the binary and cost nothing at run time.
constexpr tables make_tables() {
    tables t{};
    for (int i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                 : static_cast<std::uint16_t>(crc >> 1);
        t.hi[i] = static_cast<std::uint8_t>(crc & 0xFF);
        t.lo[i] = static_cast<std::uint8_t>(crc >> 8);
    }
    return t;
}

constexpr tables kTables = make_tables();
static_assert(kTables.hi[1] == 0xC1 && kTables.hi[2] == 0x81 && kTables.hi[3] == 0x40);
static_assert(kTables.lo[1] == 0xC0 && kTables.lo[2] == 0xC1 && kTables.lo[3] == 0x01);

// Little-endian: 0x12345678 is stored as 78 56 34 12; get32 reads it back the same way.
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// The result keeps first in its high byte, just as start was split, so a previous result passed as
// start continues the same computation; a count of zero returns start unchanged.
std::uint16_t crc16_modbus(std::uint16_t start, const void* data, std::size_t count) {
    std::uint8_t first = static_cast<std::uint8_t>(start >> 8);
    std::uint8_t second = static_cast<std::uint8_t>(start);
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t index = p[i] ^ first;
        first = second ^ kTables.hi[index];
        second = kTables.lo[index];
    }
    return static_cast<std::uint16_t>((first << 8) | second);
}

std::uint16_t block_check(const UsbCanSpiBlock& block) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&block);
    // The two bytes before magic[2] are left out, so they may differ without changing the check;
    // the marker bytes, header, data and parameters are all covered.
    return crc16_modbus(0xFFFF, bytes + 2, offsetof(UsbCanSpiBlock, check) - 2);
}

void encode_block(UsbCanSpiBlock& block, std::uint32_t counter, std::uint8_t command,
                  std::uint16_t length, const std::array<std::uint32_t, kParams>& params,
                  const std::uint8_t* data) {
    // Zeroing first makes the uncovered bytes and the data beyond length zero, so two calls with
    // equal arguments give identical blocks and checks.
    std::memset(&block, 0, sizeof block);
    block.magic[2] = 0xAA;
    block.magic[3] = 0x55;
    put32(block.counter, counter);
    block.command = command;
    block.status = 0;
    // A longer length is cut rather than refused, so at most kMaxData bytes are copied from data.
    if (length > kMaxData)
        length = kMaxData;
    block.length[0] = static_cast<std::uint8_t>(length);
    block.length[1] = static_cast<std::uint8_t>(length >> 8);
    if (data != nullptr && length > 0)
        std::memcpy(block.data, data, length);
    for (int i = 0; i < kParams; ++i)
        put32(block.params + 4 * i, params[static_cast<std::size_t>(i)]);
    // The check must come last, after every covered field has its final value.
    const std::uint16_t check = block_check(block);
    block.check[0] = static_cast<std::uint8_t>(check >> 8);
    block.check[1] = static_cast<std::uint8_t>(check);
}

block_fault decode_block(const UsbCanSpiBlock& block, std::size_t transferred, block_view& out) {
    if (transferred != kBlockSize)
        return block_fault::short_transfer;
    if (block.magic[2] != 0xAA || block.magic[3] != 0x55)
        return block_fault::bad_magic;
    const std::uint16_t check = block_check(block);
    if (block.check[0] != static_cast<std::uint8_t>(check >> 8) ||
        block.check[1] != static_cast<std::uint8_t>(check))
        return block_fault::bad_check;
    out.counter = get32(block.counter);
    out.command = block.command;
    out.status = block.status;
    // Counter, command, status and parameters are filled even when the length is then refused.
    out.length = static_cast<std::uint16_t>(block.length[0] | (block.length[1] << 8));
    for (int i = 0; i < kParams; ++i)
        out.params[static_cast<std::size_t>(i)] = get32(block.params + 4 * i);
    if (out.length > kMaxData) {
        out.data = nullptr;
        return block_fault::bad_length;
    }
    // The view borrows the block's storage: the block must outlive any use of out.data.
    out.data = block.data;
    return block_fault::none;
}

}  // namespace velkor::n104
