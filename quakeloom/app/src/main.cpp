/*
 * Prepares the platform for "quakeloom" and returns the application's exit status.
 */
#include "app/QuakeloomApp.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/program_start.h"

int main(int argc, char** argv) {
    velkor::platform::StartProgram("quakeloom");
    CQuakeloomApp app;
    return app.Run(argc, argv);
}
