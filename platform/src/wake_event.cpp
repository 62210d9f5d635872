/*
 * A flag that can be set and reset and waited on in two ways: by a thread through WaitFor, or by a
 * poll loop through the eventfd, which is readable exactly while the flag is set.
 */
#include "velkor/platform/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace velkor::platform {

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0)
        ::close(fd_);
}

void WakeEvent::Set() {
    {
        std::lock_guard lock(mutex_);
        // The counter is written only on a false-to-true change, so the single read in Reset
        // always drains it.
        if (!set_.exchange(true) && fd_ >= 0) {
            [[maybe_unused]] const int ignored = eventfd_write(fd_, 1);
        }
    }
    cv_.notify_all();
}

void WakeEvent::Reset() {
    std::lock_guard lock(mutex_);
    if (set_.exchange(false) && fd_ >= 0) {
        eventfd_t value = 0;
        [[maybe_unused]] const int ignored = eventfd_read(fd_, &value);
    }
}

bool WakeEvent::WaitFor(Nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    // A zero or negative timeout only reports the flag without waiting.
    if (timeout <= Nanoseconds::zero())
        return set_.load();
    return Clock().WaitFor(cv_, lock, timeout, [&] { return set_.load(); });
}

}  // namespace velkor::platform
