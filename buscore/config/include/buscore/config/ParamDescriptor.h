// Parameter descriptors of a descriptor structure: type codes, sizes and a
// bounded reader of one entry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class ParamType : std::uint8_t {
    None = 0,
    Text = 1,
    Int16 = 2,
    Int32 = 3,
    UInt16 = 4,
    UInt32 = 5,
    Float = 6,
    FloatList = 7,
    Int32List = 8,
    TextList = 9,
    NameIndex = 10,
    Time = 11,
    Hex32 = 12,
    Int64 = 13,
    Hex64 = 14,
    Ipv4 = 15,
    Mac = 16,
    DeviceType = 17,
    FloatPair = 18,
};

// Byte layout of one entry.
inline constexpr std::size_t kParamNameOffset = 2;
inline constexpr std::size_t kParamNameBytes = 46;
inline constexpr std::size_t kParamFixedBytes = 48;
inline constexpr std::size_t kParamListCountOffset = 48;
inline constexpr std::size_t kParamListOffset = 52;
inline constexpr std::size_t kParamListNameBytes = 16;

// Fields of the descriptor word.
constexpr unsigned ParamTypeCode(std::uint16_t word) {
    return word & 0x1Fu;
}
constexpr std::uint16_t ParamCount(std::uint16_t word) {
    return (word >> 5) & 0x3FFu;
}
constexpr bool ParamWritable(std::uint16_t word) {
    return (word & 0x8000u) != 0;
}
constexpr std::uint16_t MakeParamWord(ParamType type, std::uint16_t count, bool writable) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(type) & 0x1Fu) |
                                      ((count & 0x3FFu) << 5) | (writable ? 0x8000u : 0u));
}

// Size of one element of a type code; 0 for 0 and 19..31.
std::uint16_t ParamElementSize(unsigned typeCode);
// The type's name in the register report ("char", "int" ...); empty when unknown.
std::string_view ParamTypeName(unsigned typeCode);
// Whether the type carries a list (n at byte 48).
bool ParamHasList(unsigned typeCode);
// Bytes of one list item of a list type (4 or 16); 0 otherwise.
std::uint16_t ParamListItemSize(unsigned typeCode);

// Value size of a descriptor word: count x element size.
std::uint16_t ParamByteSize(std::uint16_t descriptorWord);

// Size of the entry that starts `entry`: 48, 52 + 4n or 52 + 16n. An n that
// the entry cannot hold still counts, so the size then reaches past the
// structure and ends the walk; sizes past 0xFFFF saturate there.
std::uint16_t ParamDescriptorSize(std::span<const std::uint8_t> entry);

// One entry read from at most the bytes given.
struct ParamDescriptorEntry {
    std::uint16_t word = 0;
    unsigned type = 0;
    std::uint16_t count = 0;
    bool writable = false;
    std::string name;             // UTF-8
    std::uint32_t listCount = 0;  // n as stored (device-supplied)
    // The list items that the entry really holds (at most n).
    std::vector<float> floats;           // type 7
    std::vector<std::int32_t> integers;  // type 8
    std::vector<std::string> names;      // types 9 and 10, UTF-8
    std::uint16_t size = 0;              // ParamDescriptorSize
};
ParamDescriptorEntry ReadParamDescriptor(std::span<const std::uint8_t> entry);

// Whether the entry allows `value` (value bytes of its parameter, or of one
// element): a list type takes only what the list the entry holds offers, in
// every element (7 and 8 one of the allowed values, 9 a text equal to an item
// name, 10 the index of an item); the other types carry no limits in their
// entry. An empty list allows nothing.
bool ParamValueAllowed(std::span<const std::uint8_t> entry, std::span<const std::uint8_t> value);

// Why a parameter may not take a new value (None: it may).
enum class ParamRefusal : std::uint8_t {
    None,
    OffList,    // a list type's value that its list does not offer
    NotFinite,  // NaN or an infinity in a float
    OffBus,     // a bus address no device on the line can answer at
};

// The bus addresses a device can answer at, and where its identification
// structure holds the address (byte offset of the 32-bit value).
inline constexpr std::uint32_t kFirstBusAddress = 1;
inline constexpr std::uint32_t kLastBusAddress = 63;
inline constexpr std::size_t kBusAddressValueOffset = 28;

// Judges the change of one parameter from `was` (what the sensor holds) to
// `now`, both the parameter's whole value; `structureType` and `valueOffset`
// (byte offset of the value in its structure) place it. Only the elements that
// change are judged: a value the sensor already holds is its own. The one
// rule the client and the server apply.
ParamRefusal JudgeParamChange(std::uint16_t structureType, std::size_t valueOffset,
                              std::span<const std::uint8_t> entry,
                              std::span<const std::uint8_t> was, std::span<const std::uint8_t> now);

// A descriptor structure paired with its value structure, as a walk over the
// two areas pairs them: a descriptor without a value structure of its type is
// stepped over, empty structures separate the groups (0 before the first, 2
// after it, 1 after the second), a third one ends the walk. Offsets and sizes
// in bytes; a structure longer than its area is seen up to the area's end.
struct StructurePair {
    std::uint16_t type = 0;
    int group = 0;
    std::size_t descriptor = 0;
    std::size_t descriptorBytes = 0;   // what the area holds of it
    std::size_t descriptorLength = 0;  // as its header says
    std::size_t value = 0;
    std::size_t valueBytes = 0;  // what the area holds of it
};
std::vector<StructurePair> PairStructures(std::span<const std::uint8_t> descriptors,
                                          std::span<const std::uint8_t> values);

// The parameters of one structure pair: each entry of the descriptor
// structure with its value in the value structure, offsets in bytes within
// their structures. The walk ends at an entry with no count, or at an entry,
// list or value that runs past what holds it.
struct ParamPair {
    std::size_t entry = 0;
    std::size_t entryBytes = 0;  // lists included
    std::size_t value = 0;
    std::size_t valueBytes = 0;  // count x element size
};
std::vector<ParamPair> PairParams(std::span<const std::uint8_t> descriptorStructure,
                                  std::span<const std::uint8_t> valueStructure);

// Little-endian reads from a byte span; 0 where the bytes are missing.
std::uint16_t LoadU16(std::span<const std::uint8_t> bytes, std::size_t at);
std::uint32_t LoadU32(std::span<const std::uint8_t> bytes, std::size_t at);
std::uint64_t LoadU64(std::span<const std::uint8_t> bytes, std::size_t at);
float LoadFloat(std::span<const std::uint8_t> bytes, std::size_t at);
// A CP1251 text field of up to `width` bytes at `at`, as UTF-8.
std::string LoadText(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width);
