// Calls that may wait on a module: its command lock while another program
// holds it, its answer to a command or to a setting. The reader never makes
// them on its own pass: each runs on a thread of its own, one at a time per
// module, and the reader takes what it gave on a later pass.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace velkor::dataserver {

// What a call gave, written by the call before it says it is done.
struct ModuleCallResult {
    std::atomic<bool> Done{false};
    std::int32_t Status = 0;
    std::int32_t Value = 0;
};

// A client request taken from a client record whose call on the module is
// under way or waits for the module's call before it (see ServeClientRequest).
struct RequestUnderWay {
    bool Active = false;
    std::int32_t Code = 0;
    std::int32_t Type = 0;
    std::int32_t Number = 0;
    std::int32_t Arg = 0;
    std::int32_t Arg2 = 0;
    std::int32_t Result = 0;  // the record's result word when it was taken
    // The client that posted it.
    std::int32_t Window = 0;
    std::uint32_t StartLo = 0;
    std::uint32_t StartHi = 0;
    // When the server took it, on the clock of the client's own limit.
    std::chrono::steady_clock::time_point Since{};
    std::shared_ptr<ModuleCallResult> Call;  // empty until its call starts
};

// How long the reader waits for a call it just started: a device that
// answers at once is answered on the same pass, as if called there.
inline constexpr std::chrono::milliseconds kModuleCallMoment{50};
// Waits up to kModuleCallMoment for `done`; whether it is set.
bool AwaitMoment(const std::atomic<bool>& done);

class CModuleCalls {
public:
    using Module = std::pair<int, int>;  // device type, number

    CModuleCalls() = default;
    ~CModuleCalls() { Finish(); }
    CModuleCalls(const CModuleCalls&) = delete;
    CModuleCalls& operator=(const CModuleCalls&) = delete;

    // Starts `call` for `module` on a thread of its own unless a call for it
    // is under way (false then). Without a thread to be had it runs here.
    bool Start(Module module, std::function<void()> call);
    // Whether a call for `module` is under way.
    bool Busy(Module module);
    // Whether the call under way for `module` has run for `limit`, or was
    // marked overdue (false when none is under way).
    bool Overdue(Module module, std::chrono::steady_clock::duration limit);
    // Marks the call under way for `module` overdue: a request of it was
    // answered as the module's failure to answer, so the module has not
    // answered in time whatever the call's own start says.
    void MarkOverdue(Module module);
    // Waits for every call under way to end.
    void Finish();

private:
    struct Under {
        std::future<void> Done;
        std::chrono::steady_clock::time_point Since{};
        bool Late = false;
    };
    std::mutex mutex_;
    std::map<Module, Under> calls_;
};

}  // namespace velkor::dataserver
