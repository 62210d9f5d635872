// The inner loops of the reader. Sample conversion: interleaved frames of a
// module's ring into one float stream per channel, with each channel's scale
// and offset and its largest and smallest raw sample. Each sample is
// converted, scaled and offset with a rounding to float after each step,
// exactly as the vector operations ippsConvert, ippsMulC and ippsSubC would
// one after the other, but in one pass over the memory. The decimation's dot
// products (declared with the rings) are made here too, with the same flags.
#pragma once

#include <cstdint>

namespace velkor::dataserver {

inline constexpr int kMaxFrameChannels = 32;

// 16-bit samples, one word each. `channels` is 1..32; hi[c] and lo[c] grow
// to take in channel c's samples.
void ConvertFrames16(const std::int16_t* src, std::int32_t frames, int channels, const float* scale,
                     const float* offset, float* const* out, std::int32_t* hi, std::int32_t* lo);

// 32-bit samples, two words each, low word first; bit 0 of every float written
// is cleared (it carries the module's time marker).
void ConvertFrames32(const std::int16_t* src, std::int32_t frames, int channels, const float* scale,
                     const float* offset, float* const* out, std::int32_t* hi, std::int32_t* lo);

}  // namespace velkor::dataserver
