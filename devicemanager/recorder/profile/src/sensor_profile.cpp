/*
 * Converts a SensorProfile to and from its fixed-size byte record. EncodeProfile starts from an
 * all-zero profile_bytes and writes each field at its SensorProfile offset, and DecodeProfile
 * reads the same offsets back. Integers and floats are stored little-endian, a float by its bit
 * pattern. Texts pass through CP1251 into fixed-width fields, and bytes no field covers stay zero.
 */
#include "velkor/devicemanager/recorder/profile/sensor_profile.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "velkor/platform/text.h"

namespace velkor::recorder {

namespace {

// Low byte first: 0x1234 is stored as 0x34 at `at`, then 0x12.
void put16(profile_bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Byte i holds bits 8i to 8i+7, so the least significant byte comes first, as in put16.
void put32(profile_bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t get16(const profile_bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t get32(const profile_bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    // Walks from the highest byte down, shifting earlier bytes up, which inverts put32: bytes 78
    // 56 34 12 give 0x12345678.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

void putFloat(profile_bytes& b, std::size_t at, float v) {
    // bit_cast keeps the exact bit pattern, so any float value, NaN included, comes back from
    // getFloat unchanged.
    put32(b, at, std::bit_cast<std::uint32_t>(v));
}

float getFloat(const profile_bytes& b, std::size_t at) {
    return std::bit_cast<float>(get32(b, at));
}

// CP1251 has one byte per character, so cutting the bytes never splits one.
void putText(profile_bytes& b, std::size_t at, std::size_t width, const std::string& utf8) {
    const std::string ansi = platform::Utf8ToCp1251(utf8);
    // At most width - 1 bytes are copied, so the field's last byte keeps its zero from
    // EncodeProfile. With width 16, a 20-byte text is cut to 15 bytes and still ends in a zero.
    std::memcpy(b.data() + at, ansi.data(), std::min(ansi.size(), width - 1));
}

std::string getText(const profile_bytes& b, std::size_t at, std::size_t width) {
    return platform::Cp1251FieldToUtf8(b.data() + at, width);
}

}  // namespace

profile_bytes EncodeProfile(const SensorProfile& p) {
    // Value-initialised, so padding and the unused tail of each text field are zero in every
    // encoded record.
    profile_bytes b{};
    put32(b, 0, p.size);
    putText(b, SensorProfile::kTagAt, SensorProfile::kTagBytes, p.tag);
    put16(b, SensorProfile::kPreamplifierAt, p.preamplifier);
    // Markers sit back to back as 16-bit words, marker i at kMarkersAt + 2 * i.
    for (std::size_t i = 0; i < p.markers.size(); ++i)
        put16(b, SensorProfile::kMarkersAt + 2 * i, p.markers[i]);
    putText(b, SensorProfile::kNameAt, SensorProfile::kNameBytes, p.name);
    putText(b, SensorProfile::kUnitAt, SensorProfile::kUnitBytes, p.unit);
    putFloat(b, SensorProfile::kSensitivityAt, p.sensitivity);
    putFloat(b, SensorProfile::kZeroOffsetAt, p.zero_offset);
    putFloat(b, SensorProfile::kReferenceAt, p.reference);
    putFloat(b, SensorProfile::kGainAt, p.gain);
    return b;
}

SensorProfile DecodeProfile(const profile_bytes& b) {
    SensorProfile p;
    // The stored size is taken as it is, with no check against the record's length.
    p.size = get32(b, 0);
    p.tag = getText(b, SensorProfile::kTagAt, SensorProfile::kTagBytes);
    p.preamplifier = get16(b, SensorProfile::kPreamplifierAt);
    for (std::size_t i = 0; i < p.markers.size(); ++i)
        p.markers[i] = get16(b, SensorProfile::kMarkersAt + 2 * i);
    p.name = getText(b, SensorProfile::kNameAt, SensorProfile::kNameBytes);
    p.unit = getText(b, SensorProfile::kUnitAt, SensorProfile::kUnitBytes);
    p.sensitivity = getFloat(b, SensorProfile::kSensitivityAt);
    p.zero_offset = getFloat(b, SensorProfile::kZeroOffsetAt);
    p.reference = getFloat(b, SensorProfile::kReferenceAt);
    p.gain = getFloat(b, SensorProfile::kGainAt);
    return p;
}

}  // namespace velkor::recorder
