#include "buscore/records/Crc.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Crc16Modbus, ReadHoldingRegisterRequest) {
    const std::uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(Crc16Modbus(0xFFFF, frame, sizeof frame), 0x840A);
}

TEST(Crc16Modbus, ChainedEqualsWholeAndEmptyKeepsInitial) {
    const std::uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    const std::uint16_t first = Crc16Modbus(0xFFFF, frame, 3);
    EXPECT_EQ(Crc16Modbus(first, frame + 3, 3), 0x840A);
    std::uint16_t bytewise = 0xFFFF;
    for (std::uint8_t b : frame)
        bytewise = Crc16Modbus(bytewise, &b, 1);
    EXPECT_EQ(bytewise, 0x840A);
    EXPECT_EQ(Crc16Modbus(0xFFFF, nullptr, 0), 0xFFFF);
}

TEST(Crc16Modbus, FrameWithItsCrcChecksToZero) {
    // The standard property of the register: a frame followed by its CRC bytes
    // (high byte of the result first) leaves 0.
    const std::uint8_t frame[] = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87};
    EXPECT_EQ(Crc16Modbus(0xFFFF, frame, 6), 0x7687);
    EXPECT_EQ(Crc16Modbus(0xFFFF, frame, sizeof frame), 0x0000);
}

// Every table entry, checked against the bit-by-bit forms of both CRCs: one
// byte of each value reaches every table index.
TEST(Crc, TablesMatchTheBitwiseForms) {
    for (std::uint16_t initial : {0xFFFF, 0x1234}) {
        for (int b = 0; b < 256; ++b) {
            // The standard register is the result with its bytes exchanged.
            auto reg = static_cast<std::uint16_t>((initial << 8 | initial >> 8) ^ b);
            for (int bit = 0; bit < 8; ++bit)
                reg = (reg & 1) ? static_cast<std::uint16_t>(reg >> 1 ^ 0xA001) : reg >> 1;
            const auto byte = static_cast<std::uint8_t>(b);
            ASSERT_EQ(Crc16Modbus(initial, &byte, 1),
                      static_cast<std::uint16_t>(reg << 8 | reg >> 8))
                << initial << ' ' << b;
        }
    }
    for (int b = 0; b < 256; ++b) {
        std::uint32_t reg = 0xFFFFEEEEu ^ static_cast<std::uint32_t>(b);
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
        const auto byte = static_cast<std::uint8_t>(b);
        ASSERT_EQ(Crc32Seeded(&byte, 1), ~reg) << b;
    }
}

TEST(Crc32Seeded, KnownValues) {
    EXPECT_EQ(Crc32Seeded("abc", 3), 0x7B19AB95u);
    EXPECT_EQ(Crc32Seeded(nullptr, 0), 0x00001111u);
}

}  // namespace
