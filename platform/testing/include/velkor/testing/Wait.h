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

// Polls `ready` every millisecond; false when `limit` passes first.
inline bool WaitUntil(const std::function<bool()>& ready,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace velkor::testing
