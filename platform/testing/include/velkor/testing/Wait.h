// Test support: real-time waits for what offers no event to wait on (another
// thread's progress, a pseudo-terminal, a child process). A wait that runs out
// fails the test instead of stalling it.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

namespace velkor::testing {

// The steady clock in milliseconds, for measuring real durations.
inline double NowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Polls `ready` every `poll` (a millisecond: cheap checks within the test's
// own process); false when `limit` passes first. A check that starts a program
// or connects to a server polls every few tens of milliseconds.
inline bool WaitUntil(const std::function<bool()>& ready,
                      std::chrono::milliseconds limit = std::chrono::seconds(30),
                      std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// Waits for work that runs on an auto-advancing virtual clock, whose time only
// the work's own waits move; `now` reads that clock. Each of those waits costs
// a moment of real time, which a loaded machine stretches many times over, so
// a long walk of exchanges has no real-time bound worth the name: `limit`
// counts the clock's time instead. Polls `ready` every millisecond; false once
// the clock has passed `limit`, or when it has stood still for `stall` of
// real time (the work hangs). Other threads that sleep on the clock move it
// too: `limit` is for work that runs alone on it.
inline bool WaitUntilOnClock(const std::function<bool()>& ready,
                             const std::function<std::chrono::nanoseconds()>& now,
                             std::chrono::nanoseconds limit,
                             std::chrono::milliseconds stall = std::chrono::seconds(30)) {
    const std::chrono::nanoseconds end = now() + limit;
    std::chrono::nanoseconds seen = now();
    auto moved = std::chrono::steady_clock::now();
    for (;;) {
        // Read before `ready`: work that ended in time is never failed because
        // the clock ran on (idle threads) while this thread was kept waiting.
        const std::chrono::nanoseconds at = now();
        if (ready())
            return true;
        if (at > end)
            return false;
        const auto real = std::chrono::steady_clock::now();
        if (at != seen) {
            seen = at;
            moved = real;
        } else if (real - moved > stall) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A simulated line on a pseudo-terminal runs in real time. A machine that
// stops the simulator for longer than the line's silence limit (loaded
// virtual machines do, for hundreds of milliseconds) takes an answer off the
// line, as a real line that falls silent would. A step that needs every
// answer is tried again a few times, but only while each failed attempt shows
// that the line lagged, so that a fault is never taken for a slow machine.
// The evidence is the line's own record of the stall: the simulator ran
// behind its timing, or it read requests run together. Never what the master
// made of it (no answer, a broken answer, a device not taken): that is what
// the tests are there to catch.

// One attempt at such a step.
struct LineAttempt {
    bool done = false;
    // The line's own record of a stalled host during the attempt; empty when
    // the attempt failed without it, which is a fault and is not tried again.
    std::string lag;

    static LineAttempt Done() { return {true, {}}; }
    static LineAttempt Failed() { return {false, {}}; }
    // Failed with `evidence` of the line's lag; empty evidence is a fault.
    static LineAttempt Lagged(std::string evidence) { return {false, std::move(evidence)}; }
};

// Runs the attempts. Only one that failed with evidence of lag is tried again, and that
// evidence is printed, so that the test's output keeps what each failed try
// saw. An attempt that fails without it ends the tries at once. Returns
// whether an attempt succeeded.
inline bool UntilTheLineKeepsUp(const std::function<LineAttempt()>& attempt) {
    constexpr int kAttempts = 3;
    for (int i = 1; i <= kAttempts; ++i) {
        const LineAttempt a = attempt();
        if (a.done)
            return true;
        if (a.lag.empty())
            return false;
        std::cout << "[ line lag ] attempt " << i << " of " << kAttempts
                  << " lost an answer to the host's stall:\n"
                  << a.lag << (a.lag.back() == '\n' ? "" : "\n") << std::flush;
    }
    return false;
}

}  // namespace velkor::testing
