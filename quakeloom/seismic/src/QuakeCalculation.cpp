/*
 * Turns a hypocentre, a region's wave speeds, a station list and three template folders into
 * synthetic station signals plus a report, or into a refusal text that names what stops the
 * calculation. RunCalculation runs the steps in order: it checks the inputs, works out the
 * distances, amplitudes and arrivals, checks the template folders, and only then claims the output
 * folder. Every check returns at its first non-empty refusal, so nothing is written before all of
 * them pass. The report and all station files are staged in one OutputSet and committed together.
 * Every user-facing text is given in both languages through Pick.
 */
#include "seismic/QuakeCalculation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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

// The first character of `utf8` that the windows-1251 texts of the report and
// the headers cannot hold; empty when there is none.
std::string FirstOutsideCp1251(std::string_view utf8) {
    // Steps through the text one whole UTF-8 character at a time: NextUtf8 moves `at` past the
    // character that starts at `from`.
    for (std::size_t at = 0; at < utf8.size();) {
        const std::size_t from = at;
        velkor::platform::NextUtf8(utf8, at);
        const std::string_view one = utf8.substr(from, at - from);
        // Each character is converted alone, with '\0' as the replacement, so a result of exactly
        // one NUL marks a character that windows-1251 lacks.
        if (velkor::platform::Utf8ToCp1251(one, '\0') == std::string(1, '\0'))
            return std::string(one);
    }
    return {};
}

