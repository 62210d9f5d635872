// A data server's share of KADC on its own, for the tests of the
// configuration lookup: takes the data server's lock, publishes this
// process's configuration, says "serving" and waits for SIGTERM, then takes
// the publication back.
// An argument is a folder to work in first.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "velkor/ipc/InstanceLock.h"
#include "velkor/kadc/KadcLibrary.h"

int main(int argc, char** argv) {
    if (argc > 1 && chdir(argv[1]) != 0)
        return 2;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    // A data server holds its lock; a second one still tries to publish.
    velkor::ipc::InstanceLock lock;
    lock.Take(velkor::kadc::kDataServerLockName, "serving-peer");
    std::string why;
    if (!velkor::kadc::ServeConfiguration(&why)) {
        std::printf("refused: %s\n", why.c_str());
        return 1;
    }
    std::printf("serving\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    velkor::kadc::WithdrawConfiguration();
    return 0;
}
