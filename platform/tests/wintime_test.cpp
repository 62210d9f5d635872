/*
 * Tests the Windows-style time conversions: FILETIME and SYSTEMTIME at known instants and with
 * invalid fields, Unix seconds, local time under a TZ the test sets, the current time from an
 * injected virtual clock, and variant dates with their day counts. Inputs come from St, and most
 * checks convert one way and then back.
 */
#include "velkor/platform/wintime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "velkor/platform/clock.h"

namespace velkor::platform {
namespace {

// Builds a SYSTEMTIME from calendar fields, with the time of day at midnight by default;
// wDayOfWeek is left to the caller, so expected values below set it themselves.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    SYSTEMTIME st;
    st.wYear = static_cast<std::uint16_t>(y);
    st.wMonth = static_cast<std::uint16_t>(mo);
    st.wDay = static_cast<std::uint16_t>(d);
    st.wHour = static_cast<std::uint16_t>(h);
    st.wMinute = static_cast<std::uint16_t>(mi);
    st.wSecond = static_cast<std::uint16_t>(s);
    st.wMilliseconds = static_cast<std::uint16_t>(ms);
    return st;
}

TEST(FileTime, KnownInstants) {
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(St(1601, 1, 1), ft));
    EXPECT_EQ(ToU64(ft), 0u);
    ASSERT_TRUE(SystemTimeToFileTime(St(1970, 1, 1), ft));
    // The FILETIME count of 1601-01-01 is zero, so the Unix epoch lands exactly on the library's
    // constant.
    EXPECT_EQ(ToU64(ft), kUnixEpochAsFileTime);
    ASSERT_TRUE(SystemTimeToFileTime(St(2024, 2, 29, 12, 30, 15, 250), ft));
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(ft, back));
    EXPECT_EQ(back, [] {
        auto st = St(2024, 2, 29, 12, 30, 15, 250);
        // 2024-02-29 also checks that a leap day converts and comes back whole.
        st.wDayOfWeek = 4;  // Thursday
        return st;
    }());
}

TEST(FileTime, InvalidFieldsAreRefused) {
    const SYSTEMTIME bad[] = {
        St(1600, 12, 31),
        St(30828, 1, 1),
        St(2023, 0, 1),
        St(2023, 13, 1),
        St(2023, 2, 29),
        St(2023, 4, 31),
        St(2023, 1, 0),
        St(2023, 1, 1, 24),
        St(2023, 1, 1, 0, 60),
        St(2023, 1, 1, 0, 0, 60),
        St(2023, 1, 1, 0, 0, 0, 1000),
    };
    for (const auto& st : bad) {
        // A sentinel value: every refused conversion must leave the output as it was.
        FILETIME ft{7, 7};
        EXPECT_FALSE(SystemTimeToFileTime(st, ft))
            << st.wYear << "-" << st.wMonth << "-" << st.wDay;
        EXPECT_EQ(ToU64(ft), ToU64(FILETIME{7, 7}));
    }
    SYSTEMTIME out;
    // A count with its top bit set is refused on the way back.
    EXPECT_FALSE(FileTimeToSystemTime(ToFileTime(0x8000000000000000ULL), out));
}

TEST(UnixSeconds, ConvertBothWaysAroundTheEpoch) {
    // The values include one second before the epoch, the last second of its first day and
    // -2208988800, which is 1900-01-01 (25567 days of 86400 s).
    for (std::int64_t s : {0LL, -1LL, 86399LL, 1700000000LL, -2208988800LL}) {
        SYSTEMTIME st;
        ASSERT_TRUE(UnixSecondsToSystemTime(s, st)) << s;
        EXPECT_EQ(SystemTimeToUnixSeconds(st), s);
    }
    SYSTEMTIME st;
    ASSERT_TRUE(UnixSecondsToSystemTime(-1, st));
    EXPECT_EQ(st, [] {
        auto e = St(1969, 12, 31, 23, 59, 59);
        e.wDayOfWeek = 3;
        return e;
    }());
    // 11644473600 s separate 1601 and 1970, so this is one second before FILETIME zero and is
    // refused.
    EXPECT_FALSE(UnixSecondsToSystemTime(-11644473601LL, st));
}

// Saves TZ in SetUp and restores or removes it in TearDown, calling tzset each time so the C
// library reads the zone again and no later test inherits it.
class WithTimeZone : public ::testing::Test {
protected:
    void SetZone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    void SetUp() override {
        if (const char* t = std::getenv("TZ"))
            saved_ = t;
    }
    std::optional<std::string> saved_;
};

TEST_F(WithTimeZone, LocalTimeFollowsTheZoneIncludingSummerTime) {
    SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
    SYSTEMTIME local;
    SYSTEMTIME utc;
    // In January the zone is one hour ahead, so 10:00 UTC becomes 11:00.
    ASSERT_TRUE(UtcToLocal(St(2024, 1, 15, 10), local));
    EXPECT_EQ(local.wHour, 11);
    ASSERT_TRUE(UtcToLocal(St(2024, 7, 15, 10), local));
    EXPECT_EQ(local.wHour, 12);
    // In July it is two hours ahead, and milliseconds pass through unchanged.
    ASSERT_TRUE(LocalToUtc(St(2024, 7, 15, 12, 0, 0, 5), utc));
    EXPECT_EQ(utc.wHour, 10);
    EXPECT_EQ(utc.wMilliseconds, 5);
    EXPECT_FALSE(UtcToLocal(St(2024, 2, 30), local));
}

