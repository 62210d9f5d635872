// Time markers of the network modules (types 14 and 19). The module flags one
// of its 32-bit samples and spreads a ten-byte record with an absolute time
// over the low nibbles of the samples that follow. The data server decodes it,
// corrects the sample numbering of the module's channels against the common
// start time, and publishes its own 50-bit frame in bit 0 of the float samples
// of every channel of the module, so that a client reading a level-0 ring can
// tell the time of a sample.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velkor/dataserver/ServerContext.h"

namespace velkor::dataserver {

// CRC-8, polynomial 0x31, most significant bit first, no reflection, no final
// XOR; the markers start it at 0xE3.
inline constexpr std::uint8_t kMarkerCrcStart = 0xE3;
std::uint8_t Crc8(const std::uint8_t* data, std::size_t length,
                  std::uint8_t initial = kMarkerCrcStart);

// The published frame: start bit, 32 time bits, 8 status bits, 8 CRC bits,
// stop bit, each least significant bit first.
inline constexpr int kFrameBits = 50;
// Samples of a device record.
inline constexpr int kRecordSamples = 20;

// Clears bit 0 of `count` floats; -1 when count <= 0, else 0.
std::int32_t ClearMarkerBits(float* samples, std::int32_t count);

// Writes the frame bits from bit `skip` on into bit 0 of samples[0], [1], ...
// and clears bit 0 of the samples after the stop bit. 0 when the frame ended
// within `count`; -1 for count <= 0; -2, -3, -4, -5 when the samples ran out
// inside the start bit, the time, the status or the CRC.
std::int32_t EmbedTimeMarker(float* samples, std::int32_t count, std::uint32_t time,
                             std::uint8_t status, std::int32_t skip);

// The first sample with bit 6 set.
bool FindMarkerFlag(const std::uint32_t* samples, std::int32_t count, std::int32_t* index);

// A device record decoded.
struct DeviceMarker {
    std::uint32_t Time = 0;  // seconds since 1970, UTC
    std::int32_t Value = 0;  // the record's 24-bit signed value
    std::uint8_t Field[4] = {0, 0, 0, 0};
};
// Tries every start position while 20 samples remain; the last position at
// which a valid record begins, -1 when none. `marker` gets that record.
std::int32_t DecodeTimeMarker(const std::uint32_t* samples, std::int32_t count,
                              DeviceMarker* marker);

// The status byte the server publishes for a device record.
std::uint8_t PublishedStatus(const DeviceMarker& marker);

// What detection found in one block of a module.
struct MarkerDetection {
    int Result = 0;          // 0 nothing, 1 a flag, 2 a record, 3 both
    std::int32_t Flag = -1;  // index of the flag in the block's samples
    DeviceMarker Marker;
};
inline constexpr int kMarkerFlagSeen = 1;
inline constexpr int kMarkerDecoded = 2;

// Detection in the block of `samples` new 32-bit samples of module `m` that
// end at the module's consumption position: flags, records, and the
// correction of the module's start samples by a decoded record.
MarkerDetection DetectTimeMarkers(ServerContext& ctx, int m, std::int32_t samples);

// The reader's hook for a module of type 14 or 19 after its conversion:
// `count` new floats per channel in the level-0 rings of the module's slots
// within [firstSlot, endSlot). Detects, then publishes.
void HandleModuleMarkers(ServerContext& ctx, int m, int firstSlot, int endSlot, int count);

// A client's side: the first published frame in `count` consecutive level-0
// samples of one channel. False when none is complete and valid; otherwise
// `start` is the index of the sample the time belongs to.
struct PublishedMarker {
    std::int32_t Start = -1;
    std::uint32_t Time = 0;
    std::uint8_t Status = 0;
};
bool FindPublishedMarker(const float* samples, std::int32_t count, PublishedMarker* marker);

}  // namespace velkor::dataserver
