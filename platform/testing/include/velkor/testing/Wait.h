// Test support: real-time waits for what offers no event to wait on (another
// thread's progress, a pseudo-terminal, a child process). A wait that runs out
// fails the test instead of stalling it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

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

// A simulated line on a pseudo-terminal runs in real time. A machine that
// stops the simulator for longer than the line's silence limit (loaded
// virtual machines do, for hundreds of milliseconds) takes an answer off the
// line, as a real line that falls silent would. A step that needs every
// answer is tried again a few times, so that only a failure that repeats
// fails the test. Returns whether an attempt succeeded.
inline bool UntilTheLineKeepsUp(const std::function<bool()>& attempt) {
    constexpr int kAttempts = 3;
    for (int i = 0; i < kAttempts; ++i) {
        if (attempt())
            return true;
    }
    return false;
}

}  // namespace velkor::testing
