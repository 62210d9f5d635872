// The recorder's settings: the 80-byte config record of its settings file and
// the 72-byte settings block of device type 12. Both are little-endian byte
// images; every field is read and written in place, so bytes the device
// manager does not interpret travel back unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "velkor/devicemanager/recorder/exchanges.h"

namespace velkor::recorder {

inline constexpr std::size_t kConfigRecordSize = 80;
using config_bytes = std::array<std::uint8_t, kConfigRecordSize>;

// Data-handling flags of the config record.
namespace data_flag {
inline constexpr std::uint16_t copy_usb = 1u << 0;
inline constexpr std::uint16_t copy_ethernet = 1u << 1;
inline constexpr std::uint16_t split_days = 1u << 8;
inline constexpr std::uint16_t replace_old = 1u << 9;
inline constexpr std::uint16_t continuous = 1u << 10;
inline constexpr std::uint16_t split_hours = 1u << 11;
}  // namespace data_flag

class config_record {
public:
    config_bytes bytes{};

    std::int16_t start_by_event() const { return i16(14); }
    void set_start_by_event(std::int16_t v) { put16(14, v); }
    // 0 external digital signal, 1 external analog signal, 2 timer.
    std::int16_t start_source() const { return i16(16); }
    void set_start_source(std::int16_t v) { put16(16, v); }
    std::int16_t start_input() const { return i16(18); }
    void set_start_input(std::int16_t v) { put16(18, v); }
    std::int16_t start_edge() const { return i16(20); }
    void set_start_edge(std::int16_t v) { put16(20, v); }
    std::int16_t monitoring() const { return i16(22); }
    void set_monitoring(std::int16_t v) { put16(22, v); }
    std::int16_t monitor_bit() const { return i16(24); }
    void set_monitor_bit(std::int16_t v) { put16(24, v); }
    std::int16_t monitor_channel() const { return i16(26); }
    void set_monitor_channel(std::int16_t v) { put16(26, v); }
    std::int16_t monitor_direction() const { return i16(28); }
    void set_monitor_direction(std::int16_t v) { put16(28, v); }
    // In units of the channel's range / 32767.
    std::int16_t monitor_threshold() const { return i16(30); }
    void set_monitor_threshold(std::int16_t v) { put16(30, v); }
    std::int16_t monitor_active_level() const { return i16(32); }
    void set_monitor_active_level(std::int16_t v) { put16(32, v); }
    // In ADC steps.
    std::int32_t start_threshold() const { return i32(34); }
    void set_start_threshold(std::int32_t v) { put32(34, v); }
    std::int32_t duration() const { return i32(38); }
    void set_duration(std::int32_t v) { put32(38, v); }
    std::int16_t generator() const { return i16(42); }
    void set_generator(std::int16_t v) { put16(42, v); }
    std::int32_t generator_reserved() const { return i32(44); }
    void set_generator_reserved(std::int32_t v) { put32(44, v); }
    float generator_frequency() const { return f32(48); }
    void set_generator_frequency(float v) { putf(48, v); }
    float generator_level() const { return f32(52); }
    void set_generator_level(float v) { putf(52, v); }
    float generator_offset() const { return f32(56); }
    void set_generator_offset(float v) { putf(56, v); }
    // Seconds since 1970-01-01 00:00 UTC; 0 = none.
    std::int64_t start_time() const { return i64(64); }
    void set_start_time(std::int64_t v) { put64(64, v); }
    // 1 on, -1 (0xFFFF) off.
    std::int16_t gps() const { return i16(72); }
    void set_gps(std::int16_t v) { put16(72, v); }
    std::uint16_t data_flags() const { return static_cast<std::uint16_t>(i16(74)); }
    void set_data_flags(std::uint16_t v) { put16(74, static_cast<std::int16_t>(v)); }
    std::int16_t multiple() const { return i16(76); }
    void set_multiple(std::int16_t v) { put16(76, v); }

private:
    std::int16_t i16(std::size_t at) const;
    std::int32_t i32(std::size_t at) const;
    std::int64_t i64(std::size_t at) const;
    float f32(std::size_t at) const;
    void put16(std::size_t at, std::int16_t v);
    void put32(std::size_t at, std::int32_t v);
    void put64(std::size_t at, std::int64_t v);
    void putf(std::size_t at, float v);
};

// The settings block of device type 12 (also the profile assignment).
class settings_block {
public:
    settings_bytes bytes{};

    // In units of the channel's range / 32767.
    std::int16_t start_threshold() const { return i16(24); }
    void set_start_threshold(std::int16_t v) { put16(24, v); }
    std::int16_t start_by_event() const { return i16(32); }
    void set_start_by_event(std::int16_t v) { put16(32, v); }
    std::int16_t analog_start() const { return i16(34); }
    void set_analog_start(std::int16_t v) { put16(34, v); }
    std::int16_t start_channel() const { return i16(36); }
    void set_start_channel(std::int16_t v) { put16(36, v); }
    std::int16_t start_edge() const { return i16(38); }
    void set_start_edge(std::int16_t v) { put16(38, v); }
    // 0 primary, 1 secondary.
    std::int16_t recorded_parameters() const { return i16(42); }
    void set_recorded_parameters(std::int16_t v) { put16(42, v); }
    // The profile chosen in group 0..2 (out-of-range groups read 0, write nothing).
    std::uint16_t profile(int group) const;
    void set_profile(int group, std::uint16_t index);
    std::uint16_t active_group() const { return static_cast<std::uint16_t>(i16(58)); }
    void set_active_group(std::uint16_t v) { put16(58, static_cast<std::int16_t>(v)); }
    // Not aligned to 4.
    std::int32_t duration() const { return i32(66); }
    void set_duration(std::int32_t v) { put32(66, v); }
    std::int16_t delay() const { return i16(70); }
    void set_delay(std::int16_t v) { put16(70, v); }

private:
    std::int16_t i16(std::size_t at) const;
    std::int32_t i32(std::size_t at) const;
    void put16(std::size_t at, std::int16_t v);
    void put32(std::size_t at, std::int32_t v);
};

// How a settings file read went. A short file is still a read: its missing
// bytes stay zero. A missing or unreadable one leaves nothing to write back.
enum class config_read { ok, short_file, missing, unreadable };

// Reads up to 80 bytes of a regular file into `record` (zeroed first).
config_read read_config_file(const std::filesystem::path& path, config_record& record);
// Writes the 80 bytes through a temporary file beside `path` and a rename, so
// a failed write leaves the old file whole. False when anything failed.
bool write_config_file(const std::filesystem::path& path, const config_record& record);

// Writes `data` over `path` the same way.
bool write_whole_file(const std::filesystem::path& path, const std::uint8_t* data,
                      std::size_t size);

}  // namespace velkor::recorder
