// A program for the start-up signal tests: `probe hang FILE` never ends its
// start-up; `probe run FILE` ends it and then waits for its stop signal as a
// long-running program does; `probe late FILE` ends it once FILE.go is there.
// FILE is written by the clean-up.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "velkor/platform/start_up_signals.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const std::string mode = argv[1];
    const std::string file = argv[2];
    velkor::platform::StartUpSignals signals("probe", [file] {
        if (std::FILE* f = std::fopen(file.c_str(), "w"))
            std::fclose(f);
    });
    std::printf("starting\n");
    std::fflush(stdout);
    if (mode == "hang") {
        for (;;)
            pause();  // blocked signals never end it
    }
    if (mode == "late") {
        // Bounded by the test, which ends a probe that does not end.
        while (access((file + ".go").c_str(), F_OK) != 0)
            usleep(5000);
    }
    signals.Started();
    std::printf("running\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals.Set(), &signal);
    std::printf("stopped by %d\n", signal);
    return 0;
}
