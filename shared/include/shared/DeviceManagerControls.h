// The device manager's own wrapper classes of the data-server and path
// controls: the same wrappers under the names its code uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "shared/DKivPath.h"
#include "shared/DSRV.h"
#include "velkor/platform/clock.h"

namespace velkor {

// The data-server control. The requests the server itself answers go
// through Ask: within a `batch` on one thread (a dialog filling its pages),
// once one went unanswered (the server stopped, or hung) the others fail at
// once as that one did; each would wait for the control's time limit.
class server : public CDSRV {
public:
    // The control's answer to a request the server let go unanswered.
    static constexpr ::std::int32_t kNoAnswer = -2;

    // Requests of this thread asked while it lives form one batch (nested
    // ones join the outer).
    class batch {
    public:
        batch() { ++depth_; }
        ~batch() {
            if (--depth_ == 0)
                silent_ = false;
        }
        batch(const batch&) = delete;
        batch& operator=(const batch&) = delete;
    };

    ::std::int32_t GetDigitalOutputEnable(::std::int32_t device) {
        return Ask<::std::int32_t>([&] { return CDSRV::GetDigitalOutputEnable(device); });
    }
    ::std::int32_t SetDigitalOutputEnable(::std::int32_t device, ::std::int32_t mask) {
        return Ask<::std::int32_t>([&] { return CDSRV::SetDigitalOutputEnable(device, mask); });
    }
    ::std::int32_t GetDigitalInputs(::std::int32_t device) {
        return Ask<::std::int32_t>([&] { return CDSRV::GetDigitalInputs(device); });
    }
    ::std::int32_t GetDigitalOutputs(::std::int32_t device) {
        return Ask<::std::int32_t>([&] { return CDSRV::GetDigitalOutputs(device); });
    }
    ::std::int32_t SetDigitalOutputs(::std::int32_t device, ::std::int32_t mask) {
        return Ask<::std::int32_t>([&] { return CDSRV::SetDigitalOutputs(device, mask); });
    }
    ::std::int32_t GetDigitalPortWidth(::std::int32_t device) {
        return Ask<::std::int32_t>([&] { return CDSRV::GetDigitalPortWidth(device); });
    }
    float GetDeviceFrequency(::std::int32_t n) {
        return Ask<float>([&] { return CDSRV::GetDeviceFrequency(n); });
    }
    float SetDeviceFrequency(::std::int32_t n, float rate) {
        return Ask<float>([&] { return CDSRV::SetDeviceFrequency(n, rate); });
    }
    float GetDeviceFrequencyOption(::std::int32_t n, ::std::int32_t index) {
        return Ask<float>([&] { return CDSRV::GetDeviceFrequencyOption(n, index); });
    }
    ::std::int32_t ChannelDifferential(::std::int32_t device, ::std::int32_t channel,
                                       ::std::int32_t value) {
        return Ask<::std::int32_t>(
            [&] { return CDSRV::ChannelDifferential(device, channel, value); });
    }

    // A request of this process went unanswered since the start (for a
    // program's last word).
    static bool AnyUnanswered() { return anyUnanswered_.load(); }
    // The latest request the server was asked went unanswered, less than
    // `window` ago (the steady clock of velkor::platform::Clock()).
    static bool SilentWithin(::std::chrono::nanoseconds window) {
        const ::std::int64_t at = silentSince_.load();
        return at != kAnswering && platform::Clock().SteadyNow().count() - at < window.count();
    }
    // The latest request the server was asked went unanswered, however long
    // ago: only an answer ends it.
    static bool Silent() { return silentSince_.load() != kAnswering; }

private:
    static constexpr ::std::int64_t kAnswering = INT64_MIN;

    template <class T, class F>
    T Ask(F&& call) {
        if (depth_ > 0 && silent_)
            return static_cast<T>(kNoAnswer);
        const T result = call();
        if (result == static_cast<T>(kNoAnswer)) {
            anyUnanswered_.store(true);
            silentSince_.store(platform::Clock().SteadyNow().count());
            silent_ = depth_ > 0;
        } else {
            silentSince_.store(kAnswering);
        }
        return result;
    }

    inline static thread_local int depth_ = 0;
    inline static thread_local bool silent_ = false;
    inline static ::std::atomic<bool> anyUnanswered_{false};
    inline static ::std::atomic<::std::int64_t> silentSince_{kAnswering};
};

// Created by the program identifier "KIVPATH.KivPathCtrl.1".
class path : public CDKivPath {};

}  // namespace velkor
