// What idle bus masters cost: a machine has one master per serial port and
// converter, all idle most of the time. Measured as process CPU time over a
// window, against threads that poll every millisecond as an idle worker would.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "../buscore/tests/masters/TestMasters.h"

namespace {

constexpr int kMasters = 16;

// Sums CPU time across every thread of the process in milliseconds: 2 s and 500,000,000 ns give
// 2500.
double ProcessCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The caller only sleeps, so the difference is what the process's other threads spent during the
// window.
double CpuMsOver(std::chrono::milliseconds window) {
    const double start = ProcessCpuMs();
    std::this_thread::sleep_for(window);
    return ProcessCpuMs() - start;
}

void BM_IdleMastersAgainstMillisecondPolling(benchmark::State& state) {
    const std::chrono::milliseconds window(state.range(0));
    double idle = 0;
    double polling = 0;
    for (auto _ : state) {
        {
            test::FakeRtuLine silentLine;
            std::vector<std::unique_ptr<test::TestRs485Master>> masters;
            for (int i = 0; i < kMasters; ++i) {
                masters.push_back(std::make_unique<test::TestRs485Master>(
                    silentLine, static_cast<std::uint32_t>(i + 1), 19200));
                masters.back()->Start();
                masters.back()->Open();
            }
            idle = CpuMsOver(window);
        }
        {
            // The lambdas hold `stop` by reference, so every poller must be joined before this
            // block ends.
            std::atomic<bool> stop{false};
            std::vector<std::thread> pollers;
            for (int i = 0; i < kMasters; ++i) {
                pollers.emplace_back([&stop] {
                    while (!stop.load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                });
            }
            polling = CpuMsOver(window);
            stop.store(true);
            for (auto& t : pollers)
                t.join();
        }
    }
    // These hold the last iteration's figures, the only ones with Iterations(1).
    state.counters["idle_masters_cpu_ms"] = idle;
    state.counters["polling_threads_cpu_ms"] = polling;
    // A zero polling time reports 0 rather than dividing by it; 12 ms against 48 ms gives 0.25.
    state.counters["idle_to_polling_ratio"] = polling > 0 ? idle / polling : 0;
}

// The argument is the window in milliseconds, so one iteration measures two 3 s windows.
BENCHMARK(BM_IdleMastersAgainstMillisecondPolling)
    ->Arg(3000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
