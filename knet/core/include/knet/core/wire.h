// Little-endian field access for the module's 1024-byte blocks and the pipe
// frames; byte by byte so that any offset is safe.
#pragma once

#include <cstdint>
#include <cstring>

namespace knet {

// Reads the bytes at p[at] and p[at + 1] as low then high, so 0x34, 0x12 gives 0x1234; the shift
// is done on the int promotion, so nothing overflows before the cast.
inline std::uint16_t Get16(const std::uint8_t* p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}
inline std::uint32_t Get32(const std::uint8_t* p, std::size_t at) {
    return static_cast<std::uint32_t>(p[at]) | (static_cast<std::uint32_t>(p[at + 1]) << 8) |
           (static_cast<std::uint32_t>(p[at + 2]) << 16) |
           (static_cast<std::uint32_t>(p[at + 3]) << 24);
}
// The four bytes at `at` form the low half and the four at at + 4 form the high half, so it reads
// eight bytes in little-endian order.
inline std::uint64_t Get64(const std::uint8_t* p, std::size_t at) {
    return Get32(p, at) | (static_cast<std::uint64_t>(Get32(p, at + 4)) << 32);
}
// memcpy takes the 32-bit pattern over as it is, with no numeric conversion, and avoids the
// aliasing a pointer cast would need.
inline float GetF32(const std::uint8_t* p, std::size_t at) {
    const std::uint32_t bits = Get32(p, at);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
// Takes a 32-bit value but stores only its low 16 bits; any higher bits are dropped.
inline void Put16(std::uint8_t* p, std::size_t at, std::uint32_t v) {
    p[at] = static_cast<std::uint8_t>(v);
    p[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Two Put16 calls, low half at `at` and high half at at + 2, give the same byte order that Get32
// reads.
inline void Put32(std::uint8_t* p, std::size_t at, std::uint32_t v) {
    Put16(p, at, v & 0xFFFF);
    Put16(p, at + 2, v >> 16);
}
inline void Put64(std::uint8_t* p, std::size_t at, std::uint64_t v) {
    Put32(p, at, static_cast<std::uint32_t>(v));
    Put32(p, at + 4, static_cast<std::uint32_t>(v >> 32));
}
// The counterpart of GetF32: the float's bits are copied out unchanged and written as a
// little-endian word.
inline void PutF32(std::uint8_t* p, std::size_t at, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    Put32(p, at, bits);
}

}  // namespace knet
