#include "seismic/ExampleNetwork.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <string_view>
#include <vector>

#include "controls/AnpRecorderControl.h"
#include "seismic/AnpHeader.h"
#include "seismic/OutputSet.h"
#include "seismic/QuakeloomParams.h"
#include "seismic/SeismicFiles.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/text.h"

namespace seismic {
namespace {

constexpr double kPi = std::numbers::pi;

// Normal deviates from the exactly specified Mersenne twister, so the example
// is the same on every machine.
class Noise {
public:
    explicit Noise(unsigned seed) : engine_(seed) {}
    double Next() {
        const double u1 = (static_cast<double>(engine_()) + 1.0) / 4294967296.0;
        const double u2 = static_cast<double>(engine_()) / 4294967296.0;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * kPi * u2);
    }

private:
    std::mt19937 engine_;
};

// Background noise: white noise and a slow microseism.
std::vector<float> NoiseSignal(double f, double seconds, unsigned seed, double level) {
    Noise noise(seed);
    const auto n = static_cast<std::size_t>(seconds * f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / f;
        v[i] = static_cast<float>(level * (0.3 * noise.Next() + 0.5 * std::sin(2 * kPi * 0.2 * t)) +
                                  0.05);  // a small offset that the writer removes
    }
    return v;
}

// A phase: a few seconds of noise, then a wave train that rises fast and decays.
std::vector<float> PhaseSignal(double f, double seconds, double hz, double amplitude,
                               unsigned seed) {
    Noise noise(seed);
    const auto n = static_cast<std::size_t>(seconds * f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / f;
        const double onset = t < 1.0 ? 0.0 : (t - 1.0);
        const double envelope = onset * std::exp(-onset / (seconds / 6.0)) * 2.0;
        v[i] = static_cast<float>(0.3 * noise.Next() +
                                  amplitude * envelope * std::sin(2 * kPi * hz * onset));
    }
    return v;
}

// Adds a template signal to the set: its header through the recorder control
// (into the set's new file) and its samples.
bool AddSignalFiles(OutputSet& set, const std::string& folder, const std::string& baseName,
                    const std::string (&header)[21], const float* samples, std::size_t count) {
    AnpHeader h;
    for (int i = 0; i < 21; ++i)
        h.Set(static_cast<AnpHeader::Field>(i), header[i]);
    const std::string anp = folder + baseName + ".anp";
    OutputSet::Member* member = set.Start(anp);
    if (member == nullptr || !set.Finish(*member))
        return false;
    velkor::controls::AnpRecorderControl recorder;
    recorder.SetOutputPath(member->file.TemporaryPath());
    if (recorder.WriteHeader(h.ToFieldBlock()) != 0) {
        set.Fail(anp, recorder.LastFailure());
        return false;
    }
    return set.Add(folder + baseName + ".ana",
                   std::string_view(reinterpret_cast<const char*>(samples), count * sizeof(float)));
}

// A file of the set written whole by a writer of ours (the station, region and
// hypocentre files' own savers, which give an errno) where the set keeps its
// new file.
bool AddSaved(OutputSet& set, const std::string& path,
              const std::function<bool(const std::string&, int*)>& save) {
    OutputSet::Member* member = set.Start(path);
    if (member == nullptr || !set.Finish(*member))
        return false;
    int error = 0;
    if (save(member->file.TemporaryPath(), &error))
        return true;
    velkor::platform::WritableFile why;
    why.status = velkor::platform::FileWriteStatus::Failed;
    why.error = error;
    set.Fail(path, why);
    return false;
}

// Whether two regular files hold the same bytes; false when either cannot
// be read (nothing is ever waited on).
bool SameBytes(const std::string& a, const std::string& b) {
    velkor::platform::OpenedFile first = velkor::platform::OpenRegularFile(a);
    velkor::platform::OpenedFile second = velkor::platform::OpenRegularFile(b);
    bool same = first && second && first.size == second.size;
    std::vector<char> x(1 << 16), y(1 << 16);
    for (std::uint64_t left = same ? first.size : 0; same && left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, x.size()));
        same = ::pread(first.fd, x.data(), n, static_cast<off_t>(first.size - left)) ==
                   static_cast<ssize_t>(n) &&
               ::pread(second.fd, y.data(), n, static_cast<off_t>(first.size - left)) ==
                   static_cast<ssize_t>(n) &&
               std::memcmp(x.data(), y.data(), n) == 0;
        left -= n;
    }
    if (first.fd >= 0)
        ::close(first.fd);
    if (second.fd >= 0)
        ::close(second.fd);
    return same;
}

}  // namespace

