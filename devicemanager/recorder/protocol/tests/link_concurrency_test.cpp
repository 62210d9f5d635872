// The page's busy flag under two threads: exchanges of one link never overlap
// (at most one command lock held at once) and each thread gets its own reply;
// a stop from another thread (the page closing) ends a format's wait.
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "fake_kadc.h"
#include "velkor/devicemanager/recorder/kadc_link.h"

namespace velkor::recorder {
namespace {

using testing::fake_kadc;
using testing::Reply;

TEST(LinkConcurrency, ExchangesOfTwoThreadsNeverOverlap) {
    fake_kadc k;
    // The recorder answers each request with its own code; a clock reply
    // carries a valid time.
    k.responder = [](const SR_COMMAND_BLOCK& request, fake_kadc& self) {
        SR_COMMAND_BLOCK reply = Reply(request.Code());
        reply.SetU16(8, 0x645C);
        reply.SetU16(12, 15);
        reply.SetU16(14, 3);
        reply.SetU16(16, 41);
        self.Queue(reply);
    };
    kadc_link link(14, 0, {&k, nullptr});
    ASSERT_TRUE(link.Open());
    constexpr int kRounds = 300;
    std::atomic<int> failures{0};
    std::jthread clock_thread([&] {
        for (int i = 0; i < kRounds; ++i)
            if (link.ReadClock() != recorder_time{2021, 3, 15, 12, 34, 56})
                ++failures;
    });
    std::jthread apply_thread([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!link.Apply().ok())
                ++failures;
            if (!link.Delete("REC.DAT").ok())
                ++failures;
        }
    });
    clock_thread.join();
    apply_thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(k.most_holders.load(), 1);
    EXPECT_EQ(k.RepliesLeft(), 0u);
}

TEST(LinkConcurrency, AStopFromAnotherThreadEndsAFormatsWait) {
    fake_kadc k;  // never answers a poll
    std::atomic<bool> formatting{false};
    std::atomic<int> polls{0};
    k.send_rc = [&](const SR_COMMAND_BLOCK& b, std::size_t) {
        if (b.Code() == SR_CMD_FORMAT)
            formatting = true;
        if (b.Code() == SR_CMD_POLL)
            ++polls;
        return 0;
    };
    kadc_link link(14, 0, {&k, nullptr});  // the real clock: a second between polls
    ASSERT_TRUE(link.Open());
    std::stop_source stop;
    transfer_result result;
    std::jthread format([&] { result = link.Format(stop.get_token()); });
    while (!formatting)
        std::this_thread::yield();
    stop.request_stop();
    format.join();
    EXPECT_EQ(result.status, transfer_status::cancelled);
    EXPECT_LE(polls.load(), 1);
}

}  // namespace
}  // namespace velkor::recorder
