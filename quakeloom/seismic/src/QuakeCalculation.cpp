#include "seismic/QuakeCalculation.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "seismic/ArrivalTimes.h"
#include "seismic/DateTimeText.h"
#include "seismic/NumberText.h"
#include "seismic/ParametersReport.h"
#include "velkor/platform/text.h"

namespace seismic {
namespace {

bool Finite(double v) {
    return std::isfinite(v);
}

// The reason the inputs cannot give a meaningful result; empty when they can.
std::string CheckInputs(const CalculationInput& in, double origin) {
    const auto& h = in.hypocenter;
    const Language l = in.language;
    if (in.outputFolder.empty())
        return Pick(l, "Не выбрана папка для рассчитанных сигналов.",
                    "No folder is chosen for the calculated signals.");
    if (in.stations.empty())
        return Pick(l, "В списке нет ни одной сейсмостанции.",
                    "The list holds no seismic station.");
    if (!(in.region.PVelocity > 0.f) || !Finite(in.region.PVelocity))
        return Pick(l,
                    "Скорость P-волны (PVelocity) в параметрах региона должна быть больше 0; "
                    "задано ",
                    "The P-wave speed (PVelocity) of the region settings must be above 0; it is ") +
               velkor::platform::ShortestText(in.region.PVelocity) + ".";
    if (!(in.region.VelocityRatio >= 1.f) || !Finite(in.region.VelocityRatio))
        return Pick(l,
                    "Отношение скоростей P- и S-волн (VelocityRatio) в параметрах региона должно "
                    "быть не меньше 1; задано ",
                    "The ratio of the P and S speeds (VelocityRatio) of the region settings must "
                    "be at least 1; it is ") +
               velkor::platform::ShortestText(in.region.VelocityRatio) + ".";
    if (!Finite(h.Latitude) || !Finite(h.Longitude) || !Finite(h.Altitude) || !Finite(h.Magnitude))
        return Pick(l, "Координаты или магнитуда гипоцентра заданы неверно.",
                    "The coordinates or the magnitude of the hypocenter are invalid.");
    if (!Finite(origin) || FormatDateTime(origin, 0.001).empty())
        return Pick(l, "Время в гипоцентре «", "The hypocenter time «") + h.Time +
               Pick(l, "» задано неверно.", "» is invalid.");
    for (const auto& s : in.stations)
        if (!Finite(s.Latitude) || !Finite(s.Longitude) || !Finite(s.Altitude))
            return Pick(l, "Координаты сейсмостанции «",
                        "The coordinates of the seismic station «") +
                   s.Name + Pick(l, "» заданы неверно.", "» are invalid.");
    // Each station's signals have a folder of their own: two stations whose
    // names and IDs give one folder would write the same files.
    std::map<std::string, std::size_t> folders;
    for (std::size_t i = 0; i < in.stations.size(); ++i) {
        const auto [first, fresh] = folders.emplace(StationFolderName(in.stations[i]), i);
        if (fresh)
            continue;
        const auto station = [&](std::size_t n) {
            const SeismicStation& s = in.stations[n];
            return Pick(l, "№ ", "no. ") + std::to_string(n + 1) + " «" + s.Name + "» (ID " +
                   std::to_string(s.ID) + ")";
        };
        return Pick(l, "Сейсмостанции ", "The seismic stations ") + station(first->second) +
               Pick(l, " и ", " and ") + station(i) +
               Pick(l, " получили бы одну папку «", " would share the folder «") + first->first +
               Pick(l,
                    "», и сигналы второй заменили бы сигналы первой. Измените Name или ID "
                    "одной из них.",
                    "», and the signals of the second would replace those of the first. Change "
                    "the Name or the ID of one of them.");
    }
    return {};
}

// The folders in the output folder that this calculation did not write (an
// earlier network's stations, the user's own), by name.
std::vector<std::string> FoldersNotWritten(const std::string& outputFolder,
                                           const std::vector<SeismicStation>& stations) {
    namespace fs = std::filesystem;
    std::set<std::string> written;
    for (const auto& s : stations)
        written.insert(StationFolderName(s));
    std::vector<std::string> others;
    std::error_code ec;
    for (fs::directory_iterator it(outputFolder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        const std::string name = it->path().filename().string();
        if (it->is_directory(typeError) && written.count(name) == 0)
            others.push_back(name);
    }
    std::sort(others.begin(), others.end());
    return others;
}

}  // namespace

CalculationResult RunCalculation(const CalculationInput& in, CSyntheticSignalWriter& writer) {
    CalculationResult result;
    const double origin = ParseDateTime(in.hypocenter.Time);
    result.refusal = CheckInputs(in, origin);
    if (!result.refusal.empty())
        return result;

    const auto distances = ComputeDistances(in.stations, in.hypocenter);
    std::vector<StationArrival> arrivals;
    for (std::size_t i = 0; i < in.stations.size(); ++i) {
        const float k = AmplitudeFactor(in.hypocenter.Magnitude, distances[i]);
        if (!(distances[i] > 0.0) || !std::isfinite(k)) {
            result.refusal =
                Pick(in.language, "Сейсмостанция «", "The seismic station «") +
                in.stations[i].Name + "» (" + std::to_string(in.stations[i].ID) +
                Pick(in.language,
                     ") находится в гипоцентре: расстояние 0 км, амплитуду сигнала "
                     "рассчитать нельзя.",
                     ") is at the hypocenter: at a distance of 0 km no signal amplitude can be "
                     "computed.");
            return result;
        }
        arrivals.push_back({in.stations[i], 0.0, 0.0, k});
    }

    const float sVelocity = SVelocity(in.region);
    const auto travel = ComputePTravelTimes(distances, in.region.PVelocity);
    const auto delays = ComputeSPDelays(distances, sVelocity, in.region.PVelocity);
    const auto pArrivals = ComputePArrivals(distances, origin, in.region.PVelocity);
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        arrivals[i].pTravelTime = travel[i];
        arrivals[i].spDelay = delays[i];
    }

