#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controls/ControlRegistry.h"
#include "seismic/AnpHeader.h"
#include "seismic/ArrivalTimes.h"
#include "seismic/ExampleNetwork.h"
#include "seismic/QuakeCalculation.h"
#include "seismic/SeismicFiles.h"
#include "velkor/platform/text.h"
#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/TempDir.h"

namespace seismic {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

std::vector<float> Samples(const std::string& path) {
    const std::string bytes = ReadFile(path);
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// Every file below `folder` (names relative to it) with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (!e.is_directory())
            files[fs::relative(e.path(), folder).string()] = ReadFile(e.path());
    return files;
}

AnpHeader Header(const std::string& path) {
    AnpHeader h;
    h.Parse(path);
    return h;
}

// Templates of `seconds` at `hz`: zeros with one value at the start.
void SpikeTemplates(const std::string& folder, double hz, double seconds, float spike,
                    const char* frq = nullptr) {
    fs::create_directories(folder);
    const std::string f = frq ? frq : std::to_string(static_cast<int>(hz));
    for (int k = 0; k < 4; ++k) {
        std::vector<float> v(static_cast<std::size_t>(hz * seconds), 0.f);
        if (!v.empty())
            v[0] = spike;
        std::string header[21] = {"t", "1", "1", f,  "0", "0", "0", "f2", "", "", "",
                                  "",  "",  "",  "", "",  "",  "",  "",   "", ""};
        ASSERT_TRUE(
            WriteSignalFiles(folder, "sig000" + std::to_string(k + 1), header, v.data(), v.size()));
    }
}

struct Fixture {
    TempDir tmp;
    CKivanprecorderctrl1 recorder;
    CalculationInput in;
    Fixture() {
        recorder.Create(1021);
        in.region = {6.0f, 1.73f};
        in.hypocenter = {0, 0, 0, 5.f, "01.01.2013 12:00:00.000"};
        in.noiseFolder = tmp / "noise/";
        in.pFolder = tmp / "p/";
        in.sFolder = tmp / "s/";
        in.outputFolder = tmp / "out/";
    }
    // Silent noise of 60 s, P and S spikes of 10 and 20 s at 10 Hz, one station 1° away.
    void SpikeNetwork() {
        SpikeTemplates(in.noiseFolder, 10, 60, 0.f);
        SpikeTemplates(in.pFolder, 10, 10, 1.f);
        SpikeTemplates(in.sFolder, 10, 20, 1.f);
        in.stations = {{1, "Один", "ONE", 0, 1, 0}};
    }
    CalculationResult Run(std::size_t buffer = CSyntheticSignalWriter::kDefaultBufferSamples) {
        CSyntheticSignalWriter writer(recorder, buffer);
        return RunCalculation(in, writer);
    }
    std::string Folder(const SeismicStation& s) {
        return in.outputFolder + StationFolderName(s) + "/";
    }
};

TEST(Calculation, PhasesArePlacedOnTheArrivalsAndScaled) {
    Fixture fx;
    const double F = 10.0;
    SpikeTemplates(fx.in.noiseFolder, F, 60, 0.f);
    SpikeTemplates(fx.in.pFolder, F, 10, 1000.f);
    SpikeTemplates(fx.in.sFolder, F, 20, 500.f);
    // On the equator from a surface hypocentre at 0°, 0°: d(1°) = 111.318078 km.
    fx.in.stations = {
        {1, "Один", "ONE", 0, 1, 0}, {2, "Два", "TWO", 0, 2, 0}, {3, "Далеко", "FAR", 0, 60, 0}};
    const auto result = fx.Run();
    ASSERT_EQ(result.refusal, "");
    ASSERT_TRUE(result.reportWritten);
    EXPECT_TRUE(fs::exists(fx.in.outputFolder + "Параметры.txt"));
    EXPECT_TRUE(result.written.failures.empty());
    EXPECT_EQ(result.written.filesWritten, 48);

    const double d1 = 111.318078;
    const double chords[] = {d1, 2 * 6378.137 * std::sin(1.0 * M_PI / 180)};
    for (int i = 0; i < 2; ++i) {
        const double d = chords[i];
        const double sSpeed = static_cast<double>(6.0f / 1.73f);
        const auto Npre = static_cast<std::int64_t>((d / 6.0 + 300) * F);
        const auto sAt = static_cast<std::int64_t>((d / 6.0 + 300 + (d / sSpeed - d / 6.0)) * F);
        const float K = static_cast<float>(std::pow(218.0 / d, 2));
        const std::string folder = fx.Folder(fx.in.stations[i]);

        const auto x = Samples(folder + "sig0001.ana");
        ASSERT_EQ(x.size(), 12000u) << i;
        for (std::int64_t n = 0; n < Npre; ++n)
            ASSERT_EQ(x[n], 0.f) << n;
        EXPECT_NEAR(x[Npre], (1000.f - 1000.f / 100) * 2 * K, 1e-3 * K) << i;
        EXPECT_NEAR(x[Npre + 1], -10.f * 2 * K, 1e-4 * K);  // the P mean removed
        EXPECT_NEAR(x[sAt], (500.f - 500.f / 200) * K, 1e-3 * K) << i;
        EXPECT_NEAR(x[sAt + 1], -2.5f * K, 1e-4 * K);
        EXPECT_EQ(x[sAt + 200], 0.f);  // the tail: noise again

        const auto p = Samples(folder + "sig0004.ana");  // component p: as recorded
        ASSERT_EQ(p.size(), 12000u);
        EXPECT_EQ(p[Npre], 1000.f);
        EXPECT_EQ(p[Npre + 1], 0.f);
        EXPECT_EQ(p[sAt], 500.f);
        // All four sensors of a component carry the same samples.
        for (const char* other : {"sig0005.ana", "sig0009.ana", "sig0013.ana"})
            EXPECT_EQ(ReadFile(folder + other), ReadFile(folder + "sig0001.ana")) << other;
    }
    // The far station's P arrives after the 1200 s: its signals hold the noise.
    const std::string far = fx.Folder(fx.in.stations[2]);
    EXPECT_EQ(Samples(far + "sig0016.ana"), std::vector<float>(12000, 0.f));
    EXPECT_EQ(Header(far + "sig0016.anp").Get(AnpHeader::kChannel), "16");
}

// Templates of `count` samples, zeros with `spike` first, at the rate `frq`.
void CountedTemplates(const std::string& folder, const char* frq, std::size_t count, float spike) {
    fs::create_directories(folder);
    for (int k = 0; k < 4; ++k) {
        std::vector<float> v(count, 0.f);
        v[0] = spike;
        std::string header[21] = {"t", "1", "1", frq, "0", "0", "0", "f2", "", "", "",
                                  "",  "",  "",  "",  "",  "",  "",  "",   "", ""};
        ASSERT_TRUE(
            WriteSignalFiles(folder, "sig000" + std::to_string(k + 1), header, v.data(), v.size()));
    }
}

// Every signal holds the 1200 s, whatever its rate, and each phase lies at
// the truncation of its own arrival: a phase that runs past the end is cut
// there, one that arrives after it is left out (a station of 3588 km has its
// P at 898 s and its S after the end). Component p is written as recorded,
// so its only samples that are not 0 are the spikes the phases start with.
TEST(Calculation, EverySignalHoldsTheWholeWindowAndThePhasesWithinIt) {
    struct Rate {
        const char* frq;
        double F;
        std::int64_t length;  // 1200 s
    };
    struct Station {
        const char* what;
        double longitude;  // on the equator, from a hypocentre at 0°, 0°
        bool pInside, sInside, sWhole;
    };
    const Station stations[] = {
        {"near", 1, true, true, true},
        {"S cut at the end", 28, true, true, false},
        {"S after the end", 32.67, true, false, false},
        {"P after the end", 60, false, false, false},
    };
    for (const Rate rate : {Rate{"10", 10.0, 12000}, Rate{"33.3", 33.3, 39960}}) {
        SCOPED_TRACE(rate.frq);
        Fixture fx;
        const auto count = [&](double seconds) {
            return static_cast<std::size_t>(std::llround(seconds * rate.F));
        };
        CountedTemplates(fx.in.noiseFolder, rate.frq, count(60), 0.f);
        CountedTemplates(fx.in.pFolder, rate.frq, count(10), 1000.f);
        CountedTemplates(fx.in.sFolder, rate.frq, count(20), 500.f);
        fx.in.stations.clear();
        for (int i = 0; i < 4; ++i)
            fx.in.stations.push_back({i + 1, stations[i].what, "S", 0, stations[i].longitude, 0});
        const auto result = fx.Run();
        ASSERT_EQ(result.refusal, "");
        ASSERT_TRUE(result.written.failures.empty());
        EXPECT_EQ(result.written.filesWritten, 64);

        const auto d = ComputeDistances(fx.in.stations, fx.in.hypocenter);
        const auto travel = ComputePTravelTimes(d, fx.in.region.PVelocity);
        const auto delay = ComputeSPDelays(d, SVelocity(fx.in.region), fx.in.region.PVelocity);
        for (int i = 0; i < 4; ++i) {
            const Station& st = stations[i];
            SCOPED_TRACE(st.what);
            const auto pAt = static_cast<std::int64_t>((travel[i] + 300) * rate.F);
            const auto sAt = static_cast<std::int64_t>((travel[i] + 300 + delay[i]) * rate.F);
            ASSERT_EQ(pAt < rate.length, st.pInside);
            ASSERT_EQ(sAt < rate.length, st.sInside);
            ASSERT_EQ(sAt + std::int64_t(count(20)) <= rate.length, st.sWhole);
            const std::string folder = fx.Folder(fx.in.stations[i]);
            const auto x = Samples(folder + "sig0004.ana");
            ASSERT_EQ(std::int64_t(x.size()), rate.length);
            std::map<std::int64_t, float> spikes, expected;
            for (std::size_t n = 0; n < x.size(); ++n)
                if (x[n] != 0.f)
                    spikes[std::int64_t(n)] = x[n];
            if (st.pInside)
                expected[pAt] = 1000.f;
            if (st.sInside)
                expected[sAt] = 500.f;
            EXPECT_EQ(spikes, expected);
            // The other components: the same length.
            EXPECT_EQ(fs::file_size(folder + "sig0001.ana"), std::uintmax_t(rate.length) * 4);
        }
    }
}

// Templates whose samples are a function of their index.
void RampTemplates(const std::string& folder, double hz, double seconds, const char* frq,
                   const std::function<float(std::size_t)>& value) {
    fs::create_directories(folder);
    for (int k = 0; k < 4; ++k) {
        std::vector<float> v(static_cast<std::size_t>(hz * seconds));
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = value(i);
        std::string header[21] = {"t", "1", "1", frq, "0", "0", "0", "f2", "", "", "",
                                  "",  "",  "",  "",  "",  "",  "",  "",   "", ""};
        ASSERT_TRUE(
            WriteSignalFiles(folder, "sig000" + std::to_string(k + 1), header, v.data(), v.size()));
    }
}

// The two mean windows. The noise in front of P loses the mean of its last
// (int)(20 F) samples: for a whole F that window starts 20 (int)F before the P
// arrival; for a fractional F a start there would run past the samples built,
// so the window ends at the arrival. The S segment loses the mean of its first
// 30 (int)F samples, of all of them when it is shorter.
TEST(Calculation, MeanWindowsOfTheNoiseAndTheSPhase) {
    struct Case {
        double F;
        const char* frq;
        double sSeconds;
    };
    for (const Case c :
         {Case{10.0, "10", 40.0}, Case{10.5, "10.5", 40.0}, Case{10.0, "10", 20.0}}) {
        SCOPED_TRACE(c.frq + std::string(" Hz, S of ") + std::to_string(c.sSeconds) + " s");
        Fixture fx;
        RampTemplates(fx.in.noiseFolder, c.F, 60, c.frq, [](std::size_t i) { return float(i); });
        RampTemplates(fx.in.pFolder, c.F, 10, c.frq, [](std::size_t) { return 0.f; });
        // S: 1 for the first 30 s, 7 after.
        RampTemplates(fx.in.sFolder, c.F, c.sSeconds, c.frq,
                      [&](std::size_t i) { return i < std::size_t(30 * c.F) ? 1.f : 7.f; });
        fx.in.stations = {{1, "Один", "ONE", 0, 1, 0}};
        ASSERT_EQ(fx.Run().refusal, "");

        const auto d = ComputeDistances(fx.in.stations, fx.in.hypocenter);
        const double travel = ComputePTravelTimes(d, fx.in.region.PVelocity)[0];
        const double delay = ComputeSPDelays(d, SVelocity(fx.in.region), fx.in.region.PVelocity)[0];
        const auto count = [&](double seconds) { return std::int64_t(seconds * c.F); };
        const std::int64_t nNoise = count(60), nPre = count(travel + 300);
        const std::int64_t nGap = count(delay - 10);
        ASSERT_GT(nGap, 0);
        const float K = AmplitudeFactor(fx.in.hypocenter.Magnitude, d[0]);
        ASSERT_GT(K, 1.f);  // the noise is not scaled

        const std::int64_t window = count(20);
        double sum = 0;
        for (std::int64_t i = nPre - window; i < nPre; ++i)
            sum += double(i % nNoise);
        const auto x = Samples(fx.Folder(fx.in.stations[0]) + "sig0001.ana");
        ASSERT_EQ(x.size(), std::size_t(count(1200)));
        EXPECT_NEAR(0.0 - x[0], sum / double(window), 1e-3);

        const std::int64_t sAt = count(travel + 300 + delay);  // the S arrival
        const std::int64_t nS = count(c.sSeconds);
        const double sMean =
            nS >= 30 * std::int64_t(c.F)
                ? 1.0
                : double(std::min(nS, count(30)) + 7 * (nS - std::min(nS, count(30)))) / double(nS);
        EXPECT_NEAR(x[sAt], (1.0 - sMean) * K, 1e-3 * K);
        EXPECT_NEAR(x[sAt + nS - 1], ((nS > count(30) ? 7.0 : 1.0) - sMean) * K, 1e-3 * K);
    }
}

TEST(Calculation, ExampleNetworkWritesEveryStationsSignalsAndHeaders) {
    Fixture fx;
    ExampleLayout layout;
    std::string error;
    ExampleOptions options;
    options.frequency = 20;
    ASSERT_TRUE(WriteExampleNetwork(fx.tmp / "example", options, layout, error)) << error;
    ASSERT_TRUE(LoadStations(layout.config + kStationFileName, fx.in.stations));
    ASSERT_TRUE(LoadRegion(layout.config + kRegionFileName, fx.in.region));
    ASSERT_TRUE(LoadHypocenter(layout.config + kHypocenterFileName, fx.in.hypocenter, nullptr));
    fx.in.noiseFolder = layout.noise;
    fx.in.pFolder = layout.pPhase;
    fx.in.sFolder = layout.sPhase;
    fx.in.outputFolder = layout.output;
    const auto result = fx.Run();
    ASSERT_EQ(result.refusal, "");
    EXPECT_EQ(result.written.filesWritten, 16 * 5);
    EXPECT_TRUE(result.written.failures.empty());

    // The quotes of a station's name stay out of its folder.
    EXPECT_TRUE(fs::is_directory(layout.output + "Начики Горная (Сейсмостанция 3)"));
    for (const auto& s : fx.in.stations) {
        const std::string folder = fx.Folder(s);
        for (int n = 1; n <= 16; ++n) {
            char base[16];
            std::snprintf(base, sizeof base, "sig%04d", n);
            EXPECT_EQ(fs::file_size(folder + base + ".ana"), 1200u * 20 * 4) << folder << base;
            const AnpHeader h = Header(folder + base + ".anp");
            EXPECT_EQ(h.Get(AnpHeader::kDate), "15-03-2013");
            EXPECT_EQ(h.Get(AnpHeader::kStart), "10:15:30.500");
            EXPECT_EQ(h.Get(AnpHeader::kChannel), std::to_string(n));
            EXPECT_EQ(h.Get(AnpHeader::kFrq), "20");
            EXPECT_EQ(h.Get(AnpHeader::kFormat), "f2");
        }
    }
    const AnpHeader six = Header(fx.Folder(fx.in.stations[0]) + "sig0006.anp");
    EXPECT_EQ(six.Get(AnpHeader::kComment), "PET-2Y");  // sensor 2, component Y
}

// An origin before 1899-12-30, where OLE dates count their days back but
// their time of day forward: the arrivals, the report and every header are
// on the origin's own day, S after P, the signals starting before it.
TEST(Calculation, OriginsBeforeTheEpochGiveTheirOwnTimes) {
    struct Case {
        const char* time;
        const char* pArrival;  // of Петропавловск
        const char* sArrival;
        const char* date;
        const char* start;
    };
    const Case cases[] = {
        {"17.10.1737 03:00:00.000", "(17.10.1737 03:00:10.030)", "(17.10.1737 03:00:17.351)",
         "17-10-1737", "02:55:00.000"},
        {"01.01.1899 00:00:00.000", "(01.01.1899 00:00:10.030)", "(01.01.1899 00:00:17.351)",
         "31-12-1898", "23:55:00.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        Fixture fx;
        ExampleLayout layout;
        std::string error;
        ExampleOptions options;
        options.frequency = 10;
        ASSERT_TRUE(WriteExampleNetwork(fx.tmp / "example", options, layout, error)) << error;
        ASSERT_TRUE(LoadStations(layout.config + kStationFileName, fx.in.stations));
        ASSERT_TRUE(LoadRegion(layout.config + kRegionFileName, fx.in.region));
        ASSERT_TRUE(LoadHypocenter(layout.config + kHypocenterFileName, fx.in.hypocenter, nullptr));
        fx.in.hypocenter.Time = c.time;
        fx.in.noiseFolder = layout.noise;
        fx.in.pFolder = layout.pPhase;
        fx.in.sFolder = layout.sPhase;
        fx.in.outputFolder = layout.output;
        const auto result = fx.Run();
        ASSERT_EQ(result.refusal, "");
        ASSERT_TRUE(result.reportWritten);
        const std::string report =
            velkor::platform::Cp1251ToUtf8(ReadFile(layout.output + kReportFileName));
        const std::string line = report.substr(report.find("\n1\tПетропавловск"));
        EXPECT_THAT(line.substr(0, line.find('\n', 1)),
                    ::testing::AllOf(HasSubstr(c.pArrival), HasSubstr(c.sArrival)));
        const AnpHeader h = Header(fx.Folder(fx.in.stations[0]) + "sig0001.anp");
        EXPECT_EQ(h.Get(AnpHeader::kDate), c.date);
        EXPECT_EQ(h.Get(AnpHeader::kStart), c.start);
    }
}

// A speed that puts an arrival after 31.12.9999, where no date can be
// written, is refused naming what puts it there, before anything is written.
TEST(Calculation, ArrivalsPastTheLastDateAreRefusedNamingTheirCause) {
    struct Case {
        float pVelocity;
        float ratio;
        const char* time;
        const char* says;
    };
    const Case cases[] = {
        {1e-30f, 1.73f, "01.01.2013 12:00:00.000",
         "Волна P пришла бы на сейсмостанцию № 1 «Один» (ID 1) позже 31.12.9999, а такое время "
         "записать нельзя: скорость P-волны (PVelocity) 1e-30 км/с. Исправьте файл параметров "
         "региона."},
        {1e-9f, 100.f, "01.01.2013 12:00:00.000",
         "Волна S пришла бы на сейсмостанцию № 1 «Один» (ID 1) позже 31.12.9999, а такое время "
         "записать нельзя: скорость P-волны (PVelocity) 1e-09 км/с, отношение скоростей P- и "
         "S-волн (VelocityRatio) 100."},
        {6.f, 1.73f, "31.12.9999 23:59:59.000",
         "Волна P пришла бы на сейсмостанцию № 1 «Один» (ID 1) позже 31.12.9999, а такое время "
         "записать нельзя: время в гипоцентре (Time) «31.12.9999 23:59:59.000» слишком близко к "
         "концу 9999 года (волна идёт до сейсмостанции "},
        // A normal speed, which the fastest speed taken (20 km/s) would bring in
        // before the end: the time is at fault, for P and for S.
        {6.f, 1.73f, "31.12.9999 23:59:50.000",
         "Волна P пришла бы на сейсмостанцию № 1 «Один» (ID 1) позже 31.12.9999, а такое время "
         "записать нельзя: время в гипоцентре (Time) «31.12.9999 23:59:50.000» слишком близко к "
         "концу 9999 года (волна идёт до сейсмостанции 18.6 с). Исправьте поле Time файла "
         "гипоцентра."},
        {6.f, 1.73f, "31.12.9999 23:59:30.000",
         "Волна S пришла бы на сейсмостанцию № 1 «Один» (ID 1) позже 31.12.9999, а такое время "
         "записать нельзя: время в гипоцентре (Time) «31.12.9999 23:59:30.000» слишком близко к "
         "концу 9999 года"},
        {6.f, 1.73f, "01.01.0100 00:02:00.000",
         "Сигналы начинаются за 300 с до времени в гипоцентре «01.01.0100 00:02:00.000», а дату "
         "раньше 01.01.0100 записать нельзя."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        Fixture fx;
        fx.SpikeNetwork();
        fx.in.region = {c.pVelocity, c.ratio};
        fx.in.hypocenter.Time = c.time;
        const auto result = fx.Run();
        EXPECT_THAT(result.refusal, HasSubstr(c.says));
        EXPECT_FALSE(fs::exists(fx.in.outputFolder));
    }
}

TEST(Calculation, ChunkedWritingGivesTheSameSignals) {
    Fixture fx;
    ExampleLayout layout;
    std::string error;
    ExampleOptions options;
    options.frequency = 20;
    ASSERT_TRUE(WriteExampleNetwork(fx.tmp / "example", options, layout, error)) << error;
    fx.in.stations = {{1, "A", "A", 52.8, 158.6, 0}};
    fx.in.hypocenter = {52.9, 159.4, -30000, 6.5f, "15.03.2013 10:20:30.500"};
    fx.in.noiseFolder = layout.noise;
    fx.in.pFolder = layout.pPhase;
    fx.in.sFolder = layout.sPhase;
    fx.in.outputFolder = fx.tmp / "whole/";
    ASSERT_EQ(fx.Run().refusal, "");
    fx.in.outputFolder = fx.tmp / "chunked/";
    ASSERT_EQ(fx.Run(997).refusal, "");  // every segment spans several chunks
    for (int n : {1, 2, 3, 4}) {
        const std::string name = "/A (Сейсмостанция 1)/sig000" + std::to_string(n) + ".ana";
        const auto whole = Samples(fx.tmp / "whole" + name);
        const auto chunked = Samples(fx.tmp / "chunked" + name);
        ASSERT_EQ(whole.size(), chunked.size());
        for (std::size_t i = 0; i < whole.size(); ++i)
            ASSERT_NEAR(whole[i], chunked[i], 1e-4f * (1.f + std::fabs(whole[i]))) << n << " " << i;
    }
}

TEST(Calculation, InputsThatCannotGiveAResultAreRefusedBeforeWriting) {
    struct Case {
        const char* what;
        std::function<void(CalculationInput&)> change;
        const char* says;
    };
    const Case cases[] = {
        {"no stations", [](CalculationInput& in) { in.stations.clear(); }, "ни одной"},
        {"P speed 0", [](CalculationInput& in) { in.region.PVelocity = 0; }, "PVelocity"},
        {"negative P speed", [](CalculationInput& in) { in.region.PVelocity = -6; }, "PVelocity"},
        {"ratio below 1", [](CalculationInput& in) { in.region.VelocityRatio = 0.9f; },
         "VelocityRatio"},
        {"ratio 0", [](CalculationInput& in) { in.region.VelocityRatio = 0; }, "VelocityRatio"},
        {"station at the hypocentre",
         [](CalculationInput& in) {
             in.stations.push_back({9, "Здесь", "H", 0, 0, 0});
         },
         "Здесь"},
        {"no output folder", [](CalculationInput& in) { in.outputFolder.clear(); }, "папка"},
        {"time not a number",
         [](CalculationInput& in) { in.hypocenter.Time = "01.01.2013 12:00:nan"; }, "Время"},
        {"magnitude not a number", [](CalculationInput& in) { in.hypocenter.Magnitude = NAN; },
         "магнитуда"},
        // The report and the headers are windows-1251: no "?" in place of a name.
        {"a name outside windows-1251",
         [](CalculationInput& in) {
             in.stations.push_back({2, "Два 中", "TWO", 0, 2, 0});
         },
         "Поле Name сейсмостанции № 2 (ID 2) содержит символ «中» (U+4E2D), которого нет в "
         "кодировке windows-1251 отчёта и заголовков сигналов"},
        {"a short name outside windows-1251",
         [](CalculationInput& in) { in.stations[0].ShortName = "O\u0302NE"; },
         "Поле ShortName сейсмостанции № 1 (ID 1) содержит символ «\u0302» (U+0302)"},
    };
    for (const auto& c : cases) {
        Fixture fx;
        fx.in.stations = {{1, "Один", "ONE", 0, 1, 0}};
        c.change(fx.in);
        const auto result = fx.Run();
        EXPECT_THAT(result.refusal, HasSubstr(c.says)) << c.what;
        EXPECT_FALSE(result.reportWritten) << c.what;
        EXPECT_FALSE(fs::exists(fx.in.outputFolder)) << c.what;
    }
}

// Every station writes its signals into a folder made from its name and ID:
// two stations that would get one folder are refused, both named, before
// anything is written; the same name with another ID is a station of its own.
TEST(Calculation, StationsThatWouldShareAFolderAreRefusedNamingBoth) {
    struct Case {
        SeismicStation first, second;
        const char* says;  // null: both are written
    };
    const Case cases[] = {
        {{1, "Один", "ONE", 0, 1, 0},
         {1, "Один", "TWO", 0, 2, 0},
         "Сейсмостанции № 1 «Один» (ID 1) и № 2 «Один» (ID 1) получили бы одну папку «Один "
         "(Сейсмостанция 1)», и сигналы второй заменили бы сигналы первой. Измените Name или ID "
         "одной из них."},
        {{3, "Начики \"Горная\"", "NAC", 0, 1, 0},
         {3, "Начики Горная", "NAG", 0, 2, 0},
         "«Начики \"Горная\"» (ID 3) и № 2 «Начики Горная» (ID 3) получили бы одну папку "
         "«Начики Горная (Сейсмостанция 3)»"},
        {{4, "A/B", "AB1", 0, 1, 0},
         {4, "AB", "AB2", 0, 2, 0},
         "одну папку «AB (Сейсмостанция 4)»"},
        {{1, "Один", "ONE", 0, 1, 0}, {2, "Один", "TWO", 0, 2, 0}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second.Name);
        Fixture fx;
        fx.SpikeNetwork();
        fx.in.stations = {c.first, c.second};
        const auto result = fx.Run();
        if (c.says == nullptr) {
            EXPECT_EQ(result.refusal, "");
            EXPECT_EQ(result.written.filesWritten, 32);
            EXPECT_TRUE(fs::exists(fx.Folder(c.first) + "sig0016.ana"));
            EXPECT_TRUE(fs::exists(fx.Folder(c.second) + "sig0016.ana"));
            continue;
        }
        EXPECT_THAT(result.refusal, HasSubstr(c.says));
        EXPECT_FALSE(fs::exists(fx.in.outputFolder));
    }
}

// The folders beside the results that the calculation did not write (the
// stations of an earlier network, the user's own) are named, and left as
// they are; files there are not folders of signals.
TEST(Calculation, FoldersItDidNotWriteAreNamedAndLeft) {
    Fixture fx;
    fx.SpikeNetwork();
    fx.in.stations.push_back({2, "Два", "TWO", 0, 2, 0});
    ASSERT_TRUE(fx.Run().foldersNotWritten.empty());
    const std::string gone = fx.Folder(fx.in.stations.back());
    fx.in.stations.pop_back();
    fs::create_directories(fx.in.outputFolder + "мои заметки");
    WriteFile(fx.in.outputFolder + "notes.txt", "mine");
    const auto result = fx.Run();
    EXPECT_EQ(result.refusal, "");
    EXPECT_EQ(result.foldersNotWritten,
              (std::vector<std::string>{"Два (Сейсмостанция 2)", "мои заметки"}));
    EXPECT_TRUE(fs::exists(gone + "sig0001.ana"));
    EXPECT_EQ(ReadFile(fx.in.outputFolder + "notes.txt"), "mine");
}

TEST(Calculation, TemplatesThatCannotBeUsedAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::function<void(Fixture&)> prepare;
        const char* says;
    };
    const Case cases[] = {
        {"three templates", [](Fixture& fx) { fs::remove(fx.in.pFolder + "sig0004.ana"); },
         "найдено сигналов: 3"},
        {"another frequency",
         [](Fixture& fx) { SpikeTemplates(fx.in.sFolder, 10, 20, 1.f, "12.5"); }, "12.5 Гц"},
        // Apart only in the seventh digit: each said as it is, not both as "10".
        {"a frequency a little apart",
         [](Fixture& fx) { SpikeTemplates(fx.in.sFolder, 10, 20, 1.f, "10.000001"); },
         "(10.000001 Гц) отличается от частоты остальных сигналов (10 Гц)."},
        // Each as its header says it: 100000, not 1e+05.
        {"the highest frequency beside another",
         [](Fixture& fx) { SpikeTemplates(fx.in.noiseFolder, 10, 60, 0.f, "100000"); },
         "(10 Гц) отличается от частоты остальных сигналов (100000 Гц)."},
        {"frequency 0", [](Fixture& fx) { SpikeTemplates(fx.in.noiseFolder, 10, 60, 0.f, "0"); },
         "FRQ"},
        // 100000 typed for 100: 1200 s would be 480 GB a file.
        {"frequency beyond the highest",
         [](Fixture& fx) { SpikeTemplates(fx.in.noiseFolder, 10, 60, 0.f, "100000000"); },
         "частота дискретизации (FRQ) 100000000 Гц, а программа строит сигналы с частотой не "
         "больше 100000 Гц."},
        {"empty noise", [](Fixture& fx) { SpikeTemplates(fx.in.noiseFolder, 10, 0, 0.f); },
         "не содержит"},
        // One sample that is no number would spread through the means to
        // nearly every sample of every station.
        {"a sample that is no number",
         [](Fixture& fx) {
             std::string bytes = ReadFile(fx.in.pFolder + "sig0003.ana");
             const float nan = std::numeric_limits<float>::quiet_NaN();
             std::memcpy(bytes.data() + 5 * sizeof(float), &nan, sizeof nan);
             WriteFile(fx.in.pFolder + "sig0003.ana", bytes);
         },
         "sig0003.ana» содержит в отсчёте № 6 (0.5 с от начала) значение NaN, а не число: оно "
         "испортило бы все сигналы, построенные из этого шаблона."},
        {"an infinite sample",
         [](Fixture& fx) {
             std::string bytes = ReadFile(fx.in.noiseFolder + "sig0001.ana");
             const float inf = -std::numeric_limits<float>::infinity();
             std::memcpy(bytes.data(), &inf, sizeof inf);
             WriteFile(fx.in.noiseFolder + "sig0001.ana", bytes);
         },
         "sig0001.ana» содержит в отсчёте № 1 (0 с от начала) значение -inf"},
        {"unreadable samples",
         [](Fixture& fx) {
             fs::remove(fx.in.sFolder + "sig0002.ana");
             fs::create_symlink(fx.tmp / "nowhere", fx.in.sFolder + "sig0002.ana");
         },
         "sig0002.ana»: файл не найден."},
    };
    for (const auto& c : cases) {
        Fixture fx;
        fx.SpikeNetwork();
        ASSERT_EQ(fx.Run().written.filesWritten, 16);
        const auto earlier = Snapshot(fx.in.outputFolder);
        // Another event on templates that cannot be used: the earlier report
        // and signals stay as they were.
        fx.in.hypocenter.Time = "02.02.2014 12:00:00.000";
        c.prepare(fx);
        const auto result = fx.Run();
        EXPECT_THAT(result.refusal, HasSubstr(c.says)) << c.what;
        EXPECT_FALSE(result.reportWritten) << c.what;
        EXPECT_EQ(Snapshot(fx.in.outputFolder), earlier) << c.what;
    }
}

long MaxResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A template header that cannot be a header is refused with its real cause,
// naming it: a file far larger than a header is never read (a few sparse
// gigabytes cost no memory), a FIFO is never waited on.
TEST(Calculation, TemplateHeadersThatCannotBeReadAreRefusedWithTheirCause) {
    struct Case {
        const char* what;
        bool fifo;
        Language language;
        const char* says;
    };
    const Case cases[] = {
        {"too large", false, Language::Russian,
         ": его длина 3221225472 байт, а такой файл не длиннее 65536 байт."},
        {"too large", false, Language::Neutral,
         " could not be read: it is 3221225472 bytes long, and such a file holds at most 65536 "
         "bytes."},
        {"FIFO", true, Language::Russian, ": это канал FIFO, а не обычный файл."},
        {"FIFO", true, Language::Neutral, " could not be read: it is a FIFO, not a regular file."},
    };
    const long before = MaxResidentKiB();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        fx.SpikeNetwork();
        fx.in.language = c.language;
        const std::string header = fx.in.pFolder + "sig0002.anp";
        fs::remove(header);
        CalculationResult result;
        if (c.fifo) {
            velkor::testing::FifoTrap fifo(header);
            ASSERT_TRUE(fifo.Made());
            EXPECT_TRUE(fifo.ReturnsByItself([&] { result = fx.Run(); }));
        } else {
            velkor::testing::WriteFile(header, "");
            fs::resize_file(header, 3ull << 30);
            result = fx.Run();
        }
        EXPECT_EQ(result.refusal,
                  (c.language == Language::Russian ? std::string("Не удалось прочитать заголовок ")
                                                   : std::string("The header ")) +
                      "«" + header + "»" + c.says);
        EXPECT_FALSE(result.reportWritten);
        EXPECT_FALSE(fs::exists(fx.in.outputFolder));
    }
    EXPECT_LT(MaxResidentKiB() - before, 64 * 1024) << "a header was read whole";
}

// The regular files below `folder`, hidden ones included.
std::size_t RegularFiles(const std::string& folder) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        n += e.is_regular_file() ? 1 : 0;
    return n;
}

