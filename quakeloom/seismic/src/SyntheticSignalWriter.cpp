#include "seismic/SyntheticSignalWriter.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "kivipp/kivipp.h"
#include "seismic/FileBytes.h"
#include "seismic/NumberText.h"
#include "velkor/platform/text.h"

namespace seismic {
namespace {

constexpr const char* kComponentLetters[] = {"X", "Y", "Z", "p"};
constexpr int kComponents = 4;
constexpr int kSensors = 4;

std::string Quoted(const std::string& s) {
    return "«" + s + "»";
}

std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

}  // namespace

std::string StationFolderName(const SeismicStation& station) {
    std::string name;
    for (char c : station.Name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '/' || c == '\\' || u < 0x20 || u == 0x7F)
            continue;
        name += c;
    }
    for (auto dots = name.find(".."); dots != std::string::npos; dots = name.find(".."))
        name.erase(dots, 2);
    // No folder name starts or ends with a blank: a name with nothing left
    // is the station's number alone.
    const std::string id = std::to_string(station.ID);
    name = std::string(velkor::platform::TrimBlanks(name));
    if (name.empty())
        return "Сейсмостанция " + id;
    return name + " (Сейсмостанция " + id + ")";
}

// One run of samples of a signal: a template repeated from its start (noise)
// or its first samples (phases), with the mean of a window removed and a
// factor applied.
struct CSyntheticSignalWriter::Segment {
    const SignalTemplate* source = nullptr;
    std::int64_t period = 0;  // repeats the template's first `period` samples; 0: no repetition
    std::int64_t count = 0;
    bool adjust = false;  // remove the window's mean and scale
    std::int64_t meanFrom = 0;
    std::int64_t meanCount = 0;
    bool scale = false;
    float factor = 1.f;
};

// The four sample files of one component (one per sensor), members of the
// set: the first that fails stops the others.
class CSyntheticSignalWriter::Outputs {
public:
    explicit Outputs(OutputSet& set) : set_(set) {}
    void Add(const std::string& path) {
        if (OutputSet::Member* m = set_.Start(path))
            files_.push_back(m);
    }
    bool Failed() const { return set_.Failed(); }
    void Write(const float* samples, std::size_t count) {
        const std::string_view bytes(reinterpret_cast<const char*>(samples), count * sizeof(float));
        for (auto* f : files_)
            if (!set_.Failed() && !f->file.Write(bytes))
                set_.Fail(f->path, f->file.Failure());
    }
    // The number of files kept for the set.
    int Finish() {
        int kept = 0;
        for (auto* f : files_)
            kept += !set_.Failed() && set_.Finish(*f) ? 1 : 0;
        files_.clear();
        return set_.Failed() ? 0 : kept;
    }

private:
    OutputSet& set_;
    std::vector<OutputSet::Member*> files_;
};

CSyntheticSignalWriter::CSyntheticSignalWriter(CKivanprecorderctrl1& recorder,
                                               std::size_t bufferSamples)
    : recorder_(recorder), buffer_(std::max<std::size_t>(bufferSamples, 1)) {
    ippInit();
}

