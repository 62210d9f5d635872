// The injectable clock: every steady reading, wall reading and sleep of the
// suite goes through Clock(), so tests can swap in a VirtualClock and run
// windows of seconds or minutes instantly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace velkor::platform {

using Nanoseconds = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

class IClock {
public:
    virtual ~IClock() = default;
    // Monotonic time since an arbitrary origin.
    virtual Nanoseconds SteadyNow() = 0;
    // UTC wall time.
    virtual WallTime WallNow() = 0;
    virtual void SleepFor(Nanoseconds d) = 0;
    // Waits on `cv` (with `lock` held) until `ready` holds or `timeout` has passed
    // on this clock. Returns the last value of `ready`.
    virtual bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         Nanoseconds timeout, const std::function<bool()>& ready) = 0;
};

// The real clocks of the machine.
class SystemClock final : public IClock {
public:
    Nanoseconds SteadyNow() override;
    WallTime WallNow() override;
    void SleepFor(Nanoseconds d) override;
    bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 Nanoseconds timeout, const std::function<bool()>& ready) override;
};

// A clock that moves only when told to.
//  - AutoAdvance: a sleep (or a wait that times out) moves the clock forward by
//    its own length at once, so single-threaded code runs long windows instantly.
//  - Manual: sleeps and waits block until Advance() moves the clock past their
//    deadline; the test thread drives time.
class VirtualClock final : public IClock {
public:
    enum class Mode { AutoAdvance, Manual };

    explicit VirtualClock(Mode mode = Mode::AutoAdvance,
                          WallTime wallStart = WallTime(std::chrono::seconds(1'700'000'000)));

    Nanoseconds SteadyNow() override;
    WallTime WallNow() override;
    void SleepFor(Nanoseconds d) override;
    bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 Nanoseconds timeout, const std::function<bool()>& ready) override;

    void Advance(Nanoseconds d);
    void SetWall(WallTime t);
    // Number of SleepFor calls so far (tests use it to see that a thread is idle).
    std::uint64_t Sleeps() const { return sleeps_.load(); }

private:
    const Mode mode_;
    mutable std::mutex mutex_;
    std::condition_variable moved_;
    Nanoseconds now_{0};
    Nanoseconds wallOffset_;
    std::atomic<std::uint64_t> sleeps_{0};
};

// The clock in use; the system clock unless a ScopedClock replaces it.
IClock& Clock();

// Replaces the clock for its lifetime (tests). Not nestable across threads:
// install it before starting the threads that use it.
class ScopedClock {
public:
    explicit ScopedClock(IClock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    IClock* previous_;
};

// Convenience wrappers over Clock().
inline double SteadyMilliseconds() {
    return std::chrono::duration<double, std::milli>(Clock().SteadyNow()).count();
}
inline void SleepMs(double ms) {
    if (ms > 0)
        Clock().SleepFor(
            std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double, std::milli>(ms)));
}

}  // namespace velkor::platform
