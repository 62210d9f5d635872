/*
 * Tests the virtual clock that stands in for system time. In its default auto mode a sleep or a
 * timed-out wait moves steady and wall time forward at once. In manual mode a sleeper blocks until
 * Advance carries the clock to its end. ScopedClock installs a virtual clock as what Clock()
 * returns for a scope. Other tests cover the WaitUntilOnClock test helper, the system clock being
 * the default, and a WakeEvent ending clock waits and polls.
 */
#include "velkor/platform/clock.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "velkor/platform/wake_event.h"
#include "velkor/testing/Wait.h"

namespace velkor::platform {
namespace {

using namespace std::chrono_literals;

// Auto mode comes from the default constructor; because ScopedClock is in force, Clock() here
// reaches the virtual clock, so the 40 s sleep returns at once with both times 40 s on.
TEST(VirtualClock, AutoAdvanceRunsLongSleepsInstantly) {
    VirtualClock clock;
    ScopedClock use(clock);
    const Nanoseconds start = Clock().SteadyNow();
    const WallTime wallStart = Clock().WallNow();
    Clock().SleepFor(40s);
    EXPECT_EQ(Clock().SteadyNow() - start, 40s);
    EXPECT_EQ(Clock().WallNow() - wallStart, 40s);
}

TEST(VirtualClock, ManualSleepWaitsForAdvance) {
    VirtualClock clock(VirtualClock::Mode::Manual);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.SleepFor(20s);
        woke = true;
    });
    // Advancing before the sleeper has registered would not wake it, so the test spins until the
    // clock reports a sleep.
    while (clock.Sleeps() == 0)
        std::this_thread::yield();
    clock.Advance(19s);
    // 19 s is one short of the 20 s sleep; the real 5 ms gives a wrongly woken thread time to set
    // the flag before it is checked.
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(woke);
    // This brings the clock to 20 s in all, exactly the sleep's end, which is enough to release
    // it.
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
            // The manual clock is never advanced, so the hour limit cannot pass and only the
            // notification can make this true.
            EXPECT_TRUE(clock.WaitFor(cv, lock, 3600s, [&] { return flag; }));
        }
        notifier.join();
    }
    VirtualClock clock;
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    const Nanoseconds start = clock.SteadyNow();
    // The predicate stays false, so in auto mode the wait times out with false and moves the clock
    // by at least its 20 s.
    EXPECT_FALSE(clock.WaitFor(cv, lock, 20s, [] { return false; }));
    EXPECT_GE(clock.SteadyNow() - start, 20s);
}

TEST(VirtualClock, ManualWaitTimesOutWhenAdvancedPastItsEnd) {
    VirtualClock clock(VirtualClock::Mode::Manual);
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> started{false};
    bool result = true;
    std::thread waiter([&] {
        std::unique_lock lock(m);
        started = true;
        result = clock.WaitFor(cv, lock, 40s, [] { return false; });
    });
    while (!started)
        std::this_thread::yield();
    {
        // The waiter holds the lock until its wait has begun, so its end is fixed.
        std::lock_guard lock(m);
    }
    // 40 s is exactly the wait's length, so the wait times out and returns false.
    clock.Advance(40s);
    waiter.join();
    EXPECT_FALSE(result);
}

TEST(VirtualClock, SetWallMovesOnlyTheWallTime) {
    VirtualClock clock;
    clock.Advance(5s);
    const WallTime moved = WallTime(std::chrono::seconds(1'600'000'000));
    clock.SetWall(moved);
    EXPECT_EQ(clock.WallNow(), moved);
    EXPECT_EQ(clock.SteadyNow(), Nanoseconds(5s));
    clock.Advance(2s);
    EXPECT_EQ(clock.WallNow(), moved + 2s);
}

// The wait tests use for work on a virtual clock: bounded by the clock's
// time, and by real time only while the clock stands still.
TEST(VirtualClock, AWaitOnTheClockEndsWithTheWorkOrAtItsLimitOrWhenTheClockStandsStill) {
    struct Case {
        const char* what;
        // With -1 the work sleeps until stop is set; with 0 it never sleeps, so the clock never
        // moves.
        int steps;  // the work's sleeps of a second before it is done; -1: endless
        std::chrono::milliseconds stall;
        bool done;
    } cases[] = {
        {"work that ends within its limit", 10, 30s, true},
        {"work that runs past its limit", -1, 30s, false},
        {"work that never moves the clock", 0, 200ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualClock clock;
        std::atomic<bool> done{false};
        std::atomic<bool> stop{false};
        std::thread work([&] {
            for (int i = 0; !stop && (c.steps < 0 || i < c.steps); ++i)
                clock.SleepFor(1s);
            // done is set only for work that took steps, so neither endless nor idle work counts
            // as finished.
            done = c.steps > 0;
        });
        // The limit is 1 min of clock time and the stall is real time. Ten 1 s sleeps finish at 10
        // s, giving true. Endless work passes 60 s, giving false. Idle work leaves the clock still
        // for 200 ms, giving false.
        EXPECT_EQ(
            velkor::testing::WaitUntilOnClock([&] { return done.load(); },
                                              [&] { return clock.SteadyNow(); }, 1min, c.stall),
            c.done);
        stop = true;
        work.join();
        if (c.steps < 0) {
            // The endless work had already carried the clock beyond the one-minute limit when the
            // wait gave up.
            EXPECT_GT(clock.SteadyNow(), 1min);
        }
    }
}

TEST(SystemClock, IsTheDefaultAndMovesForward) {
    const Nanoseconds a = Clock().SteadyNow();
    Clock().SleepFor(1ms);
    EXPECT_GE(Clock().SteadyNow() - a, 1ms);
}

}  // namespace
}  // namespace velkor::platform

namespace velkor::platform {
namespace {

using namespace std::chrono_literals;

TEST(WakeEvent, EndsClockWaitsAndPollsWhileSet) {
    // A manual clock never moves here: only the event can end the wait.
    VirtualClock clock(VirtualClock::Mode::Manual);
    ScopedClock use(clock);
    WakeEvent event;
    ASSERT_GE(event.Fd(), 0);
    std::thread setter([&] {
        std::this_thread::sleep_for(2ms);
        event.Set();
    });
    EXPECT_TRUE(event.WaitFor(3600s));
    setter.join();

    // Level-triggered: every later wait and poll ends at once until Reset.
    event.Set();
    EXPECT_TRUE(event.WaitFor(3600s));
    // A zero timeout makes poll only report readiness: 1 while the event is set, 0 after Reset.
    pollfd p{event.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    event.Reset();
    EXPECT_FALSE(event.IsSet());
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_FALSE(event.WaitFor(0s));
}

}  // namespace
}  // namespace velkor::platform
