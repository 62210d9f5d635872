/*
 * Runs at most one call per module on a thread of its own, remembering when it started, so the
 * caller can ask whether it still runs or has overrun a limit. All entries share one map under one
 * mutex. Start and Busy drop entries whose call has ended. Finish waits for every call still held.
 */
#include "velkor/dataserver/ModuleCalls.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace velkor::dataserver {

namespace {

// A future with no shared state counts as ended; waiting zero seconds only polls, never blocks.
bool Ended(const std::future<void>& done) {
    return !done.valid() || done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

// Polls every 200 microseconds until the deadline and returns the flag as last read, so a flag set
// right at the deadline still counts.
bool AwaitMoment(const std::atomic<bool>& done) {
    const auto until = std::chrono::steady_clock::now() + kModuleCallMoment;
    while (!done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return done.load(std::memory_order_acquire);
}

bool CModuleCalls::Start(Module module, std::function<void()> call) {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find(module);
    if (found != calls_.end()) {
        // A second call for a module whose call still runs is refused with false.
        if (!Ended(found->second.Done))
            return false;
        calls_.erase(found);
    }
    Under under;
    under.Since = std::chrono::steady_clock::now();
    try {
        under.Done = std::async(std::launch::async, call);
    } catch (const std::system_error&) {
        call();  // no thread to be had: it waits here, as it always did
        return true;
    }
    calls_.emplace(module, std::move(under));
    return true;
}

bool CModuleCalls::Busy(Module module) {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find(module);
    if (found == calls_.end())
        return false;
    if (!Ended(found->second.Done))
        return true;
    calls_.erase(found);
    return false;
}

bool CModuleCalls::Overdue(Module module, std::chrono::steady_clock::duration limit) {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find(module);
    if (found == calls_.end() || Ended(found->second.Done))
        return false;
    // Once MarkOverdue has set Late, the call counts as overdue even under a larger limit.
    return found->second.Late || std::chrono::steady_clock::now() - found->second.Since >= limit;
}

void CModuleCalls::MarkOverdue(Module module) {
    std::lock_guard lock(mutex_);
    if (const auto found = calls_.find(module); found != calls_.end() && !Ended(found->second.Done))
        found->second.Late = true;
}

// The map is swapped out under the lock so the waits below do not hold the mutex; calls started
// meanwhile go into the new map and are not waited for here.
void CModuleCalls::Finish() {
    std::map<Module, Under> calls;
    {
        std::lock_guard lock(mutex_);
        calls.swap(calls_);
    }
    for (auto& [module, under] : calls)
        if (under.Done.valid())
            under.Done.wait();
}

}  // namespace velkor::dataserver
