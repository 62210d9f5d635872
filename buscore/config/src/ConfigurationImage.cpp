/*
 * Navigates a configuration image laid out as a chain of structures, each starting with a two-word
 * header that packs a type and a length. Walk follows the chain from a cursor, jumping by each
 * header's length, until it finds the wanted type, meets a zero length or reaches the first
 * kMaxImageWords words' end. FindStructure, FieldWords, CopyFirst and ForEachOfType build on Walk,
 * and the getters read 32- or 64-bit fields of the first structure of a type, giving 0 when it is
 * missing or too short. Byte helpers expose words as little-endian bytes and CP1251 text as UTF-8.
 */
#include "buscore/config/ConfigurationImage.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "velkor/platform/text.h"

namespace {

// The part of an image that 16-bit cursors can reach.
std::size_t ReachableWords(const std::vector<std::uint16_t>& image) {
    return std::min(image.size(), kMaxImageWords);
}

// Shared walk of FindStructure/FindStructureFrom. Cursor arithmetic is wider
// than 16 bits so that a long last structure cannot wrap the cursor around.
StructureLocation Walk(const std::vector<std::uint16_t>& image, std::uint16_t type,
                       std::uint16_t& cursor) {
    const std::size_t end = ReachableWords(image);
    std::size_t at = cursor;
    // A header needs two words. Headers at 0 (length 10) and 10 (length 6) are checked at 0, 10,
    // then 16.
    while (at + 2 <= end) {
        const StructureHeader h = DecodeStructureHeader(image[at], image[at + 1]);
        if (h.type == type) {
            // The cursor moves only on a match; when nothing is found it keeps its value.
            cursor = static_cast<std::uint16_t>(at);
            return {static_cast<std::uint16_t>(at), h.length};
        }
        // A zero length would repeat the same header forever, so the walk stops there.
        if (h.length == 0)
            break;
        at += h.length;
    }
    return {};
}

// Always searches from word 0, so only the first structure of the type is seen.
StructureLocation FindFirst(const std::vector<std::uint16_t>& image, std::uint16_t type) {
    std::uint16_t cursor = 0;
    return FindStructure(image, type, cursor);
}

// The field's words when the first structure of `type` holds `words` words at
// `wordOffset`; nullptr otherwise.
const std::uint16_t* FieldWords(const ConfigurationImage& image, std::uint16_t type,
                                std::uint16_t wordOffset, std::size_t words) {
    const StructureLocation where = FindFirst(image, type);
    if (!where.Found())
        return nullptr;
    // The field must lie inside what the image holds of the structure: offset 14 with 2 words
    // needs at least 16 available words.
    if (static_cast<std::size_t>(wordOffset) + words > AvailableWords(image, where))
        return nullptr;
    return image.data() + where.offset + wordOffset;
}

template <std::size_t N>
int CopyFirst(const ConfigurationImage& image, std::uint16_t type,
              std::array<std::uint16_t, N>& out) {
    // Unfilled words stay 0. The result is -1 when nothing is found, otherwise the structure's
    // word offset.
    out.fill(0);
    const StructureLocation where = FindFirst(image, type);
    if (!where.Found())
        return -1;
    // A zero-length header of the wanted type still has its two header words.
    const std::size_t words = std::min<std::size_t>(
        {N, std::max<std::size_t>(where.length, 2), ReachableWords(image) - where.offset});
    // With N=16, length 10 and 500 reachable words at offset 100, 10 words are copied and words 10
    // to 15 stay 0.
    std::copy_n(image.begin() + where.offset, words, out.begin());
    return where.offset;
}

template <typename Take>
void ForEachOfType(const ConfigurationImage& image, std::uint16_t type, Take take) {
    std::uint16_t cursor = 0;
    for (;;) {
        const StructureLocation where = FindStructure(image, type, cursor);
        // A zero-length match would not advance the cursor, so the loop ends there.
        if (!where.Found() || where.length == 0)
            return;
        take(where);
        // Summed in size_t so that the 16-bit cast happens only for positions below the end and
        // cannot wrap.
        const std::size_t next = static_cast<std::size_t>(cursor) + where.length;
        if (next >= ReachableWords(image))
            return;
        cursor = static_cast<std::uint16_t>(next);
    }
}

std::vector<std::string> CollectTexts(const ConfigurationImage& image, std::uint16_t type,
                                      std::uint16_t minWords, std::uint16_t textWord) {
    std::vector<std::string> names;
    ForEachOfType(image, type, [&](StructureLocation where) {
        // Structures holding fewer than minWords words are skipped; the 32-byte text starts
        // textWord words into the structure.
        if (AvailableWords(image, where) < minWords)
            return;
        names.push_back(
            ImageText(image, (static_cast<std::size_t>(where.offset) + textWord) * 2, 32));
    });
    return names;
}

}  // namespace

