/*
 * Reads and prints "dd.mm.yyyy hh:mm:ss[.fraction]" as OLE dates. ParseDateTime reads leniently,
 * from the leading numbers of each field. ParseWholeDateTime first checks every field strictly,
 * ranges and month lengths included, then calls ParseDateTime. FormatDateTime rounds to a step and
 * prints with as many decimals as the step needs. Seconds are added and rounded on the straight
 * day count, not on the raw OLE value, so dates before 1899-12-30 move the right way.
 */
#include "seismic/DateTimeText.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "seismic/NumberText.h"
#include "velkor/platform/wintime.h"

namespace seismic {
namespace {

using velkor::platform::SYSTEMTIME;

// The text in front of the first separator, between it and the next, and the
// rest; false when one of the two separators is missing.
bool SplitThree(std::string_view text, char separator, std::string_view (&parts)[3]) {
    const auto s1 = text.find(separator);
    if (s1 == std::string_view::npos)
        return false;
    const auto s2 = text.find(separator, s1 + 1);
    if (s2 == std::string_view::npos)
        return false;
    parts[0] = text.substr(0, s1);
    parts[1] = text.substr(s1 + 1, s2 - s1 - 1);
    parts[2] = text.substr(s2 + 1);
    return true;
}

// Reads "h:m:s" and adds it to the day; 0.0 without both colons.
double AddTimeOfDay(double day, std::string_view time) {
    std::string_view hms[3];
    // A time without two colons gives 0.0, not the day: "10:20" yields 0.0.
    if (!SplitThree(time, ':', hms))
        return 0.0;
    // "10:20:30.5" adds 36000 + 1200 + 30.5 = 37230.5 seconds to the day.
    return OleDateAfter(day, ParseLeadingInt(hms[0]) * 3600.0 + ParseLeadingInt(hms[1]) * 60.0 +
                                 ParseLeadingDouble(hms[2]));
}

// A field of one to `most` digits, below `limit`.
bool WholeField(std::string_view text, std::size_t most, int limit, int& value) {
    // Leading zeros count toward the length: "007" fails a two-digit field.
    if (text.empty() || text.size() > most)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    // The limit is exclusive: hours run 0 to 23, minutes and seconds 0 to 59.
    return value < limit;
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// "h:m:s[.fraction]" whole.
bool WholeTimeOfDay(std::string_view text) {
    std::string_view hms[3];
    int hours = 0, minutes = 0, seconds = 0;
    if (!SplitThree(text, ':', hms) || !WholeField(hms[0], 2, 24, hours) ||
        !WholeField(hms[1], 2, 60, minutes))
        return false;
    // The seconds may carry a fraction of any length. A point with no digits after it, as in
    // "10:20:30.", fails.
    std::string_view whole = hms[2];
    if (const auto point = whole.find('.'); point != std::string_view::npos) {
        const std::string_view fraction = whole.substr(point + 1);
        whole = whole.substr(0, point);
        if (fraction.empty())
            return false;
        for (char c : fraction)
            if (c < '0' || c > '9')
                return false;
    }
    return WholeField(whole, 2, 60, seconds);
}

int DecimalsOf(double step) {
    // The step is printed to six decimals and trailing zeros are dropped, then the digits after
    // the point are counted: 0.001 gives 3, 0.25 gives 2.
    std::string s = FormatFixed(step, 6);
    while (!s.empty() && s.back() == '0')
        s.pop_back();
    const auto point = s.find('.');
    return point == std::string::npos ? 0 : static_cast<int>(s.size() - point - 1);
}

}  // namespace

double OleDateOfDay(int year, int month, int day) {
    // Only a rough range check: a day such as 31.04 passes here and is left to
    // SystemTimeToVariantTime. A result of 0.0 means failure.
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31)
        return 0.0;
    SYSTEMTIME st;
    st.wYear = static_cast<std::uint16_t>(year);
    st.wMonth = static_cast<std::uint16_t>(month);
    st.wDay = static_cast<std::uint16_t>(day);
    double date = 0.0;
    return velkor::platform::SystemTimeToVariantTime(st, date) ? date : 0.0;
}

double OleDateAfter(double date, double seconds) {
    // Converted to the straight day count and back, so seconds add the same way on both sides of
    // 1899-12-30.
    return velkor::platform::DayCountToVariantTime(velkor::platform::VariantTimeToDayCount(date) +
                                                   seconds / 86400.0);
}

double ParseDateTime(const std::string& text) {
    const auto blank = text.find(' ');
    // A text without a blank is a time on today's local date.
    if (blank == std::string::npos) {
        const SYSTEMTIME today = velkor::platform::GetLocalTime();
        return AddTimeOfDay(OleDateOfDay(today.wYear, today.wMonth, today.wDay), text);
    }
    std::string_view dmy[3];
    // Day first: dmy[0] is the day, dmy[1] the month, dmy[2] the year.
    if (!SplitThree(std::string_view(text).substr(0, blank), '.', dmy))
        return 0.0;
    return AddTimeOfDay(
        OleDateOfDay(ParseLeadingInt(dmy[2]), ParseLeadingInt(dmy[1]), ParseLeadingInt(dmy[0])),
        std::string_view(text).substr(blank + 1));
}

bool ParseWholeDateTime(std::string_view text, double& date) {
    // Only outer blanks are trimmed. With two blanks inside, as in "15.03.2013  10:20:30", the
    // time part starts with a blank and fails WholeField.
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos) {
        if (!WholeTimeOfDay(text))
            return false;
    } else {
        std::string_view dmy[3];
        int day = 0, month = 0, year = 0;
        // The year must be exactly four digits, and the day and month one or two.
        if (!SplitThree(text.substr(0, blank), '.', dmy) || !WholeField(dmy[0], 2, 32, day) ||
            !WholeField(dmy[1], 2, 13, month) || dmy[2].size() != 4 ||
            !WholeField(dmy[2], 4, 10000, year) || !WholeTimeOfDay(text.substr(blank + 1)))
            return false;
        static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // February gets 29 days in leap years: 29.02.2000 passes, 29.02.1900 fails.
        if (year < 100 || month < 1 || day < 1 ||
            day > kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0))
            return false;
    }
    // The lenient parser runs only after the strict checks, on the trimmed text.
    date = ParseDateTime(std::string(text));
    return true;
}

