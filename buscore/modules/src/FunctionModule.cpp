/*
 * Holds the basic request and answer cycle and the cancellation support for bus function modules.
 * FillRequest stamps the package with kind, timeout and keepKind and clears ready_; OnResponse
 * sets ready_ again. Cancel wakes any wait in SleepUnlessCancelled.
 */
#include "buscore/modules/FunctionModule.h"

#include <chrono>

#include "velkor/platform/clock.h"

int CFunctionModule::FillRequest(ExchangePackage& package) {
    package.kind = kind_;
    package.answerTimeout = answerTimeout_;
    package.keepKind = keepKind_;
    ready_ = 0;
    return 0;
}

void CFunctionModule::OnResponse(const ExchangePackage& /*answer*/) {
    ready_ = 1;
}

// By default, per-device progress is the module's overall progress.
int CFunctionModule::GetDeviceProgress(const DeviceIdentity& /*identity*/) {
    return GetProgress();
}

void CFunctionModule::Cancel() {
    cancelled_.store(true);
    { std::lock_guard lock(cancelMutex_); }
    cancelCv_.notify_all();
}

void CFunctionModule::SleepUnlessCancelled(double ms) {
    // A zero or negative duration returns at once, without taking the lock.
    if (ms <= 0)
        return;
    std::unique_lock lock(cancelMutex_);
    velkor::platform::Clock().WaitFor(cancelCv_, lock,
                                      std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::duration<double, std::milli>(ms)),
                                      [&] { return cancelled_.load(); });
}
