/*
 * Reads and checks the parameter descriptors that describe a device's configuration values. A
 * 16-bit descriptor word carries a type code, a count and a writable flag. kTypes maps each code
 * to an element size and a name, and from these the helpers size values and descriptor entries,
 * read list items and decide whether a changed value is accepted. PairStructures and then
 * PairParams walk the descriptor and value byte streams side by side, matching each structure and
 * then each parameter with its value. Every load is little-endian and returns zero or empty text
 * when it would go past the span.
 */
#include "buscore/config/ParamDescriptor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "buscore/config/ConfigurationImage.h"

#include "velkor/platform/text.h"

namespace {

struct TypeInfo {
    std::uint16_t size;
    std::string_view name;
};

// The table is indexed by type code 0 to 18. Code 16 is a 6-byte element, and code 18 is one
// 8-byte element holding two floats.
constexpr std::array<TypeInfo, 19> kTypes = {{
    {0, ""},     {1, "char"},  {2, "short"}, {4, "int"},      {2, "ushort"},
    {4, "uint"}, {4, "float"}, {4, "float"}, {4, "int"},      {1, "char"},
    {4, "int"},  {4, "time"},  {4, "int"},   {8, "longlong"}, {8, "longlong"},
    {4, "ip"},   {6, "mac"},   {4, "int"},   {8, "2 float"},
}};

}  // namespace

std::uint16_t ParamElementSize(unsigned typeCode) {
    // Codes of 19 and above get size 0, and ParamTypeName gives them an empty name.
    return typeCode < kTypes.size() ? kTypes[typeCode].size : 0;
}

std::string_view ParamTypeName(unsigned typeCode) {
    return typeCode < kTypes.size() ? kTypes[typeCode].name : std::string_view{};
}

bool ParamHasList(unsigned typeCode) {
    return typeCode >= 7 && typeCode <= 10;
}

std::uint16_t ParamListItemSize(unsigned typeCode) {
    if (typeCode == 7 || typeCode == 8)
        return 4;
    if (typeCode == 9 || typeCode == 10)
        return static_cast<std::uint16_t>(kParamListNameBytes);
    return 0;
}

std::uint16_t ParamByteSize(std::uint16_t descriptorWord) {
    // The size is count times element size: count 32 of code 1 is 32 bytes, and count 2 of code 13
    // is 16 bytes. Unknown codes give 0.
    return static_cast<std::uint16_t>(ParamCount(descriptorWord) *
                                      ParamElementSize(ParamTypeCode(descriptorWord)));
}

std::uint16_t ParamDescriptorSize(std::span<const std::uint8_t> entry) {
    const unsigned type = ParamTypeCode(LoadU16(entry, 0));
    if (!ParamHasList(type))
        return static_cast<std::uint16_t>(kParamFixedBytes);
    // The sum is computed in 64 bits and clamped to 0xFFFF, so a count read from raw bytes, even
    // 0xFFFFFFFF, cannot make it wrap.
    const std::uint64_t size =
        kParamListOffset +
        std::uint64_t{LoadU32(entry, kParamListCountOffset)} * ParamListItemSize(type);
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(size, 0xFFFF));
}

ParamDescriptorEntry ReadParamDescriptor(std::span<const std::uint8_t> entry) {
    ParamDescriptorEntry d;
    d.word = LoadU16(entry, 0);
    d.type = ParamTypeCode(d.word);
    d.count = ParamCount(d.word);
    d.writable = ParamWritable(d.word);
    d.name = LoadText(entry, kParamNameOffset, kParamNameBytes);
    d.size = ParamDescriptorSize(entry);
    if (!ParamHasList(d.type))
        return d;
    d.listCount = LoadU32(entry, kParamListCountOffset);
    // Items are read only as far as the span reaches. With room for 3 items and a listCount of 5,
    // three items are loaded while listCount keeps 5.
    const std::size_t item = ParamListItemSize(d.type);
    const std::size_t room =
        entry.size() > kParamListOffset ? (entry.size() - kParamListOffset) / item : 0;
    const std::size_t n = std::min<std::size_t>(d.listCount, room);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = kParamListOffset + i * item;
        if (d.type == 7)
            d.floats.push_back(LoadFloat(entry, at));
        if (d.type == 8)
            d.integers.push_back(static_cast<std::int32_t>(LoadU32(entry, at)));
        if (d.type == 9 || d.type == 10)
            d.names.push_back(LoadText(entry, at, item));
    }
    return d;
}

