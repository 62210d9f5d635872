// The recorder block codecs against hand-computed bytes: the block header,
// the 24-byte directory entry, FAT times, the clock record by device type,
// card names and the directory header rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "velkor/devicemanager/recorder/command.h"

namespace velkor::recorder {
namespace {

using namespace std::chrono_literals;

// The PC's zone three hours east of UTC, without any zone database.
class local_zone : public ::testing::Test {
protected:
    // Saves whether TZ was set and its value, then sets the POSIX zone XYZ-3, whose negative
    // offset puts local time three hours ahead of UTC. tzset makes the C library reread the
    // variable before any test converts to local time.
    void SetUp() override {
        const char* old = std::getenv("TZ");
        old_ = old ? old : "";
        had_ = old != nullptr;
        setenv("TZ", "XYZ-3", 1);
        tzset();
    }
    // Restores TZ exactly as found: a variable that was unset is removed rather than set to an
    // empty string, because had_ keeps the two states apart. tzset runs again so later tests see
    // the restored zone.
    void TearDown() override {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

// timegm reads the fields as UTC and ignores TZ, so these instants do not move with the fixture's
// zone. Months are 1-based here and shifted to tm's 0-based form.
wall_time Utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Code 313 is 0x0139, so bytes 0-1 read 39 01. Status 0x0201 at bytes 2-3 reads 01 02, and the
// length at bytes 4-7 reads 05 04 03 00, low byte first. The getters must read the same values
// back.
TEST(CommandBlock, HeaderFieldsAreLittleEndianAtTheirOffsets) {
    SR_COMMAND_BLOCK b;
    b.SetCode(SR_CMD_READ_PROFILE);
    b.SetStatus(0x0201);
    b.SetLength(0x00030405);
    const std::vector<std::uint8_t> head(b.bytes.begin(), b.bytes.begin() + 8);
    EXPECT_EQ(head, (std::vector<std::uint8_t>{0x39, 0x01, 0x01, 0x02, 0x05, 0x04, 0x03, 0x00}));
    EXPECT_EQ(b.Code(), 313);
    EXPECT_EQ(b.Status(), 0x0201);
    EXPECT_EQ(b.Length(), 0x00030405u);
}

// The payload is the 504 bytes after the 8-byte header, so a length of 504 spans all of it. A
// length of 505 or any larger value makes Data return no span rather than reach past the block.
TEST(CommandBlock, DataIsBoundedByThePayload) {
    SR_COMMAND_BLOCK b;
    b.SetLength(504);
    ASSERT_TRUE(b.Data().has_value());
    EXPECT_EQ(b.Data()->size(), 504u);
    b.SetLength(0);
    EXPECT_EQ(b.Data()->size(), 0u);
    for (const std::uint32_t broken : {505u, 0xFFFFFFFFu}) {
        b.SetLength(broken);
        EXPECT_FALSE(b.Data().has_value()) << broken;
    }
}

// After the 0xAA fill, SetName must clear every payload byte past the name; this is checked at the
// terminator (8 + 8 = 16) and at the last byte, 511. A 504-character name leaves no room for the
// NUL in the 504-byte payload, and an embedded NUL would cut the name short, so both are refused.
TEST(CommandBlock, NameGoesToOffsetEightNulTerminated) {
    SR_COMMAND_BLOCK b;
    b.bytes.fill(0xAA);
    ASSERT_TRUE(b.SetName("DATA.BIN"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 8)), "DATA.BIN");
    EXPECT_EQ(b.bytes[16], 0);
    EXPECT_EQ(b.bytes[511], 0);  // the rest of the payload is zero
    EXPECT_FALSE(b.SetName(std::string(504, 'A')));
    EXPECT_FALSE(b.SetName(std::string("A\0B", 3)));
}

TEST(DirectoryEntry, DecodesAndEncodesTheTwentyFourBytes) {
    // "DATA0001.BIN", 74,565 bytes, 12:34:56, 2021-03-15.
    const std::vector<std::uint8_t> bytes = {'D',  'A',  'T',  'A',  '0',  '0',  '0',  '1',
                                             '.',  'B',  'I',  'N',  0,    0,    0,    0,
                                             0x45, 0x23, 0x01, 0x00, 0x5C, 0x64, 0x6F, 0x52};
    // Bytes 0-15 hold the NUL-padded name, 16-19 the size 0x00012345 = 74,565 read low byte first,
    // 20-21 the FAT time and 22-23 the FAT date. Time 0x645C is 12<<11 | 34<<5 | 56/2, and date
    // 0x526F is (2021-1980)<<9 | 3<<5 | 15.
    const auto e = SR_DIRECTORY_ENTRY::Decode(std::span<const std::uint8_t, 24>(bytes.data(), 24));
    EXPECT_EQ(e.Name(), "DATA0001.BIN");
    EXPECT_EQ(e.size, 74565u);
    EXPECT_EQ(e.time, 0x645C);
    EXPECT_EQ(e.date, 0x526F);
    EXPECT_EQ(UnpackFatDateTime(e.time, e.date), (recorder_time{2021, 3, 15, 12, 34, 56}));
    // The 0xEE fill shows that Encode writes all 24 bytes, including the name's zero padding.
    std::vector<std::uint8_t> out(24, 0xEE);
    e.Encode(std::span<std::uint8_t, 24>(out.data(), 24));
    EXPECT_EQ(out, bytes);
}

TEST(DirectoryEntry, NameWithoutNulIsCutAtSixteenBytes) {
    std::vector<std::uint8_t> bytes(24, 0);
    const std::string sixteen = "ABCDEFGHIJKLMNOP";
    std::copy(sixteen.begin(), sixteen.end(), bytes.begin());
    bytes[16] = 'Q';  // the size field's bytes never join the name
    const auto e = SR_DIRECTORY_ENTRY::Decode(std::span<const std::uint8_t, 24>(bytes.data(), 24));
    EXPECT_EQ(e.Name(), sixteen);
}

// now is 22:13:20 UTC, which is 01:13:20 on the 15th in the fixture's zone; the no-year rows must
// return that. 0xBF7D is 23<<11 | 59<<5 | 29, so 23:59:58 because FAT seconds are halved, and
// three hours later is 02:59:58 on the 16th. Zero year bits fall back to now even when the month
// and day bits are set (0x01FF). Month 0, 30 February 2021 or hour 24 yield a default
// recorder_time.
TEST_F(local_zone, CardFileTimesByDeviceType) {
    const wall_time now = Utc(2023, 11, 14, 22, 13, 20);
    struct row {
        std::uint16_t time, date;
        int type;
        recorder_time expected;
    } rows[] = {
        // UTC on the card, three hours later on the PC.
        {0x645C, 0x526F, 14, {2021, 3, 15, 15, 34, 56}},
        {0xBF7D, 0x526F, 16, {2021, 3, 16, 2, 59, 58}},  // 23:59:58 crosses midnight
        // Types 12 and 10 keep local time on the card.
        {0x645C, 0x526F, 12, {2021, 3, 15, 12, 34, 56}},
        {0x645C, 0x526F, 10, {2021, 3, 15, 12, 34, 56}},
        // No year bits: the PC's current local time.
        {0x645C, 0x0000, 14, {2023, 11, 15, 1, 13, 20}},
        {0x645C, 0x01FF, 12, {2023, 11, 15, 1, 13, 20}},
        // No valid date: no time at all.
        {0x645C, (41 << 9) | (0 << 5) | 15, 14, {}},
        {0x645C, (41 << 9) | (2 << 5) | 30, 12, {}},
        {(24 << 11), 0x526F, 14, {}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CardFileTime(r.time, r.date, r.type, now), r.expected)
            << std::hex << r.time << " " << r.date << " type " << std::dec << r.type;
}

// The reply carries the FAT-form time at offset 8 and day, month and year at offsets 12, 14 and
// 16, with the year counted from 1980 (41 is 2021). Type 14 shifts the card's UTC into local time,
// while type 12 takes it as is. The all-zero reply has no valid date, and both decoded types give
// day 0 for it.
TEST_F(local_zone, ClockRepliesByDeviceType) {
    const wall_time now = Utc(2023, 11, 14, 22, 13, 20);
    SR_COMMAND_BLOCK reply;
    reply.SetCode(SR_CMD_GET_TIME);
    // Only the masked bits count: the high word of the time and the high bits
    // of day, month and year carry noise.
    reply.SetU32(8, 0xFFFF0000u | 0x645C);
    reply.SetU16(12, 0xFFC0 | 15);
    reply.SetU16(14, 0xFFF0 | 3);
    reply.SetU16(16, 0xFF00 | 41);
    EXPECT_EQ(DecodeClockReply(reply, 14, now), (recorder_time{2021, 3, 15, 15, 34, 56}));
    EXPECT_EQ(DecodeClockReply(reply, 12, now), (recorder_time{2021, 3, 15, 12, 34, 56}));
    // Type 10's clock replies are not decoded: the PC's local time.
    EXPECT_EQ(DecodeClockReply(reply, 10, now), (recorder_time{2023, 11, 15, 1, 13, 20}));

    const SR_COMMAND_BLOCK zeros;
    EXPECT_EQ(DecodeClockReply(zeros, 14, now).day, 0);
    EXPECT_EQ(DecodeClockReply(zeros, 12, now).day, 0);
}

// Unlike the FAT form, the request packs whole seconds as hour<<12 | minute<<6 | second, and it
// stores the year less 1980 (2026 is 46, 1980 is 0). Types 14, 10 and 15 take the UTC fields. The
// added 900 ms must be dropped, not rounded, so 58 stays 58. U16(10) overlaps the upper half of
// U32(8), and status and length stay zero.
TEST_F(local_zone, ClockRequestPacksWholeSeconds) {
    struct row {
        wall_time now;
        int type;
        std::uint32_t time;
        std::uint16_t day, month, year;
    } rows[] = {
        // 23 << 12 | 59 << 6 | 58 = 98,042: the high word is 1.
        {Utc(2026, 12, 13, 23, 59, 58), 14, 98'042, 13, 12, 46},
        {Utc(2026, 12, 13, 23, 59, 58), 10, 98'042, 13, 12, 46},
        // Type 12 gets the PC's local time: 02:59:58 the next day.
        {Utc(2026, 12, 13, 23, 59, 58), 12, (2 << 12) | (59 << 6) | 58, 14, 12, 46},
        {Utc(1980, 1, 1, 0, 0, 1), 15, 1, 1, 1, 0},
    };
    for (const auto& r : rows) {
        SR_COMMAND_BLOCK b;
        b.SetCode(SR_CMD_SET_TIME);
        EncodeClockRequest(b, r.type, r.now + 900ms);
        EXPECT_EQ(b.U32(8), r.time) << r.type;
        EXPECT_EQ(b.U16(10), r.time >> 16);
        EXPECT_EQ(b.U16(12), r.day);
        EXPECT_EQ(b.U16(14), r.month);
        EXPECT_EQ(b.U16(16), r.year);
        EXPECT_EQ(b.Status(), 0);
        EXPECT_EQ(b.Length(), 0u);
    }
}

// Matching ignores case but needs the whole name: a shorter, longer, prefixed or space-padded name
// is not protected.
TEST(CardNames, ProtectedNamesInAnyCase) {
    for (const char* name : {"info.adc", "INFO.ADC", "Config.Par", "CONFIG.PAR", "calibr.CFG"})
        EXPECT_TRUE(IsProtectedCardName(name)) << name;
    for (const char* name : {"config.pa", "xconfig.par", "calibr.cfg ", "", "DAC.DAT"})
        EXPECT_FALSE(IsProtectedCardName(name)) << name;
}

// Accepted names are 8.3 at most: one to eight base characters, then an optional dot with one to
// three extension characters. Inner spaces and bytes above 0x7F are allowed. Refused are dot
// names, separators, a colon, control bytes, wildcards, quotes, pipes, angle brackets, leading or
// trailing spaces, a nine-character base, a four-character extension, two dots, and an empty base
// or extension.
TEST(CardNames, OnlySafeShortNames) {
    const std::string russian = "\xC4\xC0\xCD\xCD\xDB\xC5.DAT";  // cp1251
    for (const std::string name :
         {"DATA.BIN", "A", "ABCDEFGH.TXT", "ABCDEFGH", "a_b-1.x", "REC 1.DAT", russian.c_str()})
        EXPECT_TRUE(IsSafeCardName(name)) << name;
    for (const std::string name : {"",
                                   ".",
                                   "..",
                                   "../x",
                                   "/etc",
                                   "a/b",
                                   "a\\b",
                                   "C:",
                                   "a\x01.b",
                                   "A\x7F",
                                   "ABCDEFGHI.TXT",
                                   "A.BCDE",
                                   "A.B.C",
                                   ".BIN",
                                   "A.",
                                   "a*b",
                                   "a?b",
                                   "a\"b",
                                   "a|b",
                                   "<a>",
                                   " A",
                                   "A ",
                                   "ABCDEFGHIJKLMNOP"})
        EXPECT_FALSE(IsSafeCardName(name)) << name;
}

// The UTF-8 name is converted to the card's single-byte form, and the result must also pass the
// safety rules. Characters with no single-byte form, malformed UTF-8 such as a lone 0xFF, a path
// and a wildcard all give nullopt.
TEST(CardNames, FromUtf8OnlyWhenTheNameConvertsExactly) {
    EXPECT_EQ(CardNameFromUtf8("ДАННЫЕ.DAT"), std::string("\xC4\xC0\xCD\xCD\xDB\xC5.DAT"));
    EXPECT_EQ(CardNameFromUtf8("config.par"), std::string("config.par"));
    for (const char* name : {"日本.TXT", "\xFF.TXT", "../x", "?.TXT"})
        EXPECT_FALSE(CardNameFromUtf8(name).has_value()) << name;
}

// The listing length comes from the block's Length, and the sector count is read from offset 8. In
// these rows capacity is sectors less 128, so 138 gives 10 and 1000 gives 872. Nine usable
// sectors, more than 130,000,000 usable, a count that is negative when read as signed, or a length
// of zero or less all give 0. fits turns false only once the length passes kMaxListingBytes.
TEST(DirectoryHeader, CapacityRules) {
    struct row {
        std::int32_t length;
        std::uint32_t sectors;
        std::int64_t capacity;
        bool fits;
    } rows[] = {
        {24, 137, 0, true},  // 9 usable sectors count as no capacity
        {24, 138, 10, true},
        {24, 130'000'128, 130'000'000, true},
        {24, 130'000'129, 0, true},
        {0, 100'000, 0, true},  // no listing: no valid header
        {-5, 100'000, 0, true},
        {24, 0xFFFFFFFFu, 0, true},  // a negative sector count
        {static_cast<std::int32_t>(kMaxListingBytes), 1000, 872, true},
        {static_cast<std::int32_t>(kMaxListingBytes) + 1, 1000, 872, false},
    };
    for (const auto& r : rows) {
        SR_COMMAND_BLOCK b;
        b.SetCode(SR_CMD_READ_DIRECTORY);
        b.SetLength(static_cast<std::uint32_t>(r.length));
        b.SetU32(8, r.sectors);
        const auto h = DecodeDirectoryHeader(b);
        EXPECT_EQ(h.capacity, r.capacity) << r.length << " " << r.sectors;
        EXPECT_EQ(h.fits, r.fits) << r.length;
    }
    // ListingChunks rounds up by the 504-byte payload, so 505 bytes need two blocks, and a zero or
    // negative length needs none.
    EXPECT_EQ(ListingChunks(24), 1u);
    EXPECT_EQ(ListingChunks(504), 1u);
    EXPECT_EQ(ListingChunks(505), 2u);
    EXPECT_EQ(ListingChunks(0), 0u);
    EXPECT_EQ(ListingChunks(-1), 0u);
}

// Copies at most 16 name bytes, so a sixteen-character name gets no terminator. Every entry shares
// the 12:34:56, 2021-03-15 stamp.
std::vector<std::uint8_t> Entry(const std::string& name, std::uint32_t size) {
    SR_DIRECTORY_ENTRY e;
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 16), e.name.begin());
    e.size = size;
    e.time = 0x645C;
    e.date = 0x526F;
    std::vector<std::uint8_t> out(24);
    e.Encode(std::span<std::uint8_t, 24>(out.data(), 24));
    return out;
}

// Type 12 keeps card times as local, so the stamp decodes unchanged. Of the seven entries, only
// the safe non-empty names survive, in their order, and the single-byte name comes back as UTF-8.
// The sixteen-character name fails the 8.3 rule.
TEST(DirectoryListing, UnsafeAndEmptyNamesAreDropped) {
    std::vector<std::uint8_t> listing;
    for (const auto& [name, size] :
         std::vector<std::pair<std::string, std::uint32_t>>{{"GOOD.BIN", 1},
                                                            {"", 2},
                                                            {"../x", 3},
                                                            {"/etc", 4},
                                                            {"ABCDEFGHIJKLMNOP", 5},
                                                            {"..", 6},
                                                            {"\xC4\xC0.DAT", 7}})
        for (auto b : Entry(name, size))
            listing.push_back(b);
    const auto files =
        DecodeListing(listing, static_cast<std::int32_t>(listing.size()), 12, wall_time{});
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "GOOD.BIN");
    EXPECT_EQ(files[0].size, 1u);
    EXPECT_EQ(files[0].time, (recorder_time{2021, 3, 15, 12, 34, 56}));
    EXPECT_EQ(files[1].name, "ДА.DAT");
    EXPECT_EQ(files[1].size, 7u);
}

// Only whole 24-byte entries inside the given length are decoded, so 47 covers one entry and 72
// covers three. The zeroed slots after the third have empty names and are dropped, so a length
// past the 504-byte buffer still yields three.
TEST(DirectoryListing, HoldsLengthOverTwentyFourEntries) {
    std::vector<std::uint8_t> listing(504, 0);
    for (int i = 0; i < 3; ++i) {
        const auto e = Entry("F" + std::to_string(i) + ".BIN", static_cast<std::uint32_t>(i));
        std::copy(e.begin(), e.end(), listing.begin() + i * 24);
    }
    EXPECT_EQ(DecodeListing(listing, 24, 14, wall_time{}).size(), 1u);
    EXPECT_EQ(DecodeListing(listing, 47, 14, wall_time{}).size(), 1u);
    EXPECT_EQ(DecodeListing(listing, 72, 14, wall_time{}).size(), 3u);
    // A length beyond the buffer reads no further than the buffer.
    EXPECT_EQ(DecodeListing(listing, 100'000, 14, wall_time{}).size(), 3u);
}

}  // namespace
}  // namespace velkor::recorder
