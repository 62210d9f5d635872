// What the registration settings depend on per recorder kind (device type
// code): sampling limits, the ADC word of the start threshold, the groups of
// the settings dialog a kind does not have; and the conversions between the
// stored threshold units and the values shown.
#pragma once

#include <cstdint>
#include <optional>

namespace velkor::recorder {

struct recorder_limits {
    float one_channel_khz;   // the highest sampling frequency of one channel
    float all_channels_khz;  // the highest total over all channels
};

// Nothing for a device type the recorder kinds do not list.
std::optional<recorder_limits> limits_for(int device_type);

// The ADC word of the start threshold: 32 bits for types 12, 16, 17, 19.
int adc_bits(int device_type);
// The start threshold's step in the channel's units: range x 2 / 2^bits.
double adc_step(double range, int device_type);

// Groups of controls of the settings dialog, as bits.
namespace group {
inline constexpr unsigned delay_row = 1u << 0;
inline constexpr unsigned digital_radio = 1u << 1;
inline constexpr unsigned timer_radio = 1u << 2;
inline constexpr unsigned start_time_row = 1u << 3;
inline constexpr unsigned recorded_parameters = 1u << 4;
inline constexpr unsigned gps_box = 1u << 5;
inline constexpr unsigned generator = 1u << 6;
inline constexpr unsigned monitoring = 1u << 7;
inline constexpr unsigned data_button = 1u << 8;
}  // namespace group

// The groups a kind never shows; 0 for kinds the table does not list.
unsigned hidden_groups(int device_type);

// Stored thresholds shown in the channel's units.
// A value in units of range / 32767 (monitoring, and the type-12 start).
double range_fraction_value(double range, std::int32_t stored);
// A start threshold in ADC steps: (value + 0.5) x step.
double start_threshold_value(std::int32_t stored, double step);

// Shown values back into stored units. Nothing when the channel's range is
// not above zero (-101 is the data server's "unknown") or a value is not a
// number: the division has no answer.
// The typed start threshold in ADC steps, cut to a whole number; at or
// beyond the range it is kept within 0.99 of the range (cut to a whole
// number of the channel's unit).
std::optional<std::int32_t> start_threshold_steps(double typed, double range, double step);
// A threshold in units of range / 32767, cut toward zero. Nothing as well
// for a value beyond the range: 16 bits do not hold it.
std::optional<std::int16_t> range_fraction_stored(double value, double range);

}  // namespace velkor::recorder
