/*
 * Checks ReceiveQueue against a deque model for order and size while uneven appends and takes wrap
 * its ring, and checks that DropWholeUnits removes only whole multiples of the unit.
 */
#include "buscore/netlib/ReceiveQueue.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <vector>

namespace {

using netlib::ReceiveQueue;

TEST(ReceiveQueue, KeepsOrderAcrossTheRingsEndAndStopsAtItsCapacity) {
    ReceiveQueue q(10);
    std::deque<std::uint8_t> model;
    std::uint8_t next = 0;
    // Uneven appends and takes walk the head around the ring several times.
    for (int round = 0; round < 20; ++round) {
        std::vector<std::uint8_t> in(static_cast<std::size_t>(round % 7 + 1));
        for (auto& b : in)
            b = next++;
        const std::size_t room = q.Room();
        const std::size_t taken = q.Append(in.data(), in.size());
        EXPECT_EQ(taken, std::min(room, in.size()));
        // Rewinding next keeps the bytes offered to the queue one unbroken sequence, so each byte
        // taken can be compared with the model's front.
        next = static_cast<std::uint8_t>(next - (in.size() - taken));  // refused bytes come again
        model.insert(model.end(), in.begin(), in.begin() + static_cast<long>(taken));
        std::uint8_t out[10];
        const std::size_t got = q.Take(out, static_cast<std::size_t>(round % 4 + 1));
        for (std::size_t i = 0; i < got; ++i) {
            EXPECT_EQ(out[i], model.front());
            model.pop_front();
        }
        EXPECT_EQ(q.Size(), model.size());
        EXPECT_LE(q.Size(), q.Capacity());
    }
}

TEST(ReceiveQueue, DropsOnlyWholeUnits) {
    ReceiveQueue q(64);
    std::vector<std::uint8_t> in(25);
    std::iota(in.begin(), in.end(), 0);
    q.Append(in.data(), in.size());
    // 25 bytes hold two 12-byte units: 24 bytes go and only byte 24 stays.
    q.DropWholeUnits(12);
    ASSERT_EQ(q.Size(), 1u);
    std::uint8_t last = 0;
    q.Take(&last, 1);
    EXPECT_EQ(last, 24);
    q.Append(in.data(), 11);
    // 11 bytes are less than one unit, so nothing is dropped.
    q.DropWholeUnits(12);
    EXPECT_EQ(q.Size(), 11u);
    q.Clear();
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_EQ(q.Append(in.data(), 3), 3u);  // usable again after Clear
}

}  // namespace
