/*
 * Converts between SYSTEMTIME fields, FILETIME ticks, Unix seconds and variant dates by passing
 * every value through milliseconds since 1970 and a proleptic Gregorian day count. DaysFromCivil
 * and CivilFromDays are inverses over days, while FieldsToUnixMs and UnixMsToFields add the time
 * of day. Validation happens only in the public converters, and each chooses its own year range.
 * Local time uses the C library's offset at a given instant, so results depend on the process time
 * zone.
 */
#include "velkor/platform/wintime.h"

#include <cmath>
#include <ctime>

#include "velkor/platform/clock.h"

namespace velkor::platform {
namespace {

// FILETIME counts 100-nanosecond ticks, so there are 10,000 per millisecond.
constexpr std::int64_t kTicksPerMs = 10'000;

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Requires m in 1..12; callers check the month before calling.
int DaysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && IsLeap(y)) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that February 29 falls at the end of a year. For
    // 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468
    // = 0.
    y -= m <= 2;
    // Floors the division for negative years, so that each era spans exactly 400 years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Removes the leap days within the era before dividing by 365, which gives the year of the era
    // from 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February; the next line moves
    // those back into the following calendar year.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// The day of the week is not checked; the year bounds come from the caller.
bool IsValidFields(const SYSTEMTIME& st, int minYear, int maxYear) {
    return st.wYear >= minYear && st.wYear <= maxYear && st.wMonth >= 1 && st.wMonth <= 12 &&
           st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 &&
           st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

// Milliseconds since 1970 of valid fields (may be negative).
std::int64_t FieldsToUnixMs(const SYSTEMTIME& st) {
    const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
    return ((days * 24 + st.wHour) * 60 + st.wMinute) * 60'000 + st.wSecond * 1000LL +
           st.wMilliseconds;
}

SYSTEMTIME UnixMsToFields(std::int64_t ms) {
    // Splits the value into days and milliseconds of the day, flooring toward earlier time. For
    // example, -1 ms gives day -1 and 86,399,999 ms, which is 1969-12-31 23:59:59.999.
    std::int64_t days = ms / 86'400'000;
    std::int64_t rest = ms % 86'400'000;
    if (rest < 0) {
        rest += 86'400'000;
        --days;
    }
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    CivilFromDays(days, y, m, d);
    SYSTEMTIME st;
    st.wYear = static_cast<std::uint16_t>(y);
    st.wMonth = static_cast<std::uint16_t>(m);
    st.wDay = static_cast<std::uint16_t>(d);
    // 1970-01-01 was a Thursday.
    st.wDayOfWeek = static_cast<std::uint16_t>(((days % 7) + 7 + 4) % 7);
    st.wHour = static_cast<std::uint16_t>(rest / 3'600'000);
    st.wMinute = static_cast<std::uint16_t>(rest / 60'000 % 60);
    st.wSecond = static_cast<std::uint16_t>(rest / 1000 % 60);
    st.wMilliseconds = static_cast<std::uint16_t>(rest % 1000);
    return st;
}

// Offset of the Unix epoch from the FILETIME epoch, in milliseconds.
constexpr std::int64_t kUnixEpochMsFrom1601 =
    static_cast<std::int64_t>(kUnixEpochAsFileTime) / kTicksPerMs;

// Offset of local time from UTC, in seconds, at the UTC instant `t`.
long LocalOffsetAt(std::time_t t) {
    std::tm tm{};
    // If localtime_r fails, the offset is taken as zero, so the time is treated as UTC.
    if (!localtime_r(&t, &tm))
        return 0;
    return tm.tm_gmtoff;
}

}  // namespace

bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& out) {
    if (!IsValidFields(st, 1601, 30827))
        return false;
    // For years 1601 and later the sum is non-negative, so the unsigned cast keeps its value.
    const std::int64_t ms = FieldsToUnixMs(st) + kUnixEpochMsFrom1601;
    out = ToFileTime(static_cast<std::uint64_t>(ms) * kTicksPerMs);
    return true;
}

bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& out) {
    const std::uint64_t v = ToU64(ft);
    // Values with the top bit set are rejected, so the tick count fits a signed 64-bit value.
    if (v >= 0x8000000000000000ULL)
        return false;
    const auto ms = static_cast<std::int64_t>(v / kTicksPerMs) - kUnixEpochMsFrom1601;
    out = UnixMsToFields(ms);
    return true;
}

SYSTEMTIME GetSystemTime() {
    // duration_cast truncates the wall time toward zero, to whole milliseconds.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock().WallNow().time_since_epoch())
            .count();
    return UnixMsToFields(ms);
}

SYSTEMTIME GetLocalTime() {
    SYSTEMTIME local;
    UtcToLocal(GetSystemTime(), local);
    return local;
}

