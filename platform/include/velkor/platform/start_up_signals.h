// The stop signals (SIGTERM, SIGINT, SIGHUP; one that the program was started
// with ignored stays ignored and is no part of this) of a long-running program while
// it starts. Such a program blocks them so that it takes them at one place
// (sigwait, a signal descriptor in its event loop) once it runs; until then a
// start-up that waits on something (a device, a server, a file) would hold
// them pending for good, together with the program's one-per-user lock. From
// construction until Started(), a stop signal ends the program: when the
// start-up does not end within a short grace (it waits on something), with
// one line on standard error, the caller's clean-up, then the signal's own
// end; when it does, the signal is handed to the program, which closes as
// it would once running.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velkor::platform {

class StartUpSignals {
public:
    // Blocks the stop signals in the calling thread: construct it before any
    // other thread starts, so that every thread inherits the mask. `cleanUp`
    // runs on the watching thread, only when a signal ends the start-up (it
    // removes what the program made that outlives it, such as shared memory).
    explicit StartUpSignals(std::string program, std::function<void()> cleanUp = {},
                            std::chrono::milliseconds grace = std::chrono::seconds(3));
    ~StartUpSignals();
    StartUpSignals(const StartUpSignals&) = delete;
    StartUpSignals& operator=(const StartUpSignals&) = delete;

    // The program takes its stop signals itself from now on; a signal that
    // arrives meanwhile is left pending for it. Called again, it does nothing.
    void Started();

    // A stretch of the start-up in which the program makes something that the
    // clean-up removes (a lock, a shared block). A start-up whose grace ran
    // out while one is open is ended only once it has closed, so that the
    // clean-up finds the thing whole and what the stretch noted about it; a
    // stretch that would begin after the clean-up began waits until the
    // program has ended. Keep them short: no waiting on devices inside.
    class Step {
    public:
        explicit Step(StartUpSignals& owner);
        ~Step();
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

    private:
        StartUpSignals& owner_;
    };
    [[nodiscard]] Step BeginStep() { return Step(*this); }

    // SIGTERM, SIGINT and SIGHUP, less those the program was started with
    // ignored (they stay ignored): the set the program then waits on.
    const sigset_t& Set() const { return set_; }

private:
    void Watch();

    std::string program_;
    std::function<void()> cleanUp_;
    std::chrono::milliseconds grace_;
    sigset_t set_{};
    int signalFd_ = -1;
    int stopFd_ = -1;
    std::mutex mutex_;
    std::condition_variable startedNow_;
    bool started_ = false;
    int steps_ = 0;        // open stretches
    bool ending_ = false;  // the clean-up has begun
    std::thread watcher_;
};

}  // namespace velkor::platform
