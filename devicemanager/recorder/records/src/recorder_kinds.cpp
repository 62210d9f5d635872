/*
 * Maps a recorder's numeric device type to its sampling limits, ADC word width and the dialog
 * groups it hides, and converts thresholds between stored integers and typed values. Two stored
 * forms exist: a count of ADC steps, whose step size adc_step derives from adc_bits, and a signed
 * fraction of the channel range in 32767ths. The storing side returns nothing instead of a wrapped
 * or unbounded number when the range, step or value cannot give one.
 */
#include "velkor/devicemanager/recorder/recorder_kinds.h"

#include <cmath>
#include <limits>

namespace velkor::recorder {

// Unknown types give nullopt, so callers must check before reading the one-channel and all-channel
// limits.
std::optional<recorder_limits> limits_for(int device_type) {
    switch (device_type) {
        case 10:
            return recorder_limits{8, 20};
        case 12:
            return recorder_limits{50, 50};
        case 14:
            return recorder_limits{50, 400};
        case 15:
            return recorder_limits{250, 500};
        case 16:
            return recorder_limits{8, 8};
        case 17:
            return recorder_limits{100, 100};
        case 18:
        case 19:
            return recorder_limits{2.5f, 80};
        default:
            return std::nullopt;
    }
}

// Types 12, 16, 17 and 19 use 32-bit words; every other type, including an unknown one, falls back
// to 16.
int adc_bits(int device_type) {
    switch (device_type) {
        case 12:
        case 16:
        case 17:
        case 19:
            return 32;
        default:
            return 16;
    }
}

// The input spans minus range to plus range, so one step is 2 x range over 2^bits; for range 10 at
// 16 bits that is 20 / 65536, about 0.000305.
double adc_step(double range, int device_type) {
    return range * 2.0 / std::ldexp(1.0, adc_bits(device_type));
}

// Returns a bit mask of group flags to hide; types 14 to 16 share one mask, as do 18 and 19, and
// an unknown type hides nothing.
unsigned hidden_groups(int device_type) {
    using namespace group;
    switch (device_type) {
        case 10:
            return delay_row | digital_radio | timer_radio | start_time_row | recorded_parameters |
                   gps_box | monitoring | data_button;
        case 12:
            return digital_radio | timer_radio | start_time_row | gps_box | generator | monitoring |
                   data_button;
        case 14:
        case 15:
        case 16:
            return delay_row | timer_radio | start_time_row | recorded_parameters | gps_box |
                   data_button;
        case 17:
            return delay_row | timer_radio | recorded_parameters | gps_box | data_button;
        case 18:
        case 19:
            return delay_row | recorded_parameters | generator;
        default:
            return 0;
    }
}

// A stored 32767 shows the full range and -16384 with range 10 shows about -5.0.
double range_fraction_value(double range, std::int32_t stored) {
    return range * stored / 32767.0;
}

// A step count is shown at the middle of its step: 100 steps of 20 / 65536 show as 100.5 x 20 /
// 65536.
double start_threshold_value(std::int32_t stored, double step) {
    return (stored + 0.5) * step;
}

namespace {

// A number cut toward zero into T; out-of-range values stop at T's ends.
template <class T>
T cut(double v) {
    // Cutting first means values just past a bound, such as max + 0.7, still clamp to that bound
    // instead of overflowing the cast.
    v = std::trunc(v);
    if (v >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    if (v <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    return static_cast<T>(v);
}

bool usable(double divisor) {
    return std::isfinite(divisor) && divisor != 0.0;
}

// A channel's range is a magnitude; zero, or the data server's -101 for a
// value it could not give, has no threshold.
bool usable_range(double range) {
    return std::isfinite(range) && range > 0.0;
}

}  // namespace

// A value at or beyond the range is pulled in to 99% of it, cut toward zero: typed 25 with range
// 10 becomes trunc(9.9) = 9, and 9 / (20 / 65536) = 29491.2 cuts to 29491; typed 5 gives 16384.
std::optional<std::int32_t> start_threshold_steps(double typed, double range, double step) {
    if (!usable_range(range) || !usable(step) || !std::isfinite(typed))
        return std::nullopt;
    double value = typed;
    if (value >= range)
        value = std::trunc(range * 0.99);
    else if (value <= -range)
        value = std::trunc(-range * 0.99);
    return cut<std::int32_t>(value / step);
}

std::optional<std::int16_t> range_fraction_stored(double value, double range) {
    if (!usable_range(range) || !std::isfinite(value))
        return std::nullopt;
    // For 5 of 10 this is 16383.5, cut to 16383; for -10.001 of 10 it is -32770, which the check
    // below refuses.
    const double wide = std::trunc(value / range * 32767.0);
    // Never wrapped into the low word: 1.5 x the range is no threshold of -0.5.
    if (!(std::fabs(wide) <= 32767.0))
        return std::nullopt;
    return static_cast<std::int16_t>(wide);
}

}  // namespace velkor::recorder
