// From a module's ring of raw interleaved samples to calibrated floats in each
// channel's level-0 ring: the scale and offset of every channel, the poll that
// finds what is new, the split per channel with its peak level, and the
// monitor that copies what a DAC played into its generator channel.
#pragma once

#include <cstdint>

#include "velkor/dataserver/ChannelTable.h"
#include "velkor/dataserver/ServerContext.h"

namespace velkor::dataserver {

// Poll results.
inline constexpr std::int32_t kPollNothing = 0;
inline constexpr std::int32_t kPollModified = 1;
inline constexpr std::int32_t kPollChannels = 2;
inline constexpr std::int32_t kPollDacModified = 3;
inline constexpr std::int32_t kPollLost = 22;

// Scale, offset and full scale of every slot in use.
void ComputeChannelScales(ServerContext& ctx);

// Fetches module `m`'s block into `block`; a status other than 0 closes the
// module and adds to `errorSum`. `ok` tells whether `block` holds a fresh
// block.
std::int32_t PollAdcModule(ServerContext& ctx, int m, knet::AdcInfo* block, std::int32_t* errorSum,
                           bool* ok = nullptr);

// Words of whole frames to take (at least a frame and a word stay behind);
// sets the block's Pointer to the end of what is taken.
std::int32_t CountNewSamples(ServerContext& ctx, int m, knet::AdcInfo* block);

// Splits `words` new words of module `m` into its channels' level-0 rings as
// calibrated floats, and advances the module's consumption position.
void ConvertModule(ServerContext& ctx, int m, std::int32_t words, const SlotMap& slots);

// The DAC monitor of DAC module `d`; `changes` is the reader's change count of
// the pass, raised when the module reports a change. Returns the poll result.
std::int32_t ServeDacModule(ServerContext& ctx, int d, int* changes);

// Output latency of a DAC module, in words.
std::int32_t DacLatency(int type, double freqAdc, double freqDac);

}  // namespace velkor::dataserver
