// The channel page's rules without a display: number fields, the unit list's
// reference values, the range text, what a fill shows by device type, a
// sensor from sensors.cfg, edits reaching the channel, paste and Cancel.
// Over a scripted data server and KADC's simulated devices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ScriptedServer.h"
#include "shared/DeviceManagerControls.h"
#include "velkor/kadc/kadc.h"
#include "velkor/testing/TempDir.h"
// Last: they open velkor::std.
#include "velkor/devicemanager/properties/channel_page.h"
#include "velkor/devicemanager/std/device.h"

namespace {

using velkor::properties::channel_page;
using velkor::properties::value_field;
using velkor::testing::ScriptedChannel;
using velkor::testing::ScriptedServer;
namespace vstd = velkor::std;

// KADC reads its configuration once per process: type 10 number 0 has ICP
// inputs, type 14 number 0 none, type 9 number 0 steps through four gains.
class KadcDevices : public ::testing::Environment {
public:
    void SetUp() override {
        // The prefix carries the process id, so two test processes running at once get different
        // prefixes; the final argument 1 replaces any value the variable already had.
        setenv("VELKOR_SHM_PREFIX", ("dmchrules" + ::std::to_string(getpid()) + "-").c_str(), 1);
        // The file is written before the variable below names it, so the path already exists when
        // KADC reads it; Sim9.0 lists four gains that the gain spin test steps between.
        velkor::testing::WriteFile(dir_ / "kadc.ini",
                                   "[Sim10.0]\nChannels=4\nIcp=1\n"
                                   "[Sim14.0]\nChannels=8\n[Sim9.0]\nChannels=2\nGains=1,2,4,8\n");
        // This has to happen in the environment's SetUp, before any test opens a KADC device,
        // because the configuration is read only once per process.
        setenv("VELKOR_KADC_CONFIG", (dir_ / "kadc.ini").c_str(), 1);
    }

private:
    // As a member, the directory holding kadc.ini lives as long as the environment object, not
    // just for the duration of SetUp.
    velkor::testing::TempDir dir_;
};
// Registering at namespace scope happens before main runs; gtest takes ownership of the
// environment and runs its SetUp before the first test.
const auto* const kKadc = ::testing::AddGlobalTestEnvironment(new KadcDevices);

TEST(ChannelRules, TypedNumbersAreTakenWholeAndEveryTextStaysAsTyped) {
    struct Case {
        const char* text;
        const char* point;  // the desktop's decimal separator
        bool taken;
        double value;
    };
    // Worked cases: "+2e-3" expects the float 2e-3f widened to double, so the parser rounds
    // through float precision. "1e40" exceeds the largest float, about 3.4e38, and is refused.
    // "1,5" with a point separator is refused outright rather than read as 15.
    const Case cases[] = {
        {"0.5", ".", true, 0.5},
        {"+2e-3", ".", true, static_cast<double>(2e-3f)},
        {"-1.25", ".", true, -1.25},
        {"1,5", ",", true, 1.5},  // a Russian desktop
        {"0,01", ",", true, static_cast<double>(0.01f)},
        {"1.5", ",", true, 1.5},  // the point is taken there as well
        {"1,5", ".", false, 0},   // not a separator here: refused, not read as 15
        {"1,5,0", ",", false, 0},
        {"abc", ".", false, 0},
        {"1.5x", ".", false, 0},
        {" 1", ".", false, 0},
        {"1e40", ".", false, 0},  // beyond a float
        {"inf", ".", false, 0},
        {"nan", ".", false, 0},
        {"", ".", false, 0},
        {"-", ".", false, 0},
        {"++1", ".", false, 0},
    };
    for (const Case& c : cases) {
        const auto r = velkor::properties::parse_typed(c.text, c.point);
        // For a refused text only the absence of a value is checked; the value itself is never
        // read.
        EXPECT_EQ(r.value.has_value(), c.taken) << c.text;
        if (c.taken) {
            // EXPECT_DOUBLE_EQ allows a few ULPs of difference, so the float-rounded expectations
            // must match what the parser produced, not the exact decimal.
            EXPECT_DOUBLE_EQ(*r.value, c.value) << c.text;
        }
        EXPECT_EQ(r.shown, c.text) << c.text;  // never a character dropped
    }
}

TEST(ChannelRules, UnitReferencesAreFloatsShownWithG) {
    // Entry i is the text format_g gives for unit i's float reference; for example, entry 7 is
    // "2e-05" and entry 14 is "1".
    const char* shown[] = {"3e-05", "0.001", "1e-06", "0.001", "1e-06", "1",      "0.001", "2e-05",
                           "2e-08", "2e-11", "0.001", "5e-05", "5e-08", "0.0003", "1",     "1"};
    for (int i = 0; i < velkor::properties::kUnitCount; ++i)
        EXPECT_EQ(velkor::properties::format_g(velkor::properties::unit_reference(i)), shown[i])
            << i;
    // The comparison is against the float 2e-5f, not the double 2e-5; the two differ after
    // widening.
    EXPECT_EQ(velkor::properties::unit_reference(7), 2e-5f);
    // An index below the list returns 0 rather than reading outside the table, and so does an
    // index past its end.
    EXPECT_EQ(velkor::properties::unit_reference(-1), 0.0f);
    EXPECT_EQ(velkor::properties::unit_reference(16), 0.0f);
}

TEST(ChannelRules, RangeTextFillsOnlyItsTwoPlaces) {
    // The Cyrillic unit passes through as its UTF-8 bytes, unchanged by the %s substitution.
    EXPECT_EQ(velkor::properties::range_text("Range: %g %s", 2.5, "В"), "Range: 2.5 В");
    // %g prints zero as a bare "0", with no decimals or exponent.
    EXPECT_EQ(velkor::properties::range_text("Диапазон: %g %s", 0, "g"), "Диапазон: 0 g");
    // A unit with conversions in it is only text.
    EXPECT_EQ(velkor::properties::range_text("Range: %g %s", 1, "%s%n"), "Range: 1 %s%n");
}

// A channel on a scripted data server, its device of a chosen type.
class ChannelPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory has to exist before server_.Create, so that the control it builds is a
        // ScriptedServer rather than a real data server.
        factory_ = ::std::make_unique<velkor::controls::ScopedControlFactory>(
            velkor::controls::kDataServerControlClass,
            [] { return ::std::make_unique<ScriptedServer>(); });
        // An ASSERT inside SetUp stops this test before its body runs if the control cannot be
        // made.
        ASSERT_TRUE(server_.Create(1000));
        // dynamic_cast gives the scripted instance the tests configure and inspect; it would be
        // null if the factory had not been used.
        fake_ = dynamic_cast<ScriptedServer*>(server_.Control());
        // These are the server-side values that a fill is expected to show: sense 0.5, reference
        // 2, shift 0.25.
        ScriptedChannel ch;
        ch.name = "Вход 1";
        ch.unit = "В";
        ch.sense = 0.5f;
        ch.reference = 2.0f;
        ch.shift = 0.25f;
        ch.amplify = 1.0f;
        ch.range = 10.0f;
        // The list has a single entry, so this channel is server channel 0, which chan_ points at
        // below.
        fake_->channels = {ch};
        // Type 10 has ICP inputs according to kadc.ini, so the default page shows the ICP control.
        Device(10);
        chan_.server = &server_;
        chan_.device = &dev_;
        chan_.index = 0;
        chan_.server_channel = 0;
        chan_.init_enabled(true);
    }
    // dev_ is reset in place; chan_.device keeps pointing at it, so each later fill sees the new
    // type.
    void Device(int type) {
        dev_.server = &server_;
        dev_.number = 0;
        dev_.type = type;
        dev_.dsp = 0;
    }
    // sensors.cfg with these records; its path.
    ::std::string Sensors(const velkor::sensors::database& records) {
        // The file lives in this test's own directory, so tests cannot see each other's sensors.
        const ::std::string path = dir_ / "sensors.cfg";
        // EXPECT is used rather than ASSERT because this helper returns a value, which rules out
        // gtest's fatal assertions.
        EXPECT_TRUE(velkor::sensors::save(records, path));
        return path;
    }
    static ::std::shared_ptr<velkor::sensors::_sensor> Sensor(const char* name, const char* unit,
                                                              double sense, double amplify,
                                                              int preamp) {
        auto s = ::std::make_shared<velkor::sensors::_sensor>();
        s->name = name;
        s->unit = unit;
        s->sense = sense;
        s->amplify = amplify;
        s->preamplifier = preamp;
        // Every sensor gets the same reference and shift; the sensor test checks them as "1e-06"
        // and "-0.5".
        s->reference = 1e-6;
        s->shift = -0.5;
        return s;
    }

    // Members are destroyed in reverse order, so page_ goes first and dir_ last; server_ is
    // declared after factory_ and so is destroyed before it.
    velkor::testing::TempDir dir_;
    ::std::unique_ptr<velkor::controls::ScopedControlFactory> factory_;
    velkor::server server_;
    ScriptedServer* fake_ = nullptr;
    vstd::device dev_;
    vstd::channel chan_;
    channel_page page_;
};

