/*
 * Turns an OLE automation date, in days as a double, into POSIX seconds and nanoseconds, shifted
 * by a bias in minutes. By default the bias is the system time zone's.
 */
#include "seismic/TimeStamp.h"

#include <time.h>

#include "seismic/Exception.h"

TimeStamp::TimeStamp(double oleDate) : TimeStamp(oleDate, SystemBiasMinutes()) {}

TimeStamp::TimeStamp(double oleDate, std::int32_t biasMinutes) {
    // The negated test also rejects NaN. 25569.0 is 1970-01-01 in OLE days.
    if (!(oleDate >= 25569.0))
        throw kiv::Exception("Date outside the POSIX date/time.", 0);
    // For example, 25570.5 with a bias of 0 gives 1.5 × 86400 = 129600 s.
    const double s = (oleDate - 25569.0) * 86400.0 - biasMinutes * 60.0;
    if (!(s < 9.2e18))
        throw kiv::Exception("TimeStamp::TimeStamp, Invalid nanoseconds value.", -2);
    seconds_ = static_cast<std::int64_t>(s);
    const double ns = (s - static_cast<double>(seconds_)) * 1e9;
    if (ns < 0.0 || ns > 999'999'999.0)
        throw kiv::Exception("TimeStamp::TimeStamp, Invalid nanoseconds value.", -2);
    nanoseconds_ = static_cast<std::int32_t>(ns);
}

std::int32_t TimeStamp::SystemBiasMinutes() {
    tzset();
    // `timezone` counts seconds west of Greenwich for standard time: the same
    // sign as the bias.
    return static_cast<std::int32_t>(timezone / 60);
}
