/*
 * Turns the record's generator settings into one period of sine samples for the DAC. The record's
 * frequency, level and offset are clamped to the DAC's limits and stored back. They are then
 * reread as floats, so the table is built from exactly the values the record holds. The sample
 * count is the DAC rate divided by the frequency, and each sample is written little-endian in 2 or
 * 4 bytes.
 */
#include "velkor/devicemanager/recorder/generator_table.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velkor::recorder {

namespace {

// A value read from a file that is not a number counts as 0.
double finite_or_zero(float v) {
    return std::isfinite(v) ? static_cast<double>(v) : 0.0;
}

}  // namespace

std::optional<generator_table> make_generator_table(config_record& record, const dac_params& dac) {
    if (!(std::isfinite(dac.frequency) && dac.frequency > 0) ||
        !(std::isfinite(dac.resolution_mv) && dac.resolution_mv > 0) || dac.bits <= 0)
        return std::nullopt;
    // Words above 16 bits get limits 32768 times larger and up to 30000 samples instead of 6000.
    const bool wide = dac.bits > 16;
    const double scale = wide ? 32768.0 : 1.0;
    const int max_samples = wide ? 30000 : 6000;
    double frequency = std::max(0.0, finite_or_zero(record.generator_frequency()));
    double level = std::max(0.0, finite_or_zero(record.generator_level()));
    double offset = finite_or_zero(record.generator_offset());
    // The level is capped at 20000 steps and the offset at ±30000 steps, both times the scale; at
    // 0.3 mV per step on a 16-bit DAC, the level is at most 6000 and the offset stays within
    // ±9000.
    level = std::min(level, dac.resolution_mv * 20000.0 * scale);
    const double offset_limit = dac.resolution_mv * 30000.0 * scale;
    offset = std::clamp(offset, -offset_limit, offset_limit);
    // Keeps the frequency between F/6000 and F/4, so a period holds 4 to 6000 samples; F = 100000
    // Hz allows about 16.67 to 25000 Hz.
    frequency = std::clamp(frequency, dac.frequency / 6000.0, dac.frequency / 4.0);
    record.set_generator_frequency(static_cast<float>(frequency));
    record.set_generator_level(static_cast<float>(level));
    record.set_generator_offset(static_cast<float>(offset));

    // The clamped values as stored, so that the table matches the record.
    frequency = record.generator_frequency();
    level = record.generator_level();
    offset = record.generator_offset();
    // N = trunc(F / f), so 100000 / 300 = 333.33 gives 333 samples. The clamp keeps N within 4 and
    // the maximum even after the float rounding of the stored frequency.
    const double n = std::trunc(dac.frequency / frequency);
    const int samples = static_cast<int>(std::clamp(n, 4.0, static_cast<double>(max_samples)));

    generator_table table;
    table.samples = samples;
    table.bytes_per_sample = wide ? 4 : 2;
    table.bytes.reserve(static_cast<std::size_t>(samples) * table.bytes_per_sample);
    for (int i = 0; i < samples; ++i) {
        // The level is multiplied by √2, so it acts as an RMS value: a level of 1000 mV gives a
        // peak of about 1414 mV before the division into DAC steps.
        const double v =
            (std::sin(2.0 * std::numbers::pi * i / samples) * level * std::numbers::sqrt2 +
             offset) /
            dac.resolution_mv;
        // The clamping keeps |v| below 2^31, so the cut fits 32 bits.
        const auto s = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::trunc(v)));
        // Narrow tables keep only the low 2 bytes, so a negative step count stays in its 16-bit
        // two's complement form.
        for (int b = 0; b < table.bytes_per_sample; ++b)
            table.bytes.push_back(static_cast<std::uint8_t>(s >> (8 * b)));
    }
    return table;
}

bool write_generator_file(const std::filesystem::path& path, const generator_table& table) {
    return write_whole_file(path, table.bytes.data(), table.bytes.size());
}

}  // namespace velkor::recorder
