/*
 * Gives a minus b in seconds, truncated toward zero to whole milliseconds.
 */
#include "buscore/works/SystemTimeDifference.h"

#include <cstdint>

namespace platform = velkor::platform;

double SystemTimeDifference(const platform::SYSTEMTIME& a, const platform::SYSTEMTIME& b) {
    platform::FILETIME fa{}, fb{};
    // A time that fails to convert counts as the zero FILETIME.
    if (!platform::SystemTimeToFileTime(a, fa))
        fa = platform::FILETIME{};
    if (!platform::SystemTimeToFileTime(b, fb))
        fb = platform::FILETIME{};
    // Both lie below 2^62, so the difference fits a signed 64-bit number.
    const auto ticks = static_cast<std::int64_t>(platform::ToU64(fa) - platform::ToU64(fb));
    // Integer division drops sub-millisecond ticks first, so 25,000 ticks give 2 ms and 0.002 s.
    return static_cast<double>(ticks / 10000) / 1000.0;
}
