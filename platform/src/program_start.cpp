#include "velkor/platform/program_start.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velkor/platform/file_write.h"

namespace velkor::platform {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The dispositions the program was loaded with, read before main runs, so
// before any code of the program could have set a handler or blocked one.
struct StartDispositions {
    bool ignored[NSIG] = {};
    StartDispositions() {
        for (const int signal : kStopSignals) {
            struct sigaction action {};
            if (sigaction(signal, nullptr, &action) == 0)
                ignored[signal] = action.sa_handler == SIG_IGN;
        }
    }
};
const StartDispositions startDispositions;

std::string programName;
Language programLanguage = Language::English;
bool failureSaid = false;

void SayOutputFailure(int error) {
    if (failureSaid)
        return;
    failureSaid = true;
    std::string line = programName.empty() ? std::string("program") : programName;
    if (programLanguage == Language::Russian)
        line += error != 0 ? ": вывод не записан: " + WriteErrorInRussian(error)
                           : ": вывод не записан: запись в стандартный вывод не удалась";

    else
        line += error != 0
                    ? std::string(": the output could not be written: ") + std::strerror(error)
                    : std::string(
                          ": the output could not be written (a write to standard output failed)");
    line += '\n';
    // Straight to the descriptor: standard error may be buffered, and this is
    // the program's last word.
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
}

void CheckOutputAtExit() {
    if (!OutputWritten())
        // The exit status the program chose is not known here; success it was
        // not.
        _exit(1);
}

}  // namespace

void StartProgram(std::string_view program, Language language) {
    programName = std::string(program);
    programLanguage = language;
    IgnoreFileSizeLimitSignal();
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(CheckOutputAtExit);
    }
}

bool IgnoredAtStart(int signal) {
    return signal > 0 && signal < NSIG && startDispositions.ignored[signal];
}

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kStopSignals)
        if (!IgnoredAtStart(signal))
            sigaddset(&set, signal);
    return set;
}

bool OutputWritten() {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int error = flushed ? 0 : errno;
    if (flushed && std::ferror(stdout) == 0)
        return true;
    // A write that failed earlier left no reason behind (its bytes are gone
    // from the buffer); a failing flush gives one.
    SayOutputFailure(error);
    return false;
}

}  // namespace velkor::platform
