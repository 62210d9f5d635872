// The rules of the sampling-frequency, digital-port, Ethernet and
// synchronisation pages without a display.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <tuple>

#include "velkor/devicemanager/properties/device_pages.h"

namespace {

using namespace velkor::properties;

// rate_text prints nine significant digits, so 0.1f shows its float error as 0.100000001.
// rate_selection compares exactly and returns the index or -1, so 1999.99 matches nothing and an
// empty list gives -1.
TEST(DevicePagesRules, RatesShowNineSignificantDigitsAndSelectOnlyAnExactMatch) {
    EXPECT_EQ(rate_text(25000.0f), "25000");
    EXPECT_EQ(rate_text(0.1f), "0.100000001");
    EXPECT_EQ(rate_text(0.0f), "0");
    const std::vector<float> rates = {1000.0f, 2000.0f, 0.1f};
    EXPECT_EQ(rate_selection(rates, 2000.0f), 1);
    EXPECT_EQ(rate_selection(rates, 0.1f), 2);
    EXPECT_EQ(rate_selection(rates, 1999.99f), -1);
    EXPECT_EQ(rate_selection({}, 0.0f), -1);
}

TEST(DevicePagesRules, LineBoxesFillRowsOfTenThirtyPixelsApart) {
    struct Case {
        int line;
        box_rect want;
    } cases[] = {
        {0, {17, 40, 47, 60}},
        {9, {377, 40, 407, 60}},
        {10, {17, 70, 47, 90}},  // the eleventh line starts a second row
        {13, {137, 70, 167, 90}},
    };
    for (const auto& c : cases) {
        // The last two arguments are the top and bottom of the first row.
        const auto r = line_box_rect(c.line, 40, 60);
        // std::tie compares all four edges at once, and the streamed line number names the case
        // that failed.
        EXPECT_EQ(std::tie(r.left, r.top, r.right, r.bottom),
                  std::tie(c.want.left, c.want.top, c.want.right, c.want.bottom))
            << "line " << c.line;
    }
}

// shown_port_lines clamps the width to 0..14: a negative or zero width shows no lines, and 32
// shows 14.
TEST(DevicePagesRules, PortWidthShownUpToFourteenLines) {
    EXPECT_EQ(shown_port_lines(-1), 0);
    EXPECT_EQ(shown_port_lines(0), 0);
    EXPECT_EQ(shown_port_lines(8), 8);
    EXPECT_EQ(shown_port_lines(14), 14);
    EXPECT_EQ(shown_port_lines(32), 14);
}

// group_state takes the ticked count and then the total. group_click_value is what a caption click
// writes: if any line is ticked the click clears them, and if none is ticked it sets them.
TEST(DevicePagesRules, GroupCaptionStateAndItsClick) {
    EXPECT_EQ(group_state(0, 0), group_check::all);  // no lines count as all ticked
    EXPECT_EQ(group_state(8, 8), group_check::all);
    EXPECT_EQ(group_state(3, 8), group_check::some);
    EXPECT_EQ(group_state(0, 8), group_check::none);
    EXPECT_FALSE(group_click_value(group_check::all));
    EXPECT_FALSE(group_click_value(group_check::some));
    EXPECT_TRUE(group_click_value(group_check::none));
}

// The arguments are the output level and then the enable. Only an enabled output that is false
// reads low.
TEST(DevicePagesRules, InputShowsLowOnlyForAnEnabledOutputDrivenLow) {
    EXPECT_FALSE(input_level(false, true));
    EXPECT_TRUE(input_level(true, true));
    EXPECT_TRUE(input_level(false, false));
    EXPECT_TRUE(input_level(true, false));
}

// With 8 lines, ids from 1 come in blocks of eight: 1–8 are inputs, 9–16 outputs and 17–24
// enables. Ids 0 and 25 fall outside every block, and a port of zero lines maps every id to none.
TEST(DevicePagesRules, LineBoxIdsByGroup) {
    struct Case {
        int id;
        line_box::group_t group;
        int line;
    } cases[] = {{1, line_box::input, 0},   {8, line_box::input, 7},   {9, line_box::output, 0},
                 {16, line_box::output, 7}, {17, line_box::enable, 0}, {24, line_box::enable, 7},
                 {25, line_box::none, -1},  {0, line_box::none, -1}};
    for (const auto& c : cases) {
        const auto box = line_box_of(c.id, 8);
        EXPECT_EQ(box.group, c.group) << "id " << c.id;
        EXPECT_EQ(box.line, c.line) << "id " << c.id;
    }
    EXPECT_EQ(line_box_of(1, 0).group, line_box::none);
}

// timeout_minutes rounds the seconds down: 90 gives 1 and 65535 gives 1092. timeout_seconds
// multiplies by 60 and refuses results that do not fit 16 bits: 1092 * 60 = 65520 fits, but 1093 *
// 60 = 65580 does not.
TEST(DevicePagesRules, TimeoutInMinutesIsRefusedWhenItDoesNotFitSixteenBitSeconds) {
    EXPECT_EQ(timeout_minutes(90), 1);
    EXPECT_EQ(timeout_minutes(65535), 1092);
    EXPECT_EQ(timeout_seconds(1), std::optional<std::uint16_t>(60));
    EXPECT_EQ(timeout_seconds(0), std::optional<std::uint16_t>(0));
    EXPECT_EQ(timeout_seconds(1092), std::optional<std::uint16_t>(65520));
    // 1093 minutes would wrap to a few seconds: refused instead.
    EXPECT_EQ(timeout_seconds(1093), std::nullopt);
    // 2^40 checks that a value far beyond 32 bits is refused too, as is a negative one.
    EXPECT_EQ(timeout_seconds(1LL << 40), std::nullopt);
    EXPECT_EQ(timeout_seconds(-1), std::nullopt);
}

TEST(DevicePagesRules, AddressesAndMacText) {
    // mac_text prints uppercase hex pairs joined by dashes.
    const std::uint8_t mac[6] = {0x02, 0x11, 0xab, 0x33, 0x44, 0x0f};
    EXPECT_EQ(mac_text(mac), "02-11-AB-33-44-0F");
    const std::uint8_t ip[4] = {10, 1, 2, 255};
    EXPECT_EQ(address_text(ip), "10.1.2.255");
    // The 9s show that every byte was overwritten by the parse.
    std::uint8_t out[4] = {9, 9, 9, 9};
    ASSERT_TRUE(parse_address("192.168.0.7", out));
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{192, 168, 0, 7}));
    // Each of these is refused: too few or too many parts, a byte over 255, an empty part, a
    // trailing space, letters and a part of four digits.
    for (const char* bad :
         {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "1.2.3.4 ", "a.b.c.d", "0001.2.3.4"}) {
        std::uint8_t keep[4] = {1, 2, 3, 4};
        EXPECT_FALSE(parse_address(bad, keep)) << bad;
        // Only the first byte is checked, to show a refused text leaves the array as it was.
        EXPECT_EQ(keep[0], 1) << "a refused text leaves the address alone: " << bad;
    }
}

