// A sensor's configuration as it sits in its holding registers, and the
// matching descriptor image, with the read-only walks over both.
//
// Images come from devices and files, so every read here is bounded by the
// image: a structure whose header claims more words than the image holds is
// seen only up to the image's end, a zero-length header ends every walk, and
// only the first kMaxImageWords words (what a 16-bit cursor can address) are
// ever looked at.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Word i is holding register i of the device, in host order.
using ConfigurationImage = std::vector<std::uint16_t>;
// The same format; one descriptor structure per configuration structure.
using DescriptorImage = std::vector<std::uint16_t>;

// Words past this index cannot be reached by a 16-bit cursor; readers ignore
// them, and the .dat file functions refuse longer images.
inline constexpr std::size_t kMaxImageWords = 0xFFFF;

// Structure types the program reads or treats specially.
namespace StructureTypes {
inline constexpr std::uint16_t Empty = 0;
inline constexpr std::uint16_t Name = 21;
inline constexpr std::uint16_t CanInterface = 45;
inline constexpr std::uint16_t Rs485Interface = 122;
inline constexpr std::uint16_t Hidden186 = 186;
inline constexpr std::uint16_t Channel = 208;
inline constexpr std::uint16_t Status = 328;
inline constexpr std::uint16_t Identification = 396;
inline constexpr std::uint16_t NetSynchronization = 530;
inline constexpr std::uint16_t LineSynchronization = 549;
}  // namespace StructureTypes

// Byte layout of a descriptor structure.
inline constexpr std::size_t kDescriptorNameOffset = 8;
inline constexpr std::size_t kDescriptorNameBytes = 12;
inline constexpr std::size_t kDescriptorDescriptionOffset = 20;
inline constexpr std::size_t kDescriptorDescriptionBytes = 48;
inline constexpr std::size_t kFirstParamDescriptorOffset = 68;
// Byte offset of the first value in a configuration structure.
inline constexpr std::size_t kFirstValueOffset = 8;

struct StructureHeader {
    std::uint16_t type = 0xFFFF;  // 0xFFFF: no header at that index
    std::uint16_t length = 0;     // in words, header included
};

struct StructureLocation {
    std::uint16_t offset = 0xFFFF;  // word index in the image; 0xFFFF = not there
    std::uint16_t length = 0;       // in words
    bool Found() const { return offset != 0xFFFF; }
    friend bool operator==(const StructureLocation&, const StructureLocation&) = default;
};

// Decodes the two header words (first word low).
StructureHeader DecodeStructureHeader(std::uint16_t low, std::uint16_t high);
// The two header words of a structure of `type` and `lengthWords` words.
std::array<std::uint16_t, 2> EncodeStructureHeader(std::uint16_t type, std::uint16_t lengthWords);

// Type 0xFFFF and length 0 when fewer than two words remain at `index`.
StructureHeader ReadStructureHeader(const std::vector<std::uint16_t>& image, std::uint16_t index);

// Walks from `cursor` to the first structure of `type`. On success the cursor
// holds its index; on failure the cursor is left as it was and the result is
// {0xFFFF, 0}. A zero-length header of another type ends the walk.
StructureLocation FindStructure(const std::vector<std::uint16_t>& image, std::uint16_t type,
                                std::uint16_t& cursor);
// The same walk; returns the length in words, 0 when not found.
std::uint16_t FindStructureFrom(const std::vector<std::uint16_t>& image, std::uint16_t type,
                                std::uint16_t& cursor);

// The words of a structure that really exist: its length clipped to the image.
std::uint16_t AvailableWords(const std::vector<std::uint16_t>& image, StructureLocation where);

// Index of the first type-396 structure and a copy of its words 0-15, or -1.
// Words the structure (or the image) does not have are 0.
int FindIdentificationStructure(const ConfigurationImage& image,
                                std::array<std::uint16_t, 16>& out);
// Index of the first type-122 structure and a copy of its words 0-9, or -1.
int FindRs485InterfaceStructure(const ConfigurationImage& image,
                                std::array<std::uint16_t, 10>& out);

// The 32-bit field at `wordOffset` of the first structure of `type`, when the
// structure holds it; 0 otherwise.
std::uint32_t GetStructureField(const ConfigurationImage& image, std::uint16_t type,
                                std::uint16_t wordOffset);
// The 64-bit field (four words, lowest first) likewise.
std::uint64_t GetStructureField64(const ConfigurationImage& image, std::uint16_t type,
                                  std::uint16_t wordOffset);
// The 32-bit field of the first status structure as a float; 0.0 otherwise.
float GetStatusFloat(const ConfigurationImage& image, std::uint16_t wordOffset);

std::uint32_t GetDeviceTypeCode(const ConfigurationImage& image);
std::uint64_t GetSerialNumber(const ConfigurationImage& image);
std::int32_t GetBuildTime(const ConfigurationImage& image);
std::uint32_t GetBusAddress(const ConfigurationImage& image);
std::uint32_t GetCanRate(const ConfigurationImage& image);
std::uint32_t GetCanTime(const ConfigurationImage& image);
std::uint64_t GetCanOffset(const ConfigurationImage& image);
std::uint32_t GetCanSyncState(const ConfigurationImage& image);
std::uint32_t GetRs485BaudRate(const ConfigurationImage& image);
std::uint32_t GetRs485Parity(const ConfigurationImage& image);
std::uint32_t GetRs485Time(const ConfigurationImage& image);
float GetSavedPwmDuty(const ConfigurationImage& image);
float GetCurrentPwmDuty(const ConfigurationImage& image);
std::uint32_t GetPowerQuality(const ConfigurationImage& image);
std::uint32_t GetDataQuality(const ConfigurationImage& image);
std::uint32_t GetSyncQuality(const ConfigurationImage& image);
std::uint32_t GetSensorState(const ConfigurationImage& image);
float GetTemperature(const ConfigurationImage& image);
std::uint32_t GetGpsState(const ConfigurationImage& image);
std::uint32_t GetGpsTime(const ConfigurationImage& image);
std::uint32_t GetPpsOffset(const ConfigurationImage& image);
std::uint32_t GetGpsSatellites(const ConfigurationImage& image);
std::uint32_t GetPtpState(const ConfigurationImage& image);
std::uint32_t GetPtpTime(const ConfigurationImage& image);
std::uint32_t GetPtpOffset(const ConfigurationImage& image);
std::uint32_t GetPtpSyncState(const ConfigurationImage& image);
std::uint32_t GetPtpNetworkDelay(const ConfigurationImage& image);

// Names (UTF-8) of the channel structures of at least 28 words, in image order.
std::vector<std::string> CollectChannelNames(const ConfigurationImage& image);
// Names (UTF-8) of the name structures of at least 20 words, in image order.
std::vector<std::string> CollectNames(const ConfigurationImage& image);
// Word offset + 4 of every channel structure, whatever its length.
std::vector<std::uint16_t> CollectChannelRegisters(const ConfigurationImage& image);

// Byte `index` of an image (byte 2k is the low byte of word k); 0 past the end.
std::uint8_t ImageByte(const std::vector<std::uint16_t>& image, std::size_t index);
// The bytes of a structure that really exist (see AvailableWords).
std::vector<std::uint8_t> StructureBytes(const std::vector<std::uint16_t>& image,
                                         StructureLocation where);
// An 8-bit text field of `bytes` bytes at byte `byteOffset` of the image, as
// UTF-8; ends at its NUL, its width or the image's end.
std::string ImageText(const std::vector<std::uint16_t>& image, std::size_t byteOffset,
                      std::size_t bytes);
