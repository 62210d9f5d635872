// Moving streamed samples between the module's 1024-byte blocks and the
// shared rings, keeping the ring position aligned with the module's block
// counter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace knet {

inline constexpr std::size_t kCounterOffset = 1016;

struct AdcStreamState {
    std::uint32_t write = 0;        // W, samples
    std::uint64_t expected = 0;     // E
    std::uint32_t laps = 0;         // times W wrapped to the start of the ring
    bool started = false;           // a block of this run was taken
    std::uint64_t flag = 0;         // published counter (0 until the first publication)
    std::uint32_t pointer = 0;      // published position
    std::uint32_t pointerLaps = 0;  // laps of the published position
};

struct AdcBatchResult {
    bool publish = false;  // Pointer/Flag changed: announce the position
    bool resync = false;   // the counter jumped: Modify + 1, announce the block
};

// Takes `count` ADC blocks (1024 bytes each) into `ring` (ringSize samples).
AdcBatchResult TakeAdcBatch(AdcStreamState& s, const std::uint8_t* blocks, std::size_t count,
                            std::int16_t* ring, std::uint32_t ringSize,
                            std::uint32_t samplesPerBlock, int counterFlag,
                            std::uint32_t blocksPerTransfer);

// A block of 256 zero 32-bit words ends the drain after a stop.
bool AnyZeroBlock(const std::uint8_t* blocks, std::size_t count);

// Copies `count` samples from the ring at `pos` (wrapping) to `out`; returns
// the new position.
std::uint32_t CopyFromRing(const std::int16_t* ring, std::uint32_t ringSize, std::uint32_t pos,
                           std::uint8_t* out, std::uint32_t count);

}  // namespace knet
