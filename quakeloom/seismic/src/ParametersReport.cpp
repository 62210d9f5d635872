/*
 * Builds the earthquake parameters report: a header with magnitude, epicentre, time and depth or
 * height, then one tab-separated row per station with its distance and its P and S arrivals.
 * ReportText produces UTF-8 text, ReportFileBytes converts it to CRLF line ends and CP1251, and
 * WriteParametersReport writes those bytes to kReportFileName in the folder. The arrays in
 * ReportInput are indexed by station position, so each needs at least as many entries as there are
 * stations.
 */
#include "seismic/ParametersReport.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "seismic/ArrivalTimes.h"
#include "seismic/DateTimeText.h"
#include "seismic/Exception.h"
#include "seismic/TimeStamp.h"
#include "velkor/platform/replace_file.h"
#include "velkor/platform/text.h"

namespace seismic {
namespace {

// "%.6f (text, N s, M ns)" of one arrival, without the seconds columns when
// the time stamp refuses the date.
std::string Arrival(double date, const std::string& text, int biasMinutes) {
    char buf[160];
    try {
        const TimeStamp ts(date, biasMinutes);
        std::snprintf(buf, sizeof buf, "%.6f (%s, %" PRId64 " s, %d ns)", date, text.c_str(),
                      ts.Seconds(), ts.Nanoseconds());
    } catch (const kiv::Exception&) {
        std::snprintf(buf, sizeof buf, "%.6f (%s)", date, text.c_str());
    }
    return buf;
}

std::string Blanks(int n) {
    return n > 0 ? std::string(static_cast<std::size_t>(n), ' ') : std::string();
}

}  // namespace

std::string ReportText(const ReportInput& in, int biasMinutes) {
    const auto& h = in.hypocenter;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "Параметры землетрясения магнитудой %.1f c эпицентром %.6f с.ш. %.6f в.д., "
                  "произошедшем ",
                  h.Magnitude, h.Latitude, h.Longitude);
    std::string text = buf + h.Time;
    // The altitude is negative below ground; a positive one is a height.
    const bool above = h.Altitude > 0.0;
    // Altitude is in metres: -15000 prints "на глубине 15 км", and 0 counts as depth.
    std::snprintf(buf, sizeof buf, " (%.6f) %s %.0f км%s\n\n", in.origin,
                  above ? "на высоте" : "на глубине", std::fabs(h.Altitude) / 1000.0,
                  above ? " над землёй" : "");
    text += buf;

    const int w = StationLabelWidth(in.stations);
    // Padding counts UTF-8 characters, not bytes, so Cyrillic names line up; Blanks gives nothing
    // when a label is already as wide as w or wider.
    text += "#\tСейсмостанция" + Blanks(w - 10) +
            "\t\tРасстояние, км\t\tP-фаза\t\t\t\t\t\t\t\t\t\tS-фаза\n";
    for (std::size_t i = 0; i < in.stations.size(); ++i) {
        const auto& s = in.stations[i];
        const int label = static_cast<int>(velkor::platform::Utf8Length(s.Name) +
                                           velkor::platform::Utf8Length(s.ShortName));
        const double sDate = OleDateAfter(in.pArrivals[i], in.spDelays[i]);
        std::snprintf(buf, sizeof buf, "\t\t%.0f\t\t\t", in.distances[i]);
        text += std::to_string(s.ID) + "\t" + s.Name + " (" + s.ShortName + ")" +
                Blanks(w - label) + buf + Arrival(in.pArrivals[i], in.pTexts[i], biasMinutes) +
                "\t\t" + Arrival(sDate, FormatDateTime(sDate, 0.001), biasMinutes) + "\n";
    }
    return text;
}

std::string ReportFileBytes(const ReportInput& in, int biasMinutes) {
    const std::string utf8 = ReportText(in, biasMinutes);
    std::string crlf;
    // The reserve allows one extra CR per 16 bytes; more line ends only cause a reallocation.
    crlf.reserve(utf8.size() + utf8.size() / 16);
    for (char c : utf8) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    return velkor::platform::Utf8ToCp1251(crlf);
}

velkor::platform::WritableFile WriteParametersReport(const std::string& folder,
                                                     const ReportInput& in, int biasMinutes) {
    std::error_code ec;
    // A failure to create the folder is not reported here; only ReplaceFileWhole's result is
    // returned.
    std::filesystem::create_directories(folder, ec);
    std::string path = folder;
    if (!path.empty() && path.back() != '/')
        path += '/';
    // Written beside and put in place whole: a full disk keeps the earlier
    // report. A FIFO in the report's place is refused, never waited on.
    return velkor::platform::ReplaceFileWhole(path + kReportFileName,
                                              ReportFileBytes(in, biasMinutes));
}

}  // namespace seismic
