#include "seismic/QuakeCalculation.h"

#include <cmath>

#include "seismic/ArrivalTimes.h"
#include "seismic/DateTimeText.h"
#include "seismic/NumberText.h"
#include "seismic/ParametersReport.h"

namespace seismic {
namespace {

bool Finite(double v) {
    return std::isfinite(v);
}

// The reason the inputs cannot give a meaningful result; empty when they can.
std::string CheckInputs(const CalculationInput& in, double origin) {
    const auto& h = in.hypocenter;
    if (in.outputFolder.empty())
        return "Не выбрана папка для рассчитанных сигналов.";
    if (in.stations.empty())
        return "В списке нет ни одной сейсмостанции.";
    if (!(in.region.PVelocity > 0.f) || !Finite(in.region.PVelocity))
        return "Скорость P-волны (PVelocity) в параметрах региона должна быть больше 0; задано " +
               FormatG(in.region.PVelocity) + ".";
    if (!(in.region.VelocityRatio >= 1.f) || !Finite(in.region.VelocityRatio))
        return "Отношение скоростей P- и S-волн (VelocityRatio) в параметрах региона должно быть "
               "не меньше 1; задано " +
               FormatG(in.region.VelocityRatio) + ".";
    if (!Finite(h.Latitude) || !Finite(h.Longitude) || !Finite(h.Altitude) || !Finite(h.Magnitude))
        return "Координаты или магнитуда гипоцентра заданы неверно.";
    if (!Finite(origin) || FormatDateTime(origin, 0.001).empty())
        return "Время в гипоцентре " + ("«" + h.Time + "»") + " задано неверно.";
    for (const auto& s : in.stations)
        if (!Finite(s.Latitude) || !Finite(s.Longitude) || !Finite(s.Altitude))
            return "Координаты сейсмостанции «" + s.Name + "» заданы неверно.";
    return {};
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
            result.refusal = "Сейсмостанция «" + in.stations[i].Name + "» (" +
                             std::to_string(in.stations[i].ID) +
                             ") находится в гипоцентре: расстояние 0 км, амплитуду сигнала "
                             "рассчитать нельзя.";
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

    ReportInput report{in.hypocenter,   origin,          in.stations, distances,
                       pArrivals.dates, pArrivals.texts, delays};
    result.reportPath =
        in.outputFolder + (in.outputFolder.back() == '/' ? "" : "/") + kReportFileName;
    result.reportWritten = WriteParametersReport(in.outputFolder, report, in.biasMinutes);
    if (!result.reportWritten)
        result.written.failures.push_back(result.reportPath);

    std::vector<SignalTemplate> noise, p, s;
    LoadSignalTemplates(in.noiseFolder, noise);
    LoadSignalTemplates(in.pFolder, p);
    LoadSignalTemplates(in.sFolder, s);
    result.refusal =
        CSyntheticSignalWriter::CheckTemplates(noise, p, s, in.noiseFolder, in.pFolder, in.sFolder);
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
    writer.Write(in.outputFolder, arrivals, noise, p, s, date, start, result.written);
    return result;
}

}  // namespace seismic
