/*
 * Checks conversions between OLE dates (days from 30.12.1899, with the fraction as time of day),
 * the text form "dd.mm.yyyy hh:mm:ss.fff" and TimeStamp. ParseDateTime reads leniently and gives 0
 * for any part it cannot read. ParseWholeDateTime takes a text only whole and leaves its output
 * untouched when it refuses one. FormatDateTime rounds to a step, and its text must read back
 * unchanged, even before the origin, where days count back but the time of day counts forward.
 * Tests that need "today" install a VirtualClock, and the bias test changes TZ and then restores
 * it.
 */
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "seismic/DateTimeText.h"
#include "seismic/Exception.h"
#include "seismic/TimeStamp.h"
#include "velkor/platform/clock.h"

namespace seismic {
namespace {

// Day 0 is the origin itself, so an impossible day such as 31 February, or a two-digit year such
// as 99, cannot be told apart from it by value.
TEST(OleDate, DaysOfKnownDates) {
    EXPECT_EQ(OleDateOfDay(1970, 1, 1), 25569.0);
    EXPECT_EQ(OleDateOfDay(2013, 3, 15), 41348.0);
    EXPECT_EQ(OleDateOfDay(1899, 12, 30), 0.0);
    EXPECT_EQ(OleDateOfDay(2013, 2, 31), 0.0);  // impossible
    EXPECT_EQ(OleDateOfDay(99, 1, 1), 0.0);
}

// The time adds seconds/86400 to the day: 10:20:30.5 is 37230.5 s, giving 41348 + 37230.5/86400.
// The date and the time fail separately, so an unreadable date still leaves the time, and letters
// in the time read as 0.
TEST(ParseDateTime, TextsOfDateAndTime) {
    struct Case {
        const char* text;
        double date;
    };
    const Case cases[] = {
        {"01.01.1970 00:00:00.000", 25569.0},
        {"15.03.2013 10:20:30.5", 41348.0 + 37230.5 / 86400},
        {"15.03.2013 10:20:30.500", 41348.0 + 37230.5 / 86400},
        {"1.1.1970 1:2:3", 25569.0 + 3723.0 / 86400},
        {"31.02.2013 10:00:00", 10.0 / 24},  // impossible date: day 0
        {"15.03.2013 10:20", 0.0},           // a ":" missing
        {"15-03-2013 10:20:30", 0.0},        // no "." in the date
        {"15.03 10:20:30", 0.0},             // one "." only
        {"xx.yy.zzzz 10:20:30", 10.0 / 24 + 20.0 / 1440 + 30.0 / 86400},
        {"15.03.2013 aa:bb:cc", 41348.0},  // letters read as 0
        {"", 0.0},
    };
    // A tolerance of 1e-10 day is about 9 microseconds, which is tight enough to tell neighbouring
    // milliseconds apart.
    for (const auto& c : cases)
        EXPECT_NEAR(ParseDateTime(c.text), c.date, 1e-10) << c.text;
}

// A text holding only a time takes its day from the installed clock: 1363384800 s is 15779 whole
// days plus 79200 s, and 25569 + 15779 = 41348. A time without seconds is still refused.
TEST(ParseDateTime, ATimeAloneIsToday) {
    using namespace std::chrono;
    // 2013-03-15 22:00 UTC (TZ=UTC in the tests).
    velkor::platform::VirtualClock clock(velkor::platform::VirtualClock::Mode::AutoAdvance,
                                         velkor::platform::WallTime(seconds(1363384800)));
    // While scoped is alive, ParseDateTime reads this clock, so "today" stays fixed at 15.03.2013
    // whatever the real date is.
    velkor::platform::ScopedClock scoped(clock);
    EXPECT_NEAR(ParseDateTime("10:20:30.5"), 41348.0 + 37230.5 / 86400, 1e-10);
    EXPECT_EQ(ParseDateTime("10:20"), 0.0);
}

// The hypocentre's time is taken only whole; the leading characters alone
// would make "10:20:30,500" 10:20:30.000 and "15.03.2013 10.20.30" day 0.
TEST(ParseWholeDateTime, OnlyAWholeDateAndTimeIsTaken) {
    using namespace std::chrono;
    // This is the same fixed clock, so the time-only case below lands on day 41348.
    velkor::platform::VirtualClock clock(velkor::platform::VirtualClock::Mode::AutoAdvance,
                                         velkor::platform::WallTime(seconds(1363384800)));
    velkor::platform::ScopedClock scoped(clock);
    struct Case {
        const char* text;
        bool whole;
        double date;
    };
    const Case cases[] = {
        {"15.03.2013 10:20:30.500", true, 41348.0 + 37230.5 / 86400},
        {" 1.1.1970 1:2:3 ", true, 25569.0 + 3723.0 / 86400},
        {"29.02.2012 00:00:00", true, 40968.0},
        {"10:20:30.5", true, 41348.0 + 37230.5 / 86400},  // today
        {"15.03.2013 10:20:30,500", false, 0},
        {"15.03.2013 10.20.30", false, 0},
        {"15.03.2013 10:20", false, 0},
        {"15.03.2013 10:20:30.", false, 0},
        {"15.03.2013 10:20:30.5x", false, 0},
        {"15.03.2013 24:00:00", false, 0},
        {"15.03.2013 10:60:00", false, 0},
        {"15.03.2013 10:20:60", false, 0},
        {"15.03.2013 -1:20:30", false, 0},
        {"31.02.2013 10:00:00", false, 0},
        {"29.02.2013 10:00:00", false, 0},
        {"00.03.2013 10:00:00", false, 0},
        {"15.13.2013 10:00:00", false, 0},
        {"15.03.13 10:00:00", false, 0},
        {"15-03-2013 10:20:30", false, 0},
        {"xx.yy.zzzz 10:20:30", false, 0},
        {"15.03.2013  10:20:30", false, 0},
        {"15.03.2013", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // The output starts at -1, so a refused text can be shown to leave it unwritten rather
        // than set to 0.
        double date = -1.0;
        EXPECT_EQ(ParseWholeDateTime(c.text, date), c.whole) << c.text;
        if (c.whole) {
            EXPECT_NEAR(date, c.date, 1e-10) << c.text;
        } else {
            EXPECT_EQ(date, -1.0) << c.text;
        }
    }
}

TEST(FormatDateTime, StepsAndRounding) {
    struct Case {
        double date;
        double step;
        const char* text;
    };
    const Case cases[] = {
        {25569.5, 0.001, "01.01.1970 12:00:00.000"},
        {25569.5, 1.0, "01.01.1970 12:00:00"},
        {25569.5, 0.0, "01.01.1970 12:00:00"},  // not a fraction: whole seconds
        {25569.5, 5.0, "01.01.1970 12:00:00"},
        {41348.0 + 37230.5 / 86400, 0.001, "15.03.2013 10:20:30.500"},
        {41348.0 + 37230.5 / 86400, 1.0, "15.03.2013 10:20:31"},  // half rounds up
        {41348.0 + 37229.9996 / 86400, 0.001, "15.03.2013 10:20:30.000"},
        {41348.0 + 86399.9996 / 86400, 0.001, "16.03.2013 00:00:00.000"},  // into the next day
        {41348.0 + 37230.123456 / 86400, 0.01, "15.03.2013 10:20:30.12"},
        {41348.0 + 37230.25 / 86400, 0.5, "15.03.2013 10:20:30.5"},
        {0.0, 0.001, "30.12.1899 00:00:00.000"},
        {-0.25, 1.0, "30.12.1899 06:00:00"},  // below zero: the time of day still counts forward
        {-1.25, 1.0, "29.12.1899 06:00:00"},
        {-300.0 / 86400, 0.001, "30.12.1899 00:05:00.000"},
        {2958465.9999, 1.0, "31.12.9999 23:59:51"},
        {3000000.0, 1.0, ""},
        {std::nan(""), 0.001, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDateTime(c.date, c.step), c.text) << c.date << " step " << c.step;
}

TEST(FormatDateTime, EveryMillisecondTextReadsBackUnchanged) {
    // A second rounded up must never print as a fraction "1.000".
    char text[64];
    // Steps of 997 ms visit about 86,660 times of day with mixed millisecond digits. ASSERT_EQ
    // stops the loop at the first text that does not read back.
    for (long ms = 0; ms < 86'400'000; ms += 997) {
        std::snprintf(text, sizeof text, "15.03.2013 %02ld:%02ld:%02ld.%03ld", ms / 3'600'000,
                      ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
        ASSERT_EQ(FormatDateTime(ParseDateTime(text), 0.001), text);
    }
}

// Before 1899-12-30 an OLE date counts its days back and its time of day
// forward: a time read there and written back is the same text, and a span
// added to it moves it forward in time (the day of the origin stays its day).
TEST(DateTimeBeforeTheEpoch, ReadWrittenBackAndMovedForwardOnItsOwnDay) {
    // Each text has to survive parsing and formatting unchanged, including the last millisecond
    // before the origin and the origin itself.
    for (const char* text :
         {"17.10.1737 03:00:00.000", "17.10.1737 20:59:49.970", "29.12.1899 23:59:59.999",
          "29.12.1899 00:00:00.001", "30.12.1899 00:00:00.000", "31.12.1898 23:55:00.000",
          "01.01.0100 12:00:00.000", "01.01.1899 00:00:00.000"}) {
        EXPECT_EQ(FormatDateTime(ParseDateTime(text), 0.001), text);
    }
    struct Case {
        const char* from;
        double seconds;
        const char* to;
    };
    const Case cases[] = {
        {"17.10.1737 03:00:00.000", 10.03, "17.10.1737 03:00:10.030"},
        {"17.10.1737 03:00:00.000", -300, "17.10.1737 02:55:00.000"},
        {"01.01.1899 00:00:00.000", -300, "31.12.1898 23:55:00.000"},
        {"29.12.1899 23:59:30.000", 60, "30.12.1899 00:00:30.000"},
        {"30.12.1899 00:00:30.000", -60, "29.12.1899 23:59:30.000"},
        {"30.12.1899 00:00:00.000", -300, "29.12.1899 23:55:00.000"},
        {"15.03.2013 10:20:30.500", 10.5, "15.03.2013 10:20:41.000"},
    };
    // Going by the expected texts, OleDateAfter moves forward in time even below zero. Plain
    // addition of 60/86400 to 29.12.1899 23:59:30 (about -1.99965) would give about -1.99896,
    // which reads as 23:58:30.
    for (const auto& c : cases)
        EXPECT_EQ(FormatDateTime(OleDateAfter(ParseDateTime(c.from), c.seconds), 0.001), c.to)
            << c.from << " + " << c.seconds;
    // Rounded up across midnight before the epoch: the next day, not the one before.
    EXPECT_EQ(FormatDateTime(-1.0 - 86399.9996 / 86400, 0.001), "30.12.1899 00:00:00.000");
}

// The expected seconds follow (date - 25569) * 86400 - bias * 60. For example, 25569.5 with bias
// -180 gives 43200 + 10800 = 54000. Nanoseconds are compared within 1000 because a double day
// count loses sub-microsecond precision.
TEST(TimeStamp, SecondsFromOleDatesAndBias) {
    struct Case {
        double date;
        int bias;
        std::int64_t seconds;
        std::int32_t nanoseconds;
    };
    const Case cases[] = {
        {25569.5, -180, 54000, 0},  // 43200 + 10800
        {25569.0, 60, -3600, 0},    // before 1970 after the shift: no exception
        {25569.0, 0, 0, 0},          {25569.0 + 1.25 / 86400, 0, 1, 250'000'000},
        {41348.0, 0, 1363305600, 0},
    };
    for (const auto& c : cases) {
        const TimeStamp ts(c.date, c.bias);
        EXPECT_EQ(ts.Seconds(), c.seconds) << c.date;
        EXPECT_NEAR(ts.Nanoseconds(), c.nanoseconds, 1000) << c.date;
    }
}

// Only the sign of the whole time counts. A bias of 60 still gives an accepted -3600 s, but 0.5 s
// with bias 1 gives -59.5 s, and that negative fraction is refused with code -2.
TEST(TimeStamp, RefusesDatesBefore1970AndNegativeFractions) {
    struct Case {
        double date;
        int bias;
        std::int32_t code;
        const char* message;
    };
    const Case cases[] = {
        {25568.9, 0, 0, "Date outside the POSIX date/time."},
        {std::nan(""), 0, 0, "Date outside the POSIX date/time."},
        {25569.0 + 0.5 / 86400, 1, -2, "TimeStamp::TimeStamp, Invalid nanoseconds value."},
    };
    for (const auto& c : cases) {
        // A case that constructs without throwing is itself a failure, so each case must end in
        // the catch.
        try {
            TimeStamp ts(c.date, c.bias);
            ADD_FAILURE() << c.date << " accepted";
        } catch (const kiv::Exception& e) {
            EXPECT_EQ(e.Code(), c.code) << c.date;
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(TimeStamp, SystemBiasHasTheSignOfUtcMinusLocal) {
    // The old value is copied at once because a later setenv may overwrite the storage that
    // getenv's pointer refers to.
    const char* saved = getenv("TZ");
    const std::string previous = saved ? saved : "";
    // The bias is UTC minus local time in minutes, so a zone three hours east gives -180. The noon
    // date 25569.5 then shifts to 54000 s.
    setenv("TZ", "MSK-3", 1);  // three hours east of Greenwich, no tz database needed
    EXPECT_EQ(TimeStamp::SystemBiasMinutes(), -180);
    EXPECT_EQ(TimeStamp(25569.5).Seconds(), 54000);
    setenv("TZ", "EST5EDT", 1);  // standard bias only: daylight saving is not applied
    EXPECT_EQ(TimeStamp::SystemBiasMinutes(), 300);
    // TZ goes back to what it was, or is removed if it was unset. tzset then makes later tests see
    // that zone again.
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace seismic
