#include <csignal>

#include "app/QuakeloomApp.h"

int main(int argc, char** argv) {
    // A size limit is met as a full disk: the write fails and is said.
    std::signal(SIGXFSZ, SIG_IGN);
    CQuakeloomApp app;
    return app.Run(argc, argv);
}
