// A point in time as whole seconds since 1970-01-01 00:00 and nanoseconds.
//
// Built from an OLE date (days since 1899-12-30) as the configurator's reports
// always did: seconds = (date - 25569) x 86400 - Bias x 60, where Bias is the
// time zone's standard bias in minutes with the sign the suite's files were
// written with: UTC = local time + Bias (a zone three hours east of Greenwich
// has Bias -180). Daylight saving is not applied.
#pragma once

#include <cstdint>

class TimeStamp {
public:
    TimeStamp() = default;
    // Raise kiv::Exception for a date before 1970 (code 0) and for a result whose
    // nanoseconds fall outside 0 to 999,999,999 (code -2).
    explicit TimeStamp(double oleDate);
    TimeStamp(double oleDate, std::int32_t biasMinutes);

    std::int64_t Seconds() const { return seconds_; }
    std::int32_t Nanoseconds() const { return nanoseconds_; }

    // Standard bias of the machine's time zone (TZ), in minutes.
    static std::int32_t SystemBiasMinutes();

private:
    std::int64_t seconds_ = 0;
    std::int32_t nanoseconds_ = 0;
    std::uint32_t reserved_ = 0;
};
static_assert(sizeof(TimeStamp) == 16);