// The two words form one 32-bit value. Bits 12 to 21 hold the type, and bits 1 to 11 hold a byte
// length that is halved to words. Example: low 0x5014 gives type 5 and length (0x014 & 0xFFE) >> 1
// = 10 words.
StructureHeader DecodeStructureHeader(std::uint16_t low, std::uint16_t high) {
    const std::uint32_t v =
        static_cast<std::uint32_t>(low) | (static_cast<std::uint32_t>(high) << 16);
    return {static_cast<std::uint16_t>((v >> 12) & 0x3FFu),
            static_cast<std::uint16_t>((v & 0xFFEu) >> 1)};
}

std::array<std::uint16_t, 2> EncodeStructureHeader(std::uint16_t type, std::uint16_t lengthWords) {
    // The inverse of the decoding: type 5 with 10 words gives 0x5014, 0x0000. Lengths above 2047
    // words and types above 0x3FF lose their high bits.
    const std::uint32_t v = ((static_cast<std::uint32_t>(lengthWords) * 2) & 0xFFEu) |
                            ((static_cast<std::uint32_t>(type) & 0x3FFu) << 12);
    return {static_cast<std::uint16_t>(v), static_cast<std::uint16_t>(v >> 16)};
}

StructureHeader ReadStructureHeader(const std::vector<std::uint16_t>& image, std::uint16_t index) {
    // A header that would reach past the reachable words gives a default-built header.
    if (static_cast<std::size_t>(index) + 2 > ReachableWords(image))
        return {};
    return DecodeStructureHeader(image[index], image[index + 1]);
}

StructureLocation FindStructure(const std::vector<std::uint16_t>& image, std::uint16_t type,
                                std::uint16_t& cursor) {
    return Walk(image, type, cursor);
}

// Moves the cursor exactly as FindStructure does, but returns only the length.
std::uint16_t FindStructureFrom(const std::vector<std::uint16_t>& image, std::uint16_t type,
                                std::uint16_t& cursor) {
    return Walk(image, type, cursor).length;
}

std::uint16_t AvailableWords(const std::vector<std::uint16_t>& image, StructureLocation where) {
    const std::size_t end = ReachableWords(image);
    if (!where.Found() || where.offset >= end)
        return 0;
    // The result is the header length clipped to the reachable end: offset 100, length 40 and 120
    // reachable words give 20.
    return static_cast<std::uint16_t>(std::min<std::size_t>(where.length, end - where.offset));
}

int FindIdentificationStructure(const ConfigurationImage& image,
                                std::array<std::uint16_t, 16>& out) {
    return CopyFirst(image, StructureTypes::Identification, out);
}

int FindRs485InterfaceStructure(const ConfigurationImage& image,
                                std::array<std::uint16_t, 10>& out) {
    return CopyFirst(image, StructureTypes::Rs485Interface, out);
}

std::uint32_t GetStructureField(const ConfigurationImage& image, std::uint16_t type,
                                std::uint16_t wordOffset) {
    const std::uint16_t* w = FieldWords(image, type, wordOffset, 2);
    if (w == nullptr)
        return 0;
    // The low word comes first.
    return static_cast<std::uint32_t>(w[0]) | (static_cast<std::uint32_t>(w[1]) << 16);
}

std::uint64_t GetStructureField64(const ConfigurationImage& image, std::uint16_t type,
                                  std::uint16_t wordOffset) {
    const std::uint16_t* w = FieldWords(image, type, wordOffset, 4);
    if (w == nullptr)
        return 0;
    std::uint64_t v = 0;
    // w[3] is the most significant word and w[0] the least.
    for (int i = 3; i >= 0; --i)
        v = (v << 16) | w[i];
    return v;
}

float GetStatusFloat(const ConfigurationImage& image, std::uint16_t wordOffset) {
    if (FieldWords(image, StructureTypes::Status, wordOffset, 2) == nullptr)
        return 0.0f;
    // The field's bits are reinterpreted as a float, not converted numerically.
    return std::bit_cast<float>(GetStructureField(image, StructureTypes::Status, wordOffset));
}