std::string FormatDateTime(double date, double step) {
    // Only a step strictly between 0 and 1 shows a fraction. A step of 0, or of 1 or more (even
    // 5), rounds to whole seconds, with stepUnits 1.
    const bool fraction = step > 0.0 && step < 1.0;
    // Whole units of 10^-decimals seconds, so that a rounded second never
    // shows up as a fraction of "1.000".
    int decimals = fraction ? DecimalsOf(step) : 0;
    // A step too small for six decimals, e.g. 0.0000001, prints microseconds; its stepUnits rounds
    // to 0 and is raised to 1.
    if (fraction && decimals == 0)
        decimals = 6;
    if (decimals > 6)
        decimals = 6;
    std::int64_t perSecond = 1;
    for (int i = 0; i < decimals; ++i)
        perSecond *= 10;
    const std::int64_t perDay = 86400 * perSecond;
    // Step 0.25: decimals 2, perSecond 100, stepUnits 25, so times round to quarter seconds.
    std::int64_t stepUnits = fraction ? std::llround(step * static_cast<double>(perSecond)) : 1;
    if (stepUnits < 1)
        stepUnits = 1;

    // Rounded on the day count, which runs straight on through 1899-12-30
    // (an OLE date below zero counts its days back but its time of day
    // forward).
    const double days = velkor::platform::VariantTimeToDayCount(date);
    // NaN fails this test too. The bound keeps days x perDay (at most 8.64e10) inside int64.
    if (!(std::fabs(days) < 3'000'000.0))
        return {};
    // Rounds to the nearest multiple of stepUnits, halves upward. 23:59:59.9996 at step 0.001
    // carries into the next day as 00:00:00.000.
    const auto units =
        static_cast<std::int64_t>(
            std::floor(days * static_cast<double>(perDay) / static_cast<double>(stepUnits) + 0.5)) *
        stepUnits;
    std::int64_t whole = units / perDay;
    std::int64_t rest = units % perDay;
    // The remainder is made non-negative: a day count of -0.25 becomes day -1 and rest 0.75 of a
    // day, i.e. 18:00 on the earlier day.
    if (rest < 0) {
        rest += perDay;
        --whole;
    }

    SYSTEMTIME st;
    // Only the whole day is converted; the time of day comes from `rest`.
    if (!velkor::platform::VariantTimeToSystemTime(static_cast<double>(whole), st))
        return {};
    // `sub` is the fraction in 10^-decimals units; `rest` becomes whole seconds of the day.
    const std::int64_t sub = rest % perSecond;
    rest /= perSecond;
    char text[64];
    int n = std::snprintf(text, sizeof text, "%02u.%02u.%04u %02d:%02d:%02d", st.wDay, st.wMonth,
                          st.wYear, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                          static_cast<int>(rest % 60));
    // The fraction is zero-padded to `decimals` digits: sub 5 with 3 decimals prints ".005".
    if (fraction)
        std::snprintf(text + n, sizeof text - n, ".%0*lld", decimals, static_cast<long long>(sub));
    return text;
}

}  // namespace seismic