// sync_sections holds the digital port, GPS and PTP flags in that order. With PTP only, 6007 and
// 6016 move up 103, which is 52 plus 51.
TEST(DevicePagesRules, SyncSectionsHideAndMoveUp) {
    struct Case {
        const char* what;
        sync_sections sections;
        std::map<int, std::pair<bool, int>> expect;  // id -> hidden, up
    } cases[] = {
        {"digital port only",
         {true, false, false},
         {{6004, {true, 0}},
          {6001, {false, 39}},
          {6003, {false, 39}},
          {6017, {true, 0}},
          {6007, {true, 51}},
          {6011, {true, 51}}}},
        {"PTP only",
         {false, false, true},
         {{6004, {false, 0}},
          {6001, {true, 0}},
          {6021, {true, 52}},
          {6007, {false, 103}},
          {6016, {false, 103}}}},
        {"everything", {true, true, true}, {{6004, {false, 0}}, {6007, {false, 0}}}},
        {"GPS without PTP",
         {true, true, false},
         {{6005, {false, 0}}, {6017, {false, 0}}, {6008, {true, 0}}}},
    };
    for (const auto& c : cases) {
        const auto moves = sync_arrangement(c.sections);
        for (const auto& [id, want] : c.expect) {
            const auto it = moves.find(id);
            // An id missing from the result is compared as a value-initialised control_move.
            const control_move got = it == moves.end() ? control_move{} : it->second;
            EXPECT_EQ(got.hidden, want.first) << c.what << ", control " << id;
            EXPECT_EQ(got.up, want.second) << c.what << ", control " << id;
        }
    }
}

// TZ is saved and restored so that later tests keep the process's zone, and tzset makes each
// change take effect.
TEST(DevicePagesRules, DeviceTimeInLocalTimeWithEnglishMonth) {
    const char* saved = getenv("TZ");
    const std::string keep = saved ? saved : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(device_time_text(1448359201), "2015-Nov-24 10:00:01");
    EXPECT_EQ(device_time_text(0), "1970-Jan-01 00:00:00");
    // An all-ones count gives the not-a-date-time text instead of a date.
    EXPECT_EQ(device_time_text(~0ULL), "not-a-date-time");
    // POSIX TZ offsets are inverted, so UTC-3 turns 10:00 into 13:00.
    setenv("TZ", "UTC-3", 1);  // three hours east
    tzset();
    EXPECT_EQ(device_time_text(1448359201), "2015-Nov-24 13:00:01");
    if (saved)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// number_edit_text turns an emptied edit into "0". byte_value accepts only digits making 0 to 255,
// so empty, sign, letter and overflowing texts give nullopt.
TEST(DevicePagesRules, NumberEditsAndBytes) {
    EXPECT_EQ(number_edit_text(""), "0");
    EXPECT_EQ(number_edit_text("12"), "12");
    EXPECT_EQ(byte_value("0"), std::optional<std::uint8_t>(0));
    EXPECT_EQ(byte_value("255"), std::optional<std::uint8_t>(255));
    for (const char* bad : {"", "256", "999", "1a", "-1", "1000"})
        EXPECT_EQ(byte_value(bad), std::nullopt) << bad;
}

}  // namespace