// clang-format off
std::uint32_t GetDeviceTypeCode(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::Identification, 4); }
// Offsets count from the structure's first header word, so offset 4 is two words past the header.
std::uint64_t GetSerialNumber(const ConfigurationImage& i) { return GetStructureField64(i, StructureTypes::Identification, 6); }
std::int32_t GetBuildTime(const ConfigurationImage& i) { return static_cast<std::int32_t>(GetStructureField(i, StructureTypes::Identification, 10)); }
std::uint32_t GetBusAddress(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::Identification, 14); }
std::uint32_t GetCanRate(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::CanInterface, 4); }
std::uint32_t GetCanTime(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::CanInterface, 6); }
std::uint64_t GetCanOffset(const ConfigurationImage& i) { return GetStructureField64(i, StructureTypes::CanInterface, 8); }
std::uint32_t GetCanSyncState(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::CanInterface, 12); }
std::uint32_t GetRs485BaudRate(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::Rs485Interface, 4); }
std::uint32_t GetRs485Parity(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::Rs485Interface, 6); }
std::uint32_t GetRs485Time(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::Rs485Interface, 8); }
float GetSavedPwmDuty(const ConfigurationImage& i) { return GetStatusFloat(i, 4); }
float GetCurrentPwmDuty(const ConfigurationImage& i) { return GetStatusFloat(i, 6); }
std::uint32_t GetPowerQuality(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::Status, 8); }
std::uint32_t GetDataQuality(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::Status, 10); }
std::uint32_t GetSyncQuality(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::Status, 12); }
std::uint32_t GetSensorState(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::Status, 14); }
float GetTemperature(const ConfigurationImage& i) { return GetStatusFloat(i, 16); }
std::uint32_t GetGpsState(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::LineSynchronization, 4); }
std::uint32_t GetGpsTime(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::LineSynchronization, 6); }
std::uint32_t GetPpsOffset(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::LineSynchronization, 8); }
std::uint32_t GetGpsSatellites(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::LineSynchronization, 10); }
std::uint32_t GetPtpState(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::NetSynchronization, 4); }
std::uint32_t GetPtpTime(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::NetSynchronization, 6); }
std::uint32_t GetPtpOffset(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::NetSynchronization, 8); }
std::uint32_t GetPtpSyncState(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::NetSynchronization, 10); }
std::uint32_t GetPtpNetworkDelay(const ConfigurationImage& i) { return GetStructureField(i, StructureTypes::NetSynchronization, 12); }
// clang-format on

std::vector<std::string> CollectChannelNames(const ConfigurationImage& image) {
    // Channel structures shorter than 28 words are skipped; the name is 32 bytes from word 12.
    return CollectTexts(image, StructureTypes::Channel, 28, 12);
}

std::vector<std::string> CollectNames(const ConfigurationImage& image) {
    return CollectTexts(image, StructureTypes::Name, 20, 4);
}

std::vector<std::uint16_t> CollectChannelRegisters(const ConfigurationImage& image) {
    std::vector<std::uint16_t> registers;
    ForEachOfType(image, StructureTypes::Channel, [&](StructureLocation where) {
        // Each entry is the word four past the channel structure's header.
        registers.push_back(static_cast<std::uint16_t>(where.offset + 4));
    });
    return registers;
}

std::uint8_t ImageByte(const std::vector<std::uint16_t>& image, std::size_t index) {
    const std::size_t word = index / 2;
    if (word >= ReachableWords(image))
        return 0;
    // An even byte index takes the word's low byte and an odd one its high byte: index 5 is word
    // 2's high byte. Indexes past the end give 0.
    return static_cast<std::uint8_t>(index % 2 == 0 ? image[word] : image[word] >> 8);
}

std::vector<std::uint8_t> StructureBytes(const std::vector<std::uint16_t>& image,
                                         StructureLocation where) {
    const std::uint16_t words = AvailableWords(image, where);
    // Only the available words are copied, so a structure cut off by the image's end yields fewer
    // bytes than its header claims.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(words) * 2);
    for (std::size_t i = 0; i < words; ++i) {
        const std::uint16_t w = image[where.offset + i];
        bytes[2 * i] = static_cast<std::uint8_t>(w);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
    }
    return bytes;
}

std::string ImageText(const std::vector<std::uint16_t>& image, std::size_t byteOffset,
                      std::size_t bytes) {
    const std::size_t end = ReachableWords(image) * 2;
    if (byteOffset >= end)
        return {};
    // The byte count is clipped to the image's reachable end before the CP1251 bytes are converted
    // to UTF-8.
    const std::size_t width = std::min(bytes, end - byteOffset);
    std::string raw(width, '\0');
    for (std::size_t i = 0; i < width; ++i)
        raw[i] = static_cast<char>(ImageByte(image, byteOffset + i));
    return velkor::platform::Cp1251FieldToUtf8(raw.data(), raw.size());
}
