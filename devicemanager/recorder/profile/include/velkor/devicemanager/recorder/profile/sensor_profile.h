// One sensor profile of a standalone recorder: the 188-byte record that the
// profile read and write commands carry, little-endian. Texts are CP1251 on
// the record and UTF-8 in memory.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "velkor/devicemanager/recorder/exchanges.h"

namespace velkor::recorder {

struct SensorProfile {
    static constexpr std::uint32_t kSize = 188;
    // Field widths in bytes; a text keeps at least one NUL in its field.
    static constexpr std::size_t kTagBytes = 16;
    static constexpr std::size_t kNameBytes = 128;
    static constexpr std::size_t kUnitBytes = 16;
    // Offsets of the fields.
    static constexpr std::size_t kTagAt = 4;
    static constexpr std::size_t kPreamplifierAt = 20;
    static constexpr std::size_t kMarkersAt = 22;
    static constexpr std::size_t kNameAt = 28;
    static constexpr std::size_t kUnitAt = 156;
    static constexpr std::size_t kSensitivityAt = 172;
    static constexpr std::size_t kZeroOffsetAt = 176;
    static constexpr std::size_t kReferenceAt = 180;
    static constexpr std::size_t kGainAt = 184;
    // The words every record this program writes carries after the
    // preamplifier flag; the recorder keeps them but reads none of them back.
    static constexpr std::array<std::uint16_t, 3> kMarkers{0x5652, 0x0001, 0x00BC};

    std::uint32_t size = kSize;
    std::string tag = "CALIBR";
    std::uint16_t preamplifier = 0;  // 1 on, 0 off
    std::array<std::uint16_t, 3> markers = kMarkers;
    std::string name;
    std::string unit;
    float sensitivity = 0;
    float zero_offset = 0;
    float reference = 0;  // of the decibel scale
    float gain = 0;

    friend bool operator==(const SensorProfile&, const SensorProfile&) = default;
};

// The record's bytes. Texts are converted to CP1251 (characters it lacks
// become '?') and cut to their field less one byte, so a NUL always ends them.
profile_bytes EncodeProfile(const SensorProfile& profile);

// Every field of a record as it came; a text ends at its first NUL or at the
// end of its field.
SensorProfile DecodeProfile(const profile_bytes& bytes);

}  // namespace velkor::recorder
