// The lookups over the shared block that several parts of the data server and
// its clients use. Every index read from the block is range-checked: clients
// can write into it.
#pragma once

#include <cstdint>

#include "velkor/controls/SrvInfo.h"

namespace velkor {

// A 16-byte channel identity: bytes 0..11 zero, the last word `id`.
struct SrvGuid {
    std::uint8_t Bytes[16];
};
SrvGuid MakeGuid(std::int32_t lastWord);
std::int32_t GuidLastWord(const std::uint8_t (&guid)[16]);

// Identity of channel `channel` of ADC module `module` (DAC module when `dac`):
// serial x 65536 + type x 256 + channel, plus 100 for a DAC channel; last word
// -1 for a negative or unknown module index.
SrvGuid ChannelIdentity(const SrvInfo& info, int module, int channel, bool dac);

// First slot 0..399 / generator 0..99 holding `guid`, else -1; an identity
// whose last word is -1 is never found.
int SlotOfIdentity(const SrvInfo& info, const SrvGuid& guid);
int GeneratorOfIdentity(const SrvInfo& info, const SrvGuid& guid);

// Sampling rate of a slot: in playback the file channel's, else the slot's own
// for kinds other than 0, else its module's ADC rate; 0 or less reads 20000.
double SlotRate(const SrvInfo& info, int slot);

// Frees client record `index` when its InUse word still reads `seen`, with
// the virtual channels its process owned (VirtChanged then becomes 1). False
// when someone changed the record first.
bool ReleaseClientRecord(SrvInfo& info, int index, std::int32_t seen);

// Bounded views of counts a client could have spoiled.
int ChannelCount(const SrvInfo& info);
int ModuleCount(const SrvInfo& info);
int DacModuleCount(const SrvInfo& info);

}  // namespace velkor
