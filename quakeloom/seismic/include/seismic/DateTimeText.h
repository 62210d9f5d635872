// Dates and times as the configurator shows and reads them: OLE dates (days
// since 1899-12-30 00:00, the fraction the time of day) and the text
// "dd.mm.yyyy hh:mm:ss.fff". No time zone is applied.
#pragma once

#include <string>
#include <string_view>

namespace seismic {

// "dd.mm.yyyy hh:mm:ss[.fff]" to an OLE date. A text without a blank is a time
// of today (local date). A missing "." of the date or ":" of the time gives 0.0;
// an impossible date counts as day 0.
double ParseDateTime(const std::string& text);

// The whole text, blanks around it aside, in the form ParseDateTime reads:
// "d.m.yyyy h:m:s[.fraction]", or "h:m:s[.fraction]" alone for a time of
// today. Digits only (one or two, four for the year), a day the month has,
// hours below 24, minutes and seconds below 60. False for anything else
// ("10:20:30,500", "15.03.2013 10.20.30", "31.02.2013 ...", an empty text).
bool ParseWholeDateTime(std::string_view text, double& date);

// The date rounded to a multiple of `step` seconds. With 0 < step < 1 the
// fraction of the second follows with as many digits as the step has decimals
// (0.001 gives three); otherwise the step is one second and no fraction is
// printed. Empty for a date outside the years 100 to 9999.
std::string FormatDateTime(double date, double step);

// OLE date of a calendar day at 00:00; 0.0 for an impossible day.
double OleDateOfDay(int year, int month, int day);

// The OLE date `seconds` after `date` (before it when negative), before
// 1899-12-30 too, where an OLE date counts its days back but its time of day
// forward.
double OleDateAfter(double date, double seconds);

}  // namespace seismic