TEST_F(ChannelPageTest, AFillShowsTheChannelFromTheServer) {
    page_.fill(&chan_, "");
    EXPECT_EQ(page_.name(), "Вход 1");
    EXPECT_EQ(page_.unit(), "В");
    EXPECT_TRUE(page_.state());
    EXPECT_EQ(page_.value_text(value_field::sense), "0.5");
    EXPECT_EQ(page_.value_text(value_field::reference), "2");
    EXPECT_EQ(page_.value_text(value_field::shift), "0.25");
    // The cached gain is shown as it is: never read.
    EXPECT_EQ(page_.value_text(value_field::amplify), "65535");
    // The fill takes the snapshot that revert later restores.
    EXPECT_TRUE(page_.has_snapshot());
    // Type 10 number 0 is configured with Icp=1.
    EXPECT_TRUE(page_.icp_visible());
}

// The page of a placeholder (a channel the data server does not list) shows
// no result code of the server and no "not read" marker: its values are
// empty until typed, and it has no range.
TEST_F(ChannelPageTest, APlaceholderShowsNoResultCodeAndNoMarker) {
    // The scripted server answers -4 for any channel it does not list; the page must not show that
    // answer.
    fake_->absent_value = -4.f;
    // A server channel of -1 marks the channel as a placeholder.
    chan_.server_channel = -1;
    page_.fill(&chan_, "");
    EXPECT_EQ(page_.name(), "");
    EXPECT_EQ(page_.unit(), "");
    for (const auto field :
         {value_field::sense, value_field::reference, value_field::shift, value_field::amplify})
        EXPECT_EQ(page_.value_text(field), "") << static_cast<int>(field);
    // The range is 0 and the unit is empty, which leaves the trailing space from the template.
    EXPECT_EQ(page_.range(), "Range: 0 ");
    page_.type_value(value_field::sense, "0.25");
    // A typed value reaches even a placeholder channel.
    EXPECT_EQ(chan_.sense(false), 0.25);
    EXPECT_EQ(page_.value_text(value_field::sense), "0.25");
}