bool ParamValueAllowed(std::span<const std::uint8_t> entry, std::span<const std::uint8_t> value) {
    const ParamDescriptorEntry d = ReadParamDescriptor(entry);
    if (!ParamHasList(d.type))
        return true;
    if (d.type == 9) {
        // For code 9, the whole value span is one text that must equal a listed name exactly.
        const std::string text = LoadText(value, 0, value.size());
        return std::find(d.names.begin(), d.names.end(), text) != d.names.end();
    }
    // Codes 7, 8 and 10 are checked one 4-byte unit at a time. Shorter values are refused, and
    // bytes past the last whole unit are not examined.
    if (value.size() < 4)
        return false;
    for (std::size_t at = 0; at + 4 <= value.size(); at += 4) {
        const std::uint32_t raw = LoadU32(value, at);
        bool found = false;
        if (d.type == 7) {
            // The same number, or the very bits of an item (a NaN item).
            const float v = std::bit_cast<float>(raw);
            found = std::any_of(d.floats.begin(), d.floats.end(), [&](float f) {
                return f == v || std::bit_cast<std::uint32_t>(f) == raw;
            });
        } else if (d.type == 8) {
            const auto v = static_cast<std::int32_t>(raw);
            found = std::find(d.integers.begin(), d.integers.end(), v) != d.integers.end();
        } else {
            // For code 10 each unit is an index, accepted when it is below the number of names
            // read. An empty list therefore refuses every value.
            found = raw < d.names.size();
        }
        if (!found)
            return false;
    }
    return true;
}

ParamRefusal JudgeParamChange(std::uint16_t structureType, std::size_t valueOffset,
                              std::span<const std::uint8_t> entry,
                              std::span<const std::uint8_t> was,
                              std::span<const std::uint8_t> now) {
    // Unchanged bytes are accepted even if they lie outside the list or range.
    if (was.size() == now.size() && std::equal(was.begin(), was.end(), now.begin()))
        return ParamRefusal::None;
    const unsigned type = ParamTypeCode(LoadU16(entry, 0));
    // A text of a list is one value however many bytes it counts.
    if (type == 9)
        return ParamValueAllowed(entry, now) ? ParamRefusal::None : ParamRefusal::OffList;
    // Code 18 is judged as two 4-byte floats instead of one 8-byte element. An element size of 0,
    // from code 0 or an unknown code, accepts any change.
    const std::size_t element = type == 18 ? 4 : ParamElementSize(type);
    if (element == 0)
        return ParamRefusal::None;
    // Only elements that differ from the old bytes at the same offset are judged, so an unchanged
    // element that is off its list does not block a change elsewhere. The first failing element
    // decides the result, with list checks first, then finiteness, then the bus address.
    for (std::size_t at = 0; at + element <= now.size(); at += element) {
        const auto next = now.subspan(at, element);
        if (at + element <= was.size() && std::equal(next.begin(), next.end(), was.begin() + at))
            continue;
        if (ParamHasList(type) && !ParamValueAllowed(entry, next))
            return ParamRefusal::OffList;
        if ((type == 6 || type == 18) && !std::isfinite(LoadFloat(next, 0)))
            return ParamRefusal::NotFinite;
        // valueOffset + at gives this element's offset within the structure, so the address check
        // hits one fixed element whatever span the caller passes.
        if (structureType == StructureTypes::Identification &&
            valueOffset + at == kBusAddressValueOffset && element == 4) {
            const std::uint32_t address = LoadU32(next, 0);
            if (address < kFirstBusAddress || address > kLastBusAddress)
                return ParamRefusal::OffBus;
        }
    }
    return ParamRefusal::None;
}

