/*
 * Checks the per-type tables and the threshold conversions of recorder_kinds against explicit
 * values. Each known type's limits, ADC width and hidden groups are compared case by case, and an
 * unknown type is checked to give no limits and hide nothing. The conversions are checked for
 * rounding toward zero, for clamping at the range and for refusal of out-of-range, zero, negative
 * and non-number inputs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "velkor/devicemanager/recorder/recorder_kinds.h"

namespace {

using namespace velkor::recorder;

TEST(RecorderKinds, LimitsStepAndHiddenGroupsByType) {
    using namespace group;
    struct Case {
        int type;
        float one, all;
        int bits;
        unsigned hidden;
    } cases[] = {
        {10, 8, 20, 16,
         delay_row | digital_radio | timer_radio | start_time_row | recorded_parameters | gps_box |
             monitoring | data_button},
        {12, 50, 50, 32,
         digital_radio | timer_radio | start_time_row | gps_box | generator | monitoring |
             data_button},
        {14, 50, 400, 16,
         delay_row | timer_radio | start_time_row | recorded_parameters | gps_box | data_button},
        {15, 250, 500, 16,
         delay_row | timer_radio | start_time_row | recorded_parameters | gps_box | data_button},
        {16, 8, 8, 32,
         delay_row | timer_radio | start_time_row | recorded_parameters | gps_box | data_button},
        {17, 100, 100, 32, delay_row | timer_radio | recorded_parameters | gps_box | data_button},
        {18, 2.5f, 80, 16, delay_row | recorded_parameters | generator},
        {19, 2.5f, 80, 32, delay_row | recorded_parameters | generator},
    };
    // Every listed type must have limits; the width and hidden mask are checked for the same type.
    for (const auto& c : cases) {
        const auto l = limits_for(c.type);
        ASSERT_TRUE(l) << c.type;
        EXPECT_FLOAT_EQ(l->one_channel_khz, c.one) << c.type;
        EXPECT_FLOAT_EQ(l->all_channels_khz, c.all) << c.type;
        EXPECT_EQ(adc_bits(c.type), c.bits) << c.type;
        EXPECT_EQ(hidden_groups(c.type), c.hidden) << c.type;
    }
    // Type 11 is not in the tables: there are no limits and nothing is hidden.
    EXPECT_FALSE(limits_for(11));
    EXPECT_EQ(hidden_groups(11), 0u);
    // 10 V at 16 bits: 20 / 65536; at 32 bits 20 / 2^32.
    EXPECT_DOUBLE_EQ(adc_step(10, 14), 20.0 / 65536);
    EXPECT_DOUBLE_EQ(adc_step(10, 19), 20.0 / 4294967296.0);
}

TEST(RecorderKinds, ThresholdsShownAndStored) {
    // Shown: range x value / 32767 and (value + 0.5) x step.
    EXPECT_DOUBLE_EQ(range_fraction_value(10, 32767), 10);
    EXPECT_DOUBLE_EQ(range_fraction_value(10, -16384), 10 * -16384 / 32767.0);
    const double step = adc_step(10, 14);  // 20 / 65536
    // 100 stored steps are shown at the middle of the 101st step, as 100.5 steps.
    EXPECT_DOUBLE_EQ(start_threshold_value(100, step), 100.5 * 20 / 65536);

    struct Start {
        double typed;
        double range;
        std::int32_t steps;
    } starts[] = {
        {5, 10, 16384},                        // 5 / (20 / 65536)
        {10, 10, 29491},                       // at the range: 9 (9.9 cut) / step
        {25, 10, 29491},                       // above it
        {-10, 10, -29491},                     // at minus the range
        {0, 10, 0},        {200, 1000, 6553},  // below the range: 200 / (2000 / 65536)
        {2.5, 10, 8192},                       // a fraction is not cut off first
    };
    // Each case takes its step from its own range at 16 bits; -10 of 10 clamps to trunc(-9.9) =
    // -9, giving -29491.2, cut to -29491.
    for (const auto& s : starts)
        EXPECT_EQ(start_threshold_steps(s.typed, s.range, adc_step(s.range, 14)), s.steps)
            << s.typed << " of " << s.range;

    EXPECT_EQ(range_fraction_stored(5, 10), 16383);  // 16383.5 cut
    // Exactly minus the range gives -32767, which is still within the 16-bit bound and accepted.
    EXPECT_EQ(range_fraction_stored(-10, 10), -32767);
    // Beyond the range 16 bits hold nothing: never the low word of it.
    EXPECT_FALSE(range_fraction_stored(15000, 10000));
    // Just past minus the range the value is -32770, so nothing is stored.
    EXPECT_FALSE(range_fraction_stored(-10.001, 10));
    EXPECT_FALSE(start_threshold_steps(NAN, 10, adc_step(10, 14)));
    // A channel without a range, or no number, gives nothing to divide by.
    EXPECT_FALSE(start_threshold_steps(5, 0, 0));
    EXPECT_FALSE(range_fraction_stored(5, 0));
    EXPECT_FALSE(range_fraction_stored(5, -101));  // the data server could not say
    // The range check refuses -101 before the negative step it yields is used.
    EXPECT_FALSE(start_threshold_steps(5, -101, adc_step(-101, 14)));
    EXPECT_FALSE(range_fraction_stored(5, NAN));
    EXPECT_FALSE(range_fraction_stored(NAN, 10));
}

}  // namespace