TEST_F(ChannelPageTest, WhatIsShownAndEditableFollowsTheDeviceType) {
    struct Case {
        int type;
        bool differential;
        bool gain_spin;
        bool read_only;
    };
    // Only types 10 and 16 show differential mode, only 14, 9 and 15 enable the gain spin, only 12
    // is read-only, and type 4 gets none of these.
    for (const Case& c :
         {Case{10, true, false, false}, Case{16, true, false, false}, Case{14, false, true, false},
          Case{9, false, true, false}, Case{15, false, true, false}, Case{12, false, false, true},
          Case{4, false, false, false}}) {
        Device(c.type);
        // A fresh page for each case keeps one fill's state from leaking into the next.
        channel_page page;
        page.fill(&chan_, "");
        EXPECT_EQ(page.differential_visible(), c.differential) << c.type;
        EXPECT_EQ(page.gain_spin_enabled(), c.gain_spin) << c.type;
        EXPECT_EQ(page.read_only(), c.read_only) << c.type;
        if (c.read_only) {
            // A read-only page also locks the state, differential and ICP controls.
            EXPECT_FALSE(page.state_enabled());
            EXPECT_FALSE(page.differential_enabled());
            EXPECT_FALSE(page.icp_enabled());
        }
    }
    // Type 14 number 0 has no ICP inputs.
    Device(14);
    channel_page page;
    page.fill(&chan_, "");
    EXPECT_FALSE(page.icp_visible());
}

TEST_F(ChannelPageTest, UncheckingTheStateDisablesDifferentialAndIcpAndReachesTheServer) {
    page_.fill(&chan_, "");
    ASSERT_TRUE(page_.differential_enabled());
    ASSERT_TRUE(page_.icp_enabled());
    // Unchecking takes effect at once; it does not wait for OK.
    page_.set_state(false);
    EXPECT_FALSE(page_.differential_enabled());
    EXPECT_FALSE(page_.icp_enabled());
    EXPECT_FALSE(chan_.enabled());
    // Exactly one request with these arguments was recorded by the scripted server.
    EXPECT_EQ(fake_->Count("89(0,0,0)"), 1);
}

