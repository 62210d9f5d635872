#pragma once

#include <cstdint>
#include <string>

#include "velkor/platform/wintime.h"

// Fills `t` with the current UTC time and returns it.
velkor::platform::SYSTEMTIME& GetSystemTimeNow(velkor::platform::SYSTEMTIME& t);

// Seconds from the UTC time `t` to now, in whole milliseconds; negative for a
// time in the future. An invalid `t` counts as the start of 1601.
double SecondsSince(const velkor::platform::SYSTEMTIME& t);

// Writes the decimal text of `n` into `out` and returns it.
std::string& UIntToWString(std::string& out, std::uint32_t n);
