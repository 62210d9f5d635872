/*
 * Tests the stream helpers through TakeAdcBatch on a 64-sample ring with 4 samples per block.
 * Batches built by BlocksOf go in, and each test checks the published position, laps, flag and
 * ring contents it expects. Stream bundles one AdcStreamState with its ring, so a test can feed
 * several batches into the same state in order. The last tests cover AnyZeroBlock on raw blocks
 * and CopyFromRing on a small ring.
 */
#include "knet/core/stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "knet/core/wire.h"

namespace knet {
namespace {

constexpr std::uint32_t kSpb = 4;
constexpr std::uint32_t kRing = 64;

// Blocks of kSpb samples whose value is the block's counter plus one.
std::vector<std::uint8_t> BlocksOf(const std::vector<std::uint64_t>& counters) {
    // Each block is 1024 bytes. Samples take the first 2 * kSpb bytes, the counter sits at
    // kCounterOffset, and every other byte stays zero.
    std::vector<std::uint8_t> out(counters.size() * 1024, 0);
    std::size_t b = 0;
    for (std::uint64_t c : counters) {
        for (std::uint32_t i = 0; i < kSpb; ++i)
            Put16(out.data() + b * 1024, 2 * i, static_cast<std::uint32_t>(c + 1));
        Put64(out.data() + b * 1024, kCounterOffset, c);
        ++b;
    }
    return out;
}

struct Stream {
    AdcStreamState s;
    // Starts at -1 so untouched cells differ from both real samples and zero fill.
    std::vector<std::int16_t> ring = std::vector<std::int16_t>(kRing, -1);
    AdcBatchResult Take(std::initializer_list<std::uint64_t> counters, int flag) {
        const auto b = BlocksOf(counters);
        return TakeAdcBatch(s, b.data(), counters.size(), ring.data(), kRing, kSpb, flag, 64);
    }
};

TEST(AdcStream, E611StartOverwritesTheFirstBlock) {
    Stream r;
    // Under flag 1, counters 0, 2 and 4 publish only two blocks. The test expects counter 2's
    // block at ring[0], so the counter 0 block is written over. The flag becomes 5, one past the
    // last counter 4.
    EXPECT_TRUE(r.Take({0, 2, 4}, 1).publish);
    EXPECT_EQ(r.s.pointer, 2 * kSpb);
    EXPECT_EQ(r.s.flag, 5u);
    EXPECT_EQ(r.ring[0], 3);  // counter 2 wrote over counter 0
    EXPECT_EQ(r.ring[kSpb], 5);
}

TEST(AdcStream, E622StartAlignsOnTheFirstCounter) {
    // Whatever the run's first counter and however the first blocks are
    // batched, the ring from 0 to the published position holds the module's
    // blocks in order and nothing else.
    const struct {
        const char* what;
        std::vector<std::vector<std::uint64_t>> batches;
    } cases[] = {
        {"from 0, one by one", {{0}, {2}, {4}, {6}}},
        {"from 0, one batch", {{0, 2, 4, 6, 8, 10}}},
        {"from 6", {{6, 8}, {10, 12}}},
        {"from 62, across the window", {{62, 64, 66, 68}}},
        {"from a running module", {{1000}, {1002, 1004}}},
    };
    // Every case sends at most 6 blocks, 24 samples, which is less than the 64-sample ring. So
    // ring index i maps straight to sent[i / kSpb] without wrapping.
    for (const auto& c : cases) {
        Stream r;
        std::vector<std::uint64_t> sent;
        for (const auto& batch : c.batches) {
            const auto b = BlocksOf(batch);
            TakeAdcBatch(r.s, b.data(), batch.size(), r.ring.data(), kRing, kSpb, 0, 64);
            sent.insert(sent.end(), batch.begin(), batch.end());
        }
        ASSERT_EQ(r.s.pointer, sent.size() * kSpb) << c.what;
        // Under flag 0 the published flag is the last counter plus 2; for the running-module case
        // that is 1004 + 2 = 1006.
        EXPECT_EQ(r.s.flag, sent.back() + 2) << c.what;
        for (std::uint32_t i = 0; i < r.s.pointer; ++i)
            ASSERT_EQ(r.ring[i], static_cast<std::int16_t>(sent[i / kSpb] + 1))
                << c.what << " " << i;
    }
}

TEST(AdcStream, PublishedLapsCountTheWraps) {
    Stream r;
    // 16 blocks of 4 samples fill the 64-sample ring exactly once.
    std::vector<std::uint64_t> counters;
    // Counters 0 to 38 in steps of 2 are 20 blocks, or 80 samples. That is one full lap of 64 plus
    // 16 more, hence pointerLaps 1 and pointer 16.
    for (std::uint64_t c = 0; c < 40; c += 2)
        counters.push_back(c);
    const auto b = BlocksOf(counters);
    ASSERT_TRUE(
        TakeAdcBatch(r.s, b.data(), counters.size(), r.ring.data(), kRing, kSpb, 0, 64).publish);
    EXPECT_EQ(r.s.pointerLaps, 1u);
    EXPECT_EQ(r.s.pointer, (20 * kSpb) % kRing);
}

TEST(AdcStream, NothingPublishedForALoneZeroCounter) {
    Stream r;
    // A batch holding only counter 0 publishes nothing and leaves flag at 0, unlike the first test
    // where later counters follow it.
    EXPECT_FALSE(r.Take({0}, 1).publish);
    EXPECT_EQ(r.s.flag, 0u);
}

TEST(AdcStream, GapsAreZeroFilledJumpsResynchronisedRestartsFollowed) {
    const struct {
        const char* what;
        int flag;
        std::uint64_t next;
        bool resync;
        std::uint32_t advance;  // samples the batch moves the position
    } cases[] = {
        {"in order", 1, 101, false, kSpb},      {"gap of 10", 1, 111, false, 6 * kSpb},
        {"jump over 200", 1, 400, true, 0},     {"counter back", 1, 20, false, kSpb},
        {"E622 in order", 0, 102, false, kSpb}, {"E622 gap of 10", 0, 112, false, 6 * kSpb},
        {"E622 jump", 0, 500, true, 0},
    };
    for (const auto& c : cases) {
        // Streaming past the start-up window: the last block was 99 (E611,
        // which expects one past it) or 100 (E622, which expects the next).
        Stream r;
        // The state is set by hand as if past start-up, so the batch is judged against expected
        // alone.
        r.s.flag = 1;
        r.s.started = true;
        r.s.expected = c.flag == 1 ? 100 : 102;
        const std::uint32_t before = r.s.write;
        const AdcBatchResult res = r.Take({c.next}, c.flag);
        EXPECT_EQ(res.resync, c.resync) << c.what;
        // write may wrap past kRing, so the distance is taken modulo kRing, and a resync case
        // expects 0. Example for a gap of 10 under flag 1: 111 - 101 = 10 means five missing
        // blocks plus the new one, 6 * kSpb = 24 samples.
        EXPECT_EQ((r.s.write + kRing - before) % kRing, c.advance % kRing) << c.what;
        if (c.advance > kSpb) {
            // All samples ahead of the new block must be zero; in the gap cases that is 20
            // samples.
            for (std::uint32_t i = 0; i < c.advance - kSpb; ++i)
                EXPECT_EQ(r.ring[(before + i) % kRing], 0) << c.what;
        }
    }
}

TEST(AdcStream, ZeroBlockEndsTheDrain) {
    auto blocks = BlocksOf({4, 6});
    EXPECT_FALSE(AnyZeroBlock(blocks.data(), 2));
    // Zeroes the whole second block, counter included.
    std::fill(blocks.begin() + 1024, blocks.end(), 0);
    EXPECT_TRUE(AnyZeroBlock(blocks.data(), 2));
}

TEST(DacStream, CopiesWrapAroundTheRing) {
    std::vector<std::int16_t> ring(10);
    for (int i = 0; i < 10; ++i)
        ring[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i);
    std::uint8_t out[16] = {};
    // Reading 4 samples from index 8 of a 10-sample ring gives 8, 9, 0, 1. The expected return of
    // 2 is (8 + 4) % 10.
    EXPECT_EQ(CopyFromRing(ring.data(), 10, 8, out, 4), 2u);
    EXPECT_EQ(Get16(out, 0), 8);
    EXPECT_EQ(Get16(out, 4), 0);
    EXPECT_EQ(Get16(out, 6), 1);
}

}  // namespace
}  // namespace knet