TEST_F(ChannelPageTest, AStateTheServerRefusesShowsTheStateThatHolds) {
    page_.fill(&chan_, "");
    ASSERT_TRUE(page_.state());
    // From now on the scripted server answers 13 to the enable request.
    fake_->enable_answer = 13;
    page_.set_state(false);
    EXPECT_EQ(fake_->Count("89(0,0,0)"), 1);
    // The request still went out once, but the channel keeps the state the server did not change,
    // and the page shows that state.
    EXPECT_TRUE(chan_.enabled());
    EXPECT_TRUE(page_.state());
    EXPECT_TRUE(page_.differential_enabled());
}

TEST_F(ChannelPageTest, AVibrometerChannelHasNoSensorList) {
    const auto path = Sensors({Sensor("A", "g", 0.1, 2, 0)});
    // Type 12 is read-only, so the list stays empty even though the file holds a sensor.
    Device(12);
    page_.fill(&chan_, path);
    EXPECT_TRUE(page_.sensors().empty());
    EXPECT_TRUE(page_.read_only());
}

TEST_F(ChannelPageTest, ASensorChosenFillsTheCalibrationAndTheChannel) {
    const auto path =
        Sensors({Sensor("Датчик A", "g", 0.01, 10, 1), Sensor("Датчик B", "Па", 0.2, 0, 0)});
    page_.fill(&chan_, path);
    ASSERT_EQ(page_.sensors().size(), 2u);
    EXPECT_EQ(page_.sensors()[1]->name, "Датчик B");

    ASSERT_TRUE(page_.choose_sensor(0));
    EXPECT_EQ(page_.name(), "Датчик A");
    EXPECT_EQ(page_.unit(), "g");
    EXPECT_EQ(page_.value_text(value_field::sense), "0.01");
    // The sensor's reference of 1e-6 is shown by format_g as "1e-06".
    EXPECT_EQ(page_.value_text(value_field::reference), "1e-06");
    EXPECT_EQ(page_.value_text(value_field::shift), "-0.5");
    EXPECT_EQ(page_.value_text(value_field::amplify), "10");
    // A preamplifier of 1 in the record becomes ICP mode 1 on the page.
    EXPECT_EQ(page_.icp(), 1);
    EXPECT_EQ(chan_.name(false), "Датчик A");
    EXPECT_EQ(chan_.unit(false), "g");
    EXPECT_EQ(chan_.sense(false), 0.01);
    EXPECT_EQ(chan_.reference(false), 1e-6);
    EXPECT_EQ(chan_.shift(false), -0.5);
    EXPECT_EQ(chan_.amplify(false), 10.0);
    EXPECT_EQ(fake_->Count("99(0,0,1)"), 1);  // the ICP mode went to the server

    // A sensor without a gain gives the channel 1 while the field shows 0.
    ASSERT_TRUE(page_.choose_sensor(1));
    EXPECT_EQ(page_.value_text(value_field::amplify), "0");
    // A gain of 0 would be unusable, so the channel holds 1 while the field keeps the record's 0.
    EXPECT_EQ(chan_.amplify(false), 1.0);
    // Outside the list nothing changes.
    EXPECT_FALSE(page_.choose_sensor(2));
    EXPECT_FALSE(page_.choose_sensor(-1));
    // The failed choices leave sensor B, chosen last, on the page.
    EXPECT_EQ(page_.name(), "Датчик B");
}