std::string CSyntheticSignalWriter::CheckTemplates(const std::vector<SignalTemplate>& noise,
                                                   const std::vector<SignalTemplate>& p,
                                                   const std::vector<SignalTemplate>& s,
                                                   const std::string& noiseFolder,
                                                   const std::string& pFolder,
                                                   const std::string& sFolder, Language l) {
    const std::pair<const std::vector<SignalTemplate>*, const std::string*> lists[] = {
        {&noise, &noiseFolder}, {&p, &pFolder}, {&s, &sFolder}};
    for (const auto& [list, folder] : lists)
        if (list->size() != kComponents)
            return Pick(l, "В папке ", "The folder ") + Quoted(*folder) +
                   Pick(l, " найдено сигналов: ", " holds signals: ") +
                   std::to_string(list->size()) +
                   Pick(l, ". Нужно ровно 4 сигнала (компоненты X, Y, Z и p).",
                        ". Exactly 4 signals are needed (components X, Y, Z and p).");
    const double f = noise[0].frequency;
    for (const auto& [list, folder] : lists) {
        for (const auto& t : *list) {
            if (!t.headerRead)
                return Pick(l, "Не удалось прочитать заголовок ", "The header ") +
                       Quoted(t.anpPath) + Pick(l, ": ", " could not be read: ") +
                       DescribeReadFailure(t.headerRead, AnpHeader::kMaxFileBytes, l) + ".";
            if (!t.samples.IsOpen())
                return Pick(l, "Не удалось открыть файл отсчётов ", "The sample file ") +
                       Quoted(t.anaPath) + Pick(l, ": ", " could not be opened: ") +
                       DescribeReadFailure(t.samplesRead, static_cast<std::size_t>(-1), l) + ".";
            if (!(t.frequency > 0.0) || !std::isfinite(t.frequency))
                return Pick(l, "В заголовке ", "The header ") + Quoted(t.anpPath) +
                       Pick(l, " частота дискретизации (FRQ) не задана или не больше 0.",
                            " gives no sampling frequency (FRQ) above 0.");
            if (t.frequency > kMaxFrequency)
                return Pick(l, "В заголовке ", "The header ") + Quoted(t.anpPath) +
                       Pick(l, " частота дискретизации (FRQ) ",
                            " gives a sampling frequency (FRQ) of ") +
                       t.header.Get(AnpHeader::kFrq) +
                       Pick(l, " Гц, а программа строит сигналы с частотой не больше ",
                            " Hz, but the program builds signals at no more than ") +
                       std::to_string(static_cast<long long>(kMaxFrequency)) +
                       Pick(l, " Гц.", " Hz.");
            if (t.frequency != f)
                return Pick(l, "Частота дискретизации сигнала ",
                            "The sampling frequency of the signal ") +
                       Quoted(t.anpPath) + " (" + t.header.Get(AnpHeader::kFrq) +
                       Pick(l, " Гц) отличается от частоты остальных сигналов (",
                            " Hz) differs from that of the other signals (") +
                       noise[0].header.Get(AnpHeader::kFrq) + Pick(l, " Гц).", " Hz).");
        }
    }
    for (const auto& t : noise)
        if (t.samples.Count() == 0)
            return Pick(l, "Сигнал фонового шума ", "The background noise signal ") +
                   Quoted(t.anaPath) + Pick(l, " не содержит отсчётов.", " holds no samples.");
    // One sample that is no number would enter the means and so every sample
    // of every station built from the template.
    for (const auto& [list, folder] : lists) {
        for (const auto& t : *list) {
            const float* samples = t.samples.Samples();
            const std::size_t count = t.samples.Count();
            for (std::size_t i = 0; i < count; ++i) {
                if (std::isfinite(samples[i]))
                    continue;
                const std::string value = std::isnan(samples[i]) ? "NaN"
                                          : samples[i] > 0.f     ? "+inf"
                                                                 : "-inf";
                return Pick(l, "Сигнал ", "The signal ") + Quoted(t.anaPath) +
                       Pick(l, " содержит в отсчёте № ", " holds in sample no. ") +
                       std::to_string(i + 1) + " (" +
                       velkor::platform::ShortestText(static_cast<double>(i) / t.frequency) +
                       Pick(l, " с от начала) значение ", " s from its start) the value ") + value +
                       Pick(l,
                            ", а не число: оно испортило бы все сигналы, построенные из этого "
                            "шаблона. Замените или исправьте этот сигнал.",
                            ", which is no number: it would spoil every signal built from this "
                            "template. Replace or mend the signal.");
            }
        }
    }
    return {};
}

