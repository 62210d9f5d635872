/*
 * Moves 16-bit samples between 1024-byte blocks and circular rings. TakeAdcBatch walks a batch of
 * blocks and tracks the expected block counter in the AdcStreamState shared across batches. It
 * fills counter gaps with zero samples, or drops the rest of the batch when the gap is too wide.
 * It then publishes the write position and lap count in pointer and pointerLaps. WriteSamples and
 * CopyFromRing split each run at the ring's end so that it wraps to slot 0.
 */
#include "knet/core/stream.h"

#include <algorithm>
#include <cstring>

#include "knet/core/wire.h"

namespace knet {

namespace {

std::uint32_t WriteSamples(std::int16_t* ring, std::uint32_t ringSize, std::uint32_t pos,
                           const std::uint8_t* src, std::uint32_t count,
                           std::uint32_t* laps = nullptr) {
    while (count > 0) {
        // A run stops at the ring's end. For example, with ringSize 1000, pos 900 and count 250,
        // 100 samples fill 900..999, pos wraps to 0 and laps grows by one, then 150 fill 0..149
        // and 150 is returned.
        const std::uint32_t run = std::min(count, ringSize - pos);
        if (src != nullptr) {
            std::memcpy(ring + pos, src, std::size_t{run} * 2);
            src += std::size_t{run} * 2;
        } else {
            // A null source writes silence, which is used for blocks that never arrived.
            std::memset(ring + pos, 0, std::size_t{run} * 2);
        }
        pos = (pos + run) % ringSize;
        if (pos == 0 && laps != nullptr)
            ++*laps;
        count -= run;
    }
    return pos;
}

}  // namespace

AdcBatchResult TakeAdcBatch(AdcStreamState& s, const std::uint8_t* blocks, std::size_t count,
                            std::int16_t* ring, std::uint32_t ringSize,
                            std::uint32_t samplesPerBlock, int counterFlag,
                            std::uint32_t blocksPerTransfer) {
    AdcBatchResult r;
    if (count == 0 || ring == nullptr || ringSize == 0)
        return r;
    // Capping at 504 samples keeps each copy to at most 1008 bytes, inside its 1024-byte block.
    samplesPerBlock = std::min<std::uint32_t>(samplesPerBlock, 504);
    std::uint64_t last = 0;
    for (std::size_t b = 0; b < count; ++b) {
        const std::uint8_t* block = blocks + b * 1024;
        const std::uint64_t c = Get64(block, kCounterOffset);
        last = c;
        if (counterFlag == 1)
            ++s.expected;
        // Gaps are filled only once the expected counter is past the first transfer's blocks.
        if (c > s.expected && s.expected > blocksPerTransfer) {
            if (c > s.expected + 200) {
                s.expected = c;
                r.resync = true;
                return r;  // the rest of the batch is dropped, nothing published
            }
            // A bounded loop: at most 100 blocks of zeros (the gap is <= 200).
            while (s.expected < c) {
                s.write = WriteSamples(ring, ringSize, s.write, nullptr, samplesPerBlock, &s.laps);
                // Each zero block advances the expected counter by two. With expected 10 and
                // counter 14, two zero blocks are written.
                s.expected += 2;
            }
        }
        if (c < s.expected)
            s.expected = c;
        if (counterFlag == 0 && !s.started) {
            // The run's first block starts the ring, whatever its counter:
            // every slot a reader is told to read then holds a block the
            // module sent, in the module's order.
            s.expected = c;
            s.write = 0;
        }
        s.started = true;
        if (counterFlag == 0)
            ++s.expected;
        s.write = WriteSamples(ring, ringSize, s.write, block, samplesPerBlock, &s.laps);
        ++s.expected;
        if (s.flag == 0 && counterFlag == 1 && c == 0)
            s.write = 0;
    }
    // A batch ending on counter 0 publishes nothing until something has been published before.
    if (last == 0 && s.flag == 0)
        return r;
    s.pointer = s.write;
    s.pointerLaps = s.laps;
    s.flag = s.expected;
    r.publish = true;
    return r;
}

bool AnyZeroBlock(const std::uint8_t* blocks, std::size_t count) {
    static const std::uint8_t zero[1024] = {};
    for (std::size_t b = 0; b < count; ++b)
        if (std::memcmp(blocks + b * 1024, zero, 1024) == 0)
            return true;
    return false;
}

std::uint32_t CopyFromRing(const std::int16_t* ring, std::uint32_t ringSize, std::uint32_t pos,
                           std::uint8_t* out, std::uint32_t count) {
    while (count > 0) {
        const std::uint32_t run = std::min(count, ringSize - pos);
        std::memcpy(out, ring + pos, std::size_t{run} * 2);
        out += std::size_t{run} * 2;
        pos = (pos + run) % ringSize;
        count -= run;
    }
    return pos;
}

}  // namespace knet