std::vector<StructurePair> PairStructures(std::span<const std::uint8_t> descriptors,
                                          std::span<const std::uint8_t> values) {
    std::vector<StructurePair> pairs;
    std::size_t d = 0, v = 0;
    int separators = 0;
    int group = 0;
    // Each structure starts with a 4-byte header of two words. Its length counts 16-bit words and
    // is doubled here to get bytes.
    while (d + 4 <= descriptors.size() && v + 4 <= values.size()) {
        const StructureHeader hd =
            DecodeStructureHeader(LoadU16(descriptors, d), LoadU16(descriptors, d + 2));
        const StructureHeader hv =
            DecodeStructureHeader(LoadU16(values, v), LoadU16(values, v + 2));
        const std::size_t lD = hd.length * 2u;
        const std::size_t lV = hv.length * 2u;
        // A type mismatch skips only the descriptor structure and leaves the value position
        // unchanged. A zero length steps 8 bytes, so every branch advances the walk.
        if (hd.type != hv.type) {
            d += lD != 0 ? lD : 8;
        } else if (lV == 0) {
            d += 8;
            v += 8;
            if (++separators == 3)
                break;
            group = separators == 1 ? 2 : 1;
        } else {
            // Each pair keeps lengths clamped to the bytes actually present, along with the full
            // declared descriptor length.
            pairs.push_back({hd.type, group, d, std::min(lD, descriptors.size() - d), lD, v,
                             std::min(lV, values.size() - v)});
            d += lD != 0 ? lD : 8;
            v += lV;
        }
    }
    return pairs;
}

std::vector<ParamPair> PairParams(std::span<const std::uint8_t> desc,
                                  std::span<const std::uint8_t> values) {
    std::vector<ParamPair> pairs;
    std::size_t p = kFirstParamDescriptorOffset;
    std::size_t q = kFirstValueOffset;
    // The walk stops at the first word with count zero, at an entry that does not fit wholly in
    // desc, or at a value that would run past values.
    while (q < values.size() && p + kParamFixedBytes <= desc.size()) {
        const auto entry = desc.subspan(p);
        const std::uint16_t word = LoadU16(entry, 0);
        if (ParamCount(word) == 0)
            break;
        const std::size_t entryBytes = ParamDescriptorSize(entry);
        const std::size_t size = ParamByteSize(word);
        if (entryBytes > entry.size() || q + size > values.size())
            break;
        // With two code-5 parameters of count 1, q steps 4 bytes each time while p steps
        // kParamFixedBytes.
        pairs.push_back({p, entryBytes, q, size});
        p += entryBytes;
        q += size;
    }
    return pairs;
}

std::uint16_t LoadU16(std::span<const std::uint8_t> bytes, std::size_t at) {
    // The bounds check uses subtraction, so a huge at cannot overflow at + 2.
    if (at > bytes.size() || bytes.size() - at < 2)
        return 0;
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t LoadU32(std::span<const std::uint8_t> bytes, std::size_t at) {
    if (at > bytes.size() || bytes.size() - at < 4)
        return 0;
    // The value is built from two little-endian halves: bytes 01 02 03 04 give 0x04030201.
    return static_cast<std::uint32_t>(LoadU16(bytes, at)) |
           (static_cast<std::uint32_t>(LoadU16(bytes, at + 2)) << 16);
}

std::uint64_t LoadU64(std::span<const std::uint8_t> bytes, std::size_t at) {
    if (at > bytes.size() || bytes.size() - at < 8)
        return 0;
    return static_cast<std::uint64_t>(LoadU32(bytes, at)) |
           (static_cast<std::uint64_t>(LoadU32(bytes, at + 4)) << 32);
}

float LoadFloat(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::bit_cast<float>(LoadU32(bytes, at));
}

std::string LoadText(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    // An offset at or past the end gives empty text. Otherwise width is trimmed to the remaining
    // bytes before Cp1251FieldToUtf8 converts them.
    if (at >= bytes.size())
        return {};
    return velkor::platform::Cp1251FieldToUtf8(bytes.data() + at,
                                               std::min(width, bytes.size() - at));
}
