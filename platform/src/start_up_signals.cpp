#include "velkor/platform/start_up_signals.h"

#include "velkor/platform/program_start.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velkor::platform {

namespace {

const char* SignalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

}  // namespace

StartUpSignals::StartUpSignals(std::string program, std::function<void()> cleanUp,
                               std::chrono::milliseconds grace)
    : program_(std::move(program)), cleanUp_(std::move(cleanUp)), grace_(grace) {
    // A stop signal the program was started with ignored is not blocked: it
    // would be queued for the descriptor although ignored.
    set_ = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    signalFd_ = signalfd(-1, &set_, SFD_CLOEXEC);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (signalFd_ < 0 || stopFd_ < 0) {
        // Without a watcher the signals stay pending until the program takes
        // them, as they would without this class.
        started_ = true;
        return;
    }
    watcher_ = std::thread([this] { Watch(); });
}

StartUpSignals::~StartUpSignals() {
    Started();
    if (signalFd_ >= 0)
        close(signalFd_);
    if (stopFd_ >= 0)
        close(stopFd_);
}

void StartUpSignals::Started() {
    {
        std::lock_guard lock(mutex_);
        started_ = true;
    }
    startedNow_.notify_all();
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(stopFd_, &one, sizeof one);
        watcher_.join();
    }
}

StartUpSignals::Step::Step(StartUpSignals& owner) : owner_(owner) {
    std::unique_lock lock(owner_.mutex_);
    // Once the clean-up has begun, nothing new is made: the program ends.
    owner_.startedNow_.wait(lock, [this] { return !owner_.ending_; });
    ++owner_.steps_;
}

StartUpSignals::Step::~Step() {
    {
        std::lock_guard lock(owner_.mutex_);
        --owner_.steps_;
    }
    owner_.startedNow_.notify_all();
}

void StartUpSignals::Watch() {
    for (;;) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        signalfd_siginfo info{};
        if (read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        const int signal = static_cast<int>(info.ssi_signo);
        bool started = false;
        {
            // A start-up about to end closes as a running program does.
            std::unique_lock lock(mutex_);
            started = startedNow_.wait_for(lock, grace_, [this] { return started_; });
        }
        if (!started) {
            std::fprintf(stderr, "%s: stopped by %s during its start-up\n", program_.c_str(),
                         SignalName(signal));
            std::fflush(stderr);
            // What a step is making is removed whole, or not at all.
            std::unique_lock lock(mutex_);
            startedNow_.wait(lock, [this] { return started_ || steps_ == 0; });
            started = started_;
            ending_ = !started;
        }
        if (started) {
            kill(getpid(), signal);  // pending again, for the program to take
            return;
        }
        if (cleanUp_)
            cleanUp_();
        // The signal's own end, so that the parent sees what ended the program.
        ::signal(signal, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(signal);
        _exit(128 + signal);
    }
}

}  // namespace velkor::platform