TEST(Now, ReadsTheInjectedClock) {
    // AutoAdvance starts from 1700000000 s plus 123 ms, which the assertions read as 2023-11-14
    // 22:13:20.123 UTC.
    VirtualClock clock(VirtualClock::Mode::AutoAdvance,
                       WallTime(std::chrono::seconds(1700000000) + std::chrono::milliseconds(123)));
    ScopedClock use(clock);
    const SYSTEMTIME now = GetSystemTime();
    EXPECT_EQ(now.wYear, 2023);
    EXPECT_EQ(now.wMonth, 11);
    EXPECT_EQ(now.wDay, 14);
    EXPECT_EQ(now.wHour, 22);
    EXPECT_EQ(now.wMinute, 13);
    EXPECT_EQ(now.wSecond, 20);
    EXPECT_EQ(now.wMilliseconds, 123);
}

TEST(VariantTime, KnownDatesBothWays) {
    struct Case {
        SYSTEMTIME st;
        double date;
    };
    const Case cases[] = {
        {St(1899, 12, 30), 0.0},
        {St(1899, 12, 30, 6), 0.25},
        {St(1899, 12, 29, 6), -1.25},
        {St(1900, 1, 1, 12), 2.5},
        {St(2000, 1, 1), 36526.0},
        {St(100, 1, 1), -657434.0},
        // The first day of the year 100 has its afternoon too.
        {St(100, 1, 1, 12), -657434.5},
        {St(1737, 10, 17, 3), -59243.125},
    };
    // Each case is checked both ways; the day of week coming back is zeroed to match the case.
    for (const auto& c : cases) {
        double d = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(c.st, d));
        EXPECT_DOUBLE_EQ(d, c.date);
        SYSTEMTIME back;
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, back));
        back.wDayOfWeek = 0;
        EXPECT_EQ(back, c.st) << c.date;
    }
}

TEST(VariantTime, RoundsToTheSecondAndRefusesOutOfRange) {
    SYSTEMTIME st;
    // 0.4 s after midnight rounds down to second 0, and 0.4 s before rounds up to 2000-01-01 00:00
    // rather than 1999-12-31 23:59:59.
    ASSERT_TRUE(VariantTimeToSystemTime(36526.0 + 0.4 / 86400.0, st));
    EXPECT_EQ(st.wSecond, 0);
    ASSERT_TRUE(VariantTimeToSystemTime(36526.0 - 0.4 / 86400.0, st));
    EXPECT_EQ(st.wYear, 2000);
    EXPECT_EQ(st.wHour, 0);
    // One day before the year 100's first day, which is -657434.
    EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, st));
    EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, st));
    double d;
    // Years before 100 cannot become variant dates.
    EXPECT_FALSE(SystemTimeToVariantTime(St(99, 12, 31), d));
}

// Time runs on through the epoch in the day count: an hour added to
// 1899-12-29 23:30 is 1899-12-30 00:30, and three hours to 1737-10-17 00:00
// are 03:00 of that day, not of the day after.
TEST(VariantTime, DayCountsRunOnThroughTheEpoch) {
    // A variant date keeps its whole days signed but counts the fraction forward from that day's
    // midnight; the day count is the plain signed distance from the epoch. So -1.25 is 1899-12-29
    // 06:00, 18 hours before the epoch: -0.75.
    struct Case {
        double date;
        double days;
    };
    const Case cases[] = {
        {0.0, 0.0},
        {0.25, 0.25},
        {-0.25, 0.25},
        {-1.25, -0.75},
        {-1.0, -1.0},
        {-2.5, -1.5},
        {-59243.125, -59242.875},
        {36526.75, 36526.75},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(VariantTimeToDayCount(c.date), c.days) << c.date;
        // -0.25 and 0.25 name the same moment, and only 0.25 comes back.
        if (c.date != -0.25) {  // 0.25 is the same moment, the usual way
            EXPECT_DOUBLE_EQ(DayCountToVariantTime(c.days), c.date) << c.days;
        }
    }
    SYSTEMTIME st;
    // -1 - 23.5/24 is 1899-12-29 23:30, day count -0.0208; adding 1/24 gives +0.0208, which is
    // variant 0.0208, or 00:30 on the epoch day.
    const double later = DayCountToVariantTime(VariantTimeToDayCount(-1.0 - 23.5 / 24) + 1.0 / 24);
    ASSERT_TRUE(VariantTimeToSystemTime(later, st));
    st.wDayOfWeek = 0;
    EXPECT_EQ(st, St(1899, 12, 30, 0, 30)) << later;
    ASSERT_TRUE(VariantTimeToSystemTime(
        DayCountToVariantTime(VariantTimeToDayCount(-59243.0) + 0.125), st));
    st.wDayOfWeek = 0;
    EXPECT_EQ(st, St(1737, 10, 17, 3));
    // A count a rounding below a whole day is that day.
    EXPECT_EQ(DayCountToVariantTime(-1e-18), 0.0);
}

}  // namespace
}  // namespace velkor::platform
