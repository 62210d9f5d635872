// The history graph of a diagnostics window at its largest: 63 curves of a
// day of samples (259,200 each). Each iteration hands the curves to the graph
// as the window's refresh does, draws them decimated, then draws every point
// for comparison; the decimated refresh (the copy from the bus core, the
// hand-over and the draw) is reported as a share of the window's 1000 ms
// refresh period.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "serviceapp/widgets/HistoryGraph.h"

namespace {

constexpr int kCurves = 63;
constexpr int kPoints = 259'200;
constexpr double kRefreshMs = 1000.0;

std::vector<std::vector<float>> MakeSeries() {
    std::vector<std::vector<float>> series(kCurves, std::vector<float>(kPoints));
    for (int c = 0; c < kCurves; ++c)
        for (int i = 0; i < kPoints; ++i)
            series[c][i] = (i / 997 + c) % 50 == 0
                               ? std::numeric_limits<float>::quiet_NaN()
                               : static_cast<float>(c * 10 + 5 * std::sin(i * 0.001 + c) +
                                                    (i * 7919 % 101) * 0.02);
    return series;
}

double Milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void BM_HistoryGraphDraw(benchmark::State& state) {
    const auto series = MakeSeries();
    CHistoryGraph graph;
    graph.SetProp8(kCurves);
    graph.SetProp7(kPoints);
    for (int c = 0; c < kCurves; ++c) {
        graph.SetProp18(c);
        graph.SetProp20(1);
        graph.SetProp2(static_cast<std::uint32_t>(0x102030 * (c + 1)));
        graph.Call31("Запросов = %.1f");
    }
    const QSize size(1100, 300);  // the window's graph at a full-HD width
    QImage image(size, QImage::Format_RGB32);
    // The window refills one vector per curve from the bus core every second
    // and hands it over without a copy; the copy from the core is its own.
    std::vector<float> refill;
    for (int c = 0; c < kCurves; ++c) {  // the curves' storage exists after the first second
        graph.SetProp18(c);
        graph.Call28(series[static_cast<std::size_t>(c)]);
    }
    double feed = 0, decimated = 0, everyPoint = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int c = 0; c < kCurves; ++c) {
            refill.assign(series[static_cast<std::size_t>(c)].begin(),
                          series[static_cast<std::size_t>(c)].end());
            graph.SetProp18(c);
            graph.Call28Take(refill);
        }
        const auto t1 = std::chrono::steady_clock::now();
        {
            QPainter painter(&image);
            graph.Render(painter, size, true);
        }
        const auto t2 = std::chrono::steady_clock::now();
        {
            QPainter painter(&image);
            graph.Render(painter, size, false);
        }
        const auto t3 = std::chrono::steady_clock::now();
        feed += Milliseconds(t1 - t0);
        decimated += Milliseconds(t2 - t1);
        everyPoint += Milliseconds(t3 - t2);
        benchmark::DoNotOptimize(image.constBits());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["feed_ms"] = feed / n;
    state.counters["decimated_ms"] = decimated / n;
    state.counters["every_point_ms"] = everyPoint / n;
    state.counters["ratio"] = everyPoint / decimated;
    state.counters["share_of_refresh"] = (feed + decimated) / n / kRefreshMs;
}
BENCHMARK(BM_HistoryGraphDraw)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
