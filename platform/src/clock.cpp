/*
 * Supplies the process-wide clock that Clock() returns: the real system clock unless a ScopedClock
 * has installed another, such as a VirtualClock. A VirtualClock keeps a steady count now_ and a
 * wall offset, with wall time being offset plus now_. Sleepers and waiters wake on moved_ whenever
 * that count grows. ScopedClock swaps the global pointer and puts the previous one back when it is
 * destroyed.
 */
#include "velkor/platform/clock.h"

#include <thread>

namespace velkor::platform {
namespace {

SystemClock& TheSystemClock() {
    static SystemClock clock;
    return clock;
}

// Null means the system clock; only ScopedClock stores into it.
std::atomic<IClock*> g_clock{nullptr};

// Real-time slice with which a manual virtual clock re-checks a waiting thread.
constexpr auto kManualPollSlice = std::chrono::milliseconds(1);

}  // namespace

Nanoseconds SystemClock::SteadyNow() {
    return std::chrono::duration_cast<Nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

WallTime SystemClock::WallNow() {
    return std::chrono::system_clock::now();
}

void SystemClock::SleepFor(Nanoseconds d) {
    if (d > Nanoseconds::zero())
        std::this_thread::sleep_for(d);
}

bool SystemClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          Nanoseconds timeout, const std::function<bool()>& ready) {
    return cv.wait_for(lock, timeout, ready);
}

VirtualClock::VirtualClock(Mode mode, WallTime wallStart)
    : mode_(mode),
      wallOffset_(std::chrono::duration_cast<Nanoseconds>(wallStart.time_since_epoch())) {}

Nanoseconds VirtualClock::SteadyNow() {
    std::lock_guard lock(mutex_);
    return now_;
}

WallTime VirtualClock::WallNow() {
    std::lock_guard lock(mutex_);
    return WallTime(std::chrono::duration_cast<WallTime::duration>(wallOffset_ + now_));
}

void VirtualClock::SleepFor(Nanoseconds d) {
    ++sleeps_;
    if (d < Nanoseconds::zero())
        d = Nanoseconds::zero();
    std::unique_lock lock(mutex_);
    // In AutoAdvance a sleep moves virtual time forward itself and wakes every other sleeper whose
    // deadline that passes.
    if (mode_ == Mode::AutoAdvance) {
        now_ += d;
        lock.unlock();
        moved_.notify_all();
        std::this_thread::yield();
        return;
    }
    // Manual mode blocks until Advance reaches the deadline: at now_ 5 s, a 2 s sleep waits for
    // now_ to be at least 7 s.
    const Nanoseconds deadline = now_ + d;
    moved_.wait(lock, [&] { return now_ >= deadline; });
}

bool VirtualClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           Nanoseconds timeout, const std::function<bool()>& ready) {
    const Nanoseconds deadline = SteadyNow() + timeout;
    while (!ready()) {
        const Nanoseconds now = SteadyNow();
        if (now >= deadline)
            return ready();
        if (mode_ == Mode::AutoAdvance) {
            // Give notifiers a real moment first, then let the time pass.
            if (cv.wait_for(lock, std::chrono::microseconds(50), ready))
                return true;
            // The caller's lock is released while time passes, so a notifier can take it and make
            // ready() true.
            lock.unlock();
            SleepFor(deadline - now);
            lock.lock();
        } else {
            // Advance notifies moved_, not this cv, so the predicate is re-checked every real
            // millisecond.
            cv.wait_for(lock, kManualPollSlice);
        }
    }
    return true;
}

void VirtualClock::Advance(Nanoseconds d) {
    {
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    moved_.notify_all();
}

void VirtualClock::SetWall(WallTime t) {
    std::lock_guard lock(mutex_);
    // The offset is chosen so that WallNow returns t now and then moves on with now_.
    wallOffset_ = std::chrono::duration_cast<Nanoseconds>(t.time_since_epoch()) - now_;
}

IClock& Clock() {
    IClock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : TheSystemClock();
}

ScopedClock::ScopedClock(IClock& clock) : previous_(g_clock.exchange(&clock)) {}

ScopedClock::~ScopedClock() {
    g_clock.store(previous_);
}

}  // namespace velkor::platform
