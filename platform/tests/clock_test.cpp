#include "velkor/platform/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace velkor::platform {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, AutoAdvanceRunsLongSleepsInstantly) {
    VirtualClock clock;
    ScopedClock use(clock);
    const auto realStart = std::chrono::steady_clock::now();
    const Nanoseconds start = Clock().SteadyNow();
    const WallTime wallStart = Clock().WallNow();
    Clock().SleepFor(40s);
    EXPECT_EQ(Clock().SteadyNow() - start, 40s);
    EXPECT_EQ(Clock().WallNow() - wallStart, 40s);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 5s);
}

TEST(VirtualClock, ManualSleepWaitsForAdvance) {
    VirtualClock clock(VirtualClock::Mode::Manual);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.SleepFor(20s);
        woke = true;
    });
    while (clock.Sleeps() == 0)
        std::this_thread::yield();
    clock.Advance(19s);
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(woke);
    clock.Advance(1s);
    sleeper.join();
    EXPECT_TRUE(woke);
}

TEST(VirtualClock, WaitEndsOnNotificationOrTimeout) {
    {
        VirtualClock clock(VirtualClock::Mode::Manual);
        std::mutex m;
        std::condition_variable cv;
        bool flag = false;
        std::thread notifier([&] {
            std::this_thread::sleep_for(2ms);
            {
                std::lock_guard lock(m);
                flag = true;
            }
            cv.notify_all();
        });
        {
            std::unique_lock lock(m);
            EXPECT_TRUE(clock.WaitFor(cv, lock, 3600s, [&] { return flag; }));
        }
        notifier.join();
    }
    VirtualClock clock;
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    const Nanoseconds start = clock.SteadyNow();
    EXPECT_FALSE(clock.WaitFor(cv, lock, 20s, [] { return false; }));
    EXPECT_GE(clock.SteadyNow() - start, 20s);
}

TEST(SystemClock, IsTheDefaultAndMovesForward) {
    const Nanoseconds a = Clock().SteadyNow();
    Clock().SleepFor(1ms);
    EXPECT_GE(Clock().SteadyNow() - a, 1ms);
}

}  // namespace
}  // namespace velkor::platform