int CSyntheticSignalWriter::Write(const std::string& outputFolder,
                                  const std::vector<StationArrival>& stations,
                                  const std::vector<SignalTemplate>& noise,
                                  const std::vector<SignalTemplate>& p,
                                  const std::vector<SignalTemplate>& s, const std::string& date,
                                  const std::string& start, OutputSet& set) {
    int written = 0;
    for (int k = 0; k < kComponents; ++k)
        for (const auto& station : stations) {
            if (!WriteComponent(k, outputFolder, station, noise[k], p[k], s[k], date, start, set))
                return 0;
            written += kSensors;
        }
    return written;
}

void CSyntheticSignalWriter::Write(const std::string& outputFolder,
                                   const std::vector<StationArrival>& stations,
                                   const std::vector<SignalTemplate>& noise,
                                   const std::vector<SignalTemplate>& p,
                                   const std::vector<SignalTemplate>& s, const std::string& date,
                                   const std::string& start, SignalOutcome& outcome) {
    OutputSet set;
    const int written = Write(outputFolder, stations, noise, p, s, date, start, set);
    if (set.Commit())
        outcome.filesWritten += written;
    outcome.earlierKept = set.EarlierKept();
    outcome.failures.insert(outcome.failures.end(), set.Failures().begin(), set.Failures().end());
}

bool CSyntheticSignalWriter::WriteComponent(int k, const std::string& outputFolder,
                                            const StationArrival& arrival,
                                            const SignalTemplate& noise, const SignalTemplate& p,
                                            const SignalTemplate& s, const std::string& date,
                                            const std::string& start, OutputSet& set) {
    const std::string folder = WithSlash(outputFolder) + StationFolderName(arrival.station) + "/";
    if (!set.MakeFolder(folder))
        return false;

    // The sensors of one component share their samples: one pass writes all four.
    Outputs outputs(set);
    for (int j = 0; j < kSensors && !set.Failed(); ++j) {
        const int n = k + 1 + 4 * j;
        char base[16];
        std::snprintf(base, sizeof base, "sig%04d", n);
        AnpHeader header = noise.header;
        header.Set(AnpHeader::kDate, date);
        header.Set(AnpHeader::kStart, start);
        const std::string suffix = "-" + std::to_string(j + 1) + kComponentLetters[k];
        header.Set(
            AnpHeader::kComment,
            CutToChars(arrival.station.ShortName, AnpHeader::kMaxChars - suffix.size()) + suffix);
        header.Set(AnpHeader::kChannel, std::to_string(n));
        // The control writes the header whole where the set keeps its new file.
        const std::string anp = folder + base + ".anp";
        OutputSet::Member* member = set.Start(anp);
        if (member == nullptr || !set.Finish(*member))
            break;
        const std::string& temporary = member->file.TemporaryPath();
        recorder_.SetOutputPath(temporary);
        if (recorder_.WriteHeader(header.ToFieldBlock()) != 0) {
            set.Fail(anp, recorder_.HeaderFailure(temporary));
            break;
        }
        outputs.Add(folder + base + ".ana");
    }
    if (set.Failed())
        return false;

    // Every boundary is the truncation of its own time, counted from the
    // signal's start, and each phase keeps its template's samples: the
    // pieces add up to the signal's length, and S lies where it arrives.
    const double F = noise.frequency;
    const auto at = [&](double seconds) { return static_cast<std::int64_t>(seconds * F); };
    const auto count = [](const SignalTemplate& t) {
        return static_cast<std::int64_t>(t.samples.Count());
    };
    const std::int64_t nNoise = count(noise);
    const std::int64_t nTotal = at(kSignalSeconds);
    const std::int64_t pAt = at(arrival.pTravelTime + kLeadSeconds);
    const std::int64_t sAt =
        std::max(at(arrival.pTravelTime + kLeadSeconds + arrival.spDelay), pAt);
    const std::int64_t nP = std::min(count(p), sAt - pAt);  // P ends where S arrives
    const std::int64_t nGap = sAt - pAt - nP;
    const std::int64_t nS = count(s);
    const std::int64_t nTail = std::max<std::int64_t>(nTotal - sAt - nS, 0);

    // The component p is written as recorded: no mean removed, no scaling.
    const bool adjust = k != 3;
    const float K = arrival.amplitude;
    // The noise in front of P loses the mean of its last (int)(20 F) samples.
    // For a whole F that window starts 20 (int)F samples before the arrival;
    // for a fractional F a window of (int)(20 F) samples starting there would
    // run past the samples built, so it ends at the arrival instead.
    const std::int64_t preWindow = std::min(at(20.0), pAt);
    // The S segment loses the mean of its first 30 (int)F samples; a shorter
    // segment the mean of its own samples, not of whatever follows it.
    const std::int64_t sWindow = std::min<std::int64_t>(30 * static_cast<std::int64_t>(F), nS);
    // What falls after the 1200 s is left out; the means are those of the
    // whole pieces, so the samples kept are those of the uncut signal.
    const Segment pieces[] = {
        {&noise, nNoise, pAt, adjust, pAt - preWindow, preWindow, K < 1.f, K},
        {&p, 0, nP, adjust, 0, nP, true, 2.f * K},
        {&noise, nNoise, nGap, adjust, 0, nGap, true, 2.f * K},
        {&s, 0, nS, adjust, 0, sWindow, true, K},
        {&noise, nNoise, nTail, adjust, 0, nTail, K < 1.f, K},
    };
    std::int64_t room = nTotal;
    for (Segment seg : pieces) {
        seg.count = std::min(seg.count, room);
        room -= std::max<std::int64_t>(seg.count, 0);
        Emit(seg, outputs);
    }
    return outputs.Finish() == kSensors;
}