// "U+4E2D" of a character.
std::string CodePointText(std::string_view character) {
    // NextUtf8 yields the code point of the first character only. "%04X" pads to at least four hex
    // digits, so 0x41 prints as "U+0041" and a five-digit code point keeps all five.
    std::size_t at = 0;
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X",
                  static_cast<unsigned>(velkor::platform::NextUtf8(character, at)));
    return text;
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
    // Written as !(x > 0) so that NaN fails too; the isfinite test adds +infinity.
    if (!(in.region.PVelocity > 0.f) || !Finite(in.region.PVelocity))
        return Pick(l,
                    "Скорость P-волны (PVelocity) в параметрах региона должна быть больше 0; "
                    "задано ",
                    "The P-wave speed (PVelocity) of the region settings must be above 0; it is ") +
               velkor::platform::ShortestText(in.region.PVelocity) + ".";
    // The same NaN-catching form. The ratio must be at least 1.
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
    // The origin must be finite and must also format to a date at millisecond precision;
    // FormatDateTime returns an empty text for a date it cannot write.
    if (!Finite(origin) || FormatDateTime(origin, 0.001).empty())
        return Pick(l, "Время в гипоцентре «", "The hypocenter time «") + h.Time +
               Pick(l, "» задано неверно.", "» is invalid.");
    for (const auto& s : in.stations)
        if (!Finite(s.Latitude) || !Finite(s.Longitude) || !Finite(s.Altitude))
            return Pick(l, "Координаты сейсмостанции «",
                        "The coordinates of the seismic station «") +
                   s.Name + Pick(l, "» заданы неверно.", "» are invalid.");
    // The report and the headers are windows-1251 text: a character it does
    // not have would be written as "?".
    for (std::size_t i = 0; i < in.stations.size(); ++i) {
        const SeismicStation& s = in.stations[i];
        // The two station fields are walked as (label, text) pairs so one message builder serves
        // both. The label is the field's name as it appears in the station file.
        for (const auto& [field, text] :
             {std::pair<const char*, const std::string*>{"Name", &s.Name},
              {"ShortName", &s.ShortName}}) {
            const std::string character = FirstOutsideCp1251(*text);
            if (character.empty())
                continue;
            // Stations are numbered from 1 for the user, so index 0 is shown as "no. 1".
            return std::string(Pick(l, "Поле ", "The field ")) + field +
                   Pick(l, " сейсмостанции № ", " of seismic station no. ") +
                   std::to_string(i + 1) + " (ID " + std::to_string(s.ID) +
                   Pick(l, ") содержит символ «", ") holds the character «") + character + "» (" +
                   CodePointText(character) +
                   Pick(l,
                        "), которого нет в кодировке windows-1251 отчёта и заголовков сигналов: "
                        "он был бы записан как «?». Замените его в файле сейсмостанций.",
                        "), which the windows-1251 text of the report and the signal headers "
                        "does not have: it would be written as «?». Replace it in the station "
                        "file.");
        }
    }
    // Each station's signals have a folder of their own: two stations whose
    // names and IDs give one folder would write the same files.
    std::map<std::string, std::size_t> folders;
    for (std::size_t i = 0; i < in.stations.size(); ++i) {
        // emplace keeps the earlier station's index when a name repeats. When `fresh` is false,
        // first->second is the station that already holds the folder. For example, indexes 1 and 4
        // are reported as "no. 2" and "no. 5".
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
    // These are the folder names this calculation writes, taken from the same StationFolderName
    // used when the stations are written.
    std::set<std::string> written;
    for (const auto& s : stations)
        written.insert(StationFolderName(s));
    std::vector<std::string> others;
    std::error_code ec;
    // Any listing error ends the loop quietly, so a folder that cannot be read yields an empty or
    // partial list and no failure.
    for (fs::directory_iterator it(outputFolder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        const std::string name = it->path().filename().string();
        // With its own error_code, is_directory reports false when an entry's type cannot be read,
        // so such an entry is skipped rather than listed.
        if (it->is_directory(typeError) && written.count(name) == 0)
            others.push_back(name);
    }
    // Sorted by name so that the list shown to the user does not depend on directory order.
    std::sort(others.begin(), others.end());
    return others;
}

// Why an arrival falls after 31.12.9999, where no date can be written; empty
// when every one is within. No wave takes a day to cross the Earth: one that
// arrives within a day of the origin is late for the hypocentre time's sake,
// one that travels longer for the speeds'.
std::string CheckArrivals(const CalculationInput& in, const std::vector<double>& pDates,
                          const std::vector<double>& travel, const std::vector<double>& delays) {
    const Language l = in.language;
    const auto written = [](double date) { return !FormatDateTime(date, 0.001).empty(); };
    constexpr double kDaySeconds = 86400.0;
    for (std::size_t i = 0; i < in.stations.size(); ++i) {
        // The P date is checked first. The S arrival is the P date plus the S-P delay, so it is
        // tested only when P itself can be written.
        const bool pLate = !written(pDates[i]);
        if (!pLate && written(OleDateAfter(pDates[i], delays[i])))
            continue;
        const SeismicStation& s = in.stations[i];
        std::string text = Pick(l,
                                pLate ? "Волна P пришла бы на сейсмостанцию № "
                                      : "Волна S пришла бы на сейсмостанцию № ",
                                pLate ? "The P wave would reach seismic station no. "
                                      : "The S wave would reach seismic station no. ") +
                           std::to_string(i + 1) + " «" + s.Name + "» (ID " + std::to_string(s.ID) +
                           Pick(l, ") позже 31.12.9999, а такое время записать нельзя: ",
                                ") after 31.12.9999, and no such time can be written: ");
        // Gives the late wave's own travel time: travel alone for P, travel plus delay for S. For
        // example, travel 40 s and delay 30 s give 70 s for a late S wave.
        const double seconds = pLate ? travel[i] : travel[i] + delays[i];
        // A wave that needs at most a day arrives late only because the origin is near the end of
        // year 9999, so the Time field is blamed. Above a day, the speeds are blamed instead.
        if (seconds <= kDaySeconds)
            return text + Pick(l, "время в гипоцентре (Time) «", "the hypocenter time (Time) «") +
                   in.hypocenter.Time +
                   Pick(l, "» слишком близко к концу 9999 года (волна идёт до сейсмостанции ",
                        "» is too close to the end of the year 9999 (the wave travels ") +
                   velkor::platform::ShortestText(std::round(seconds * 10.0) / 10.0) +
                   Pick(l, " с). Исправьте поле Time файла гипоцентра.",
                        " s to the station). Correct the field Time of the hypocenter file.");
        text += Pick(l, "скорость P-волны (PVelocity) ", "the P-wave speed (PVelocity) is ") +
                velkor::platform::ShortestText(in.region.PVelocity) + Pick(l, " км/с", " km/s");
        // The ratio is named only for a late S wave, since P arrivals are computed from PVelocity
        // alone.
        if (!pLate)
            text += Pick(l, ", отношение скоростей P- и S-волн (VelocityRatio) ",
                         " and the ratio of the P and S speeds (VelocityRatio) ") +
                    velkor::platform::ShortestText(in.region.VelocityRatio);
        return text + Pick(l, ". Исправьте файл параметров региона.",
                           ". Correct the region settings file.");
    }
    return {};
}

}  // namespace