bool WriteSignalFiles(const std::string& folder, const std::string& baseName,
                      const std::string (&header)[21], const float* samples, std::size_t count,
                      std::string* error) {
    OutputSet set;
    if (AddSignalFiles(set, folder, baseName, header, samples, count) && set.Commit())
        return true;
    set.Abandon();
    if (error && set.Failed())
        *error = DescribeWriteFailure(set.Failures().front(), Language::Neutral);
    return false;
}

bool WriteExampleNetwork(const std::string& rootIn, const ExampleOptions& o, ExampleLayout& layout,
                         std::string& error) {
    namespace fs = std::filesystem;
    std::string root = fs::absolute(rootIn).lexically_normal().string();
    if (root.back() != '/')
        root += '/';
    layout.root = root;
    layout.config = root + "config/";
    layout.noise = root + "templates/noise/";
    layout.pPhase = root + "templates/p-phase/";
    layout.sPhase = root + "templates/s-phase/";
    layout.output = root + "output/";
    layout.pathsIni = root + "paths.ini";
    const double f = o.frequency;
    // FRQ is the rate the samples are made at, in the shortest text that reads
    // back as exactly that number.
    const std::string frq = velkor::platform::ShortestText(f);
    double readBack = 0.0;
    if (frq.size() > AnpHeader::kMaxChars || std::sscanf(frq.c_str(), "%lf", &readBack) != 1 ||
        readBack != f) {
        error = "the frequency " + frq + " Hz does not fit a header's FRQ field";
        return false;
    }

    // The example's files belong together (a header's FRQ and its samples,
    // the parameter file and the folders it names): all are written as new
    // files first and put in place together, so a run that fails keeps the
    // earlier example whole.
    OutputSet set;
    const auto fail = [&] {
        set.Abandon();
        const WriteFailure& first = set.Failures().front();
        error = (first.path.back() == '/' ? "cannot create the folder " : "cannot write ") +
                DescribeWriteFailure(first, Language::Neutral);
        return false;
    };
    // Held while it is written: a second run at the same time would take
    // this one's waiting files for a killed run's.
    const FolderClaim claim = set.Claim(root);
    if (claim == FolderClaim::Busy) {
        error = "cannot write the example to " + root +
                ": another quakeloom-example is writing there now";
        return false;
    }
    if (claim == FolderClaim::Failed)
        return fail();
    for (const auto* dir :
         {&layout.config, &layout.noise, &layout.pPhase, &layout.sPhase, &layout.output})
        if (!set.MakeFolder(*dir))
            return fail();
    for (const char* dir : {"signal", "compressed", "result", "help", "correct"})
        if (!set.MakeFolder(root + dir + "/"))
            return fail();

    const std::vector<SeismicStation> stations = {
        {1, "Петропавловск", "PET", 53.0233, 158.6500, 100},
        {2, "Карымшина", "KRM", 52.8283, 158.1308, 200},
        {3, "Начики \"Горная\"", "NAC", 53.1000, 157.7500, 450},
        {4, "Мильково", "MKV", 54.6800, 158.6200, 110},
        {5, "Усть-Камчатск", "UKK", 56.2200, 162.5000, 30},
    };
    HypocenterParams hypocenter;
    hypocenter.Latitude = 52.9;
    hypocenter.Longitude = 159.4;
    hypocenter.Altitude = -30000;
    hypocenter.Magnitude = 5.5f;
    hypocenter.Time = "15.03.2013 10:20:30.500";
    if (!AddSaved(
            set, layout.config + kStationFileName,
            [&](const std::string& path, int* e) { return SaveStations(path, stations, e); }) ||
        !AddSaved(set, layout.config + kRegionFileName,
                  [&](const std::string& path, int* e) {
                      return SaveRegion(path, RegionParams{6.0f, 1.73f}, e);
                  }) ||
        !AddSaved(set, layout.config + kHypocenterFileName, [&](const std::string& path, int* e) {
            return SaveHypocenter(path, hypocenter, e);
        }))
        return fail();

    const char* const kLetters[] = {"X", "Y", "Z", "p"};
    for (int k = 0; k < 4; ++k) {
        const std::string name = "sig000" + std::to_string(k + 1);
        std::string header[21] = {std::string("KAM-1") + kLetters[k],
                                  "1",
                                  "0.000305",
                                  frq,
                                  "0",
                                  "0.1",
                                  "45",
                                  "f2",
                                  "00:00:00.000",
                                  "01-01-2013",
                                  std::to_string(k + 1),
                                  "19",
                                  "0",
                                  "12345",
                                  "10",
                                  "1",
                                  "1",
                                  "1",
                                  "0",
                                  "-",
                                  "0"};
        const unsigned seed = o.seed + 10 * static_cast<unsigned>(k);
        const double level = k == 3 ? 0.2 : 1.0;
        const auto noise = NoiseSignal(f, o.noiseSeconds, seed, level);
        const auto p = PhaseSignal(f, o.pSeconds, 5.0 + k, k == 3 ? 2.0 : 8.0, seed + 1);
        const auto s = PhaseSignal(f, o.sSeconds, 1.5 + 0.5 * k, k == 3 ? 4.0 : 20.0, seed + 2);
        if (!AddSignalFiles(set, layout.noise, name, header, noise.data(), noise.size()) ||
            !AddSignalFiles(set, layout.pPhase, name, header, p.data(), p.size()) ||
            !AddSignalFiles(set, layout.sPhase, name, header, s.data(), s.size()))
            return fail();
    }

    std::string ini = "[Paths]\n";
    for (const auto& [key, dir] : {std::pair<const char*, std::string>{"DirConfig", "config"},
                                   {"DirSignal", "signal"},
                                   {"DirCompressed", "compressed"},
                                   {"DirResult", "result"},
                                   {"DirHelp", "help"},
                                   {"DirCorrect", "correct"}})
        ini += std::string(key) + "=" + root + dir + "/\n";
    if (!set.Add(layout.pathsIni, ini))
        return fail();

    QuakeloomParams params{};
    QuakeloomParams::Set(params.programFile, "quakeloom.exe");
    QuakeloomParams::Set(params.hypocenterFile, layout.config + kHypocenterFileName);
    QuakeloomParams::Set(params.noiseFolder, layout.noise);
    QuakeloomParams::Set(params.pFolder, layout.pPhase);
    QuakeloomParams::Set(params.sFolder, layout.sPhase);
    QuakeloomParams::Set(params.outputFolder, layout.output);
    if (!set.Add(layout.config + "quakeloom00.cfg",
                 std::string_view(reinterpret_cast<const char*>(&params), sizeof params)))
        return fail();
    // What is there already stays: the same bytes need no writing, and
    // other bytes are the user's edit (the network, the earthquake, the
    // folders chosen in the window) unless the user asks for them anew. A
    // template's header and samples go together: one is never written beside
    // the other of another run (another rate), kept.
    enum class Was { Missing, Same, Differs, Other };
    std::map<std::string, Was> was;
    set.KeepEarlier([&](const OutputSet::Member& m) {
        std::error_code ec;
        const fs::file_status status = fs::status(m.file.Target(), ec);
        was[m.path] = !fs::exists(status)                                  ? Was::Missing
                      : !fs::is_regular_file(status)                       ? Was::Other
                      : SameBytes(m.file.TemporaryPath(), m.file.Target()) ? Was::Same
                                                                           : Was::Differs;
        return false;
    });
    const auto partner = [](const std::string& path) {
        if (path.ends_with(".anp"))
            return path.substr(0, path.size() - 4) + ".ana";
        if (path.ends_with(".ana"))
            return path.substr(0, path.size() - 4) + ".anp";
        return std::string();
    };
    layout.kept.clear();
    layout.notWritten.clear();
    set.KeepEarlier([&](const OutputSet::Member& m) {
        switch (was[m.path]) {
            case Was::Other:
                return false;  // the set refuses it, naming it
            case Was::Same:
                return true;
            case Was::Differs:
                if (o.overwrite)
                    return false;
                layout.kept.push_back(m.path);
                return true;
            case Was::Missing:
                break;
        }
        const auto other = was.find(partner(m.path));
        if (o.overwrite || other == was.end() || other->second != Was::Differs)
            return false;
        layout.notWritten.push_back(m.path);
        return true;
    });
    if (!set.Commit())
        return fail();

    // What Quakeloom will start with: the parameter file in place.
    const std::string parameters = layout.config + "quakeloom00.cfg";
    layout.inUse = {layout.config + kHypocenterFileName, layout.noise, layout.pPhase, layout.sPhase,
                    layout.output};
    layout.parametersProblem.clear();
    if (std::find(layout.kept.begin(), layout.kept.end(), parameters) != layout.kept.end()) {
        const velkor::platform::FileReadResult read =
            velkor::platform::ReadRegularFile(parameters, sizeof params);
        if (read && read.bytes.size() == sizeof params) {
            QuakeloomParams kept{};
            std::memcpy(&kept, read.bytes.data(), sizeof kept);
            layout.inUse = {QuakeloomParams::Get(kept.hypocenterFile),
                            QuakeloomParams::Get(kept.noiseFolder),
                            QuakeloomParams::Get(kept.pFolder), QuakeloomParams::Get(kept.sFolder),
                            QuakeloomParams::Get(kept.outputFolder)};
        } else if (read || read.status == velkor::platform::FileReadStatus::TooLarge) {
            layout.parametersProblem = "it is " + std::to_string(read.size) +
                                       " bytes long instead of " + std::to_string(sizeof params);
        } else {
            layout.parametersProblem = velkor::platform::FileReadFailureInEnglish(read);
        }
    }
    return true;
}

}  // namespace seismic