// A sensitivity or gain of 0 is shown as typed, never taken, and refused on OK
// naming the field; a reference or offset of 0 is a value like any other.
TEST_F(ChannelPageTest, ASensitivityOrGainOfZeroIsRefusedOnOk) {
    using velkor::properties::page_refusal;
    // With a comma separator "0,000" parses; the point is accepted as well, so "+0.0" does too.
    page_.set_decimal_point(",");
    page_.fill(&chan_, "");
    struct Case {
        value_field field;
        const char* text;
        bool refused;
    };
    // "1e-45" rounds to the smallest float subnormal, about 1.4e-45, which is not zero and is
    // taken; "-0" and "0e5" are zeros.
    const Case cases[] = {
        {value_field::sense, "0", true},      {value_field::sense, "-0", true},
        {value_field::sense, "0,000", true},  {value_field::sense, "0e5", true},
        {value_field::amplify, "0", true},    {value_field::amplify, "+0.0", true},
        {value_field::sense, "1e-45", false}, {value_field::amplify, "-1", false},
        {value_field::reference, "0", false}, {value_field::shift, "0", false},
    };
    // Maps a page field to its refusal field; amplify leaves the switch through break, so every
    // path ends in a return.
    const auto field_of = [](value_field f) {
        switch (f) {
            case value_field::sense:
                return page_refusal::field::sense;
            case value_field::reference:
                return page_refusal::field::reference;
            case value_field::shift:
                return page_refusal::field::shift;
            case value_field::amplify:
                break;
        }
        return page_refusal::field::amplify;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Recorded before typing, to prove that a refused zero leaves both values untouched.
        const double sense = chan_.sense(false), amplify = chan_.amplify(false);
        page_.type_value(c.field, c.text);
        EXPECT_EQ(page_.value_text(c.field), c.text);
        const auto refused = page_.refusals();
        if (c.refused) {
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].what, field_of(c.field));
            EXPECT_EQ(refused[0].reason, page_refusal::why::zero);
            EXPECT_EQ(chan_.sense(false), sense);
            EXPECT_EQ(chan_.amplify(false), amplify);
        } else {
            EXPECT_TRUE(refused.empty());
        }
        // A usable value typed over it ends the refusal.
        page_.type_value(c.field, "2");
        EXPECT_TRUE(page_.refusals().empty());
    }

    // A sensor without a sensitivity fills the field; OK refuses it.
    page_.fill(&chan_, Sensors({Sensor("Без чувствительности", "g", 0, 2, 0)}));
    ASSERT_TRUE(page_.choose_sensor(0));
    EXPECT_EQ(page_.value_text(value_field::sense), "0");
    // The sensor's 0 is not taken, so the channel keeps the earlier 2.
    EXPECT_EQ(chan_.sense(false), 2.0);
    const auto refused = page_.refusals();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].what, page_refusal::field::sense);
    EXPECT_EQ(refused[0].reason, page_refusal::why::zero);
}

TEST_F(ChannelPageTest, AnUnreadableDatabaseKeepsTheList) {
    page_.fill(&chan_, Sensors({Sensor("A", "g", 0.1, 2, 0)}));
    // Overwriting the file with text that cannot be parsed makes the next fill fail to load it.
    velkor::testing::WriteFile(dir_ / "sensors.cfg", "not xml <");
    page_.fill(&chan_, dir_ / "sensors.cfg");
    // The failed load keeps the list from the previous fill.
    ASSERT_EQ(page_.sensors().size(), 1u);
    EXPECT_EQ(page_.sensors()[0]->name, "A");
}

TEST_F(ChannelPageTest, AUnitChosenSetsItsReference) {
    page_.fill(&chan_, "");
    // Unit 7's reference is 2e-5f, which is shown as "2e-05" and stored in the channel widened to
    // double.
    page_.choose_unit(7, "Па");
    EXPECT_EQ(page_.unit(), "Па");
    EXPECT_EQ(page_.value_text(value_field::reference), "2e-05");
    EXPECT_EQ(chan_.reference(false), static_cast<double>(2e-5f));
    EXPECT_EQ(chan_.unit(false), "Па");
    page_.choose_unit(14, "атм");
    EXPECT_EQ(page_.value_text(value_field::reference), "1");
    EXPECT_EQ(chan_.reference(false), 1.0);
    // A typed unit changes only the unit; the reference set by the last chosen unit stays at 1.
    page_.type_unit("кгс");
    EXPECT_EQ(chan_.unit(false), "кгс");
    EXPECT_EQ(page_.value_text(value_field::reference), "1");
}

