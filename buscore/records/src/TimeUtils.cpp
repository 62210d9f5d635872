/*
 * Reads the platform's system time, measures seconds elapsed since a given time, and writes an
 * unsigned number as decimal text.
 */
#include "buscore/records/TimeUtils.h"

#include <charconv>

using velkor::platform::FILETIME;
using velkor::platform::SYSTEMTIME;

SYSTEMTIME& GetSystemTimeNow(SYSTEMTIME& t) {
    t = velkor::platform::GetSystemTime();
    return t;
}

double SecondsSince(const SYSTEMTIME& t) {
    const SYSTEMTIME now = velkor::platform::GetSystemTime();
    FILETIME from{}, to{};
    if (!velkor::platform::SystemTimeToFileTime(t, from))
        from = FILETIME{};
    if (!velkor::platform::SystemTimeToFileTime(now, to))
        to = FILETIME{};
    const auto diff =
        static_cast<std::int64_t>(velkor::platform::ToU64(to) - velkor::platform::ToU64(from));
    // Integer division by 10000 drops the sub-millisecond part, so 12345678 ticks give 1234 ms,
    // then 1.234 s. A time that fails to convert counts as zero.
    return static_cast<double>(diff / 10000) / 1000.0;
}

std::string& UIntToWString(std::string& out, std::uint32_t n) {
    char text[16];
    const auto r = std::to_chars(text, text + sizeof text, n);
    out.assign(text, r.ptr);
    return out;
}
