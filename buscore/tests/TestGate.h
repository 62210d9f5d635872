// Test support: a gate that holds the threads passing it (a worker inside an
// exchange, a caller inside a master operation) until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace test {

class Gate {
public:
    void Close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void Open() {
        std::lock_guard lock(mutex_);
        closed_ = false;
        cv_.notify_all();
    }
    // Run by the thread to hold: returns once the gate is open.
    void Pass() {
        std::unique_lock lock(mutex_);
        reached_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !closed_; });
    }
    // Whether some thread has come to the gate (false when none came in time).
    bool WaitReached(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return reached_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
    bool reached_ = false;
};

}  // namespace test