bool UtcToLocal(const SYSTEMTIME& utc, SYSTEMTIME& local) {
    if (!IsValidFields(utc, 1601, 30827))
        return false;
    const std::int64_t ms = FieldsToUnixMs(utc);
    // Floor division, so -1 ms falls in second -1 and not in second 0.
    const std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    local = UnixMsToFields(ms + LocalOffsetAt(static_cast<std::time_t>(secs)) * 1000LL);
    return true;
}

bool LocalToUtc(const SYSTEMTIME& local, SYSTEMTIME& utc) {
    if (!IsValidFields(local, 1601, 30827))
        return false;
    const std::int64_t ms = FieldsToUnixMs(local);
    const std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    // The offset at the local reading taken as UTC, refined once at the result.
    long offset = LocalOffsetAt(static_cast<std::time_t>(secs));
    // For example, in a zone at +3 h, 12:00 local first gives 10800 s, which is then looked up
    // again at 09:00 UTC. Only near an offset change does the second lookup differ from the first.
    offset = LocalOffsetAt(static_cast<std::time_t>(secs - offset));
    utc = UnixMsToFields(ms - offset * 1000LL);
    return true;
}

bool UnixSecondsToSystemTime(std::int64_t seconds, SYSTEMTIME& out) {
    // Limits of SYSTEMTIME's valid years keep the millisecond product in range.
    constexpr std::int64_t kMin = -11644473600LL;  // 1601-01-01
    constexpr std::int64_t kMax = 910692730085LL;  // 30828-09-14, FILETIME's top
    if (seconds < kMin || seconds > kMax)
        return false;
    out = UnixMsToFields(seconds * 1000);
    // kMax falls in 30828, so years past 30827 are rejected after conversion.
    return out.wYear <= 30827;
}

std::int64_t SystemTimeToUnixSeconds(const SYSTEMTIME& st) {
    const std::int64_t ms = FieldsToUnixMs(st);
    return ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
}

bool SystemTimeToVariantTime(const SYSTEMTIME& st, double& out) {
    SYSTEMTIME noMs = st;
    // Milliseconds are dropped from the result, so they are not validated either.
    noMs.wMilliseconds = 0;
    if (!IsValidFields(noMs, 100, 9999))
        return false;
    const std::int64_t days =
        DaysFromCivil(st.wYear, st.wMonth, st.wDay) - DaysFromCivil(1899, 12, 30);
    const double fraction = (st.wHour * 3600.0 + st.wMinute * 60.0 + st.wSecond) / 86400.0;
    // Before the epoch the whole part counts backwards but the fraction forwards.
    out = days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
    return true;
}

bool VariantTimeToSystemTime(double date, SYSTEMTIME& out) {
    // Before the epoch the fraction counts forward: -657434.5 is noon of the
    // first day of the year 100.
    if (!(date > -657435.0 && date < 2958466.0))
        return false;
    double whole = std::trunc(date);
    // Inverse of the sign rule in SystemTimeToVariantTime. -1.25 gives whole -1 and 21600 s, which
    // is 1899-12-29 06:00.
    double fraction = std::fabs(date - whole);
    // Round to the nearest second.
    auto seconds = static_cast<std::int64_t>(std::llround(fraction * 86400.0));
    // For example, 0.9999999 rounds to 86400 s and becomes 00:00 of the next day.
    if (seconds >= 86400) {
        // The time of day rounded up into the next calendar day.
        seconds -= 86400;
        whole += 1;
    }
    const std::int64_t days = static_cast<std::int64_t>(whole) + DaysFromCivil(1899, 12, 30);
    const SYSTEMTIME st = UnixMsToFields((days * 86400 + seconds) * 1000);
    if (st.wYear < 100 || st.wYear > 9999)
        return false;
    out = st;
    return true;
}

double VariantTimeToDayCount(double date) {
    // Non-negative values, and NaN, are already a linear day count.
    if (!(date < 0.0))
        return date;
    const double whole = std::trunc(date);
    // Makes the fraction count forward. For example, -1.25 gives -1 + 0.25 = -0.75.
    return whole + (whole - date);
}

double DayCountToVariantTime(double days) {
    if (!(days < 0.0))
        return days;
    // Inverse of VariantTimeToDayCount: -0.75 gives whole -1 and fraction 0.25, so the result is
    // -1.25. A whole count such as -2.0 stays as it is.
    const double whole = std::floor(days);
    const double fraction = days - whole;
    // For example, days = -1e-20 floors to -1, and -1e-20 + 1 rounds to exactly 1.0, so the result
    // is 0.
    if (fraction >= 1.0)  // a count a rounding below the next whole day
        return whole + 1.0;
    return fraction == 0.0 ? whole : whole - fraction;
}

}  // namespace velkor::platform
