/*
 * Checks SecondsSince and CStopwatch against a virtual clock installed for each test, and checks
 * the decimal output of UIntToWString into a reused string.
 */
#include "buscore/records/TimeUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "buscore/records/Stopwatch.h"
#include "velkor/platform/clock.h"

namespace {

using namespace std::chrono_literals;
using velkor::platform::ScopedClock;
using velkor::platform::SYSTEMTIME;
using velkor::platform::VirtualClock;

TEST(TimeUtils, SecondsSinceOnTheVirtualClock) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    SYSTEMTIME start;
    EXPECT_EQ(&GetSystemTimeNow(start), &start);
    EXPECT_EQ(start, (SYSTEMTIME{2023, 11, 2, 14, 22, 13, 20, 0}));
    EXPECT_EQ(SecondsSince(start), 0.0);

    clock.Advance(2345678us);  // whole milliseconds only: 2.345 s
    EXPECT_DOUBLE_EQ(SecondsSince(start), 2.345);

    const SYSTEMTIME future{2023, 11, 2, 14, 22, 13, 30, 250};
    // The clock now reads second 22.345 and the future time second 30.250, so the difference is
    // -7.905.
    EXPECT_DOUBLE_EQ(SecondsSince(future), -7.905);

    // An invalid time counts as the start of 1601.
    const SYSTEMTIME invalid{2023, 13, 0, 1, 0, 0, 0, 0};
    EXPECT_DOUBLE_EQ(SecondsSince(invalid), 13344473602345 / 1000.0);
}

TEST(TimeUtils, UIntToWStringWritesDecimal) {
    // The old contents are replaced and the same string is returned, so the call works inside an
    // expression.
    std::string out = "old";
    EXPECT_EQ(UIntToWString(out, 0), "0");
    EXPECT_EQ(&UIntToWString(out, 3), &out);
    EXPECT_EQ(out, "3");
    EXPECT_EQ(UIntToWString(out, std::numeric_limits<std::uint32_t>::max()), "4294967295");
    EXPECT_EQ("COM" + UIntToWString(out, 17), "COM17");
}

// ElapsedMs and NowSeconds follow the installed clock's steady time, and Restart brings the
// elapsed time back to zero.
TEST(Stopwatch, MeasuresOnTheSteadyClock) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    CStopwatch watch;
    EXPECT_EQ(watch.ElapsedMs(), 0.0);
    clock.Advance(1500us);
    EXPECT_DOUBLE_EQ(watch.ElapsedMs(), 1.5);
    const double now = watch.NowSeconds();
    clock.Advance(2s);
    EXPECT_DOUBLE_EQ(watch.NowSeconds() - now, 2.0);
    watch.Restart();
    EXPECT_EQ(watch.ElapsedMs(), 0.0);
}

}  // namespace
