// The report "Параметры.txt": the earthquake's parameters and, per station,
// its distance and the P and S arrivals. CP1251 text with CR LF line ends.
#pragma once

#include <string>
#include <vector>

#include "seismic/SeismicTypes.h"
#include "velkor/platform/file_write.h"

namespace seismic {

inline constexpr char kReportFileName[] = "Параметры.txt";

struct ReportInput {
    HypocenterParams hypocenter;
    double origin = 0.0;  // OLE date of the hypocentre time
    std::vector<SeismicStation> stations;
    std::vector<double> distances;
    std::vector<double> pArrivals;  // OLE dates
    std::vector<std::string> pTexts;
    std::vector<double> spDelays;  // seconds
};

// The report's text in UTF-8 with "\n" line ends. `biasMinutes` is the time
// zone's bias for the seconds columns (see TimeStamp); an arrival that
// TimeStamp refuses is shown without them.
std::string ReportText(const ReportInput& in, int biasMinutes);

// The report file's bytes: CP1251 with CR LF line ends.
std::string ReportFileBytes(const ReportInput& in, int biasMinutes);

// Writes the report into the folder (created when missing): a new file put
// in the place of a regular file (or of nothing yet) only when whole, so a
// failure keeps the earlier report. Says why not when it cannot be written.
velkor::platform::WritableFile WriteParametersReport(const std::string& folder,
                                                     const ReportInput& in, int biasMinutes);

}  // namespace seismic