TEST_F(ChannelPageTest, TypedValuesReachTheChannelOrLeaveIt) {
    page_.fill(&chan_, "");
    page_.type_value(value_field::sense, "abc");
    EXPECT_EQ(page_.value_text(value_field::sense), "abc");
    // A lone sign is not a number, so the channel keeps its 0.5 until "-2" arrives.
    page_.type_value(value_field::sense, "-");
    EXPECT_EQ(page_.value_text(value_field::sense), "-");
    EXPECT_EQ(chan_.sense(false), 0.5);
    page_.type_value(value_field::sense, "-2");
    EXPECT_EQ(chan_.sense(false), -2.0);
    page_.type_value(value_field::reference, "-");
    EXPECT_EQ(page_.value_text(value_field::reference), "-");
    EXPECT_EQ(chan_.reference(false), 2.0);
    page_.type_value(value_field::reference, "2");
    page_.type_value(value_field::amplify, "3");
    EXPECT_EQ(chan_.amplify(false), 3.0);
    page_.type_value(value_field::shift, "0.125");
    EXPECT_EQ(chan_.shift(false), 0.125);
    page_.type_name("Новое имя");
    EXPECT_EQ(chan_.name(false), "Новое имя");
    EXPECT_EQ(fake_->Count("89("), 0);  // names and values stay in the object
}

TEST_F(ChannelPageTest, WhatTheChannelCannotHoldIsRefusedAndNothingOfItTaken) {
    using velkor::properties::page_refusal;
    page_.set_decimal_point(",");
    page_.fill(&chan_, "");
    EXPECT_TRUE(page_.refusals().empty());

    // The record holds 64 UTF-16 units: 64 Cyrillic letters fit, 65 do not.
    ::std::string fits;
    // Each "ж" is a single UTF-16 unit but two UTF-8 bytes, so the limit is counted in record
    // units, not bytes.
    for (int i = 0; i < 64; ++i)
        fits += "ж";
    page_.type_name(fits);
    EXPECT_EQ(chan_.name(false), fits);
    page_.type_name(fits + "a");
    EXPECT_EQ(page_.name(), fits + "a");  // shown as typed
    EXPECT_EQ(chan_.name(false), fits);   // the channel keeps what fits
    // 65 ASCII units overflow the unit record, so the channel keeps "В".
    page_.type_unit(::std::string(65, 'u'));
    EXPECT_EQ(chan_.unit(false), "В");
    page_.type_value(value_field::sense, "1,5");
    EXPECT_EQ(chan_.sense(false), 1.5);
    // A second point makes the text fail to parse; the shift stays 0.25 and the refusal is
    // not_a_number.
    page_.type_value(value_field::shift, "0.5.");
    EXPECT_EQ(chan_.shift(false), 0.25);
    // 1e40 is beyond a float, so the gain is refused.
    page_.type_value(value_field::amplify, "1e40");

    const auto refused = page_.refusals();
    // Four refusals are listed in field order: name, unit, shift, amplify. Sense parsed and has
    // none.
    ASSERT_EQ(refused.size(), 4u);
    EXPECT_EQ(refused[0].what, page_refusal::field::name);
    EXPECT_EQ(refused[0].reason, page_refusal::why::too_long);
    EXPECT_EQ(refused[1].what, page_refusal::field::unit);
    EXPECT_EQ(refused[2].what, page_refusal::field::shift);
    EXPECT_EQ(refused[2].reason, page_refusal::why::not_a_number);
    EXPECT_EQ(refused[3].what, page_refusal::field::amplify);
    // Nothing is copied that a paste would bring back cut.
    vstd::channel::record r{};
    EXPECT_TRUE(page_.copy(r));  // the channel itself holds what fits
    // Typing values that fit in every refused field clears all four refusals.
    page_.type_name(fits);
    page_.type_unit("g");
    page_.type_value(value_field::shift, "0,5");
    page_.type_value(value_field::amplify, "2");
    EXPECT_TRUE(page_.refusals().empty());
    EXPECT_EQ(chan_.shift(false), 0.5);
}

TEST_F(ChannelPageTest, CancelPutsBackANameLongerThanTheRecordWhole) {
    // A list written by hand, or before names were held to the record.
    const ::std::string name(76, 'N'), unit = ::std::string(30, 'U') + ::std::string(40, 'u');
    // Set directly on the channel, bypassing the page's length rule.
    chan_.set_name(name);
    chan_.set_unit(unit);
    page_.fill(&chan_, "");
    EXPECT_EQ(page_.name(), name);
    vstd::channel::record r{};
    EXPECT_FALSE(page_.copy(r));  // the record would cut it
    page_.type_name("short");
    EXPECT_EQ(chan_.name(false), "short");
    // revert restores the fill's snapshot whole, not the cut that copy would make.
    page_.revert();
    EXPECT_EQ(chan_.name(false), name);
    EXPECT_EQ(chan_.unit(false), unit);
}

