#include "shared/TerminationSignals.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "velkor/platform/program_start.h"

namespace {

int gSignalPipe[2] = {-1, -1};

// A full pipe already holds a wake-up, so a lost byte loses nothing; the
// handler never blocks and leaves errno as it found it.
void OnSignal(int) {
    const int saved = errno;
    const char c = 1;
    const ssize_t n = write(gSignalPipe[1], &c, 1);
    (void)n;
    errno = saved;
}

}  // namespace

void CallOnTerminationSignals(QObject& owner, std::function<void()> onSignal) {
    if (gSignalPipe[0] >= 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gSignalPipe) != 0)
        return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    // One the program was started with ignored (nohup) stays ignored.
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        if (!velkor::platform::IgnoredAtStart(s))
            sigaction(s, &sa, nullptr);
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &owner);
    QObject::connect(notifier, &QSocketNotifier::activated, &owner,
                     [onSignal = std::move(onSignal)] {
                         char buffer[16];
                         while (read(gSignalPipe[0], buffer, sizeof buffer) > 0) {
                         }
                         onSignal();
                     });
}
