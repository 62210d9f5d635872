/*
 * Converts the 64-byte error-log entry between raw memory bytes, the byte-swapped register form of
 * a function-68 answer, and the decoded struct, and verifies its CRC. The check is always computed
 * over bytes re-encoded by ErrorLogRecordToBytes, so it does not depend on host byte order or
 * struct layout.
 */
#include "buscore/records/ErrorLogRecord.h"

#include <cstring>

#include "buscore/records/Crc.h"

namespace {

std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

ErrorLogRecord ErrorLogRecordFromBytes(const std::uint8_t* bytes) {
    ErrorLogRecord r{};
    std::memcpy(r.reserved0, bytes, 4);
    r.entryNumber = Le32(bytes + 4);
    r.errorCode = Le32(bytes + 8);
    std::memcpy(r.text, bytes + 12, sizeof r.text);
    r.time = Le32(bytes + 44);
    std::memcpy(r.reserved48, bytes + 48, sizeof r.reserved48);
    std::memcpy(r.check, bytes + 62, 2);
    return r;
}

ErrorLogRecord ErrorLogRecordFromRegisterBytes(const std::uint8_t* wire) {
    std::uint8_t bytes[kErrorLogRecordSize];
    // Each register arrives high byte first, but its value holds the memory bytes low byte first:
    // wire bytes 0x12 0x34 make register 0x1234, which is stored as memory bytes 0x34 then 0x12.
    for (std::size_t k = 0; k < kErrorLogRecordSize; k += 2) {
        bytes[k] = wire[k + 1];
        bytes[k + 1] = wire[k];
    }
    return ErrorLogRecordFromBytes(bytes);
}

void ErrorLogRecordToBytes(const ErrorLogRecord& record, std::uint8_t* bytes) {
    std::memcpy(bytes, record.reserved0, 4);
    PutLe32(bytes + 4, record.entryNumber);
    PutLe32(bytes + 8, record.errorCode);
    std::memcpy(bytes + 12, record.text, sizeof record.text);
    PutLe32(bytes + 44, record.time);
    std::memcpy(bytes + 48, record.reserved48, sizeof record.reserved48);
    std::memcpy(bytes + 62, record.check, 2);
}

std::uint16_t ErrorLogRecordComputeCheck(const ErrorLogRecord& record) {
    std::uint8_t bytes[kErrorLogRecordSize];
    ErrorLogRecordToBytes(record, bytes);
    // Only bytes 0..61 are covered; the two check bytes themselves are left out.
    return Crc16Modbus(0xFFFF, bytes, 62);
}

bool ErrorLogRecordIsValid(const ErrorLogRecord& record) {
    const std::uint16_t check = ErrorLogRecordComputeCheck(record);
    // A computed check of 0xABCD must be stored as 0xAB at byte 62 and 0xCD at byte 63.
    return record.check[0] == static_cast<std::uint8_t>(check >> 8) &&
           record.check[1] == static_cast<std::uint8_t>(check & 0xFF);
}
