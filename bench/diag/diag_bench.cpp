// The line diagnostics' hot paths, each against a baseline in the same run:
//  - one Add that takes a history sample with every series full (the cap of
//    three days at one sample a second), against the same sample appended to
//    vectors whose oldest entry is erased from the front;
//  - copying one full series out for a window, against memcpy of its bytes;
//  - the mean and deviation of one full series, against a straightforward
//    two-pass loop and against memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "buscore/diagnostics/DataExchangeDiagnostic.h"
#include "kivipp/kivipp.h"
#include "velkor/platform/clock.h"

namespace {

using namespace std::chrono_literals;
using modbus::diagnostic::CDataExchangeDiagnostic;
using modbus::diagnostic::CDiagnostic;
using modbus::diagnostic::CExchangeInfo;

constexpr std::size_t kCap = CDiagnostic::kHistoryCap;
// Addresses with values: each keeps nine series (kinds 0..8).
constexpr std::uint8_t kAddresses = 8;

CExchangeInfo Command(std::uint8_t address) {
    CExchangeInfo info;
    info.Begin(address, 3, 8);
    info.FirstByte(13);
    info.End(0, 0, 8);
    return info;
}

template <class F>
double NsPer(int n, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        f();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           n;
}

// The history as first written: a vector per series and one of time stamps,
// the oldest entry erased before an append once the cap is reached.
struct VectorHistory {
    std::map<std::uint8_t, std::map<std::uint8_t, double>> values;
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::vector<float>> series;
    std::vector<double> times;

    void Step(double stamp) {
        if (times.size() >= kCap)
            times.erase(times.begin());
        times.push_back(stamp);
        for (auto& [key, s] : series) {
            const auto& v = values[key.first];
            const auto it = v.find(key.second);
            if (s.size() >= kCap)
                s.erase(s.begin());
            s.push_back(it == v.end() ? NAN : static_cast<float>(it->second));
        }
    }
};

// A diagnostic whose every series holds kCap samples.
struct FullDiagnostic {
    FullDiagnostic() {
        for (std::uint8_t a = 1; a <= kAddresses; ++a)
            diagnostic.Add(Command(a), true);
        for (std::size_t i = 0; i < kCap + 1000; ++i)
            Step();
    }
    void Step() {
        clock.Advance(1001ms);
        diagnostic.Add(Command(1), true);
    }

    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock scoped{clock};
    CDataExchangeDiagnostic diagnostic;
};

void BM_HistoryStep(benchmark::State& state) {
    FullDiagnostic full;
    if (full.diagnostic.GetHistoryLength() != kCap) {
        state.SkipWithError("the history is not full");
        return;
    }
    VectorHistory vectors;
    for (std::uint8_t a = 1; a <= kAddresses; ++a) {
        for (std::uint8_t k = 0; k <= 8; ++k) {
            vectors.values[a][k] = k;
            vectors.series[{a, k}].assign(kCap, 1.0f);
        }
    }
    vectors.times.assign(kCap, 45000.0);

    constexpr int kSteps = 20;
    double ring = 0, vector = 0;
    for (auto _ : state) {
        ring += NsPer(kSteps * 50, [&] { full.Step(); });
        vector += NsPer(kSteps, [&] { vectors.Step(45000.0); });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["series"] = kAddresses * 9.0;
    state.counters["ring_ns"] = ring / n;
    state.counters["vector_ns"] = vector / n;
    state.counters["ratio"] = vector / ring;
}
BENCHMARK(BM_HistoryStep)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopySeries(benchmark::State& state) {
    FullDiagnostic full;
    std::vector<float> out;
    std::vector<float> source(kCap, 2.0f), target(kCap);
    constexpr int kCopies = 200;
    double copy = 0, plain = 0;
    for (auto _ : state) {
        copy += NsPer(kCopies, [&] {
            full.diagnostic.CopyHistoryValues(3, 0, out);
            benchmark::DoNotOptimize(out.data());
        });
        plain += NsPer(kCopies, [&] {
            std::memcpy(target.data(), source.data(), kCap * sizeof(float));
            benchmark::DoNotOptimize(target.data());
            benchmark::ClobberMemory();
        });
    }
    if (out.size() != kCap)
        state.SkipWithError("the series is not full");
    const double n = static_cast<double>(state.iterations());
    state.counters["copy_us"] = copy / n / 1000;
    state.counters["memcpy_us"] = plain / n / 1000;
    state.counters["share_of_memcpy"] = plain / copy;
}
BENCHMARK(BM_CopySeries)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeanStdDev(benchmark::State& state) {
    std::mt19937 random(7);
    std::normal_distribution<float> dist(120.0f, 35.0f);
    std::vector<float> series(kCap), target(kCap);
    for (auto& s : series)
        s = dist(random);
    ippInit();

    constexpr int kCalls = 200;
    double kit = 0, loop = 0, plain = 0;
    float mean = 0, deviation = 0;
    for (auto _ : state) {
        kit += NsPer(kCalls, [&] {
            ippsMeanStdDev_32f(series.data(), static_cast<int>(kCap), &mean, &deviation,
                               ippAlgHintNone);
            benchmark::DoNotOptimize(deviation);
        });
        loop += NsPer(kCalls, [&] {
            double sum = 0;
            for (float s : series)
                sum += s;
            const double m = sum / kCap;
            double squares = 0;
            for (float s : series)
                squares += (s - m) * (s - m);
            benchmark::DoNotOptimize(std::sqrt(squares / (kCap - 1)));
        });
        plain += NsPer(kCalls, [&] {
            std::memcpy(target.data(), series.data(), kCap * sizeof(float));
            benchmark::DoNotOptimize(target.data());
            benchmark::ClobberMemory();
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["kit_us"] = kit / n / 1000;
    state.counters["loop_us"] = loop / n / 1000;
    state.counters["ratio_to_loop"] = loop / kit;
    state.counters["GB_per_s"] = kCap * sizeof(float) / (kit / n);
    state.counters["share_of_memcpy"] = plain / kit;
}
BENCHMARK(BM_MeanStdDev)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
