// A device manager's start without its window, for the one-copy tests:
// prints what the start found ("first", "forwarded", "no_answer",
// "unguarded"); a first copy then answers queries and prints "raised" for
// each until SIGTERM, or with "mute" never answers.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "velkor/devicemanager/app/single_instance.h"

namespace {

volatile sig_atomic_t stopping = 0;

void on_term(int) {
    stopping = 1;
}

const char* word(velkor::instance_start s) {
    switch (s) {
        case velkor::instance_start::first:
            return "first";
        case velkor::instance_start::forwarded:
            return "forwarded";
        case velkor::instance_start::no_answer:
            return "no_answer";
        case velkor::instance_start::unguarded:
            return "unguarded";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    const bool mute = argc > 1 && std::strcmp(argv[1], "mute") == 0;
    struct sigaction action {};
    action.sa_handler = on_term;
    sigaction(SIGTERM, &action, nullptr);
    // As the program: a file size limit is met as a full disk.
    signal(SIGXFSZ, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    velkor::single_instance instance;
    const auto found = instance.start();
    std::printf("%s\n", word(found));
    if (found != velkor::instance_start::first)
        return 0;
    if (instance.server() == nullptr) {
        std::printf("no server\n");
        return 1;
    }
    std::printf("listening %s\n", instance.server()->path().c_str());
    instance.server()->set_raise([] { std::printf("raised\n"); });
    while (!stopping) {
        if (mute)
            pause();
        else
            instance.server()->wait_and_serve(std::chrono::milliseconds(100));
    }
    std::printf("ended\n");
    return 0;
}