    // Templates that cannot be used stop the calculation before anything is written.
    std::vector<SignalTemplate> noise, p, s;
    LoadSignalTemplates(in.noiseFolder, noise);
    LoadSignalTemplates(in.pFolder, p);
    LoadSignalTemplates(in.sFolder, s);
    result.refusal = CSyntheticSignalWriter::CheckTemplates(noise, p, s, in.noiseFolder, in.pFolder,
                                                            in.sFolder, in.language);
    if (!result.refusal.empty())
        return result;

    // Every signal starts 300 s before the origin.
    const std::string startText =
        FormatDateTime(origin - CSyntheticSignalWriter::kLeadSeconds / 86400.0, 0.001);
    const auto blank = startText.find(' ');
    std::string date = startText.substr(0, blank);
    for (char& c : date)
        if (c == '.')
            c = '-';
    const std::string start = blank == std::string::npos ? "" : startText.substr(blank + 1);

    // The report and every station's headers and signals belong together:
    // all are written as new files first and put in place together.
    ReportInput reportInput{in.hypocenter,   origin,          in.stations, distances,
                            pArrivals.dates, pArrivals.texts, delays};
    result.reportPath =
        in.outputFolder + (in.outputFolder.back() == '/' ? "" : "/") + kReportFileName;
    OutputSet set;
    int signals = 0;
    if (set.MakeFolder(in.outputFolder) &&
        set.Add(result.reportPath, ReportFileBytes(reportInput, in.biasMinutes)))
        signals = writer.Write(in.outputFolder, arrivals, noise, p, s, date, start, set);
    result.reportWritten = set.Commit();
    result.written.filesWritten = result.reportWritten ? signals : 0;
    result.written.failures = set.Failures();
    result.written.earlierKept = set.EarlierKept();
    if (result.reportWritten && result.written.failures.empty())
        result.foldersNotWritten = FoldersNotWritten(in.outputFolder, in.stations);
    return result;
}

}  // namespace seismic
