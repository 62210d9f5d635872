// The 2112-byte block of every SPI transfer with the N104 recorder's card
// (little-endian; the same layout both ways): magic 00 00 AA 55, frame counter,
// command (2 read sectors, 3 write sectors), status, data length (512 per
// sector, at most 2048), the data, twelve 32-bit parameters (0: first sector),
// the check value over bytes 2 to 2107 (high byte first) and two zero bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velkor::n104 {

struct UsbCanSpiBlock {
    std::uint8_t magic[4];
    std::uint8_t counter[4];
    std::uint8_t command;
    std::uint8_t status;
    std::uint8_t length[2];
    std::uint8_t data[2048];
    std::uint8_t params[48];
    std::uint8_t check[2];
    std::uint8_t zero[2];
};
static_assert(sizeof(UsbCanSpiBlock) == 2112);
static_assert(offsetof(UsbCanSpiBlock, counter) == 4 && offsetof(UsbCanSpiBlock, command) == 8 &&
              offsetof(UsbCanSpiBlock, status) == 9 && offsetof(UsbCanSpiBlock, length) == 10 &&
              offsetof(UsbCanSpiBlock, data) == 12 && offsetof(UsbCanSpiBlock, params) == 2060 &&
              offsetof(UsbCanSpiBlock, check) == 2108 && offsetof(UsbCanSpiBlock, zero) == 2110);

inline constexpr std::size_t kBlockSize = sizeof(UsbCanSpiBlock);
inline constexpr std::uint16_t kMaxData = 2048;
inline constexpr std::uint8_t kCommandRead = 2;
inline constexpr std::uint8_t kCommandWrite = 3;
inline constexpr int kParams = 12;

// CRC-16/MODBUS in its two-table form; the result has the standard value's
// bytes exchanged (0x374B for "123456789"). A count of 0 gives `start` back.
std::uint16_t crc16_modbus(std::uint16_t start, const void* data, std::size_t count);

// The check value a block must carry.
std::uint16_t block_check(const UsbCanSpiBlock& block);

// Fills every byte of `block`; `length` data bytes come from `data` (the rest
// is zero); a length over kMaxData is cut.
void encode_block(UsbCanSpiBlock& block, std::uint32_t counter, std::uint8_t command,
                  std::uint16_t length, const std::array<std::uint32_t, kParams>& params,
                  const std::uint8_t* data);

enum class block_fault {
    none,
    short_transfer,  // fewer than 2112 bytes came
    bad_magic,       // bytes 2 and 3 are not AA 55
    bad_check,       // the check value does not match
    bad_length,      // a data length over 2048
};

struct block_view {
    std::uint32_t counter = 0;
    std::uint8_t command = 0;
    std::uint8_t status = 0;
    std::uint16_t length = 0;
    std::array<std::uint32_t, kParams> params{};
    const std::uint8_t* data = nullptr;
};

// Judges a received block: bytes 0 and 1 of the magic are not looked at. The
// header fields and the parameters are handed out whenever the magic and the
// check value hold, even when the length is then refused.
block_fault decode_block(const UsbCanSpiBlock& block, std::size_t transferred, block_view& out);

}  // namespace velkor::n104
