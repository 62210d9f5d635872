#include "velkor/dataserver/ModuleCalls.h"

#include <chrono>
#include <system_error>
#include <vector>

namespace velkor::dataserver {

namespace {

bool Ended(const std::future<void>& done) {
    return !done.valid() || done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

bool CModuleCalls::Start(Module module, std::function<void()> call) {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find(module);
    if (found != calls_.end()) {
        if (!Ended(found->second.Done))
            return false;
        calls_.erase(found);
    }
    Under under;
    under.Since = platform::Clock().SteadyNow();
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

platform::Nanoseconds CModuleCalls::Running(Module module) {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find(module);
    if (found == calls_.end() || Ended(found->second.Done))
        return platform::Nanoseconds{0};
    return platform::Clock().SteadyNow() - found->second.Since;
}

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
