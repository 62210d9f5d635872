// One report of kivserver-monitor: a line per channel with its name, units,
// rate, level and newest samples, in columns that hold whatever the names are
// written in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "velkor/controls/DataServerCtrl.h"

namespace velkor::dataserver {

struct MonitorReportOptions {
    int Samples = 6;
    int Level = 0;
};

// The report of the channels `server` serves, their samples read from the
// rings `rings` (`floats` of them). False, with nothing written, when the
// server has gone.
bool WriteMonitorReport(controls::CDataServerCtrl& server, const float* rings, std::size_t floats,
                        const MonitorReportOptions& options, std::string* out);

// `text` (UTF-8, control characters escaped) cut to `width` columns of a
// terminal, or padded with blanks to them: counted in characters as they show,
// so a Cyrillic name is as wide as a Latin one of as many letters and a wide
// character takes two columns.
std::string FitColumn(std::string_view text, int width);

}  // namespace velkor::dataserver