void CSyntheticSignalWriter::Fill(const Segment& seg, std::int64_t offset, std::int64_t count) {
    const float* src = seg.source->samples.Samples();
    float* dst = buffer_.data();
    if (seg.period == 0) {
        ippsCopy_32f(src + offset, dst, static_cast<int>(count));
        return;
    }
    std::int64_t pos = offset % seg.period;
    while (count > 0) {
        const std::int64_t n = std::min(count, seg.period - pos);
        ippsCopy_32f(src + pos, dst, static_cast<int>(n));
        dst += n;
        count -= n;
        pos = 0;
    }
}

float CSyntheticSignalWriter::Mean(const Segment& seg, std::int64_t from, std::int64_t count) {
    const auto chunk = static_cast<std::int64_t>(buffer_.size());
    double sum = 0.0;
    for (std::int64_t done = 0; done < count; done += chunk) {
        const std::int64_t n = std::min(chunk, count - done);
        Fill(seg, from + done, n);
        float mean = 0.f;
        ippsMean_32f(buffer_.data(), static_cast<int>(n), &mean, ippAlgHintNone);
        if (n == count)
            return mean;  // one chunk: exactly the kit's mean
        sum += static_cast<double>(mean) * static_cast<double>(n);
    }
    return count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : 0.f;
}

void CSyntheticSignalWriter::Emit(const Segment& seg, Outputs& outputs) {
    if (seg.count <= 0 || outputs.Failed())
        return;
    const float mean = seg.adjust ? Mean(seg, seg.meanFrom, seg.meanCount) : 0.f;
    const auto chunk = static_cast<std::int64_t>(buffer_.size());
    for (std::int64_t done = 0; done < seg.count && !outputs.Failed(); done += chunk) {
        const std::int64_t n = std::min(chunk, seg.count - done);
        Fill(seg, done, n);
        if (seg.adjust) {
            ippsAddC_32f_I(-mean, buffer_.data(), static_cast<int>(n));
            if (seg.scale)
                ippsMulC_32f_I(seg.factor, buffer_.data(), static_cast<int>(n));
        }
        outputs.Write(buffer_.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace seismic
