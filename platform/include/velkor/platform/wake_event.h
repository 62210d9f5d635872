// A level-triggered wake-up for waits that must end early: the descriptor is
// readable while the event is set, so poll() sees it beside a port, and waits
// on the suite's clock (a virtual one in tests) see it through WaitFor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "velkor/platform/clock.h"

namespace velkor::platform {

class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Wakes every waiter, present and future, until Reset.
    void Set();
    void Reset();
    bool IsSet() const { return set_.load(); }
    // Readable while set; -1 when the system had no eventfd to give, and then
    // poll-based waits end only at their time limit.
    int Fd() const { return fd_; }
    // Waits on Clock() until the event is set or `timeout` has passed; returns IsSet().
    bool WaitFor(Nanoseconds timeout);

private:
    std::atomic<bool> set_{false};
    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable cv_;
};

}  // namespace velkor::platform
