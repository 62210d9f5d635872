/*
 * Checks the simulated device flash in two ways. First, through a simulated line: a function-68
 * request carries a little-endian address and length, and the answer is decoded by the bus core's
 * own RTU codec. Second, by calling a DeviceFlash object directly. The fixture writes error log
 * records into a device's flash before handing the device to the line, so every read test sees the
 * same contents. The last test shows that programming only clears bits and that an erase brings
 * bytes back to 0xFF.
 */
#include "sim/nxxx/DeviceFlash.h"

#include <gtest/gtest.h>

#include <cstring>

#include "buscore/records/ErrorLogRecord.h"
#include "buscore/records/PackageManagerRS485RTU.h"
#include "buscore/records/ResultCodes.h"
#include "sim/nxxx/SimLine.h"

namespace velkor::sim {
namespace {

using FlashLayout::kErrorLogFirst;
using FlashLayout::kErrorLogSecond;

// Packs the 8-byte request payload: the address goes in bytes 0..3 and the length in bytes 4..7,
// each least significant byte first. For example, address 0x12345678 with length 64 gives 78 56 34
// 12 40 00 00 00.
Bytes ReadRequestData(std::uint32_t address, std::uint32_t length) {
    Bytes d(8);
    for (int i = 0; i < 4; ++i) {
        d[i] = static_cast<std::uint8_t>(address >> (8 * i));
        d[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    return d;
}

// The answer to a flash read as the bus core's decoder hands it to a module.
ExchangePackage Ask(SimLine& line, std::uint8_t address, const Bytes& data, int& decoded) {
    const SlaveRequest request{address, 68, 0, 4, data};
    Bytes wire;
    // The line can hand back its answer in several chunks, so they are joined into one frame
    // before decoding.
    for (const auto& chunk : line.Transact(EncodeRequest(request)))
        wire.insert(wire.end(), chunk.bytes.begin(), chunk.bytes.end());
    CPackageManagerRS485RTU codec;
    ExchangePackage r;
    r.address = address;
    r.function = 68;
    // SetRequest comes before AppendReceived, giving the decoder the address and function of the
    // request these bytes answer, as a module's exchange would.
    codec.SetRequest(r);
    codec.AppendReceived(wire.data(), wire.size());
    ExchangePackage answer;
    // The decode result goes back through decoded, and answer is returned whatever that result
    // was, so callers check decoded before trusting the answer.
    decoded = codec.Decode(answer);
    return answer;
}

class DeviceFlashTest : public ::testing::Test {
protected:
    DeviceFlashTest() {
        // Records are written into the device's flash while the test still holds the device,
        // before it is moved into the line. The tests then reach it at address 5.
        SimDevice d(11, 0x1a2b, {5});
        // These two records take the first two 64-byte slots of the first region; the third slot,
        // at offset 128, stays erased.
        EXPECT_TRUE(WriteErrorRecords(d.flash, kErrorLogFirst,
                                      {ErrorRecordBytes(7, 301, "Перегрев", 1'700'000'123),
                                       ErrorRecordBytes(8, 302, "Обрыв", 1'700'000'456)}));
        // A record that ends exactly where the second region ends.
        EXPECT_TRUE(WriteErrorRecords(d.flash,
                                      kErrorLogSecond + FlashLayout::kErrorLogRegionSize - 64,
                                      {ErrorRecordBytes(99, 1, "последняя", 5)}));
        // AddDevice reports success as 0.
        EXPECT_EQ(line.AddDevice(std::move(d)), 0);
    }

    SimLine line;
};

TEST_F(DeviceFlashTest, ErrorRecordsArriveAsTheBusCoreDecodesThem) {
    struct Case {
        std::uint32_t address;
        std::uint32_t entry;
        std::uint32_t code;
        const char* text;  // CP1251
        std::uint32_t time;
    } cases[] = {
        {kErrorLogFirst, 7, 301, "\xCF\xE5\xF0\xE5\xE3\xF0\xE5\xE2", 1'700'000'123},
        {kErrorLogFirst + 64, 8, 302, "\xCE\xE1\xF0\xFB\xE2", 1'700'000'456},
        {kErrorLogSecond + 0xFFC0, 99, 1, "\xEF\xEE\xF1\xEB\xE5\xE4\xED\xFF\xFF", 5},
    };
    // Each case reads one whole 64-byte record. The third case expects the record the fixture
    // placed 64 bytes before the second region's end, which 0xFFC0 reaches only if that region is
    // 0x10000 bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        int decoded = 0;
        const ExchangePackage answer = Ask(line, 5, ReadRequestData(c.address, 64), decoded);
        ASSERT_EQ(decoded, DecodeResult::Complete);
        ASSERT_EQ(answer.dataLength, 64);
        // The answer's data is read as register words, the byte order in which it came over the
        // bus.
        const ErrorLogRecord r = ErrorLogRecordFromRegisterBytes(answer.data);
        EXPECT_TRUE(ErrorLogRecordIsValid(r));
        EXPECT_EQ(r.entryNumber, c.entry);
        EXPECT_EQ(r.errorCode, c.code);
        // strnlen stops at the first zero byte or at the field's size, so a text that fills the
        // whole field with no terminator still compares.
        EXPECT_EQ(std::string(r.text, strnlen(r.text, sizeof r.text)), c.text);
        EXPECT_EQ(r.time, c.time);
        // Read as the wire bytes, unswapped, the check fails.
        EXPECT_FALSE(ErrorLogRecordIsValid(ErrorLogRecordFromBytes(answer.data)));
    }

    // Erased flash: every byte 0xFF, and no valid check.
    int decoded = 0;
    const ExchangePackage erased = Ask(line, 5, ReadRequestData(kErrorLogFirst + 128, 64), decoded);
    ASSERT_EQ(decoded, DecodeResult::Complete);
    // All 64 bytes must arrive as 0xFF, not only the fields a record check looks at.
    EXPECT_EQ(Bytes(erased.data, erased.data + 64), Bytes(64, 0xFF));
    EXPECT_FALSE(ErrorLogRecordIsValid(ErrorLogRecordFromRegisterBytes(erased.data)));
}

TEST_F(DeviceFlashTest, ReadsOutsideTheFlashOrTheFrameAreRefused) {
    // Lengths that are missing, odd or larger than one frame are refused as illegal values, and
    // ranges outside the flash as illegal addresses. 0xFFFFFFF0 plus 64 overflows 32 bits to 0x30
    // and must not pass as a small range.
    struct Case {
        const char* what;
        Bytes data;
        std::uint8_t code;
    } cases[] = {
        {"no length", Bytes{0x00, 0x00, 0x18, 0x20}, ExceptionCodes::IllegalValue},
        {"odd length", ReadRequestData(kErrorLogFirst, 63), ExceptionCodes::IllegalValue},
        {"beyond one frame", ReadRequestData(kErrorLogFirst, 252), ExceptionCodes::IllegalValue},
        {"below the flash", ReadRequestData(kErrorLogFirst - 64, 64),
         ExceptionCodes::IllegalAddress},
        {"past the end", ReadRequestData(kErrorLogSecond + 0xFFF0, 64),
         ExceptionCodes::IllegalAddress},
        {"address wraps", ReadRequestData(0xFFFF'FFF0, 64), ExceptionCodes::IllegalAddress},
    };
    // Each refusal is compared byte for byte with the exception frame for address 5 and function
    // 68, so a refusal with another code, or a normal answer, fails the case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes wire;
        for (const auto& chunk : line.Transact(EncodeRequest({5, 68, 0, 4, c.data})))
            wire.insert(wire.end(), chunk.bytes.begin(), chunk.bytes.end());
        EXPECT_EQ(wire, EncodeException(5, 68, c.code));
    }
    // Across the seam of the two regions: both are flash.
    int decoded = 0;
    // A read that starts 32 bytes below kErrorLogSecond and runs 32 bytes into it succeeds with
    // all 64 bytes.
    EXPECT_EQ(Ask(line, 5, ReadRequestData(kErrorLogSecond - 32, 64), decoded).dataLength, 64);
}

TEST(DeviceFlash, ProgrammingClearsBitsUntilAnErase) {
    DeviceFlash flash;
    // A default-constructed DeviceFlash already holds the error log regions, since a region over
    // kErrorLogFirst + 0x100 is refused as overlapping. 0xFFFFFFF0 + 0x20 passes 2^32 and is
    // refused too.
    EXPECT_FALSE(flash.AddRegion(kErrorLogFirst + 0x100, 16));  // overlaps
    EXPECT_FALSE(flash.AddRegion(0xFFFF'FFF0, 0x20));           // wraps
    // The added region runs from 0x20070000 up to 0x200C0000.
    ASSERT_TRUE(flash.AddRegion(0x2007'0000, 0x5'0000));

    // A block across a page boundary, programmed twice.
    const std::uint32_t at = 0x2007'0000 + DeviceFlash::kPageSize - 2;
    const std::uint8_t first[] = {0xF0, 0x0F, 0xAA, 0x55};
    const std::uint8_t second[] = {0x3C, 0x3C, 0xFF, 0x00};
    ASSERT_TRUE(flash.Write(at, first, 4));
    // Programming ANDs the new bytes into the old: F0&3C=30, 0F&3C=0C, AA&FF=AA and 55&00=00. The
    // bytes on either side were never written and read as 0xFF.
    ASSERT_TRUE(flash.Write(at, second, 4));
    Bytes got;
    ASSERT_TRUE(flash.Read(at - 1, 6, got));
    EXPECT_EQ(got, (Bytes{0xFF, 0x30, 0x0C, 0xAA, 0x00, 0xFF}));

    // Erasing at+1 and at+2, the last byte of one page and the first of the next, resets just
    // those two bytes; at and at+3 keep their programmed values.
    ASSERT_TRUE(flash.Erase(at + 1, 2));
    ASSERT_TRUE(flash.Read(at, 4, got));
    EXPECT_EQ(got, (Bytes{0x30, 0xFF, 0xFF, 0x00}));
    ASSERT_TRUE(flash.Erase(0x2007'0000, 0x5'0000));
    ASSERT_TRUE(flash.Read(at, 4, got));
    EXPECT_EQ(got, Bytes(4, 0xFF));

    // 0x200C0000 - 2 with 4 bytes runs 2 bytes past the added region's end, so the write is
    // refused. An erase at 0x1000 touches no region.
    EXPECT_FALSE(flash.Write(0x200C'0000 - 2, first, 4));
    EXPECT_FALSE(flash.Erase(0x1000, 4));
    // A failed Read must leave got as it was, so got is seeded with a marker first.
    got = {1};
    EXPECT_FALSE(flash.Read(0x1000, 4, got));
    EXPECT_EQ(got, Bytes{1});
}

}  // namespace
}  // namespace velkor::sim
