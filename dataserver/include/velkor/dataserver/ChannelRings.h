// The float rings of "MySharedData": five per channel slot (the samples at
// the channel's rate and four copies decimated by 10, 100, 1000 and 10000),
// their placement, their counters, and the decimation that fills levels 1 to
// 4 on every reader pass.
#pragma once

#include <array>
#include <cstdint>

#include "velkor/dataserver/ServerContext.h"

namespace velkor::dataserver {

// The decimation filter: 173 symmetric low-pass taps; one output per 10
// inputs, and a level keeps its newest 183 samples (taps plus one step) for
// the next pass.
inline constexpr int kDecimationTaps = 173;
inline constexpr int kDecimationStep = 10;
inline constexpr int kDecimationMargin = 183;
extern const std::array<float, kDecimationTaps> kDecimationFilter;

// The filter outputs of a decimation run: out[k] is the dot product of `taps`
// samples from src + k * step with `filter`, for k below `count`, with the
// same bits as ippsDotProd_32f gives for each; several are made at a time.
void DotProducts(const float* src, std::int32_t count, std::int32_t step, const float* filter,
                 int taps, float* out);

// Places the rings of every slot whose level base is -1, end to end in slot
// order, and zeroes them; then clears the per-slot accounting (the samples a
// ring holds are kept). With `onlyIfFree` nothing happens once the rings are
// placed.
void AllocateChannelRings(ServerContext& ctx, std::int32_t onlyIfFree);

// Brings the pages of every ring of the slots in use into memory, so that
// the reader's first passes do not pay for them; done before acquisition
// starts, on the thread that starts it. Values are left as they are.
void TouchChannelRings(ServerContext& ctx);

// With `keep` 0 clears the positions and counters of all 800 ring records;
// otherwise nothing.
void ResetChannelCounters(ServerContext& ctx, std::int32_t keep);

// One decimation run over every slot in use, levels 0 to 3 into 1 to 4.
void Decimate(ServerContext& ctx);

// Per-pass accounting of level 0 (`Total`), and of the samples clients wrote
// into their virtual channels.
void AccountLevel0(ServerContext& ctx);

// Brings the positions of every level of a client-written channel in line
// with what the client wrote this pass.
void AlignVirtualLevels(ServerContext& ctx);

// Where `len` new level-0 samples of `slot` go: the rest of the ring, then its
// start. When `len` exceeds the ring only its newest ring's worth is kept:
// `Skip` leading samples are dropped. False when the slot has no valid ring.
struct Level0Write {
    float* Part[2] = {nullptr, nullptr};
    std::int32_t Len[2] = {0, 0};
    std::int32_t Skip = 0;
};
bool BeginLevel0(ServerContext& ctx, int slot, std::int32_t len, Level0Write* write);
// Advances the slot's level-0 write position and pending count by `len`.
void CommitLevel0(ServerContext& ctx, int slot, std::int32_t len);

// How many samples of its current series a channel's rings hold: `Spare[1]`
// of its ring record counts the samples written to level 0 since the ring was
// last emptied (zeroed, given to another channel, its positions set anew),
// stopping at the largest int32. A channel whose count is 0 has no samples
// yet, whatever its rings read (zeros, or what another channel left there).
inline constexpr int kHeldSpare = 1;
// The ring no longer holds anything of the channel's series.
void EmptyLevel0(SrvPhysChan& p);
// The newest samples of `level` that belong to the series: at most a ring's
// worth, and of the decimated levels only outputs whose filter saw none but
// held samples. A client shows no more than these as the channel's samples.
std::int32_t HeldSamples(const SrvPhysChan& p, int level);

// A client's read: the newest `count` samples of `level` of `slot` before its
// write position, oldest first, into `out`. Returns how many were copied (0
// when the slot or its ring is not valid); the positions are checked, so a
// block in any state cannot make the reader leave the memory. `end`, when
// given, receives the write position the samples end at.
int ReadLatest(const SrvInfo& info, const float* data, std::size_t floats, int slot, int level,
               int count, float* out, std::int32_t* end = nullptr);

}  // namespace velkor::dataserver