CalculationResult RunCalculation(const CalculationInput& in, CSyntheticSignalWriter& writer) {
    CalculationResult result;
    // The origin is parsed once; CheckInputs validates it, and the arrivals and the signal start
    // are later derived from it.
    const double origin = ParseDateTime(in.hypocenter.Time);
    result.refusal = CheckInputs(in, origin);
    if (!result.refusal.empty())
        return result;

    // The distances are indexed like in.stations, as are the travel times, the delays and the
    // arrival dates below.
    const auto distances = ComputeDistances(in.stations, in.hypocenter);
    std::vector<StationArrival> arrivals;
    for (std::size_t i = 0; i < in.stations.size(); ++i) {
        const float k = AmplitudeFactor(in.hypocenter.Magnitude, distances[i]);
        // !(d > 0) also catches a NaN distance. A non-finite amplitude factor is refused with the
        // same text.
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
        // The travel time and the S-P delay start at zero and are filled in once the per-station
        // arrays exist.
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
    // An arrival after the last day a date can be written has no time in
    // the report: what puts it there is named.
    result.refusal = CheckArrivals(in, pArrivals.dates, travel, delays);
    if (!result.refusal.empty())
        return result;

    // Templates a writer left half in place (a header beside samples of
    // another run) would be calculated on as if they belonged together.
    for (const std::string* folder : {&in.noiseFolder, &in.pFolder, &in.sFolder}) {
        const OutputSet::Unfinished unfinished = OutputSet::UnfinishedSetIn(*folder);
        if (unfinished.journal.empty())
            continue;
        if (unfinished.busy)
            result.refusal =
                Pick(in.language, "Шаблоны в папке «",
                     "Another program (quakeloom-example) is "
                     "putting the templates in the folder «") +
                *folder +
                Pick(in.language,
                     "» сейчас ставит на место другая программа (quakeloom-example). Расчёт не "
                     "выполнен; повторите его, когда она закончит.",
                     "» in place now. No calculation; calculate again when it is done.");
        else
            result.refusal =
                Pick(in.language, "Шаблоны в папке «", "The templates in the folder «") + *folder +
                Pick(in.language,
                     "» записаны не до конца: программа, которая их записывала "
                     "(quakeloom-example), была прервана, когда ставила файлы на место, и "
                     "заголовки могут не подходить к отсчётам (файлы перечислены в «",
                     "» were not written to the end: the program that wrote them "
                     "(quakeloom-example) ended while it put the files in place, so headers may "
                     "not match their samples (the files are listed in «") +
                unfinished.journal +
                Pick(in.language,
                     "»). Расчёт не выполнен. Запустите эту программу снова для той же папки: "
                     "она завершит запись.",
                     "»). No calculation. Run that program again for the same folder: it "
                     "finishes them.");
        return result;
    }

    // Templates that cannot be used stop the calculation before anything is written.
    std::vector<SignalTemplate> noise, p, s;
    // Loading alone does not judge the templates; CheckTemplates decides whether they can be used,
    // before the output folder is touched.
    LoadSignalTemplates(in.noiseFolder, noise);
    LoadSignalTemplates(in.pFolder, p);
    LoadSignalTemplates(in.sFolder, s);
    result.refusal = CSyntheticSignalWriter::CheckTemplates(noise, p, s, in.noiseFolder, in.pFolder,
                                                            in.sFolder, in.language);
    if (!result.refusal.empty())
        return result;

    // Every signal starts 300 s before the origin.
    const std::string startText =
        FormatDateTime(OleDateAfter(origin, -CSyntheticSignalWriter::kLeadSeconds), 0.001);
    // Splits the formatted time at its first blank. The date part has its dots turned into dashes,
    // and the text after the blank becomes the start time. With no blank, the start is empty.
    const auto blank = startText.find(' ');
    std::string date = startText.substr(0, blank);
    for (char& c : date)
        if (c == '.')
            c = '-';
    const std::string start = blank == std::string::npos ? "" : startText.substr(blank + 1);
    // Tested after the split, which is harmless on an empty text. An empty text means the start
    // fell before the first writable date.
    if (startText.empty()) {
        result.refusal =
            Pick(in.language, "Сигналы начинаются за 300 с до времени в гипоцентре «",
                 "The signals start 300 s before the hypocenter time «") +
            in.hypocenter.Time +
            Pick(in.language,
                 "», а дату раньше 01.01.0100 записать нельзя. Исправьте поле Time файла "
                 "гипоцентра.",
                 "», and no date before 01.01.0100 can be written. Correct the field Time of "
                 "the hypocenter file.");
        return result;
    }

    // The report and every station's headers and signals belong together:
    // all are written as new files first and put in place together.
    ReportInput reportInput{in.hypocenter,   origin,          in.stations, distances,
                            pArrivals.dates, pArrivals.texts, delays};
    // Adds a slash only when the folder does not already end with one. back() is safe because
    // CheckInputs refused an empty outputFolder.
    result.reportPath =
        in.outputFolder + (in.outputFolder.back() == '/' ? "" : "/") + kReportFileName;
    // Held for this calculation: a second program writing there would take
    // this one's files, waiting to be put in place, for a killed writer's.
    OutputSet set;
    // Only a Taken claim leads to writing. Busy refuses. Any other outcome skips the writing, but
    // Commit and the result fields below still run.
    const FolderClaim claim = set.Claim(in.outputFolder);
    if (claim == FolderClaim::Busy) {
        result.refusal =
            Pick(in.language, "В папку «",
                 "Another program (a second Quakeloom or "
                 "quakeloom-example) is writing into the folder «") +
            in.outputFolder +
            Pick(in.language,
                 "» сейчас записывает результаты другая программа (ещё один Quakeloom или "
                 "quakeloom-example). Расчёт не выполнен; повторите его, когда она закончит.",
                 "» now. No calculation; calculate again when it is done.");
        return result;
    }
    // Records what an earlier, interrupted set in this folder left, so the caller can report it.
    result.interrupted = set.Interrupted();
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        // symlink_status makes a dangling link count as an earlier result. The error code is
        // ignored, so a path that cannot be examined counts as absent.
        result.hadEarlierResults = fs::exists(fs::symlink_status(result.reportPath, ec));
        for (const auto& station : in.stations)
            result.hadEarlierResults =
                result.hadEarlierResults ||
                fs::exists(fs::symlink_status(in.outputFolder +
                                                  (in.outputFolder.back() == '/' ? "" : "/") +
                                                  StationFolderName(station),
                                              ec));
    }
    int signals = 0;
    // The report is staged first. If Add fails, the writer never runs and `signals` stays 0.
    if (claim == FolderClaim::Taken &&
        set.Add(result.reportPath, ReportFileBytes(reportInput, in.biasMinutes)))
        signals = writer.Write(in.outputFolder, arrivals, noise, p, s, date, start, set);
    // Commit puts every staged file in place together. The signal count is reported only when the
    // report itself was committed.
    result.reportWritten = set.Commit();
    result.written.filesWritten = result.reportWritten ? signals : 0;
    result.written.failures = set.Failures();
    result.written.earlierKept = set.EarlierKept();
    // Foreign folders are listed only after a complete success, when they could be mistaken for
    // this run's results.
    if (result.reportWritten && result.written.failures.empty())
        result.foldersNotWritten = FoldersNotWritten(in.outputFolder, in.stations);
    return result;
}

}  // namespace seismic
