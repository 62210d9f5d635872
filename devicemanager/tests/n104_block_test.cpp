// The N104 card's SPI blocks: the check value and the byte layout against
// values worked out by hand, and what a receiver accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "velkor/devicemanager/n104/spi_block.h"

namespace {

using namespace velkor::n104;

// Checks the N104 card's SPI block code in three ways: crc16_modbus against fixed check values,
// encode_block against the byte offsets a block must have, and decode_block against blocks that
// each carry one change. Sample builds an intact 2048-byte read block with params 100 up to
// 100+kParams-1. Reseal recomputes a block's check after a change so that only the intended fault
// remains. Each decode case states the fault it expects, whether the params still come out, and
// that data stays null on any fault.
TEST(N104Crc, MatchesTheStandardCheckValuesWithTheBytesExchanged) {
    struct Case {
        std::string bytes;
        std::uint16_t start;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {"123456789", 0xFFFF, 0x374B},
        {std::string("\x01\x03\x00\x00\x00\x01", 6), 0xFFFF, 0x840A},
        {"", 0xFFFF, 0xFFFF},
        {"", 0x1234, 0x1234},
    };
    // An empty input leaves the start value as it is, so the two empty cases return 0xFFFF and
    // 0x1234.
    for (const auto& c : cases)
        EXPECT_EQ(crc16_modbus(c.start, c.bytes.data(), c.bytes.size()), c.expected) << c.bytes;
}

TEST(N104Block, EncodesEveryFieldAtItsOffset) {
    struct Case {
        std::uint32_t counter;
        std::uint8_t command;
        std::uint32_t sector;
        bool patternData;
        std::uint8_t check0, check1;  // worked out separately over bytes 2..2107
    };
    const Case cases[] = {
        {0, kCommandRead, 0, false, 0x06, 0x1B},
        {7, kCommandWrite, 0x12345678, true, 0x41, 0x51},
    };
    for (const auto& c : cases) {
        std::uint8_t data[512];
        for (int i = 0; i < 512; ++i)
            data[i] = static_cast<std::uint8_t>(i);
        std::array<std::uint32_t, kParams> params{};
        params[0] = c.sector;
        UsbCanSpiBlock block;
        // Filling the block with 0xEE first shows that encode_block also writes the unused bytes:
        // offsets 9, 524, 2064, 2110 and 2111 must read 0, not 0xEE.
        std::memset(&block, 0xEE, sizeof block);
        encode_block(block, c.counter, c.command, 512, params, c.patternData ? data : nullptr);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&block);
        EXPECT_EQ(b[0], 0x00);
        EXPECT_EQ(b[1], 0x00);
        EXPECT_EQ(b[2], 0xAA);
        EXPECT_EQ(b[3], 0x55);
        EXPECT_EQ(b[4], static_cast<std::uint8_t>(c.counter));
        EXPECT_EQ(b[8], c.command);
        EXPECT_EQ(b[9], 0);
        // The length 512 (0x0200) is stored low byte first, as 0x00 at offset 10 and 0x02 at
        // offset 11.
        EXPECT_EQ(b[10], 0x00);
        EXPECT_EQ(b[11], 0x02);
        // The data pattern i cut to a byte makes the last of the 512 data bytes 0xFF. With null
        // data the same area reads 0.
        EXPECT_EQ(b[12 + 511], c.patternData ? 0xFF : 0x00);
        EXPECT_EQ(b[12 + 512], 0x00) << "nothing behind the length";
        // params[0], the sector, starts at offset 2060, low byte first, so 0x12345678 puts 0x78 at
        // 2060 and 0x12 at 2063.
        EXPECT_EQ(b[2060], static_cast<std::uint8_t>(c.sector));
        EXPECT_EQ(b[2063], static_cast<std::uint8_t>(c.sector >> 24));
        EXPECT_EQ(b[2064], 0x00);
        EXPECT_EQ(b[2108], c.check0);
        EXPECT_EQ(b[2109], c.check1);
        EXPECT_EQ(b[2110], 0x00);
        EXPECT_EQ(b[2111], 0x00);
    }
}

UsbCanSpiBlock Sample() {
    std::array<std::uint32_t, kParams> params{};
    for (int i = 0; i < kParams; ++i)
        params[static_cast<std::size_t>(i)] = 100u + static_cast<std::uint32_t>(i);
    std::uint8_t data[2048];
    std::memset(data, 0x5A, sizeof data);
    UsbCanSpiBlock block;
    encode_block(block, 41, kCommandRead, 2048, params, data);
    return block;
}

void Reseal(UsbCanSpiBlock& block) {
    const std::uint16_t check = block_check(block);
    // The check is stored high byte first.
    block.check[0] = static_cast<std::uint8_t>(check >> 8);
    block.check[1] = static_cast<std::uint8_t>(check);
}

TEST(N104Block, ReceiverJudgesMagicCheckLengthAndSize) {
    struct Case {
        const char* what;
        void (*change)(UsbCanSpiBlock&);
        std::size_t transferred;
        block_fault expected;
        bool paramsOut;
    };
    const Case cases[] = {
        {"intact", [](UsbCanSpiBlock&) {}, kBlockSize, block_fault::none, true},
        {"bytes 0 and 1 are not looked at",
         [](UsbCanSpiBlock& b) {
             b.magic[0] = 0x12;
             b.magic[1] = 0x34;
         },
         kBlockSize, block_fault::none, true},
        {"short transfer", [](UsbCanSpiBlock&) {}, kBlockSize - 1, block_fault::short_transfer,
         false},
        {"wrong magic",
         [](UsbCanSpiBlock& b) {
             // The check also covers the magic bytes, so resealing keeps it valid and the only
             // fault left is the magic.
             b.magic[3] = 0x56;
             Reseal(b);
         },
         kBlockSize, block_fault::bad_magic, false},
        {"wrong check", [](UsbCanSpiBlock& b) { b.data[100] ^= 1; }, kBlockSize,
         block_fault::bad_check, false},
        {"length 2049",
         [](UsbCanSpiBlock& b) {
             // Stored low byte first, 0x01 and 0x08 give 0x0801 = 2049. The decoder rejects that
             // length yet still hands out the params.
             b.length[0] = 0x01;
             b.length[1] = 0x08;
             Reseal(b);
         },
         kBlockSize, block_fault::bad_length, true},
    };
    for (const auto& c : cases) {
        UsbCanSpiBlock block = Sample();
        c.change(block);
        block_view view;
        EXPECT_EQ(decode_block(block, c.transferred, view), c.expected) << c.what;
        // Sample sets params[i] to 100+i, so 111 at index 11 shows the params were copied out, and
        // 0 shows they were not.
        EXPECT_EQ(view.params[11], c.paramsOut ? 111u : 0u) << c.what;
        if (c.expected == block_fault::none) {
            EXPECT_EQ(view.counter, 41u);
            EXPECT_EQ(view.command, kCommandRead);
            EXPECT_EQ(view.length, 2048);
            ASSERT_NE(view.data, nullptr);
            EXPECT_EQ(view.data[2047], 0x5A);
        } else {
            EXPECT_EQ(view.data, nullptr) << c.what;
        }
    }
}

}  // namespace
