#include "seismic/ExampleNetwork.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <vector>

#include "controls/AnpRecorderControl.h"
#include "seismic/AnaData.h"
#include "seismic/AnpHeader.h"
#include "seismic/QuakeloomParams.h"
#include "seismic/SeismicFiles.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/replace_file.h"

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

// "<path>: <why>" of a file that cannot be written.
std::string CannotWrite(const std::string& path, const velkor::platform::WritableFile& why) {
    return path + ": " + velkor::platform::FileWriteFailureInEnglish(why);
}

// Writes a whole file beside its place and renames it over only when whole:
// only where a regular file, or nothing yet, stands.
bool WriteText(const std::string& path, const std::string& text, std::string& error) {
    const velkor::platform::WritableFile file = velkor::platform::ReplaceFileWhole(path, text);
    if (!file)
        error = CannotWrite(path, file);
    return static_cast<bool>(file);
}

// The station, region and hypocentre files are written beside and renamed
// over: only where a regular file, or nothing yet, stands.
bool MayReplace(const std::string& path, std::string& error) {
    const velkor::platform::WritableFile file = velkor::platform::CheckFileForWriting(path);
    if (!file)
        error = CannotWrite(path, file);
    return static_cast<bool>(file);
}

}  // namespace

bool WriteSignalFiles(const std::string& folder, const std::string& baseName,
                      const std::string (&header)[21], const float* samples, std::size_t count,
                      std::string* error) {
    AnpHeader h;
    for (int i = 0; i < 21; ++i)
        h.Set(static_cast<AnpHeader::Field>(i), header[i]);
    velkor::controls::AnpRecorderControl recorder;
    const std::string anp = folder + baseName + ".anp";
    recorder.SetOutputPath(anp);
    if (recorder.WriteHeader(h.ToFieldBlock()) != 0) {
        if (error)
            *error = CannotWrite(anp, recorder.LastFailure());
        return false;
    }
    const std::string ana = folder + baseName + ".ana";
    AnaWriter writer;
    const bool written = writer.Open(ana) && writer.Write(samples, count);
    if (writer.Close() && written)
        return true;
    if (error)
        *error = CannotWrite(ana, writer.Failure());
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
    std::error_code ec;
    for (const auto* dir :
         {&layout.config, &layout.noise, &layout.pPhase, &layout.sPhase, &layout.output})
        fs::create_directories(*dir, ec);
    for (const char* dir : {"signal", "compressed", "result", "help", "correct"})
        fs::create_directories(root + dir, ec);
    if (ec) {
        error = "cannot create the folders below " + root + ": " + ec.message();
        return false;
    }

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
    std::string why;
    if (!MayReplace(layout.config + kStationFileName, why) ||
        !MayReplace(layout.config + kRegionFileName, why) ||
        !MayReplace(layout.config + kHypocenterFileName, why)) {
        error = "cannot write " + why;
        return false;
    }
    if (!SaveStations(layout.config + kStationFileName, stations) ||
        !SaveRegion(layout.config + kRegionFileName, RegionParams{6.0f, 1.73f}) ||
        !SaveHypocenter(layout.config + kHypocenterFileName, hypocenter)) {
        error = "cannot write the station, region or hypocentre file in " + layout.config;
        return false;
    }

    const double f = o.frequency;
    // FRQ is the rate the samples are made at, in the shortest text that reads
    // back as exactly that number.
    char number[32];
    const auto written = std::to_chars(number, number + sizeof number, f);
    const std::string frq(number, written.ptr);
    double readBack = 0.0;
    if (written.ec != std::errc() || frq.size() > AnpHeader::kMaxChars ||
        std::sscanf(frq.c_str(), "%lf", &readBack) != 1 || readBack != f) {
        error = "the frequency " + frq + " Hz does not fit a header's FRQ field";
        return false;
    }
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
        if (!WriteSignalFiles(layout.noise, name, header, noise.data(), noise.size(), &why) ||
            !WriteSignalFiles(layout.pPhase, name, header, p.data(), p.size(), &why) ||
            !WriteSignalFiles(layout.sPhase, name, header, s.data(), s.size(), &why)) {
            error = "cannot write " + why;
            return false;
        }
    }

    std::string ini = "[Paths]\n";
    for (const auto& [key, dir] : {std::pair<const char*, std::string>{"DirConfig", "config"},
                                   {"DirSignal", "signal"},
                                   {"DirCompressed", "compressed"},
                                   {"DirResult", "result"},
                                   {"DirHelp", "help"},
                                   {"DirCorrect", "correct"}})
        ini += std::string(key) + "=" + root + dir + "/\n";
    if (!WriteText(layout.pathsIni, ini, why)) {
        error = "cannot write " + why;
        return false;
    }

    QuakeloomParams params{};
    QuakeloomParams::Set(params.programFile, "quakeloom.exe");
    QuakeloomParams::Set(params.hypocenterFile, layout.config + kHypocenterFileName);
    QuakeloomParams::Set(params.noiseFolder, layout.noise);
    QuakeloomParams::Set(params.pFolder, layout.pPhase);
    QuakeloomParams::Set(params.sFolder, layout.sPhase);
    QuakeloomParams::Set(params.outputFolder, layout.output);
    if (!WriteText(layout.config + "quakeloom00.cfg",
                   std::string(reinterpret_cast<const char*>(&params), sizeof params), why)) {
        error = "cannot write " + why;
        return false;
    }
    return true;
}

}  // namespace seismic
