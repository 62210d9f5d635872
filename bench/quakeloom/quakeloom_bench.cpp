// The configurator's hot path: writing a station's sixteen 1200-second signals,
// against the sequential write speed of the same file system measured in the
// same run, and the loop that removes the mean and scales, against memcpy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "kivipp/kivipp.h"
#include "seismic/ExampleNetwork.h"
#include "seismic/SyntheticSignalWriter.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"

namespace {

// Runs f reps times back to back and returns the total seconds on the platform steady clock, not a
// per-run figure.
template <class F>
double SecondsFor(int reps, F&& f) {
    auto& clock = velkor::platform::Clock();
    const auto start = clock.SteadyNow();
    for (int i = 0; i < reps; ++i)
        f();
    return std::chrono::duration<double>(clock.SteadyNow() - start).count();
}

// The physical limit: the same number of files and bytes written with plain
// writes of a ready buffer.
void WritePlainFiles(const std::string& folder, int files, const std::vector<float>& samples) {
    // folder must end with a separator, since the path is plain concatenation. A failed open stops
    // all remaining files; writes go in chunks of at most 1 MiB and move on after partial writes,
    // while a zero or failed write ends that file.
    for (int n = 0; n < files; ++n) {
        const std::string path = folder + "plain" + std::to_string(n) + ".ana";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        const char* p = reinterpret_cast<const char*>(samples.data());
        std::size_t left = samples.size() * sizeof(float);
        while (left > 0) {
            const ssize_t w = write(fd, p, std::min<std::size_t>(left, 1 << 20));
            if (w <= 0)
                break;
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        close(fd);
    }
}

// Builds an example network at the argument's sample rate in a temporary folder, loads its three
// template sets, then times one Write of a single station per iteration.
void BM_WriteStationSignals(benchmark::State& state) {
    const double hz = static_cast<double>(state.range(0));
    velkor::testing::TempDir tmp;
    seismic::ExampleLayout layout;
    seismic::ExampleOptions options;
    options.frequency = hz;
    std::string error;
    if (!seismic::WriteExampleNetwork(tmp / "example", options, layout, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<SignalTemplate> noise, p, s;
    seismic::LoadSignalTemplates(layout.noise, noise);
    seismic::LoadSignalTemplates(layout.pPhase, p);
    seismic::LoadSignalTemplates(layout.sPhase, s);
    CKivanprecorderctrl1 recorder;
    recorder.Create(1021);
    seismic::CSyntheticSignalWriter writer(recorder);
    seismic::StationArrival station{{1, "Станция", "ST", 0, 0, 0}, 20.0, 15.0, 0.5f};
    const std::string out = tmp / "out/";

    for (auto _ : state) {
        seismic::SignalOutcome outcome;
        writer.Write(out, {station}, noise, p, s, "01-01-2013", "11:55:00.000", outcome);
        // Any pass that writes other than 16 files skips the whole benchmark.
        if (outcome.filesWritten != 16) {
            state.SkipWithError("signals not written");
            return;
        }
    }
    // At 100 Hz: 120,000 samples per file, so 16 × 120,000 × 4 = 7,680,000 bytes a pass.
    const auto samplesPerFile = static_cast<std::size_t>(1200.0 * hz);
    const double bytes = 16.0 * static_cast<double>(samplesPerFile) * sizeof(float);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));

    // Both sides are measured outside the benchmark loop, three passes each, with the same clock.
    const int reps = 3;
    const std::vector<float> plain(samplesPerFile, 1.f);
    std::filesystem::create_directories(tmp / "plain");
    const double limit = SecondsFor(reps, [&] { WritePlainFiles(tmp / "plain/", 16, plain); });
    const double ours = SecondsFor(reps, [&] {
        seismic::SignalOutcome outcome;
        writer.Write(out, {station}, noise, p, s, "01-01-2013", "11:55:00.000", outcome);
    });
    state.counters["limit_bytes_per_second"] = reps * bytes / limit;
    // 1.0: as fast as the file system takes the same bytes.
    state.counters["share_of_limit"] = limit / ours;
}
BENCHMARK(BM_WriteStationSignals)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Removing the mean and scaling a run of samples, against copying it.
void BM_ScaleLoop(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    std::vector<float> source(static_cast<std::size_t>(n));
    // Values cycle from 0 to 24 in steps of 0.25.
    for (int i = 0; i < n; ++i)
        source[i] = static_cast<float>(i % 97) * 0.25f;
    std::vector<float> buffer(source);
    float mean = 0.f;
    // The mean is taken once outside the timing, so each timed run is a copy, a subtraction and a
    // multiply.
    ippsMean_32f(source.data(), n, &mean, ippAlgHintNone);
    const auto scale = [&] {
        ippsCopy_32f(source.data(), buffer.data(), n);
        ippsAddC_32f_I(-mean, buffer.data(), n);
        ippsMulC_32f_I(0.5f, buffer.data(), n);
        benchmark::DoNotOptimize(buffer.data());
    };
    for (auto _ : state)
        scale();
    state.SetBytesProcessed(state.iterations() * n * static_cast<std::int64_t>(sizeof(float)));

    // Keeps the touched samples near 2^26: 16,384 reps at 4096 samples, 167 at 400,000; max keeps
    // at least one for larger runs.
    const int reps = std::max(1, (1 << 26) / n);
    const double ours = SecondsFor(reps, scale);
    const double copy = SecondsFor(reps, [&] {
        std::memcpy(buffer.data(), source.data(), static_cast<std::size_t>(n) * sizeof(float));
        benchmark::DoNotOptimize(buffer.data());
    });
    // The copy plus two passes: 1.0 would be as fast as memcpy alone.
    state.counters["share_of_memcpy"] = copy / ours;
}
BENCHMARK(BM_ScaleLoop)->Arg(4096)->Arg(400'000);

}  // namespace

BENCHMARK_MAIN();
