// A program for the start-up signal tests: `probe hang FILE` never ends its
// start-up; `probe run FILE` ends it and then waits for its stop signal as a
// long-running program does; `probe late FILE` ends it once FILE.go is there;
// `probe step FILE` makes something in a step that ends once FILE.go is there,
// then never ends its start-up. FILE is written by the clean-up: "made" when
// the step had made its thing by then.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "velkor/platform/start_up_signals.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const std::string mode = argv[1];
    const std::string file = argv[2];
    std::atomic<bool> made{false};
    velkor::platform::StartUpSignals signals("probe", [file, &made] {
        if (std::FILE* f = std::fopen(file.c_str(), "w")) {
            std::fputs(made ? "made" : "", f);
            std::fclose(f);
        }
    });
    std::printf("starting\n");
    std::fflush(stdout);
    const auto waitForGo = [&file] {
        // Bounded by the test, which ends a probe that does not end.
        while (access((file + ".go").c_str(), F_OK) != 0)
            usleep(5000);
    };
    if (mode == "step") {
        {
            const auto step = signals.BeginStep();
            std::printf("in step\n");
            std::fflush(stdout);
            waitForGo();
            made = true;
        }
        for (;;)
            pause();
    }
    if (mode == "hang") {
        for (;;)
            pause();  // blocked signals never end it
    }
    if (mode == "late")
        waitForGo();
    signals.Started();
    std::printf("running\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals.Set(), &signal);
    std::printf("stopped by %d\n", signal);
    return 0;
}
