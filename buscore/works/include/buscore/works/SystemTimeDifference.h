#pragma once

#include "velkor/platform/wintime.h"

// Seconds from `b` to `a` in whole milliseconds (truncated toward zero). A time
// that is no valid calendar time counts as the start of 1601.
double SystemTimeDifference(const velkor::platform::SYSTEMTIME& a,
                            const velkor::platform::SYSTEMTIME& b);
