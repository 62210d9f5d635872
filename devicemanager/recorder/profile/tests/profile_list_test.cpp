// The profile list's rules over a recorder in memory: cell texts, row colours
// from the settings words, the menu commands, filling from a sensor, and Save,
// which writes only what was known and says what it could not write.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "fake_exchanges.h"
#include "velkor/devicemanager/recorder/profile/profile_list.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"

namespace {

using namespace velkor::recorder;
using recorder_test::FakeExchanges;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// All four floats are exact in binary, so cell texts and record comparisons need no tolerance.
SensorProfile Profile(const std::string& name, std::uint16_t preamplifier) {
    SensorProfile p;
    p.name = name;
    p.unit = "Па";
    p.preamplifier = preamplifier;
    p.sensitivity = 1.5f;
    p.gain = 10.0f;
    p.reference = 0.25f;
    p.zero_offset = -2.0f;
    return p;
}

settings_bytes Settings(int w52, int w54, int w56, int w58) {
    settings_bytes s{};
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint8_t>(0xA0 + i);  // bytes the list must keep
    // Stores a 16-bit word low byte first at `at`, high byte at at + 1.
    const auto put = [&s](std::size_t at, int v) {
        s[at] = static_cast<std::uint8_t>(v);
        s[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    put(52, w52);
    put(54, w54);
    put(56, w56);
    put(58, w58);
    return s;
}

class ProfileListTest : public ::testing::Test {
protected:
    // clock_ is declared before scoped_, so the clock exists when ScopedClock takes it.
    ProfileListTest() : scoped_(clock_) {
        for (int g = 0; g < kProfileGroups; ++g)
            for (int i = 0; i < kProfilesPerGroup; ++i)
                recorder_.profiles[{g, i}] =
                    EncodeProfile(Profile("s" + std::to_string(g * 5 + i), 0));
        recorder_.settings = Settings(0, 0, 0, 0);
    }

    void Open() {
        list_.ReadProfiles(recorder_);
        list_.ReadSettings(recorder_);
    }

    velkor::platform::VirtualClock clock_;
    velkor::platform::ScopedClock scoped_;
    FakeExchanges recorder_;
    // Placeholder names start with this text, followed by the row's index in its group plus one.
    profile_list list_{"Датчик"};
};

TEST_F(ProfileListTest, PlaceholdersUntilRead) {
    // Row 7 is group 1, index 2, so its first column shows index + 1, which is 3.
    EXPECT_EQ(list_.Cell(7, 0), "3");
    for (int c = 1; c <= 7; ++c)
        EXPECT_EQ(list_.Cell(7, c), "---");
    EXPECT_EQ(list_.Cell(7, 8), "Датчик 3");
    EXPECT_EQ(list_.UnknownCount(), 15);
}

TEST_F(ProfileListTest, ReadRowsShowTheRecordInTheListFormats) {
    recorder_.profiles[{1, 2}] = EncodeProfile(Profile("Микрофон", 1));
    recorder_.profiles.erase({2, 0});
    const auto before = clock_.SteadyNow();
    // Slot {2, 0}, row 10, was removed, so 14 of the 15 reads succeed.
    EXPECT_EQ(list_.ReadProfiles(recorder_), 14);
    // 10 ms after each of the 15 exchanges, on the injected clock.
    EXPECT_EQ(clock_.SteadyNow() - before, std::chrono::milliseconds(150));
    // Row 7 is slot {1, 2}. Sensitivity and reference show six decimals, and gain shows two
    // decimals in a field seven wide. Preamplifier 1 shows as "2", and zero offset shows one
    // decimal in seven.
    const std::string row7[] = {"3",        "1.500000", "Па",      "  10.00", "2",
                                "0.250000", "0",        "   -2.0", "Микрофон"};
    for (int c = 0; c < kProfileColumns; ++c)
        EXPECT_EQ(list_.Cell(7, c), row7[c]) << "column " << c;
    EXPECT_EQ(list_.Cell(10, 1), "---");
    EXPECT_FALSE(list_.Known(10));
    EXPECT_EQ(list_.UnknownCount(), 1);
}

TEST_F(ProfileListTest, NumberTextsIgnoreTheProcessLocale) {
    EXPECT_EQ(FormatFixed(-0.5, 6), "-0.500000");
    // A value wider than the field is not cut: 123456.79 keeps all nine characters.
    EXPECT_EQ(FormatFixed(123456.789, 2, 7), "123456.79");
    EXPECT_EQ(FormatFixed(3, 1, 7), "    3.0");
    EXPECT_EQ(ParseFloat("   -2.0"), -2.0f);
    // Parsing stops at the first character that cannot continue the number, so the trailing "x" is
    // ignored.
    EXPECT_EQ(ParseFloat("+1.5e1x"), 15.0f);
    // Text with no number in front, such as the placeholder, parses as 0.
    EXPECT_EQ(ParseFloat("---"), 0.0f);
}

TEST_F(ProfileListTest, PreamplifierOneShowsTwoAndSavesOne) {
    recorder_.profiles[{0, 3}] = EncodeProfile(Profile("p", 1));
    Open();
    EXPECT_EQ(list_.Cell(3, 4), "2");
    list_.Save(recorder_);
    const SensorProfile saved = DecodeProfile(recorder_.profiles[{0, 3}]);
    EXPECT_EQ(saved.preamplifier, 1);
    // Every field, not only the preamplifier, comes back equal after the round trip.
    EXPECT_EQ(saved, Profile("p", 1));  // the whole record survives the round
}

// A profile read from the recorder goes back byte for byte, Save after Save:
// the six decimals a cell shows are never read back in its place.
TEST_F(ProfileListTest, ReadProfilesAreWrittenBackAsTheyCame) {
    SensorProfile p = Profile("точный", 3);  // a flag the list shows as it is
    p.sensitivity = 3.3e-7f;
    p.reference = 2e-11f;
    p.zero_offset = 0.25f;
    profile_bytes bytes = EncodeProfile(p);
    bytes[SensorProfile::kTagAt + 10] = 0x7A;  // behind the tag's NUL: kept too
    recorder_.profiles[{2, 4}] = bytes;
    Open();
    // 3.3e-7 rounds to zero in six decimals, so writing back from the cell text would lose it.
    EXPECT_EQ(list_.Cell(14, 1), "0.000000");
    // 0.25 printed with one decimal gives "0.2", another cell that cannot be read back exactly.
    EXPECT_EQ(list_.Cell(14, 7), "    0.2");
    // Two Saves in a row must both produce the bytes first read.
    for (int save = 0; save < 2; ++save) {
        ASSERT_TRUE(list_.Save(recorder_).complete());
        const profile_bytes written = recorder_.profiles[{2, 4}];
        EXPECT_EQ(written, bytes) << save;
    }
    EXPECT_EQ(list_.RowProfile(14).sensitivity, 3.3e-7f);
}

// A sensor the profile record cannot hold leaves the row as it was and says
// which column; one that fits is written as the record's floats.
TEST_F(ProfileListTest, ASensorTheRecordCannotHoldIsRefused) {
    TempDir dir;
    const auto sensor = [](const std::string& name, const std::string& unit, const char* sense,
                           const char* reference) {
        return "<Sensor name=\"" + name + "\" unit=\"" + unit + "\"><Sense>" + sense +
               "</Sense><Amplify>1</Amplify><Preamplifier>0</Preamplifier><Reference>" + reference +
               "</Reference><Shift>0.25</Shift><AFCH></AFCH></Sensor>";
    };
    WriteFile(dir / "sensors.cfg",
              "<Sensors>" + sensor("big", "g", "1e40", "1") + sensor("tiny", "g", "1", "1e-50") +
                  sensor(std::string(128, 'n'), "g", "1", "1") +
                  sensor("unit", "0123456789abcdef", "1", "1") +
                  sensor("ẞ", "g", "1", "1") +  // a letter CP1251 lacks
                  sensor(std::string(127, 'n'), "мВ", "3.3e-7", "2e-11") + "</Sensors>");
    Open();
    ASSERT_TRUE(list_.LoadSensors(dir / "sensors.cfg"));
    const SensorProfile before = list_.RowProfile(0);
    // The column each refusal names, in the order of the sensors above.
    const int columns[] = {1, 5, 8, 2, 8};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(list_.Command(kCmdFillFromSensor + k, 0, recorder_), command_result::refused)
            << k;
        EXPECT_EQ(list_.Refusal().column, columns[k]) << k;
        EXPECT_EQ(list_.RowProfile(0), before) << k;
        EXPECT_EQ(list_.Cell(0, 8), "s0") << k;
    }
    // The sixth sensor fits: a 127-letter name, a Cyrillic unit and floats near float's small end.
    ASSERT_EQ(list_.Command(kCmdFillFromSensor + 5, 0, recorder_), command_result::filled);
    const SensorProfile filled = list_.RowProfile(0);
    EXPECT_EQ(filled.name, std::string(127, 'n'));
    EXPECT_EQ(filled.unit, "мВ");
    EXPECT_EQ(filled.sensitivity, 3.3e-7f);
    EXPECT_EQ(filled.reference, 2e-11f);
    EXPECT_EQ(filled.zero_offset, 0.25f);
}

TEST_F(ProfileListTest, PreamplifierColumnToRecordFlag) {
    TempDir dir;
    // Sensors carry any preamplifier number; only 1 and 2 mean "on".
    std::string xml = "<Sensors>";
    const int values[] = {0, 1, 2, 5, -1};
    for (int v : values)
        xml += "<Sensor name=\"x\" unit=\"u\"><Sense>1</Sense><Amplify>1</Amplify><Preamplifier>" +
               std::to_string(v) +
               "</Preamplifier><Reference>1</Reference><Shift>0</Shift><AFCH></AFCH></Sensor>";
    WriteFile(dir / "sensors.cfg", xml + "</Sensors>");
    ASSERT_TRUE(list_.LoadSensors(dir / "sensors.cfg"));
    // Sensor preamplifier 0, 1, 2, 5, -1 becomes flag 0, 1, 1, 0, 0.
    const std::uint16_t expected[] = {0, 1, 1, 0, 0};
    for (int k = 0; k < 5; ++k) {
        ASSERT_EQ(list_.Command(kCmdFillFromSensor + k, 0, recorder_), command_result::filled);
        // Column 4 shows the sensor's number as given, even where the flag stores something else.
        EXPECT_EQ(list_.Cell(0, 4), std::to_string(values[k]));
        EXPECT_EQ(list_.RowProfile(0).preamplifier, expected[k]) << "column 4 " << values[k];
    }
}

TEST_F(ProfileListTest, RowColoursFollowTheSettingsWords) {
    struct Case {
        int w52, w54, w56, w58;
        std::set<int> light, green;
    };
    const Case cases[] = {
        {1, 0, 4, 2, {1, 5}, {14}},
        {1, 0, 4, 0, {5, 14}, {1}},
        {0, 0, 0, 7, {0, 5, 10}, {}},  // no such group is active
        {5, 9, 2, 2, {}, {12}},        // beyond the group's five: nothing chosen
    };
    for (const Case& c : cases) {
        recorder_.settings = Settings(c.w52, c.w54, c.w56, c.w58);
        list_.ReadSettings(recorder_);
        for (int row = 0; row < kProfileRows; ++row) {
            const row_colour want = c.green.count(row)   ? row_colour::green
                                    : c.light.count(row) ? row_colour::light_green
                                                         : row_colour::white;
            EXPECT_EQ(list_.Colour(row), want) << "row " << row << " words " << c.w52 << ","
                                               << c.w54 << "," << c.w56 << "," << c.w58;
        }
    }
    // The same red values the dialog test expects for its row backgrounds.
    EXPECT_EQ(ColourOf(row_colour::light_green).red, 180);
    EXPECT_EQ(ColourOf(row_colour::green).red, 30);
}

TEST_F(ProfileListTest, MenuCommandsChooseTheProfileAndWriteTheBlock) {
    struct Case {
        int id;
        int w54, w58;
    };
    // Row 7 is group 1, index 2, so both commands set word 54 to 2. Only the second also makes
    // group 1 active, setting word 58 to 1.
    const Case cases[] = {{kCmdChooseProfile, 2, 0}, {kCmdChooseAndActivate, 2, 1}};
    for (const Case& c : cases) {
        recorder_.settings = Settings(3, 4, 1, 0);
        recorder_.settings_writes.clear();
        Open();
        EXPECT_EQ(list_.Command(c.id, 7, recorder_), command_result::settings_written);
        ASSERT_EQ(recorder_.settings_writes.size(), 1u) << c.id;
        settings_bytes want = Settings(3, c.w54, 1, c.w58);
        EXPECT_EQ(recorder_.settings_writes[0], want) << c.id;
        EXPECT_EQ(list_.Word(54), c.w54);
        EXPECT_EQ(list_.Word(58), c.w58);
    }
}

TEST_F(ProfileListTest, MenuOpensOverExactlyOneRow) {
    // The menu opens for exactly one selected row; none, two or all fifteen give no menu.
    const std::pair<int, bool> cases[] = {{0, false}, {1, true}, {2, false}, {15, false}};
    for (const auto& [selected, opens] : cases)
        EXPECT_EQ(profile_list::MenuAllowed(selected), opens) << selected;
}

TEST_F(ProfileListTest, CommandsOutsideTheirRangeAreIgnored) {
    Open();
    // Neither id is accepted, nor is filling from a sensor before any are loaded, nor a row
    // outside 0 to 14.
    const std::pair<int, int> cases[] = {{19999, 0},
                                         {21001, 0},
                                         {kCmdFillFromSensor, 0} /* no sensors */,
                                         {kCmdChooseProfile, 15},
                                         {kCmdChooseProfile, -1}};
    for (const auto& [id, row] : cases)
        EXPECT_EQ(list_.Command(id, row, recorder_), command_result::ignored) << id << " " << row;
    EXPECT_TRUE(recorder_.settings_writes.empty());
}

TEST_F(ProfileListTest, UnreadSettingsAreNeverWrittenBack) {
    recorder_.settings.reset();
    Open();
    EXPECT_FALSE(list_.SettingsRead());
    EXPECT_EQ(list_.Command(kCmdChooseAndActivate, 7, recorder_),
              command_result::settings_not_read);
    // The choice is kept in the list even though the block could not be written.
    EXPECT_EQ(list_.Word(54), 2);  // the choice still shows
    const save_result r = list_.Save(recorder_);
    // Profile writes do not depend on the settings block, and a block that was never read counts
    // as complete.
    EXPECT_EQ(r.written, 15);  // the profiles still go
    EXPECT_EQ(r.settings, settings_write::not_read);
    EXPECT_TRUE(recorder_.settings_writes.empty());
    EXPECT_TRUE(r.complete());
}

TEST_F(ProfileListTest, RowsNeverReadNorFilledAreNotWritten) {
    TempDir dir;
    WriteFile(dir / "sensors.cfg",
              "<Sensors><Sensor name=\"Акселерометр\" unit=\"g\"><Sense>0.01</Sense>"
              "<Amplify>2</Amplify><Preamplifier>2</Preamplifier><Reference>1e-6</Reference>"
              "<Shift>0.5</Shift><AFCH>flat</AFCH></Sensor></Sensors>");
    // Slots {0, 3} and {1, 4} are rows 3 and 9; neither is read.
    recorder_.profiles.erase({0, 3});
    recorder_.profiles.erase({1, 4});
    Open();
    ASSERT_TRUE(list_.LoadSensors(dir / "sensors.cfg"));
    save_result r = list_.Save(recorder_);
    EXPECT_EQ(r.written, 13);
    // The unread rows are reported by row number, in ascending order.
    EXPECT_EQ(r.skipped, (std::vector<int>{3, 9}));
    EXPECT_EQ(recorder_.profiles.count({0, 3}), 0u);

    EXPECT_EQ(list_.Command(kCmdFillFromSensor, 9, recorder_), command_result::filled);
    // Row 9 is index 4 in its group, so its first column shows "5". Reference 1e-6 shows as
    // "0.000001".
    const std::string row9[] = {"5",        "0.010000", "g",       "   2.00",     "2",
                                "0.000001", "0",        "    0.5", "Акселерометр"};
    for (int c = 0; c < kProfileColumns; ++c)
        EXPECT_EQ(list_.Cell(9, c), row9[c]) << "column " << c;
    // The one write came from the Save above; filling row 9 added none.
    EXPECT_TRUE(recorder_.settings_writes.size() == 1);  // filling writes nothing
    recorder_.profile_writes.clear();
    r = list_.Save(recorder_);
    // The filled row 9 is now written; only row 3 is still unknown.
    EXPECT_EQ(r.written, 14);
    EXPECT_EQ(r.skipped, (std::vector<int>{3}));
    const SensorProfile p = DecodeProfile(recorder_.profiles.at({1, 4}));
    EXPECT_EQ(p.name, "Акселерометр");
    // Sensor preamplifier 2 is stored as flag 1.
    EXPECT_EQ(p.preamplifier, 1);
    EXPECT_FLOAT_EQ(p.sensitivity, 0.01f);
    EXPECT_FLOAT_EQ(p.reference, 1e-6f);
    EXPECT_FLOAT_EQ(p.zero_offset, 0.5f);
    // A row filled from a sensor gets the tag "CALIBR" and the default markers, as it has no
    // record of its own.
    EXPECT_EQ(p.tag, "CALIBR");
    EXPECT_EQ(p.markers, SensorProfile::kMarkers);
}

TEST_F(ProfileListTest, RefusedWritesAreCountedAndSavingGoesOn) {
    Open();
    // Slots {0, 4} and {2, 1} are rows 4 and 11.
    recorder_.refuse_write = {{0, 4}, {2, 1}};
    std::vector<int> told;
    save_result r = list_.Save(recorder_, [&told](int row) { told.push_back(row); });
    // The callback hears of each refused row, in the same order as `failed`.
    EXPECT_EQ(r.failed, (std::vector<int>{4, 11}));
    EXPECT_EQ(told, r.failed);
    EXPECT_EQ(r.written, 13);
    // All 15 rows were attempted; a refusal does not stop the rest.
    EXPECT_EQ(recorder_.profile_writes.size(), 15u);
    EXPECT_EQ(r.settings, settings_write::written);
    EXPECT_FALSE(r.complete());

    recorder_.refuse_write.clear();
    recorder_.refuse_settings_write = true;
    // All profiles now go through, but the refused block alone keeps the save from being complete.
    r = list_.Save(recorder_);
    EXPECT_EQ(r.settings, settings_write::failed);
    EXPECT_FALSE(r.complete());
    // After the failed block write, a menu command reports settings_failed.
    EXPECT_EQ(list_.Command(kCmdChooseProfile, 2, recorder_), command_result::settings_failed);
}

}  // namespace
