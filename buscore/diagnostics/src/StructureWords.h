// Reading the structure words that a diagnostician hands to a diagnostic: the
// words are walked as a configuration image, structure by structure.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/records/ExchangeInfo.h"

namespace modbus::diagnostic::words {

// Calls take(type, location) for every structure, in order; the walk ends at
// the end of the words or at a zero-length header.
template <class Take>
void ForEachStructure(const std::vector<std::uint16_t>& words, Take&& take) {
    std::size_t at = 0;
    const std::size_t end = std::min(words.size(), kMaxImageWords);
    while (at + 2 <= end) {
        const StructureHeader h = DecodeStructureHeader(words[at], words[at + 1]);
        if (h.length == 0)
            return;
        take(h.type, StructureLocation{static_cast<std::uint16_t>(at), h.length});
        at += h.length;
    }
}

// Calls take(address, words, type, location) for every structure of a record
// of type Info; a record of another type is not looked at.
template <class Info, class Take>
void ForEachStructureOf(const CDiagnosticInfo& info, Take&& take) {
    const auto* record = dynamic_cast<const Info*>(&info);
    if (record == nullptr)
        return;
    const auto address = static_cast<std::uint8_t>(record->address);
    ForEachStructure(record->words, [&](std::uint16_t type, StructureLocation at) {
        take(address, record->words, type, at);
    });
}

// The 32 bits at words w (low half) and w + 1 of a structure; 0 when the
// structure (or what arrived of it) is shorter.
inline std::uint32_t Bits32(const std::vector<std::uint16_t>& words, StructureLocation where,
                            std::uint16_t w) {
    if (static_cast<std::size_t>(w) + 2 > AvailableWords(words, where))
        return 0;
    const std::size_t i = static_cast<std::size_t>(where.offset) + w;
    return static_cast<std::uint32_t>(words[i]) | static_cast<std::uint32_t>(words[i + 1]) << 16;
}

inline double Signed32(const std::vector<std::uint16_t>& words, StructureLocation where,
                       std::uint16_t w) {
    return static_cast<std::int32_t>(Bits32(words, where, w));
}

inline double Float32(const std::vector<std::uint16_t>& words, StructureLocation where,
                      std::uint16_t w) {
    return std::bit_cast<float>(Bits32(words, where, w));
}

// Words 8..11, lowest first, as a signed 64-bit value; 0 when shorter than 12 words.
inline double Signed64At8(const std::vector<std::uint16_t>& words, StructureLocation where) {
    if (AvailableWords(words, where) < 12)
        return 0;
    std::uint64_t v = 0;
    for (int i = 11; i >= 8; --i)
        v = v << 16 | words[static_cast<std::size_t>(where.offset) + static_cast<std::size_t>(i)];
    return static_cast<double>(static_cast<std::int64_t>(v));
}

}  // namespace modbus::diagnostic::words
