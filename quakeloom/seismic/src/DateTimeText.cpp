#include "seismic/DateTimeText.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "seismic/NumberText.h"
#include "velkor/platform/wintime.h"

namespace seismic {
namespace {

using velkor::platform::SYSTEMTIME;

// Reads "h:m:s" and adds it to the day; 0.0 without both colons.
double AddTimeOfDay(double day, const std::string& time) {
    const auto c1 = time.find(':');
    if (c1 == std::string::npos)
        return 0.0;
    const auto c2 = time.find(':', c1 + 1);
    if (c2 == std::string::npos)
        return 0.0;
    const int hours = ParseLeadingInt(std::string_view(time).substr(0, c1));
    const int minutes = ParseLeadingInt(std::string_view(time).substr(c1 + 1, c2 - c1 - 1));
    const double seconds = ParseLeadingDouble(std::string_view(time).substr(c2 + 1));
    return day + (hours * 3600.0 + minutes * 60.0 + seconds) / 86400.0;
}

int DecimalsOf(double step) {
    std::string s = FormatFixed(step, 6);
    while (!s.empty() && s.back() == '0')
        s.pop_back();
    const auto point = s.find('.');
    return point == std::string::npos ? 0 : static_cast<int>(s.size() - point - 1);
}

}  // namespace

double OleDateOfDay(int year, int month, int day) {
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31)
        return 0.0;
    SYSTEMTIME st;
    st.wYear = static_cast<std::uint16_t>(year);
    st.wMonth = static_cast<std::uint16_t>(month);
    st.wDay = static_cast<std::uint16_t>(day);
    double date = 0.0;
    return velkor::platform::SystemTimeToVariantTime(st, date) ? date : 0.0;
}

double ParseDateTime(const std::string& text) {
    const auto blank = text.find(' ');
    if (blank == std::string::npos) {
        const SYSTEMTIME today = velkor::platform::GetLocalTime();
        return AddTimeOfDay(OleDateOfDay(today.wYear, today.wMonth, today.wDay), text);
    }
    const std::string date = text.substr(0, blank);
    const auto d1 = date.find('.');
    if (d1 == std::string::npos)
        return 0.0;
    const auto d2 = date.find('.', d1 + 1);
    if (d2 == std::string::npos)
        return 0.0;
    const int day = ParseLeadingInt(std::string_view(date).substr(0, d1));
    const int month = ParseLeadingInt(std::string_view(date).substr(d1 + 1, d2 - d1 - 1));
    const int year = ParseLeadingInt(std::string_view(date).substr(d2 + 1));
    return AddTimeOfDay(OleDateOfDay(year, month, day), text.substr(blank + 1));
}

std::string FormatDateTime(double date, double step) {
    const bool fraction = step > 0.0 && step < 1.0;
    // Whole units of 10^-decimals seconds, so that a rounded second never
    // shows up as a fraction of "1.000".
    int decimals = fraction ? DecimalsOf(step) : 0;
    if (fraction && decimals == 0)
        decimals = 6;
    if (decimals > 6)
        decimals = 6;
    std::int64_t perSecond = 1;
    for (int i = 0; i < decimals; ++i)
        perSecond *= 10;
    const std::int64_t perDay = 86400 * perSecond;
    std::int64_t stepUnits = fraction ? std::llround(step * static_cast<double>(perSecond)) : 1;
    if (stepUnits < 1)
        stepUnits = 1;

    // OLE dates below zero count whole days back and the time of day forward.
    const double magnitude = std::fabs(date);
    if (!(magnitude < 3'000'000.0))
        return {};
    const auto units =
        static_cast<std::int64_t>(std::floor(
            magnitude * static_cast<double>(perDay) / static_cast<double>(stepUnits) + 0.5)) *
        stepUnits;
    const std::int64_t days = units / perDay;
    std::int64_t rest = units % perDay;

    SYSTEMTIME st;
    if (!velkor::platform::VariantTimeToSystemTime(static_cast<double>(date < 0 ? -days : days),
                                                   st))
        return {};
    const std::int64_t sub = rest % perSecond;
    rest /= perSecond;
    char text[64];
    int n = std::snprintf(text, sizeof text, "%02u.%02u.%04u %02d:%02d:%02d", st.wDay, st.wMonth,
                          st.wYear, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                          static_cast<int>(rest % 60));
    if (fraction)
        std::snprintf(text + n, sizeof text - n, ".%0*lld", decimals, static_cast<long long>(sub));
    return text;
}

}  // namespace seismic
