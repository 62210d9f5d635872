/*
 * Exercises write_prop_model, the model behind a recorder's settings page, using a temporary
 * settings file, a fake exchange link for type 12, a fixed clock and a view that collects
 * warnings. Each test first writes a config record, or fills the fake's stored block. It then
 * builds the model from Setup and calls init to load the settings and fill state. Next it changes
 * state fields or calls the on_ handlers, calls save, and reads the result back byte by byte or
 * field by field. Order matters: state is only filled by init, and save is judged against what
 * init read, so an untouched save returns the read bytes and unread settings refuse to save. Where
 * the free space is known, the maximum time is T = free_kb / kHz / channels x 0.5 seconds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "../../../tests/LanguageScope.h"
#include "velkor/devicemanager/recorder/write_prop_model.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/testing/TempDir.h"

namespace {

using namespace velkor::recorder;
using devicemanager_test::LanguageScope;
using velkor::strings::language;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
namespace sid = velkor::strings::id;

// Fixed clock that every Setup returns, so start times can be placed before or after it. The
// 1'700'000'000 used further down lies earlier and draws the timer warning.
constexpr std::int64_t kNow = 1'800'000'000;

// Collects every warning the model raises, in order, so tests can count them or search them; the
// second warn argument is ignored.
struct Messages : write_prop_view {
    std::vector<std::string> texts;
    void warn(const std::string& text, const std::string&) override { texts.push_back(text); }
    // True when any collected warning contains part as a substring, so a test may match only the
    // start of a longer message.
    bool Said(const std::string& part) const {
        for (const auto& t : texts)
            if (t.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// Fake recorder link for type 12, which reads and writes its settings block through exchanges
// instead of the settings file.
struct FakeExchanges : IRecorderExchanges {
    // Set to false to make reads or writes fail.
    bool readOk = true, writeOk = true;
    // The block the fake recorder holds; tests preload it before init and inspect it after save.
    settings_bytes stored{};
    // Counts every write attempt, failed ones too, so a zero proves save never reached the
    // recorder.
    int writes = 0;
    bool ReadSettings(settings_bytes& out) override {
        // A failed read hands back a value-initialized block along with false.
        out = readOk ? stored : settings_bytes{};
        return readOk;
    }
    bool WriteSettings(const settings_bytes& in) override {
        ++writes;
        // A failed write leaves the stored block as it was.
        if (writeOk)
            stored = in;
        return writeOk;
    }
    // Profile exchanges are not part of these tests and always report failure.
    bool ReadProfile(int, int, profile_bytes&) override { return false; }
    bool WriteProfile(int, int, const profile_bytes&) override { return false; }
};

// A recorder of type 14 with two 10 V channels at 1 kHz and 1000 KB free:
// T = 1000 / 1 / 2 x 0.5 = 250 s.
class WritePropModel : public ::testing::Test {
protected:
    // Runs each test in the neutral texts the expected strings are written in; tests that need
    // Russian open their own scope.
    LanguageScope lang_{language::neutral};
    TempDir dir_;
    Messages view_;
    FakeExchanges link_;
    // Counts read_dac calls, so a test can prove the DAC was never queried when save was refused
    // first.
    int dacReads_ = 0;
    // When false, read_dac reports failure and leaves the parameters unfilled.
    bool dacOk_ = true;

    // Builds the setup each model gets; tests change a copy before constructing the model. These
    // defaults give the 250 s estimate noted above the fixture.
    write_prop_setup Setup(int type = 14) {
        write_prop_setup s;
        s.device_type = type;
        s.dsp_number = 0;
        s.settings_file = dir_ / "temp.par";
        s.generator_file = dir_ / "DAC.dat";
        s.free_kb = 1000;
        // Each channel is name, unit, range, frequency in Hz and a zero-based number that the info
        // list shows plus one. Ch B's 500 mV range is what monitor and type-12 thresholds on it
        // scale by.
        s.channels = {{"Ch A", "V", 10, 1000, 0}, {"Ch B", "mV", 500, 1000, 1}};
        s.digital_bits = 4;
        // Enables outputs 2 and 3 (zero-based), which the monitor list offers as "3" and "4".
        s.output_mask = 0b1100;
        s.exchanges = &link_;
        s.read_dac = [this](dac_params& p) {
            ++dacReads_;
            if (dacOk_)
                p = {0.5, 50000, 16};
            return dacOk_;
        };
        // The model's clock; returning kNow makes every time check repeatable.
        s.now = [] { return kNow; };
        return s;
    }
    void WriteConfig(const config_record& r) {
        ASSERT_TRUE(write_config_file(dir_ / "temp.par", r));
    }
    // Reads the file that save produced; a read that is not config_read::ok fails the test but
    // still returns the default record.
    config_record ReadBack() {
        config_record r;
        EXPECT_EQ(read_config_file(dir_ / "temp.par", r), config_read::ok);
        return r;
    }
};

// A duration typed in one unit is stored in seconds and shown on reload in the unit its size
// selects. 90 minutes in unit 1 stores 90 x 60 = 5400 s, and on reload 5400 s shows as 5400 / 3600
// = 1.5 hours in unit 2.
TEST_F(WritePropModel, DurationRoundTripsThroughItsUnit) {
    config_record r;
    WriteConfig(r);
    auto s = Setup();
    // Raises the estimate to 100000 / 1 / 2 x 0.5 = 25000 s, so 5400 s is not cut down to the
    // limit.
    s.free_kb = 100000;  // T = 25000 s, above 90 minutes
    write_prop_model m(s, view_);
    m.init();
    m.state.duration_text = "90";
    m.state.duration_unit = 1;
    ASSERT_EQ(m.save(), save_outcome::saved);
    EXPECT_EQ(ReadBack().duration(), 5400);

    write_prop_model again(s, view_);
    again.init();
    EXPECT_EQ(again.state.duration_text, "1.500000");
    EXPECT_EQ(again.state.duration_unit, 2);

    struct Case {
        std::int32_t seconds;
        std::string text;
        int unit;
    } shown[] = {{60, "60", 0}, {61, "1.016667", 1}, {3600, "60.000000", 1}, {0, "0", 0}};
    for (const auto& c : shown) {
        // Reuses the same record with only its duration changed before each rewrite.
        r.set_duration(c.seconds);
        WriteConfig(r);
        write_prop_model v(s, view_);
        v.init();
        EXPECT_EQ(v.state.duration_text, c.text) << c.seconds;
        EXPECT_EQ(v.state.duration_unit, c.unit) << c.seconds;
    }
}

// A negative entry is raised to 0 and an over-long one is cut to the estimate, each with its own
// warning. An in-range value is stored as typed with no message at all.
TEST_F(WritePropModel, DurationOutsideItsBoundsIsCorrectedWithAWarning) {
    WriteConfig({});
    struct Case {
        std::string text;
        int unit;
        std::int32_t stored;
        int message;
    } cases[] = {{"-5", 0, 0, sid::rec_set_negative_time},
                 {"10", 1, 250, sid::rec_set_too_long},  // 600 s over the 250 s estimate
                 {"100", 0, 100, 0}};
    for (const auto& c : cases) {
        Messages view;
        write_prop_model m(Setup(), view);
        m.init();
        m.state.duration_text = c.text;
        m.state.duration_unit = c.unit;
        ASSERT_EQ(m.save(), save_outcome::saved) << c.text;
        EXPECT_EQ(ReadBack().duration(), c.stored) << c.text;
        if (c.message)
            EXPECT_TRUE(view.Said(std::string(*velkor::strings::find(c.message)))) << c.text;
        else
            EXPECT_TRUE(view.texts.empty()) << c.text;
    }
}

TEST_F(WritePropModel, AnalogStartThresholdShownAndStoredInAdcSteps) {
    config_record r;
    r.set_start_by_event(1);
    r.set_start_source(1);
    r.set_start_input(0);
    r.set_start_edge(1);
    r.set_start_threshold(16384);  // (16384 + 0.5) x 20 / 65536 = 5.0002 V
    WriteConfig(r);
    // An analog start on input 0 puts the channel names, the Above/Lower edges and Ch A's unit on
    // the page. It shows the threshold row in place of the start-time row.
    write_prop_model m(Setup(), view_);
    m.init();
    EXPECT_TRUE(m.state.analog);
    EXPECT_TRUE(m.state.input_is_channel);
    EXPECT_EQ(m.state.input.items, (std::vector<std::string>{"Ch A", "Ch B"}));
    EXPECT_EQ(m.state.edge.items, (std::vector<std::string>{"Above", "Lower"}));
    EXPECT_EQ(m.state.edge.selection, 1);
    // 16384 steps show as 5.00 at two decimals, from the 5.0002 V in the note above.
    EXPECT_EQ(m.state.threshold_text, "5.00");
    EXPECT_EQ(m.state.threshold_unit, "V");
    EXPECT_TRUE(m.visible(part::threshold_row));
    EXPECT_FALSE(m.visible(group::start_time_row));

    struct Case {
        std::string typed;
        std::int32_t steps;
    } cases[] = {{"10", 29491}, {"12", 29491}, {"-10", -29491}, {"5", 16384}};
    for (const auto& c : cases) {
        m.state.threshold_text = c.typed;
        ASSERT_EQ(m.save(), save_outcome::saved) << c.typed;
        EXPECT_EQ(ReadBack().start_threshold(), c.steps) << c.typed;  // 0.99 x 10 = 9 V
    }
    // Saving a new threshold leaves the stored source and edge as they were.
    EXPECT_EQ(ReadBack().start_source(), 1);
    EXPECT_EQ(ReadBack().start_edge(), 1);
}

// Continuous recording disables the duration field and shows the maximum time instead of the
// stored 30 s: here 18000 / 3600 = 5 hours in unit 2.
TEST_F(WritePropModel, ContinuousRecordingShowsTheMaximumInHours) {
    config_record r;
    r.set_duration(30);
    r.set_data_flags(data_flag::continuous);
    WriteConfig(r);
    auto s = Setup();
    s.free_kb = 72000;  // T = 72000 / 1 / 2 x 0.5 = 18000 s = 5 h
    write_prop_model m(s, view_);
    m.init();
    EXPECT_FALSE(m.state.duration_enabled);
    EXPECT_EQ(m.state.duration_text, "5.000000");
    EXPECT_EQ(m.state.duration_unit, 2);
    // The estimate itself comes back in seconds, unrounded.
    EXPECT_DOUBLE_EQ(m.max_recording_time(), 18000);
}

TEST_F(WritePropModel, InformationListAndItsWarnings) {
    WriteConfig({});
    // Type 10 caps one channel at 8 kHz and all channels together at 20 kHz. Two 12 kHz channels
    // break both caps, giving 12 and 24 kHz in the list and one warning for each cap.
    auto s = Setup(10);  // one channel at most 8 kHz, all 20 kHz
    // Channel numbers 0 and 3 appear as Channel 1 and Channel 4, and each range is printed with
    // six decimals.
    s.channels = {{"A", "V", 10, 12000, 0}, {"B", "V", 5, 12000, 3}};
    s.free_kb = 240000;  // T = 240000 / 12 / 2 x 0.5 = 5000 s
    write_prop_model m(s, view_);
    m.init();
    // One string per line group: the per-channel frequency, each channel, a 49-underscore rule and
    // the total. Then come the time in seconds, in minutes (5000 / 60 = 83.33) and in hours (5000
    // / 3600 = 1.39), and a closing rule.
    const std::vector<std::string> expected = {
        "The frequency for each channel:   12.00 KHz\n\n",
        "Channel 1: A - The maximum level of: 10.000000 V\n",
        "Channel 4: B - The maximum level of: 5.000000 V\n",
        "\n" + std::string(49, '_') + "\n",
        "The total sampling frequency on all channels:   24.00 KHz\n",
        "\nMaximum recording time: ",
        "In seconds: 5000.00 sec.\n",
        "In minutes:   83.33 min.\n",
        "In hours:    1.39 h.\n",
        std::string(49, '_') + "\n\n",
    };
    EXPECT_EQ(m.state.info, expected);
    // The per-channel warning comes before the total one.
    ASSERT_EQ(view_.texts.size(), 2u);
    EXPECT_EQ(view_.texts[0],
              "Threshold of maximum recording frequency has been exceeded (8.000000KHz) channel!");
    EXPECT_EQ(view_.texts[1],
              "Exceeded the threshold of the total sampling frequency! Maximum sampling "
              "frequency: 20.000000 KHz.");
}

// A card whose free space the recorder did not give has no estimate: the
// list says so (no "0.00 sec."), and nothing cuts the duration.
TEST_F(WritePropModel, AnUnknownFreeSpaceIsShownAsUnknown) {
    WriteConfig({});
    struct Case {
        language lang;
        const char* heading;
        const char* unknown;
    } cases[] = {
        {language::neutral, "\nMaximum recording time: ",
         "Unknown: the recorder did not report the free space on its card.\n"},
        {language::russian, "\nМаксимальное время записи: ",
         "Неизвестно: регистратор не сообщил свободное место на карте.\n"},
    };
    for (const auto& c : cases) {
        // Switches the texts to c.lang for this case only.
        LanguageScope scope(c.lang);
        Messages view;
        auto s = Setup();
        // A negative free space means the recorder gave none.
        s.free_kb = -1;
        write_prop_model m(s, view);
        m.init();
        // Finds the heading line so the unknown notice can be checked right after it. The closing
        // rule follows directly, with no seconds, minutes or hours lines.
        const auto at = std::find(m.state.info.begin(), m.state.info.end(), c.heading);
        ASSERT_NE(at, m.state.info.end()) << c.heading;
        ASSERT_NE(at + 1, m.state.info.end());
        EXPECT_EQ(*(at + 1), c.unknown);
        EXPECT_EQ(*(at + 2), std::string(49, '_') + "\n\n");
        // Without an estimate the maximum is 0, and no warning is raised about it.
        EXPECT_EQ(m.max_recording_time(), 0);
        EXPECT_TRUE(view.texts.empty());
        m.state.duration_text = "100000";
        m.state.duration_unit = 0;
        ASSERT_EQ(m.save(), save_outcome::saved);
        // 100000 s is stored unchanged, because an unknown estimate sets no upper limit.
        EXPECT_EQ(ReadBack().duration(), 100000);
    }
}

TEST_F(WritePropModel, TwentyFiveHundredHertzOnType19IsReported) {
    WriteConfig({});
    // On type 19 only 2500 Hz draws the warning; 2000 Hz on the same type is silent.
    for (float hz : {2500.f, 2000.f}) {
        Messages view;
        auto s = Setup(19);
        s.channels = {{"A", "V", 10, hz, 0}};
        write_prop_model m(s, view);
        m.init();
        EXPECT_EQ(
            view.Said("Registration at 2500 Hz sampling frequency by KivM11 is not supported"),
            hz == 2500.f);
    }
}

// Monitoring lists only the outputs enabled in output_mask, labelled one-based, and converts
// between the label shown and the zero-based bit stored.
TEST_F(WritePropModel, MonitoringOffersOnlyTheEnabledOutputBits) {
    config_record r;
    r.set_monitoring(1);
    r.set_monitor_bit(2);
    r.set_monitor_channel(1);
    r.set_monitor_threshold(16383);  // 500 x 16383 / 32767
    r.set_monitor_direction(7);      // limited to 1
    WriteConfig(r);
    write_prop_model m(Setup(), view_);
    m.init();
    // Stored bit 2 is the first enabled output, so it becomes selection 0.
    EXPECT_EQ(m.state.monitor_bit.items, (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(m.state.monitor_bit.selection, 0);
    EXPECT_EQ(m.state.monitor_channel.selection, 1);
    EXPECT_EQ(m.state.monitor_direction.selection, 1);
    // Unit and scale come from monitor channel 1, Ch B, with its 500 mV range: 500 x 16383 / 32767
    // = 249.992370.
    EXPECT_EQ(m.state.monitor_unit, "mV");
    EXPECT_EQ(m.state.monitor_threshold_text, "249.992370");
    m.state.monitor_bit.selection = 1;  // "4"
    m.state.monitor_threshold_text = "250";
    ASSERT_EQ(m.save(), save_outcome::saved);
    const auto back = ReadBack();
    // Selection 1, labelled "4", stores zero-based bit 3.
    EXPECT_EQ(back.monitor_bit(), 3);
    // 250 / 500 x 32767 = 16383.5; the .5 is dropped rather than rounded up, so the stored value
    // matches the one read.
    EXPECT_EQ(back.monitor_threshold(), 16383);  // 250 / 500 x 32767 cut
    EXPECT_EQ(back.monitoring(), 1);
}

TEST_F(WritePropModel, ControlActionsShowAndHide) {
    config_record r;
    r.set_start_by_event(1);
    r.set_start_source(0);
    r.set_start_input(2);
    WriteConfig(r);
    // An event start on type 17 shows a digital input list sized by digital_bits, where 4 bits
    // give "1" to "4", together with the 0->1 and 1->0 edges.
    write_prop_model m(Setup(17), view_);
    m.init();
    EXPECT_TRUE(m.state.digital);
    EXPECT_EQ(m.state.input.items, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(m.state.input.selection, 2);
    EXPECT_EQ(m.state.edge.items, (std::vector<std::string>{"0->1", "1->0"}));
    // visible takes parts combined with |.
    EXPECT_TRUE(m.visible(part::input_row | part::edge_row));
    EXPECT_FALSE(m.visible(part::threshold_row));
    EXPECT_FALSE(m.visible(group::timer_radio));  // hidden for type 17 whatever happens
    // Choosing the timer leaves the digital mode and shows the start-time row in place of the
    // input row, even though the timer radio is hidden on this type.
    m.on_timer();
    EXPECT_FALSE(m.state.digital);
    EXPECT_TRUE(m.visible(group::start_time_row));
    EXPECT_FALSE(m.visible(part::input_row));
    m.state.start_by_event = false;
    // With start-by-event off, the digital and analog radios and the start-time row are all
    // hidden.
    m.on_start_by_event();
    EXPECT_FALSE(m.visible(group::digital_radio) || m.visible(part::analog_radio) ||
                 m.visible(group::start_time_row));
    // Primary and secondary exclude each other: choosing one clears the other.
    m.on_secondary();
    EXPECT_FALSE(m.state.primary);
    m.on_primary();
    EXPECT_FALSE(m.state.secondary);
    m.state.generator = true;
    // on_generator reveals the generator values on type 17; the same call on type 19 does not.
    m.on_generator();
    EXPECT_TRUE(m.visible(part::generator_values));
    write_prop_model t19(Setup(19), view_);
    t19.init();
    t19.state.generator = true;
    t19.on_generator();
    EXPECT_FALSE(t19.visible(part::generator_values));  // type 19 has no generator
}

TEST_F(WritePropModel, StartTimeLinesAndTheTimerCheck) {
    WriteConfig({});
    // Type 18 is used for the start-time controls.
    write_prop_model m(Setup(18), view_);
    m.init();
    const auto base = m.state.info.size();
    m.state.start_time = 1'700'000'000;  // 14.11.2023 22:13:20 UTC (TZ=UTC in tests)
    // Each add appends one dated line to the info list, so two adds give base + 2.
    m.on_add_start_time();
    m.on_add_start_time();
    ASSERT_EQ(m.state.info.size(), base + 2);
    EXPECT_EQ(m.state.info.back(),
              "Registration start time has been added: 14.11.2023 - 22:13:20.");
    // Two clears end one line past the original list, and that line is the cleared notice.
    m.on_clear_start_times();
    m.on_clear_start_times();
    EXPECT_EQ(m.state.info.size(), base + 1);
    EXPECT_EQ(m.state.info.back(), "List of runs by time has been cleared");

    // A timer start earlier than the fixed clock draws a warning, yet save still stores the time,
    // with start source 2.
    m.state.start_by_event = true;
    m.on_timer();
    ASSERT_EQ(m.save(), save_outcome::saved);  // a warning, still saved
    EXPECT_TRUE(view_.Said("Specified the wrong start time!"));
    EXPECT_EQ(ReadBack().start_time(), 1'700'000'000);
    EXPECT_EQ(ReadBack().start_source(), 2);
}

TEST_F(WritePropModel, DataHandlingFlagsMapBothWays) {
    struct Case {
        std::uint16_t flags;
        data_prop_values v;
    } cases[] = {
        {0x0000, {0, 0, 0, 0}},          {0x0001, {1, 0, 0, 0}}, {0x0002, {2, 0, 0, 0}},
        {0x0100, {0, 1, 0, 0}},          {0x0800, {0, 2, 0, 0}}, {0x0600, {0, 0, 1, 1}},
        {0x0A01 | 0x2000, {1, 2, 1, 0}},  // bit 13 is carried
    };
    for (const auto& c : cases) {
        // data_values_from_flags reads the copy mode from 0x0001/0x0002, the split mode from
        // 0x0100/0x0800, and replace plus continuous from 0x0600. flags_with_data_values writes
        // them back over the given flags.
        const auto v = data_values_from_flags(c.flags);
        EXPECT_EQ(v.copy, c.v.copy) << c.flags;
        EXPECT_EQ(v.split, c.v.split) << c.flags;
        EXPECT_EQ(v.replace, c.v.replace) << c.flags;
        EXPECT_EQ(v.continuous, c.v.continuous) << c.flags;
        // Masking with 0xF0F0 keeps only bits outside the mode bits, such as 0x2000, so rebuilding
        // from that must give back the original flags.
        EXPECT_EQ(flags_with_data_values(c.flags & 0xF0F0, c.v), c.flags) << c.flags;
    }
    // A mode the dialog has no button for leaves its bits alone.
    EXPECT_EQ(flags_with_data_values(0x0100, {0, 3, 0, 0}), 0x0100);
    // Both bits of a mode show as its second mode: saved as shown they stay,
    // changed they go.
    struct Both {
        std::uint16_t flags;
        data_prop_values v;
        std::uint16_t stored;
    } both[] = {
        {0x0003, data_values_from_flags(0x0003), 0x0003},
        {0x0903, data_values_from_flags(0x0903), 0x0903},
        {0x0003, {1, 0, 0, 0}, 0x0001},
        {0x0903, {0, 1, 0, 0}, 0x0100},
    };
    // 0x0003 has both copy bits and reads as copy 2. Writing that same reading back keeps 0x0003,
    // while an explicit copy 1 stores just 0x0001; 0x0903 behaves the same for split.
    for (const auto& c : both)
        EXPECT_EQ(flags_with_data_values(c.flags, c.v), c.stored) << c.flags;
}

// Type 12 reads its settings block from the recorder, shows it on the page, and writes it back
// through the link with only the edited fields changed.
TEST_F(WritePropModel, Type12EditsTheBlockThroughTheRecorder) {
    settings_block b;
    for (std::size_t i = 0; i < b.bytes.size(); ++i)
        b.bytes[i] = static_cast<std::uint8_t>(0x80 + i);
    b.set_start_by_event(1);
    b.set_start_channel(1);
    b.set_start_edge(0);
    // The start channel is 1, Ch B, so the threshold scales by its 500 mV range.
    b.set_start_threshold(16384);  // 500 mV x 16384 / 32767 = 250.01
    b.set_recorded_parameters(1);
    b.set_duration(120);
    b.set_delay(15);
    link_.stored = b.bytes;
    write_prop_model m(Setup(12), view_);
    m.init();
    EXPECT_TRUE(m.state.analog);
    EXPECT_EQ(m.state.threshold_text, "250.01");
    EXPECT_EQ(m.state.threshold_unit, "mV");
    // recorded_parameters 1 shows as the secondary choice.
    EXPECT_TRUE(m.state.secondary);
    EXPECT_EQ(m.state.delay_text, "15");
    // 120 s reloads as 2 minutes.
    EXPECT_EQ(m.state.duration_text, "2.000000");
    m.state.threshold_text = "100";
    m.state.delay_text = "20";
    // on_primary leads to recorded_parameters 0 in the written block.
    m.on_primary();
    ASSERT_EQ(m.save(), save_outcome::saved);
    settings_block out;
    out.bytes = link_.stored;
    // 100 x 32767 / 500 = 6553.4, stored as 6553.
    EXPECT_EQ(out.start_threshold(), 6553);  // 100 x 32767 / 500
    EXPECT_EQ(out.start_by_event(), 1);
    EXPECT_EQ(out.analog_start(), 1);
    EXPECT_EQ(out.recorded_parameters(), 0);
    EXPECT_EQ(out.delay(), 20);
    EXPECT_EQ(out.duration(), 120);
    for (std::size_t i : {0u, 23u, 52u, 58u, 65u})
        EXPECT_EQ(out.bytes[i], b.bytes[i]) << i;  // carried from the read
}

// Settings that were never read are never written back.
TEST_F(WritePropModel, UnreadSettingsCannotBeSaved) {
    ::mkdir((dir_ / "folder.par").c_str(), 0700);
    // A missing file, a folder where the file should be, and a type-12 block the recorder fails to
    // send all leave can_save false.
    struct Case {
        int type;
        std::string file;
    } cases[] = {{14, "absent.par"}, {14, "folder.par"}, {12, ""}};
    // Only type 12 uses the link, so failing its reads affects only the last case.
    link_.readOk = false;
    for (const auto& c : cases) {
        Messages view;
        auto s = Setup(c.type);
        if (!c.file.empty())
            s.settings_file = dir_ / c.file;
        write_prop_model m(s, view);
        m.init();
        EXPECT_FALSE(m.state.can_save) << c.file;
        EXPECT_TRUE(view.Said("could not be read")) << c.file;
        // Even with the generator on, a refused save neither reads the DAC nor writes the table.
        m.state.generator = true;
        m.state.generator_frequency = "1000";
        EXPECT_EQ(m.save(), save_outcome::refused) << c.file;
    }
    // Nothing was created, no link write took place, and read_dac was never called.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.par"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "DAC.dat"));
    EXPECT_EQ(link_.writes, 0);
    EXPECT_EQ(dacReads_, 0);

    // A short file is a read: its missing bytes are zero and it can be saved.
    velkor::testing::WriteFile(dir_ / "temp.par", std::string("\x01\x02", 2));
    // A two-byte file still counts as read: the rest of the record is zero, and save writes it
    // back with its first byte kept.
    write_prop_model shortFile(Setup(), view_);
    shortFile.init();
    EXPECT_TRUE(shortFile.state.can_save);
    EXPECT_EQ(shortFile.save(), save_outcome::saved);
    EXPECT_EQ(ReadBack().bytes[0], 1);
}

// The generator table is written only from DAC parameters that were read; if the read fails, save
// is refused before anything changes.
TEST_F(WritePropModel, GeneratorTableOnlyFromValuesRead) {
    WriteConfig({});
    {
        write_prop_model m(Setup(), view_);
        m.init();
        m.state.generator = true;
        m.state.generator_frequency = "1000";
        m.state.generator_level = "100";
        m.state.generator_offset = "0";
        ASSERT_EQ(m.save(), save_outcome::saved);
        // 50000 / 1000 = 50 samples of two bytes each.
        EXPECT_EQ(ReadFile(dir_ / "DAC.dat").size(), 100u);  // 50 16-bit samples
        EXPECT_EQ(ReadBack().generator(), 1);
    }
    std::filesystem::remove(dir_ / "DAC.dat");
    // From here on, read_dac fails.
    dacOk_ = false;
    Messages view;
    write_prop_model m(Setup(), view);
    m.init();
    m.state.generator = true;
    m.state.generator_frequency = "2000";
    EXPECT_EQ(m.save(), save_outcome::refused);
    EXPECT_TRUE(view.Said("DAC values could not be read"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "DAC.dat"));
    // The refused save left the record from the first save in place.
    EXPECT_FLOAT_EQ(ReadBack().generator_frequency(), 1000);  // the file is as it was
    m.state.generator = false;  // the way out: without the generator it saves
    // With the generator off the DAC is not needed, so save succeeds.
    EXPECT_EQ(m.save(), save_outcome::saved);
}

// Errors while writing give save_outcome::failed with a message, which is distinct from a refused
// entry.
TEST_F(WritePropModel, FailedWritesAreReportedAsFailed) {
    WriteConfig({});
    {
        // Read, then a folder takes the file's place: the write cannot land.
        Messages view;
        auto readable = Setup();
        write_prop_model m(readable, view);
        m.init();
        // The model has already read the file, so can_save holds and the failure can only come
        // from the write.
        std::filesystem::remove(dir_ / "temp.par");
        std::filesystem::create_directory(dir_ / "temp.par");  // the rename cannot replace it
        EXPECT_EQ(m.save(), save_outcome::failed);
        EXPECT_TRUE(view.Said("could not be written"));
        std::filesystem::remove(dir_ / "temp.par");
    }
    {
        WriteConfig({});
        Messages view;
        auto gen = Setup();
        // The folder "gone" does not exist, so the table cannot be written, and the record keeps
        // generator 0.
        gen.generator_file = dir_ / "gone/DAC.dat";
        write_prop_model m(gen, view);
        m.init();
        m.state.generator = true;
        m.state.generator_frequency = "1000";
        EXPECT_EQ(m.save(), save_outcome::failed);
        EXPECT_TRUE(view.Said("generator table could not be written"));
        EXPECT_EQ(ReadBack().generator(), 0);  // the settings stay as they were
    }
    {
        Messages view;
        // Only the write fails; the read in init still returns the fake's default block.
        link_.writeOk = false;
        write_prop_model m(Setup(12), view);
        m.init();
        EXPECT_EQ(m.save(), save_outcome::failed);
        EXPECT_TRUE(view.Said("could not be written"));
    }
}

// Entries that would divide by zero are refused with a message.
TEST_F(WritePropModel, ZeroDivisorsAreRefused) {
    config_record r;
    r.set_start_by_event(1);
    r.set_start_source(1);
    r.set_monitoring(1);
    WriteConfig(r);
    auto s = Setup();
    // Ch A gets range 0, so converting a threshold or monitor level on it would divide by zero.
    s.channels[0].range = 0;
    {
        Messages view;
        write_prop_model m(s, view);
        m.init();
        // The stored 0 steps show as 0.00.
        EXPECT_EQ(m.state.threshold_text, "0.00");
        // Left as shown, nothing is converted: the stored steps go back.
        EXPECT_EQ(m.save(), save_outcome::saved);
        // A typed value forces a conversion against the zero range and is refused.
        m.state.threshold_text = "1";
        EXPECT_EQ(m.save(), save_outcome::refused);
        EXPECT_TRUE(view.Said("range is zero"));
        m.state.start_by_event = false;  // no analog start: the range is not needed
        m.on_start_by_event();
        // Monitoring Ch B, which has a range, saves even with the level as shown.
        m.state.monitor_channel.selection = 1;
        EXPECT_EQ(m.save(), save_outcome::saved);
        m.state.monitor_channel.selection = 0;  // monitoring the channel without a range
        m.state.monitor_threshold_text = "1";
        EXPECT_EQ(m.save(), save_outcome::refused);
    }
    // No channel, or channels at 0 Hz: no estimate, no inf or NaN, no upper limit.
    for (auto channels :
         {std::vector<recorder_channel>{}, std::vector<recorder_channel>{{"A", "V", 10, 0, 0}}}) {
        // One case has no channel and one has a single channel at 0 Hz; both would divide by zero
        // in T = free_kb / kHz / channels x 0.5.
        Messages view;
        auto none = Setup();
        none.channels = channels;
        write_prop_model m(none, view);
        m.state.start_by_event = false;
        m.init();
        // The model warns that the maximum is unknown instead of printing inf or nan in the list.
        EXPECT_TRUE(view.Said("maximum recording time is unknown"));
        EXPECT_EQ(m.max_recording_time(), 0);
        for (const auto& line : m.state.info) {
            EXPECT_EQ(line.find("inf"), std::string::npos) << line;
            EXPECT_EQ(line.find("nan"), std::string::npos) << line;
        }
    }
}

// A generator frequency of 0 (or below, or no number) divides nothing: the
// table takes the lowest frequency the DAC plays, F / 6000, and so does the
// record.
TEST_F(WritePropModel, AGeneratorFrequencyOfZeroPlaysTheLowestOne) {
    // "0" and "-5" both fall back to the lowest frequency, without a warning.
    for (const char* typed : {"0", "-5"}) {
        WriteConfig({});
        Messages view;
        write_prop_model m(Setup(), view);
        m.init();
        m.state.generator = true;
        m.state.generator_frequency = typed;
        m.state.generator_level = "100";
        ASSERT_EQ(m.save(), save_outcome::saved) << typed;
        EXPECT_TRUE(view.texts.empty()) << typed;
        // The record and the table both use 50000 / 6000, about 8.33 Hz, which gives a table of
        // 6000 samples.
        EXPECT_FLOAT_EQ(ReadBack().generator_frequency(), 50000.0F / 6000.0F) << typed;
        EXPECT_EQ(ReadFile(dir_ / "DAC.dat").size(), 6000u * 2) << typed;  // 16-bit samples
    }
}

// Saved with nothing touched, every value goes back as it was read, save
// after save: no six-decimal text is read back in its place.
TEST_F(WritePropModel, AnUntouchedSaveWritesBackExactlyWhatWasRead) {
    config_record r;
    r.set_duration(3607);  // shown as 1.001944 h
    r.set_start_by_event(1);
    r.set_start_source(1);
    // A negative threshold must also come back unchanged.
    r.set_start_threshold(-3);
    r.set_monitoring(1);
    r.set_monitor_channel(1);
    r.set_monitor_threshold(16383);  // 500 x 16383 / 32767 = 249.992370...
    r.set_monitor_bit(2);
    // At six decimals these tiny values would print as 0.000000, so they must be written back from
    // what was read, not from the text.
    r.set_generator_frequency(3.3e-7f);
    r.set_generator_level(1e-11f);
    r.set_generator_offset(0.25f);
    r.set_gps(-1);           // the check box's off
    r.set_start_time(kNow);  // the pickers' time is written as shown
    WriteConfig(r);
    auto s = Setup();
    s.free_kb = 100000;  // T = 25000 s
    // Each round reads the previous round's output, so any drift would build up and show.
    for (int save = 0; save < 3; ++save) {
        Messages view;
        write_prop_model m(s, view);
        m.init();
        EXPECT_EQ(m.state.duration_text, "1.001944");
        ASSERT_EQ(m.save(), save_outcome::saved) << save;
        // There are no warnings either, though gps, threshold and duration hold unusual values.
        EXPECT_TRUE(view.texts.empty());
        const config_record back = ReadBack();
        for (std::size_t i = 0; i < r.bytes.size(); ++i)
            EXPECT_EQ(back.bytes[i], r.bytes[i]) << "save " << save << ", byte " << i;
    }
    // Typed, a duration is the nearest whole second of what it says.
    write_prop_model m(s, view_);
    m.init();
    // 1.001945 h x 3600 = 3607.002 s, and the nearest whole second is 3607.
    m.state.duration_text = "1.001945";
    ASSERT_EQ(m.save(), save_outcome::saved);
    EXPECT_EQ(ReadBack().duration(), 3607);
}

// Open, Save: the file and the block are byte for byte as read, whatever
// the page hides, leaves without a selection or shows within its bounds.
TEST_F(WritePropModel, UntouchedSavesKeepEveryByte) {
    // Unused and reserved bytes carry a pattern; the fields a case does not
    // set are those of a plain setting.
    const auto base = [] {
        // Bytes 0x80 + i fill the record, and the setters below then overwrite their own fields.
        config_record r;
        for (std::size_t i = 0; i < r.bytes.size(); ++i)
            r.bytes[i] = static_cast<std::uint8_t>(0x80 + i);
        r.set_start_by_event(0);
        r.set_start_source(0);
        r.set_start_input(2);
        r.set_start_edge(1);
        r.set_monitoring(0);
        r.set_start_threshold(100);
        r.set_duration(100);
        r.set_generator(0);
        r.set_generator_frequency(1000);
        r.set_generator_level(100);
        r.set_generator_offset(0);
        r.set_start_time(0);
        r.set_gps(-1);
        r.set_data_flags(0);
        r.set_multiple(0);
        return r;
    };
    // Each case turns the base record into one the page cannot show exactly, yet an untouched save
    // must return it unchanged.
    struct Case {
        const char* what;
        int type;
        void (*change)(config_record&);
    } cases[] = {
        {"start by event off: input and edge hidden", 14, [](config_record&) {}},
        {"GPS 0 shown checked", 18, [](config_record& r) { r.set_gps(0); }},
        {"GPS 0 where the box is hidden", 14, [](config_record& r) { r.set_gps(0); }},
        {"start by event stored as 2", 17,
         [](config_record& r) {
             r.set_start_by_event(2);
             r.set_start_input(3);
         }},
        {"digital start on a bit the list lacks", 17,
         [](config_record& r) {
             r.set_start_by_event(1);
             r.set_start_input(9);
             r.set_start_edge(5);
         }},
        {"analog start on a channel the list lacks", 14,
         [](config_record& r) {
             r.set_start_by_event(1);
             r.set_start_source(1);
             r.set_start_input(7);
         }},
        {"timer start with no time stored", 18,
         [](config_record& r) {
             r.set_start_by_event(1);
             r.set_start_source(2);
         }},
        {"a start time where the row is hidden", 14,
         [](config_record& r) { r.set_start_time(kNow - 5000); }},
        {"repeated starts stored as 5", 14, [](config_record& r) { r.set_multiple(5); }},
        {"monitoring beyond its lists' bounds", 14,
         [](config_record& r) {
             r.set_monitoring(1);
             r.set_monitor_channel(5);
             r.set_monitor_direction(7);
             r.set_monitor_bit(0);  // not an enabled output
             r.set_monitor_active_level(9);
         }},
        {"monitoring stored as 3", 14,
         [](config_record& r) {
             r.set_monitoring(3);
             r.set_monitor_bit(2);
             r.set_monitor_channel(1);
             r.set_monitor_direction(1);
             r.set_monitor_active_level(1);
         }},
    };
    for (const auto& c : cases) {
        config_record r = base();
        c.change(r);
        // Each case rewrites the file before a fresh model reads it.
        WriteConfig(r);
        Messages view;
        write_prop_model m(Setup(c.type), view);
        m.init();
        ASSERT_EQ(m.save(), save_outcome::saved) << c.what;
        const config_record back = ReadBack();
        for (std::size_t i = 0; i < r.bytes.size(); ++i)
            EXPECT_EQ(back.bytes[i], r.bytes[i]) << c.what << ", byte " << i;
    }

    // The type-12 block, with and without the analog start.
    for (const std::int16_t by_event : {0, 1}) {
        // The type-12 block uses the pattern 0x40 + i; with start by event off, channel 1 is in
        // range but its row is hidden.
        settings_block b;
        for (std::size_t i = 0; i < b.bytes.size(); ++i)
            b.bytes[i] = static_cast<std::uint8_t>(0x40 + i);
        b.set_start_by_event(by_event);
        b.set_analog_start(by_event);
        b.set_start_channel(by_event ? 5 : 1);  // 5: beyond the two channels
        b.set_start_edge(1);
        b.set_start_threshold(1000);
        b.set_duration(100);
        b.set_delay(3);
        // The fake holds the block, so init reads exactly these bytes and save overwrites them.
        link_.stored = b.bytes;
        write_prop_model m(Setup(12), view_);
        m.init();
        ASSERT_EQ(m.save(), save_outcome::saved) << by_event;
        for (std::size_t i = 0; i < b.bytes.size(); ++i)
            EXPECT_EQ(link_.stored[i], b.bytes[i])
                << "start by event " << by_event << ", byte " << i;
    }
}

// What the user changes is stored as the page describes it.
TEST_F(WritePropModel, ChangedControlsAreStored) {
    // The record holds values the page would normalize (direction 7, and bit 0, which is not
    // enabled) plus a reserved generator word that every save must keep.
    config_record r;
    r.set_start_input(2);
    r.set_start_edge(1);
    r.set_gps(0);
    r.set_monitor_direction(7);
    r.set_monitor_bit(0);
    r.set_generator_reserved(0x12345678);
    struct Case {
        const char* what;
        int type;
        void (*act)(write_prop_model&);
        bool (*stored)(const config_record&);
    } cases[] = {
        {"GPS unchecked", 18, [](write_prop_model& m) { m.state.gps = false; },
         [](const config_record& b) { return b.gps() == -1; }},
        {"GPS unchecked and checked again", 18,
         [](write_prop_model& m) {
             m.state.gps = false;
             m.state.gps = true;
         },
         [](const config_record& b) { return b.gps() == 0; }},
        {"digital start chosen", 17,
         [](write_prop_model& m) {
             m.state.start_by_event = true;
             m.on_start_by_event();
             // on_digital follows turning start-by-event on, and the stored input 2 and edge 1
             // stay when nothing is reselected.
             m.on_digital();
             m.state.input.selection = 3;
             m.state.edge.selection = 0;
         },
         [](const config_record& b) {
             return b.start_by_event() == 1 && b.start_source() == 0 && b.start_input() == 3 &&
                    b.start_edge() == 0;
         }},
        {"digital start as stored", 17,
         [](write_prop_model& m) {
             m.state.start_by_event = true;
             m.on_start_by_event();
             m.on_digital();
         },
         [](const config_record& b) {
             return b.start_by_event() == 1 && b.start_input() == 2 && b.start_edge() == 1;
         }},
        {"repeated starts checked", 14, [](write_prop_model& m) { m.state.multiple = true; },
         [](const config_record& b) { return b.multiple() == 1; }},
        {"monitoring turned on stores what it shows", 14,
         [](write_prop_model& m) {
             m.state.monitoring = true;
             // Turning monitoring on stores what the page showed: direction 7 as 1, and bit 0 as
             // the first enabled output, 2.
             m.on_monitoring();
         },
         [](const config_record& b) {
             return b.monitoring() == 1 && b.monitor_direction() == 1 && b.monitor_bit() == 2;
         }},
        {"timer start at a chosen time", 18,
         [](write_prop_model& m) {
             m.state.start_by_event = true;
             m.on_start_by_event();
             m.on_timer();
             m.state.start_time = kNow + 60;
         },
         [](const config_record& b) {
             return b.start_source() == 2 && b.start_time() == kNow + 60;
         }},
    };
    for (const auto& c : cases) {
        WriteConfig(r);
        Messages view;
        write_prop_model m(Setup(c.type), view);
        m.init();
        c.act(m);
        ASSERT_EQ(m.save(), save_outcome::saved) << c.what;
        const config_record back = ReadBack();
        EXPECT_TRUE(c.stored(back)) << c.what;
        // None of these edits may touch the reserved word.
        EXPECT_EQ(back.generator_reserved(), 0x12345678) << c.what;
    }
    // A block with only the start channel set; choosing analog input 0 with edge 1 must be written
    // into it.
    settings_block b;
    b.set_start_channel(1);
    link_.stored = b.bytes;
    write_prop_model m(Setup(12), view_);
    m.init();
    m.state.start_by_event = true;
    m.on_start_by_event();
    m.on_analog();
    m.state.input.selection = 0;
    m.state.edge.selection = 1;
    ASSERT_EQ(m.save(), save_outcome::saved);
    settings_block out;
    out.bytes = link_.stored;
    EXPECT_EQ(out.start_by_event(), 1);
    EXPECT_EQ(out.analog_start(), 1);
    EXPECT_EQ(out.start_channel(), 0);
    EXPECT_EQ(out.start_edge(), 1);
}

// A value the field cannot hold is refused naming the field, and nothing is
// written; the desktop's decimal comma is a separator.
TEST_F(WritePropModel, WhatAFieldCannotHoldIsRefusedAndNothingWritten) {
    config_record r;
    r.set_start_by_event(1);
    r.set_start_source(1);
    r.set_monitoring(1);
    WriteConfig(r);
    const std::string before = ReadFile(dir_ / "temp.par");
    struct Case {
        const char* what;
        // Points at the state string each case types into, so one loop covers several fields.
        std::string write_prop_state::*field;
        const char* typed;
        const char* said;
    } cases[] = {
        {"monitoring beyond the range", &write_prop_state::monitor_threshold_text, "15",
         "Trace the level: only values from -10.00 to 10.00 fit"},
        {"frequency beyond a float", &write_prop_state::generator_frequency, "1e40",
         "Frequency, Hz: only values from -3.40282e+38 to 3.40282e+38 fit"},
        {"level beyond a float", &write_prop_state::generator_level, "1e40", "Level (RMS), mV: "},
        {"frequency no number", &write_prop_state::generator_frequency, "abc",
         "Frequency, Hz: a number is needed"},
        {"offset not finite", &write_prop_state::generator_offset, "inf", "Offset, mV: a number"},
        {"threshold with letters", &write_prop_state::threshold_text, "5x",
         "Threshold level: a number is needed"},
        {"duration no number", &write_prop_state::duration_text, "1.5.", "Recording duration: "},
    };
    for (const auto& c : cases) {
        Messages view;
        write_prop_model m(Setup(), view);
        m.init();
        // The generator is on, so its three fields are parsed and checked too.
        m.state.generator = true;
        m.state.*c.field = c.typed;
        EXPECT_EQ(m.save(), save_outcome::refused) << c.what;
        EXPECT_TRUE(view.Said(c.said))
            << c.what << ": " << (view.texts.empty() ? "" : view.texts[0]);
        // A refused save leaves the file byte for byte as before and creates no table.
        EXPECT_EQ(ReadFile(dir_ / "temp.par"), before) << c.what;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "DAC.dat")) << c.what;
    }
    {
        // Without a maximum time nothing cuts the duration: 32 bits do.
        Messages view;
        auto unknown = Setup();
        unknown.channels.clear();
        write_prop_model m(unknown, view);
        m.init();
        // 1e12 s is past int32's 2147483647, the only bound left when the estimate is unknown.
        m.state.duration_text = "1e12";
        EXPECT_EQ(m.save(), save_outcome::refused);
        EXPECT_TRUE(view.Said("Recording duration: only values from 0 to 2147483647"));
        EXPECT_EQ(ReadFile(dir_ / "temp.par"), before);
    }
    auto comma = Setup();
    // With a comma as the decimal point, "-5,5" parses as -5.5 and "0,25" as 0.25.
    comma.decimal_point = ",";
    write_prop_model m(comma, view_);
    m.init();
    m.state.monitor_threshold_text = "-5,5";
    m.state.generator_offset = "0,25";
    ASSERT_EQ(m.save(), save_outcome::saved);
    EXPECT_EQ(ReadBack().monitor_threshold(), -18021);  // -5.5 x 32767 / 10, cut
    EXPECT_FLOAT_EQ(ReadBack().generator_offset(), 0.25f);
}

TEST_F(WritePropModel, Type12RefusesAThresholdOrDelayItsBlockCannotHold) {
    settings_block b;
    b.set_start_by_event(1);
    b.set_analog_start(1);
    b.set_start_channel(0);
    b.set_start_threshold(16383);
    b.set_duration(3607);
    b.set_delay(7);
    link_.stored = b.bytes;
    // The threshold limits come from channel 0's 10 V range. The delay must be a whole number from
    // 0 to 32767, so 70000, -1 and 1.5 are out and "7s" is not a number.
    for (const auto& [threshold, delay, said] :
         {std::tuple{"15", "7", "Threshold level: only values from -10.00 to 10.00 fit"},
          std::tuple{"-10.5", "7", "Threshold level: only"},
          std::tuple{"5.00", "70000", "Delay before measurements, s: only values from 0 to 32767"},
          std::tuple{"5.00", "-1", "Delay before measurements, s: only"},
          std::tuple{"5.00", "1.5", "Delay before measurements, s: only"},
          std::tuple{"5.00", "7s", "Delay before measurements, s: a number is needed"}}) {
        Messages view;
        write_prop_model m(Setup(12), view);
        m.init();
        m.state.threshold_text = threshold;
        m.state.delay_text = delay;
        EXPECT_EQ(m.save(), save_outcome::refused) << threshold << " " << delay;
        EXPECT_TRUE(view.Said(said)) << threshold << " " << delay;
        // No case reaches the recorder, so the write count stays zero throughout.
        EXPECT_EQ(link_.writes, 0);
    }
    // Untouched, the block goes back as it was read; twice.
    for (int save = 0; save < 2; ++save) {
        write_prop_model m(Setup(12), view_);
        m.init();
        // The refused saves never wrote, so link_.stored still holds b here, and each round must
        // return it unchanged.
        ASSERT_EQ(m.save(), save_outcome::saved);
        for (std::size_t i = 0; i < b.bytes.size(); ++i)
            EXPECT_EQ(link_.stored[i], b.bytes[i]) << "save " << save << ", byte " << i;
    }
}

// The Russian scope changes the edge items and the info text; the frequency stays 1 kHz at two
// decimals.
TEST_F(WritePropModel, RussianTexts) {
    LanguageScope ru(language::russian);
    config_record r;
    r.set_start_by_event(1);
    r.set_start_source(1);
    WriteConfig(r);
    write_prop_model m(Setup(), view_);
    m.init();
    EXPECT_EQ(m.state.edge.items, (std::vector<std::string>{"Выше", "Ниже"}));
    EXPECT_EQ(m.state.info[0], "Частота по каждому каналу:    1.00 КГц\n\n");
}

}  // namespace
