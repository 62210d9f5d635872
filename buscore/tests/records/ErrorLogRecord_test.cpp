/*
 * Checks the 64-byte error-log record. It decodes from memory order, encodes back to the same
 * bytes, and is judged valid by its CRC. A register form, with each byte pair exchanged, decodes
 * to the same record.
 */
#include "buscore/records/ErrorLogRecord.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "buscore/records/Crc.h"

namespace {

// A record in memory order with a correct check.
std::array<std::uint8_t, 64> SampleBytes() {
    // Layout as filled here: entry number at 4, code at 8, text from 12, time little-endian at
    // 44..47, and a CRC over the first 62 bytes stored high byte first at 62..63.
    std::array<std::uint8_t, 64> b{};
    b[4] = 0x07;                    // entry 7
    b[8] = 0x2A;                    // code 42
    std::memcpy(&b[12], "Err", 3);  // text
    b[44] = 0x00;
    b[45] = 0xF1;
    b[46] = 0x53;
    b[47] = 0x65;  // time 0x6553F100
    const std::uint16_t crc = Crc16Modbus(0xFFFF, b.data(), 62);
    b[62] = static_cast<std::uint8_t>(crc >> 8);
    b[63] = static_cast<std::uint8_t>(crc & 0xFF);
    return b;
}

TEST(ErrorLogRecord, DecodesLittleEndianFieldsAndChecksTheCrc) {
    const auto bytes = SampleBytes();
    const ErrorLogRecord r = ErrorLogRecordFromBytes(bytes.data());
    EXPECT_EQ(r.entryNumber, 7u);
    EXPECT_EQ(r.errorCode, 42u);
    EXPECT_STREQ(r.text, "Err");
    EXPECT_EQ(r.time, 0x6553F100u);
    EXPECT_TRUE(ErrorLogRecordIsValid(r));

    std::array<std::uint8_t, 64> back{};
    ErrorLogRecordToBytes(r, back.data());
    EXPECT_EQ(back, bytes);
}

TEST(ErrorLogRecord, AnyChangedByteOrSwappedCheckIsInvalid) {
    // Offsets 0, 13 and 61 lie inside the checked bytes, and 62 is the check itself; one flipped
    // bit in any of them must fail.
    for (std::size_t i : {0u, 13u, 61u, 62u}) {
        auto bytes = SampleBytes();
        bytes[i] ^= 0x01;
        EXPECT_FALSE(ErrorLogRecordIsValid(ErrorLogRecordFromBytes(bytes.data()))) << i;
    }
    auto swapped = SampleBytes();
    // The check is read in one byte order, so exchanging its two bytes must fail for this sample.
    std::swap(swapped[62], swapped[63]);
    EXPECT_FALSE(ErrorLogRecordIsValid(ErrorLogRecordFromBytes(swapped.data())));
}

TEST(ErrorLogRecord, RegisterBytesArePairwiseSwapped) {
    const auto bytes = SampleBytes();
    std::array<std::uint8_t, 64> wire{};
    // Each 2-byte pair is exchanged. For example, the time bytes 00 F1 53 65 arrive as F1 00 65
    // 53, and the check arrives low byte first.
    for (std::size_t k = 0; k < 64; k += 2) {
        wire[k] = bytes[k + 1];
        wire[k + 1] = bytes[k];
    }
    // The check arrives low byte first.
    const std::uint16_t crc = Crc16Modbus(0xFFFF, bytes.data(), 62);
    EXPECT_EQ(wire[62], crc & 0xFF);
    EXPECT_EQ(wire[63], crc >> 8);
    const ErrorLogRecord r = ErrorLogRecordFromRegisterBytes(wire.data());
    EXPECT_EQ(r.entryNumber, 7u);
    EXPECT_TRUE(ErrorLogRecordIsValid(r));
}

}  // namespace
