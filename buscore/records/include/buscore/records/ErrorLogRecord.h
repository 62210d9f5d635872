#pragma once

#include <cstddef>
#include <cstdint>

// One 64-byte entry of a device's error log, as it lies in device memory.
// Multi-byte fields are little-endian; the check is CRC-16/MODBUS of bytes 0..61,
// high byte at 62 and low byte at 63.
struct ErrorLogRecord {
    std::uint8_t reserved0[4];
    std::uint32_t entryNumber;
    std::uint32_t errorCode;
    char text[32];       // CP1251, NUL-terminated when shorter
    std::uint32_t time;  // Unix seconds, UTC
    std::uint8_t reserved48[14];
    std::uint8_t check[2];
};
static_assert(sizeof(ErrorLogRecord) == 64);
static_assert(offsetof(ErrorLogRecord, entryNumber) == 4);
static_assert(offsetof(ErrorLogRecord, errorCode) == 8);
static_assert(offsetof(ErrorLogRecord, text) == 12);
static_assert(offsetof(ErrorLogRecord, time) == 44);
static_assert(offsetof(ErrorLogRecord, reserved48) == 48);
static_assert(offsetof(ErrorLogRecord, check) == 62);

inline constexpr std::size_t kErrorLogRecordSize = 64;

// A record from its 64 bytes in memory order (fields decoded little-endian).
ErrorLogRecord ErrorLogRecordFromBytes(const std::uint8_t* bytes);

// A record from the data of a function-68 answer: 32 registers, each high byte
// first, whose 16-bit values are the record's bytes in memory order.
ErrorLogRecord ErrorLogRecordFromRegisterBytes(const std::uint8_t* wire);

// The record's 64 bytes in memory order.
void ErrorLogRecordToBytes(const ErrorLogRecord& record, std::uint8_t* bytes);

// CRC-16/MODBUS of bytes 0..61 in the stored order (high byte first).
std::uint16_t ErrorLogRecordComputeCheck(const ErrorLogRecord& record);

// Whether bytes 62..63 hold the check of bytes 0..61.
bool ErrorLogRecordIsValid(const ErrorLogRecord& record);
