#include "seismic/SyntheticSignalWriter.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "kivipp/kivipp.h"
#include "seismic/FileBytes.h"
#include "seismic/NumberText.h"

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

std::string DescribeWriteFailure(const WriteFailure& failure, Language language) {
    return failure.path + ": " +
           (language == Language::Russian
                ? velkor::platform::DescribeFileWriteFailure(failure.why)
                : velkor::platform::FileWriteFailureInEnglish(failure.why));
}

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
    return name + " (Сейсмостанция " + std::to_string(station.ID) + ")";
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

// The four sample files of one component (one per sensor); a file that fails
// is closed, reported and left alone.
class CSyntheticSignalWriter::Outputs {
public:
    void Add(const std::string& path, SignalOutcome& outcome) {
        auto w = std::make_unique<AnaWriter>();
        if (!w->Open(path)) {
            outcome.failures.push_back({path, w->Failure()});
            return;
        }
        files_.push_back({path, std::move(w)});
    }
    void Write(const float* samples, std::size_t count) {
        for (auto& f : files_)
            if (f.writer->IsOpen() && !f.writer->Write(samples, count))
                f.writer->Close();
    }
    void Finish(SignalOutcome& outcome, bool counted) {
        for (auto& f : files_) {
            if (f.writer->Close())
                outcome.filesWritten += counted ? 1 : 0;
            else
                outcome.failures.push_back({f.path, f.writer->Failure()});
        }
        files_.clear();
    }

private:
    struct File {
        std::string path;
        std::unique_ptr<AnaWriter> writer;
    };
    std::vector<File> files_;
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
            if (t.frequency != f)
                return Pick(l, "Частота дискретизации сигнала ",
                            "The sampling frequency of the signal ") +
                       Quoted(t.anpPath) + " (" + FormatG(t.frequency) +
                       Pick(l, " Гц) отличается от частоты остальных сигналов (",
                            " Hz) differs from that of the other signals (") +
                       FormatG(f) + Pick(l, " Гц).", " Hz).");
        }
    }
    for (const auto& t : noise)
        if (t.samples.Count() == 0)
            return Pick(l, "Сигнал фонового шума ", "The background noise signal ") +
                   Quoted(t.anaPath) + Pick(l, " не содержит отсчётов.", " holds no samples.");
    return {};
}

void CSyntheticSignalWriter::Write(const std::string& outputFolder,
                                   const std::vector<StationArrival>& stations,
                                   const std::vector<SignalTemplate>& noise,
                                   const std::vector<SignalTemplate>& p,
                                   const std::vector<SignalTemplate>& s, const std::string& date,
                                   const std::string& start, SignalOutcome& outcome) {
    for (int k = 0; k < kComponents; ++k)
        for (const auto& station : stations)
            WriteComponent(k, outputFolder, station, noise[k], p[k], s[k], date, start, outcome);
}

void CSyntheticSignalWriter::WriteComponent(int k, const std::string& outputFolder,
                                            const StationArrival& arrival,
                                            const SignalTemplate& noise, const SignalTemplate& p,
                                            const SignalTemplate& s, const std::string& date,
                                            const std::string& start, SignalOutcome& outcome) {
    namespace fs = std::filesystem;
    const std::string folder = WithSlash(outputFolder) + StationFolderName(arrival.station) + "/";
    std::error_code ec;
    fs::create_directories(folder, ec);

    // The sensors of one component share their samples: one pass writes all four.
    Outputs outputs;
    for (int j = 0; j < kSensors; ++j) {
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
        const std::string anp = folder + base + ".anp";
        recorder_.SetOutputPath(anp);
        if (recorder_.WriteHeader(header.ToFieldBlock()) != 0)
            outcome.failures.push_back({anp, recorder_.HeaderFailure(anp)});
        outputs.Add(folder + base + ".ana", outcome);
    }

    const double F = noise.frequency;
    const auto samples = [&](double seconds) { return static_cast<std::int64_t>(seconds * F); };
    const auto limit = [](std::int64_t n, const SignalTemplate& t) {
        return std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(t.samples.Count()));
    };
    const std::int64_t nNoise = limit(samples(noise.duration), noise);
    std::int64_t nP = limit(samples(p.duration), p);
    const std::int64_t nS = limit(samples(s.duration), s);
    const std::int64_t nPre = samples(arrival.pTravelTime + kLeadSeconds);
    const std::int64_t nTotal = samples(kSignalSeconds);
    const std::int64_t nGap = samples(arrival.spDelay - p.duration);
    const std::int64_t nTail = nTotal - nPre - nGap - samples(s.duration + p.duration);
    if (nPre > nTotal || nTail < 0 || nNoise == 0) {
        outcome.emptySignals += kSensors;
        outputs.Finish(outcome, false);
        return;
    }
    if (nGap < 0)
        nP = std::max<std::int64_t>(nP + nGap, 0);

    // The component p is written as recorded: no mean removed, no scaling.
    const bool adjust = k != 3;
    const float K = arrival.amplitude;
    // The noise in front of P loses the mean of its last (int)(20 F) samples.
    // For a whole F that window starts 20 (int)F samples before the arrival;
    // for a fractional F a window of (int)(20 F) samples starting there would
    // run past the samples built, so it ends at the arrival instead.
    const std::int64_t preWindow = std::min(samples(20.0), nPre);
    // The S segment loses the mean of its first 30 (int)F samples; a shorter
    // segment the mean of its own samples, not of whatever follows it.
    const std::int64_t sWindow = std::min<std::int64_t>(30 * static_cast<std::int64_t>(F), nS);
    const Segment segments[] = {
        {&noise, nNoise, nPre, adjust, nPre - preWindow, preWindow, K < 1.f, K},
        {&p, 0, nP, adjust, 0, nP, true, 2.f * K},
        {&noise, nNoise, std::max<std::int64_t>(nGap, 0), adjust, 0,
         std::max<std::int64_t>(nGap, 0), true, 2.f * K},
        {&s, 0, nS, adjust, 0, sWindow, true, K},
        {&noise, nNoise, nTail, adjust, 0, nTail, K < 1.f, K},
    };
    for (const auto& seg : segments)
        Emit(seg, outputs);
    outputs.Finish(outcome, true);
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
    if (seg.count <= 0)
        return;
    const float mean = seg.adjust ? Mean(seg, seg.meanFrom, seg.meanCount) : 0.f;
    const auto chunk = static_cast<std::int64_t>(buffer_.size());
    for (std::int64_t done = 0; done < seg.count; done += chunk) {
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
