// Windows-style time records with the Windows conversion and validation rules.
// The suite's files, records and texts were defined with them, so the rules
// (valid ranges, 100-ns units since 1601, OLE dates) are kept exactly.
#pragma once

#include <cstdint>
#include <optional>

namespace velkor::platform {

// Calendar time broken into fields; 16 bytes, as in binary records.
struct SYSTEMTIME {
    std::uint16_t wYear = 0;
    std::uint16_t wMonth = 0;
    std::uint16_t wDayOfWeek = 0;  // 0 = Sunday
    std::uint16_t wDay = 0;
    std::uint16_t wHour = 0;
    std::uint16_t wMinute = 0;
    std::uint16_t wSecond = 0;
    std::uint16_t wMilliseconds = 0;

    friend bool operator==(const SYSTEMTIME&, const SYSTEMTIME&) = default;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// 100-nanosecond intervals since 1601-01-01 00:00 UTC, as two 32-bit halves.
struct FILETIME {
    std::uint32_t dwLowDateTime = 0;
    std::uint32_t dwHighDateTime = 0;

    friend bool operator==(const FILETIME&, const FILETIME&) = default;
};
static_assert(sizeof(FILETIME) == 8);

constexpr std::uint64_t ToU64(FILETIME ft) {
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
constexpr FILETIME ToFileTime(std::uint64_t v) {
    return FILETIME{static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)};
}

// 100-ns units between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

// Fails (false, `out` untouched) unless year 1601..30827, month 1..12, day valid
// for the month, hour < 24, minute < 60, second < 60, milliseconds < 1000.
// wDayOfWeek is ignored.
bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& out);

// Fails for values of 0x8000000000000000 and above. Fills wDayOfWeek.
bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& out);

// Current UTC and local time read through the injectable clock.
SYSTEMTIME GetSystemTime();
SYSTEMTIME GetLocalTime();

// UTC <-> local time of the machine's time zone (TZ), to the millisecond.
// Fail for times that SystemTimeToFileTime refuses.
bool UtcToLocal(const SYSTEMTIME& utc, SYSTEMTIME& local);
bool LocalToUtc(const SYSTEMTIME& local, SYSTEMTIME& utc);

// Unix seconds <-> SYSTEMTIME (UTC). The first fails before 1601 or past 30827.
bool UnixSecondsToSystemTime(std::int64_t seconds, SYSTEMTIME& out);
std::int64_t SystemTimeToUnixSeconds(const SYSTEMTIME& st);  // st must be valid

// OLE automation dates: days since 1899-12-30 00:00; the fraction is the time
// of day, positive also for negative dates (-1.25 is 1899-12-29 06:00).
// Valid years 100..9999; milliseconds are ignored going in and rounded to the
// nearest second coming out, as the Windows helpers do.
bool SystemTimeToVariantTime(const SYSTEMTIME& st, double& out);
bool VariantTimeToSystemTime(double date, SYSTEMTIME& out);

// An OLE date as a count of days that runs straight on through 1899-12-30:
// the OLE date -1.25 (1899-12-29 06:00) is -0.75. Time spans are added to
// this count, never to the OLE date itself, whose fraction counts forward
// from the day its whole part counts back to.
double VariantTimeToDayCount(double date);
// The OLE date of such a count (-0.75 gives -1.25).
double DayCountToVariantTime(double days);

}  // namespace velkor::platform