TEST_F(ChannelPageTest, PasteKeepsTheSnapshotAndCancelRestoresTheFirstFill) {
    const auto path = Sensors({Sensor("A", "g", 0.1, 2, 0), Sensor("B", "g", 0.1, 2, 0)});
    page_.fill(&chan_, path);
    page_.type_value(value_field::sense, "3");
    // The memset zeroes every byte, padding included, before the few fields below are set.
    vstd::channel::record r;
    ::std::memset(&r, 0, sizeof r);
    r.enabled = 1;
    // The record stores names as UTF-16 units.
    r.name[0] = u'P';
    r.unit[0] = u'V';
    r.sense = 7;
    r.reference = 1;
    r.shift = 0;
    // A pasted gain of 0 becomes 1 in the channel, as with a sensor.
    r.amplify = 0;
    page_.paste(r);
    EXPECT_EQ(page_.name(), "P");
    EXPECT_EQ(page_.value_text(value_field::sense), "7");
    EXPECT_EQ(chan_.amplify(false), 1.0);
    // Paste leaves the sensor list as it was, without loading its entries a second time.
    EXPECT_EQ(page_.sensors().size(), 2u);  // the list holds every sensor once

    // The snapshot was taken before the first reads: the values go back to
    // unread and come from the data server again.
    page_.revert();
    // unread is the channel's marker for a value not yet read.
    EXPECT_EQ(chan_.sense(false), vstd::channel::unread);
    // Reading with true fetches the value from the scripted server again.
    EXPECT_EQ(chan_.name(true), "Вход 1");
    EXPECT_EQ(chan_.sense(true), 0.5);
    EXPECT_EQ(chan_.reference(true), 2.0);
}

TEST_F(ChannelPageTest, DifferentialModeGoesToTheServerAndShowsItsAnswer) {
    page_.fill(&chan_, "");
    EXPECT_EQ(page_.differential(), 0);
    // The scripted server's answer has to be set before the request, because the page shows what
    // the server answers.
    fake_->differential[{0, 0}] = 1;  // what the server answers from now on
    page_.set_differential(true);
    EXPECT_EQ(fake_->Count("90(0,0,1)"), 1);
    EXPECT_EQ(page_.differential(), 1);
}

TEST_F(ChannelPageTest, TheIcpCheckGoesToTheServer) {
    page_.fill(&chan_, "");
    // The ICP mode is sent at once and appears as exactly one recorded request per mode.
    page_.set_icp(1);
    EXPECT_EQ(page_.icp(), 1);
    EXPECT_EQ(fake_->Count("99(0,0,1)"), 1);
    page_.set_icp(0);
    EXPECT_EQ(fake_->Count("99(0,0,0)"), 1);
}

TEST_F(ChannelPageTest, TheGainSpinStepsTheDeviceGain) {
    Device(9);
    page_.fill(&chan_, "");
    // Held open meanwhile, as the data server holds its devices.
    ASSERT_EQ(KOpen(9, 0), 0);
    // Reads the gain of channel 0 on device type 9 number 0, which kadc.ini gives four gains.
    auto gain = [] {
        double g = 0;
        KGetAmplifyADC(9, 0, 0, &g);
        return g;
    };
    const double before = gain();
    page_.gain_step(-1);  // a negative delta raises the gain
    EXPECT_GT(gain(), before);
    // One step back the other way returns to the starting gain.
    page_.gain_step(1);
    EXPECT_EQ(gain(), before);
    // Closes the device opened above, which the next test does not expect to be open.
    KClose(9, 0);
}

TEST_F(ChannelPageTest, TheLevelIsNeverNegative) {
    page_.fill(&chan_, "");
    for (const auto& [sent, shown] :
         {::std::pair{0.75f, 0.75}, ::std::pair{-0.5f, 0.0}, ::std::pair{0.0f, 0.0}}) {
        fake_->channels[0].level = sent;
        EXPECT_EQ(page_.level(), shown) << sent;
    }
    // A page that was never filled has no channel and reports 0.
    channel_page empty;
    EXPECT_EQ(empty.level(), 0.0);
}

TEST_F(ChannelPageTest, EditsBeforeAFillDoNothing) {
    page_.set_state(false);
    page_.type_value(value_field::sense, "1");
    page_.revert();
    EXPECT_FALSE(page_.choose_sensor(0));
    // None of the edits above sent any request to the scripted server.
    EXPECT_TRUE(fake_->Calls().empty());
}

}  // namespace
