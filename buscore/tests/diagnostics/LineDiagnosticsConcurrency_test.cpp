// The window's thread reads, selects, switches and restarts while the line's
// worker runs a diagnostics process; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "DiagnosticLines.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/Wait.h"

namespace diag_test {
namespace {

using namespace std::chrono_literals;
using velkor::platform::ScopedClock;
using velkor::platform::SteadyMilliseconds;
using velkor::platform::VirtualClock;
using velkor::testing::WaitUntil;

// The master identity used in every facade call; its type also names the work added.
constexpr DeviceIdentity kLine{46, 0x46};

TEST(LineDiagnosticsConcurrency, WindowCallsMeetTheWorker) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    SimBus bus;
    // Three type 11 devices at addresses 3, 4 and 5, each with RS-485, CAN, a channel and a
    // status, so both processes started below have something to read.
    for (std::uint8_t a : {3, 4, 5}) {
        ASSERT_EQ(bus.line.AddDevice(MovingDevice(
                      11, a, a,
                      [](ImageBuilder& b) {
                          b.Rs485Interface(115200, 1).CanInterface(500).Channel("к1").Status({});
                      })),
                  0);
    }
    SimHub hub;
    CModbusWork facade(hub.Makers());
    ASSERT_EQ(facade.Start(), 0);
    ASSERT_EQ(facade.AddWork(kLine.type), 0);
    hub.Plug(kLine, [&] { return std::make_unique<SimRs485Master>(bus, kLine); });
    ASSERT_EQ(facade.OpenMaster(kLine), 0);
    ASSERT_EQ(facade.StartSlaveSearch(kLine), 0);
    // The slave search must finish before a diagnostics process is started.
    ASSERT_TRUE(WaitUntil([&] {
        std::uint8_t state = 0;
        return facade.GetProcessState(kLine, state) == 0 && state == ProcessState::Idle;
    }));

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // Accepts 0, -12 and -14 and counts anything else as bad; -12 is what a history call gives
    // once the process is interrupted, as the last check shows.
    const auto expect = [&](int r) {
        if (r != 0 && r != -12 && r != -14)
            bad.fetch_add(1);
    };
    std::thread reader([&] {
        std::vector<double> times;
        std::vector<float> values;
        std::vector<std::uint8_t> kinds;
        double v = 0;
        std::uint32_t n = 0;
        while (!stop.load()) {
            expect(facade.GetDiagnosticHistoryTimes(kLine, times));
            // Stamps must stay in order while the worker appends samples and trims the history.
            if (!std::is_sorted(times.begin(), times.end()))
                bad.fetch_add(1);
            for (int kind : {0, 8, 15, 20})
                expect(facade.GetDiagnosticHistoryValues(kLine, 4, kind, values));
            expect(facade.GetDiagnosticHistoryLength(kLine, n));
            expect(facade.GetDiagnosticKinds(kLine, kinds));
            expect(facade.GetDiagnosticValue(kLine, 3, 0, v));
            expect(facade.GetDiagnosticLineValue(kLine, 12, v));
            // A window reads a few times a second; this one leaves the worker
            // room on a small machine.
            std::this_thread::sleep_for(200us);
        }
    });
    std::thread window([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Each round alternates selecting 5, switches kinds 3 and 4, cycles the delay through
            // 0 to 2, and every 50th round restarts.
            expect(facade.SelectAddress(kLine, 5, i % 2 == 0));
            expect(facade.EnableDiagnosticKind(kLine, 3 + i % 2, i % 3 == 0));
            expect(facade.SetRequestDelay(kLine, i % 3));
            if (i % 50 == 0)
                expect(facade.RestartDiagnostics(kLine));
            std::this_thread::sleep_for(200us);
        }
    });

    // Waits until the steady clock has moved on by the given seconds, giving up after 300 s.
    const auto runFor = [&](double seconds) {
        const double end = SteadyMilliseconds() + seconds * 1000;
        ASSERT_TRUE(WaitUntil([&] { return SteadyMilliseconds() >= end; }, 300s));
    };
    ASSERT_EQ(facade.StartLineDiagnostics(kLine), 0);
    runFor(20);
    // A start stops the running process first.
    ASSERT_EQ(facade.StartLineSynchronizationDiagnostics(kLine), 0);
    runFor(10);
    ASSERT_EQ(facade.InterruptProcess(kLine), 0);
    // The threads stop only after the interrupt, so their last calls may meet a stopped process,
    // which expect allows.
    stop.store(true);
    reader.join();
    window.join();
    EXPECT_EQ(bad.load(), 0);
    std::uint32_t n = 0;
    // Once the process is interrupted, the history is no longer reachable and the call returns
    // -12.
    EXPECT_EQ(facade.GetDiagnosticHistoryLength(kLine, n), -12);
}

}  // namespace
}  // namespace diag_test