// An output file is written only as a regular file or a new one, opened
// without waiting: a FIFO in the place of the report, of a station's header or
// of its samples is refused and named with the cause, left as it is, and
// nothing of the set is put in place.
TEST(Calculation, OutputFilesThatAreNotRegularFilesAreRefusedWithoutWaiting) {
    for (const char* name : {"Параметры.txt", "sig0007.anp", "sig0003.ana"}) {
        SCOPED_TRACE(name);
        Fixture fx;
        fx.SpikeNetwork();
        const bool report = std::string(name) == kReportFileName;
        const std::string folder = report ? fx.in.outputFolder : fx.Folder(fx.in.stations[0]);
        fs::create_directories(folder);
        velkor::testing::FifoTrap fifo(folder + name);
        ASSERT_TRUE(fifo.Made());
        CalculationResult result;
        EXPECT_TRUE(fifo.ReturnsByItself([&] { result = fx.Run(); }));
        EXPECT_EQ(result.refusal, "");
        ASSERT_EQ(result.written.failures.size(), 1u);
        EXPECT_EQ(DescribeWriteFailure(result.written.failures[0], Language::Neutral),
                  folder + name + ": it is a FIFO, not a regular file");
        EXPECT_FALSE(result.reportWritten);
        EXPECT_EQ(result.written.filesWritten, 0);
        EXPECT_EQ(RegularFiles(fx.in.outputFolder), 0u);
        struct stat st {};
        ASSERT_EQ(lstat(fifo.Path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

TEST(Calculation, NamesAreMadeSafeForPathsAndComments) {
    Fixture fx;
    fx.SpikeNetwork();
    fx.in.stations = {{7, "../../evil/\x01name\\", "ABCDEFGHIJKLMNOPQRST", 0, 1, 0}};
    const auto result = fx.Run();
    ASSERT_EQ(result.refusal, "");
    const std::string folder = fx.in.outputFolder + "evilname (Сейсмостанция 7)/";
    ASSERT_TRUE(fs::exists(folder + "sig0001.ana"));
    EXPECT_EQ(Header(folder + "sig0007.anp").Get(AnpHeader::kComment), "ABCDEFGHIJKLMNOP-2Z");
    EXPECT_EQ(std::distance(fs::directory_iterator(fx.tmp.Path()), fs::directory_iterator()), 4);
}

// A station's folder never starts with a blank: a name with nothing left
// once made safe is the station's number alone.
TEST(Calculation, AStationFolderHasANameWithoutBlanksAroundIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "Сейсмостанция 7"},
        {"..", "Сейсмостанция 7"},
        {" \"/\" ", "Сейсмостанция 7"},
        {"  Ключи ", "Ключи (Сейсмостанция 7)"},
        {"Ключи", "Ключи (Сейсмостанция 7)"},
    };
    for (const auto& [name, folder] : cases)
        EXPECT_EQ(StationFolderName({7, name, "K", 0, 1, 0}), folder) << "«" << name << "»";
    Fixture fx;
    fx.SpikeNetwork();
    fx.in.stations = {{7, "..", "ONE", 0, 1, 0}};
    ASSERT_EQ(fx.Run().refusal, "");
    EXPECT_TRUE(fs::exists(fx.in.outputFolder + "Сейсмостанция 7/sig0016.ana"));
}

// Two stations of one name and number would share a folder, one's signals
// in place of the other's: refused, and the earlier results stay whole.
TEST(Calculation, TwoStationsOfOneFolderAreRefusedAndTheEarlierResultsStay) {
    Fixture fx;
    fx.SpikeNetwork();
    ASSERT_EQ(fx.Run().refusal, "");
    const std::string report = ReadFile(fx.in.outputFolder + kReportFileName);
    fx.in.stations.push_back({1, "Один", "TWO", 0, 2, 0});
    const auto result = fx.Run();
    EXPECT_THAT(result.refusal, HasSubstr("«Один (Сейсмостанция 1)»"));
    EXPECT_FALSE(result.reportWritten);
    const std::string folder = fx.Folder(fx.in.stations[0]);
    EXPECT_EQ(Header(folder + "sig0001.anp").Get(AnpHeader::kComment), "ONE-1X");
    EXPECT_EQ(ReadFile(fx.in.outputFolder + kReportFileName), report);
    EXPECT_EQ(RegularFiles(fx.in.outputFolder), 33u);
}

TEST(Calculation, FilesThatCannotBeWrittenAreReported) {
    Fixture fx;
    fx.SpikeNetwork();
    fs::create_directories(fx.Folder(fx.in.stations[0]) + "sig0003.ana");  // in the way
    auto result = fx.Run();
    ASSERT_EQ(result.refusal, "");
    EXPECT_THAT(result.written.failures,
                ::testing::ElementsAre(Field(&WriteFailure::path, HasSubstr("sig0003.ana"))));
    EXPECT_EQ(DescribeWriteFailure(result.written.failures[0], Language::Russian),
              fx.Folder(fx.in.stations[0]) + "sig0003.ana: это папка");
    EXPECT_EQ(result.written.filesWritten, 0);
    EXPECT_EQ(RegularFiles(fx.in.outputFolder), 0u);

    // Without the recorder control no header can be written.
    velkor::controls::ScopedControlFactory none(velkor::controls::kRecorderControlClass, nullptr);
    fx.recorder.Create(1021);
    fx.in.outputFolder = fx.tmp / "out2/";
    result = fx.Run();
    ASSERT_EQ(result.written.failures.size(), 1u);
    EXPECT_THAT(result.written.failures[0].path, ::testing::EndsWith("sig0001.anp"));
    EXPECT_FALSE(fs::exists(fx.in.outputFolder));
}

// The report, the headers and the signals are one set: a calculation that
// cannot write all of them (a full disk: a size limit here, which the report
// and the headers may fit in while the signals do not) keeps the earlier
// results whole, leaves nothing beside them, and names the file that failed.
TEST(Calculation, ResultsThatCannotBeWrittenKeepTheEarlierOnes) {
    struct Case {
        rlim_t limit;
        const char* fails;
    };
    for (const Case c : {Case{0, "Параметры.txt"}, Case{4096, "sig0001.ana"}}) {
        SCOPED_TRACE(c.limit);
        Fixture fx;
        fx.SpikeNetwork();
        fx.in.stations.push_back({2, "Два", "TWO", 0, 2, 0});
        ASSERT_EQ(fx.Run().written.filesWritten, 32);
        const auto earlier = Snapshot(fx.in.outputFolder);
        ASSERT_EQ(earlier.size(), 65u);
        fx.in.hypocenter.Magnitude = 6.f;
        fx.in.hypocenter.Time = "01.01.2013 12:00:30.000";
        CalculationResult result;
        {
            velkor::testing::FileSizeLimit full(c.limit);
            ASSERT_TRUE(full.Active());
            result = fx.Run();
        }
        ASSERT_EQ(result.refusal, "");
        EXPECT_FALSE(result.reportWritten);
        EXPECT_EQ(result.written.filesWritten, 0);
        ASSERT_EQ(result.written.failures.size(), 1u);
        const std::string folder = c.limit == 0 ? fx.in.outputFolder : fx.Folder(fx.in.stations[0]);
        EXPECT_EQ(DescribeWriteFailure(result.written.failures[0], Language::Neutral),
                  folder + c.fails + ": File too large");
        EXPECT_EQ(Snapshot(fx.in.outputFolder), earlier);
    }
}

std::size_t g_killAt = 0;

// Runs the calculation in a child that is killed once `placed` of its files
// are put in place (0: with its journal written, before the first).
void KillAmongTheRenames(Fixture& fx, std::size_t placed) {
    g_killAt = placed;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        OutputSet::SetPlacedHookForTests(+[](std::size_t n) {
            if (n == g_killAt)
                raise(SIGKILL);
        });
        fx.Run();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// A calculation killed while it puts its results in place (the last moment
// of a long run): the set it had written whole is finished by the next start
// (FinishInterrupted) or the next calculation into the folder, which says how
// many files it put in place; the folder then holds the new results alone,
// never new signals beside old ones and an old report.
TEST(Calculation, AKillAmongTheRenamesIsFinishedByTheNextStartOrCalculation) {
    struct Case {
        std::size_t killAt;
        bool byCalculation;
    };
    for (const Case c : {Case{0, false}, Case{20, false}, Case{64, true}}) {
        SCOPED_TRACE(std::to_string(c.killAt) + (c.byCalculation ? " calculation" : " start"));
        Fixture fx;
        fx.SpikeNetwork();
        fx.in.stations.push_back({2, "Два", "TWO", 0, 2, 0});
        ASSERT_EQ(fx.Run().written.filesWritten, 32);
        const auto earlier = Snapshot(fx.in.outputFolder);
        ASSERT_EQ(earlier.size(), 65u);
        // The new results, as a whole run writes them elsewhere.
        fx.in.hypocenter.Magnitude = 6.f;
        fx.in.hypocenter.Time = "01.01.2013 12:00:30.000";
        const std::string output = fx.in.outputFolder;
        fx.in.outputFolder = fx.tmp / "whole/";
        ASSERT_EQ(fx.Run().written.filesWritten, 32);
        const auto whole = Snapshot(fx.in.outputFolder);
        fx.in.outputFolder = output;

        KillAmongTheRenames(fx, c.killAt);
        EXPECT_TRUE(fs::exists(output + OutputSet::kJournalName));
        InterruptedSet finished;
        if (c.byCalculation) {
            const auto result = fx.Run();
            ASSERT_EQ(result.refusal, "");
            EXPECT_TRUE(result.reportWritten);
            finished = result.interrupted;
        } else {
            finished = OutputSet::FinishInterrupted(output);
        }
        EXPECT_TRUE(finished.found);
        EXPECT_EQ(finished.placed, static_cast<int>(65 - c.killAt));
        EXPECT_TRUE(finished.failures.empty());
        EXPECT_EQ(Snapshot(output), whole);  // no journal, no temporary, nothing old
        // Nothing more to finish.
        EXPECT_FALSE(OutputSet::FinishInterrupted(output).found);
    }
}

// The example written again at another rate (quakeloom-example --overwrite
// --frequency 50) and killed among its renames leaves a header of the
// earlier rate over samples of the new one: the calculation names the
// first template folder of the set left unfinished and writes nothing, and the example run again
// finishes it, every header then saying the rate of its samples.
TEST(Calculation, TemplatesAKilledExampleLeftHalfInPlaceAreNamedNotCalculatedOn) {
    Fixture fx;
    ExampleLayout layout;
    std::string error;
    ExampleOptions options;
    options.frequency = 20;
    ASSERT_TRUE(WriteExampleNetwork(fx.tmp / "example", options, layout, error)) << error;
    ASSERT_TRUE(LoadStations(layout.config + kStationFileName, fx.in.stations));
    ASSERT_TRUE(LoadHypocenter(layout.config + kHypocenterFileName, fx.in.hypocenter, nullptr));
    fx.in.noiseFolder = layout.noise;
    fx.in.pFolder = layout.pPhase;
    fx.in.sFolder = layout.sPhase;
    options.frequency = 50;
    options.overwrite = true;
    g_killAt = 1;  // the S phase's last samples in place, their header not
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        OutputSet::SetPlacedHookForTests(+[](std::size_t n) {
            if (n == g_killAt)
                raise(SIGKILL);
        });
        WriteExampleNetwork(fx.tmp / "example", options, layout, error);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(Header(layout.sPhase + "sig0004.anp").Get(AnpHeader::kFrq), "20");
    ASSERT_EQ(fs::file_size(layout.sPhase + "sig0004.ana"), 20u * 50 * 4);

    const auto result = fx.Run();
    EXPECT_EQ(result.refusal,
              "Шаблоны в папке «" + layout.noise +
                  "» записаны не до конца: программа, которая их записывала "
                  "(quakeloom-example), была прервана, когда ставила файлы на место, и заголовки "
                  "могут не подходить к отсчётам (файлы перечислены в «" +
                  layout.root + OutputSet::kJournalName +
                  "»). Расчёт не выполнен. Запустите эту программу снова для той же папки: она "
                  "завершит запись.");
    EXPECT_FALSE(fs::exists(fx.in.outputFolder));

    options.overwrite = false;
    ASSERT_TRUE(WriteExampleNetwork(fx.tmp / "example", options, layout, error)) << error;
    EXPECT_THAT(layout.kept, ::testing::IsEmpty());
    for (const std::string* folder : {&layout.noise, &layout.pPhase, &layout.sPhase})
        for (const char* name : {"sig0001.anp", "sig0004.anp"})
            EXPECT_EQ(Header(*folder + name).Get(AnpHeader::kFrq), "50") << *folder << name;
    EXPECT_EQ(fx.Run().written.filesWritten, 16 * 5);
}

// A header and its samples are written together or not at all: run again at
// another rate after a template's samples were deleted, the example keeps
// the header of the earlier rate and does not write new samples beside it,
// naming both; --overwrite writes the pair anew.
TEST(Calculation, AnExampleNeverWritesSamplesBesideAHeaderOfAnotherRun) {
    Fixture fx;
    ExampleLayout layout;
    std::string error;
    ExampleOptions options;
    options.frequency = 20;
    ASSERT_TRUE(WriteExampleNetwork(fx.tmp / "example", options, layout, error)) << error;
    for (const char* name : {"sig0002.ana", "sig0003.anp"})
        fs::remove(layout.noise + name);
    options.frequency = 50;
    ASSERT_TRUE(WriteExampleNetwork(fx.tmp / "example", options, layout, error)) << error;
    EXPECT_THAT(layout.notWritten,
                ::testing::ElementsAre(layout.noise + "sig0002.ana", layout.noise + "sig0003.anp"));
    EXPECT_THAT(layout.kept, Contains(layout.noise + "sig0002.anp"));
    EXPECT_THAT(layout.kept, Contains(layout.noise + "sig0003.ana"));
    EXPECT_FALSE(fs::exists(layout.noise + "sig0002.ana"));
    EXPECT_FALSE(fs::exists(layout.noise + "sig0003.anp"));
    EXPECT_EQ(Header(layout.noise + "sig0002.anp").Get(AnpHeader::kFrq), "20");

    // Missing beside a header of this rate, samples are written.
    options.frequency = 20;
    ASSERT_TRUE(WriteExampleNetwork(fx.tmp / "example", options, layout, error)) << error;
    EXPECT_THAT(layout.notWritten, ::testing::IsEmpty());
    EXPECT_EQ(fs::file_size(layout.noise + "sig0002.ana"), 60u * 20 * 4);
    EXPECT_EQ(Header(layout.noise + "sig0003.anp").Get(AnpHeader::kFrq), "20");

    options.frequency = 50;
    options.overwrite = true;
    fs::remove(layout.noise + "sig0002.ana");
    ASSERT_TRUE(WriteExampleNetwork(fx.tmp / "example", options, layout, error)) << error;
    EXPECT_EQ(Header(layout.noise + "sig0002.anp").Get(AnpHeader::kFrq), "50");
    EXPECT_EQ(fs::file_size(layout.noise + "sig0002.ana"), 60u * 50 * 4);
}

// A journal that no set of ours wrote whole renames nothing: it is kept
// aside and named, and the calculation goes on.
TEST(Calculation, AJournalThatIsNotOursIsKeptAsideAndNamed) {
    Fixture fx;
    fx.SpikeNetwork();
    fs::create_directories(fx.in.outputFolder);
    const std::string journal = fx.in.outputFolder + OutputSet::kJournalName;
    WriteFile(journal, std::string("quakeloom output set 1\n/etc/passwd\0", 35));
    const auto result = fx.Run();
    ASSERT_EQ(result.refusal, "");
    EXPECT_EQ(result.written.filesWritten, 16);
    EXPECT_TRUE(result.interrupted.found);
    ASSERT_EQ(result.interrupted.failures.size(), 1u);
    EXPECT_EQ(DescribeWriteFailure(result.interrupted.failures[0], Language::Neutral),
              journal + ": Invalid argument");
    EXPECT_EQ(ReadFile(journal + ".damaged"),
              std::string("quakeloom output set 1\n/etc/passwd\0", 35));
    EXPECT_FALSE(fs::exists(journal));
}

// A second program calculating into the same folder meanwhile is refused
// before it starts a file: the files the first has written and waits to put
// in place stay, and the first puts them in place whole.
TEST(Calculation, AFolderAnotherProgramWritesIntoIsRefused) {
    Fixture fx;
    fx.SpikeNetwork();
    OutputSet first;
    ASSERT_EQ(first.Claim(fx.in.outputFolder), FolderClaim::Taken);
    const std::string report = fx.in.outputFolder + kReportFileName;
    ASSERT_TRUE(first.Add(report, "the first one's report"));
    const auto result = fx.Run();
    EXPECT_EQ(result.refusal, "В папку «" + fx.in.outputFolder +
                                  "» сейчас записывает результаты другая программа (ещё один "
                                  "Quakeloom или quakeloom-example). Расчёт не выполнен; "
                                  "повторите его, когда она закончит.");
    EXPECT_FALSE(result.reportWritten);
    ASSERT_TRUE(first.Commit());
    EXPECT_EQ(ReadFile(report), "the first one's report");
    EXPECT_EQ(fx.Run().written.filesWritten, 16);  // free again
}

// The example written again over a folder where it cannot be written whole
// (at another rate, so a header written alone would say a rate its samples
// are not made at) keeps what was there and says which file and why.
TEST(Calculation, AnExampleWrittenAgainKeepsTheEarlierFiles) {
    struct Case {
        rlim_t limit;
        const char* fails;  // below the example's folder
    };
    for (const Case c : {Case{0, "config/SSXYZ.xml"}, Case{8192, "templates/noise/sig0001.ana"}}) {
        SCOPED_TRACE(c.limit);
        Fixture fx;
        ExampleLayout layout;
        std::string error;
        ExampleOptions options;
        options.frequency = 20;
        ASSERT_TRUE(WriteExampleNetwork(fx.tmp / "example", options, layout, error)) << error;
        const auto earlier = Snapshot(layout.root);
        options.frequency = 50;
        {
            velkor::testing::FileSizeLimit full(c.limit);
            ASSERT_TRUE(full.Active());
            EXPECT_FALSE(WriteExampleNetwork(fx.tmp / "example", options, layout, error));
        }
        EXPECT_EQ(error, "cannot write " + layout.root + c.fails + ": File too large");
        EXPECT_EQ(Snapshot(layout.root), earlier);
    }
    // A folder closed to the user (permissions hold nobody back who runs as root).
    if (geteuid() != 0) {
        Fixture fx;
        ExampleLayout layout;
        std::string error;
        ASSERT_TRUE(WriteExampleNetwork(fx.tmp / "example", {}, layout, error)) << error;
        ASSERT_EQ(chmod(layout.config.c_str(), 0555), 0);
        EXPECT_FALSE(WriteExampleNetwork(fx.tmp / "example", {}, layout, error));
        chmod(layout.config.c_str(), 0755);
        EXPECT_EQ(error, "cannot write " + layout.config + "SSXYZ.xml: Permission denied");
    }
}

}  // namespace
}  // namespace seismic
