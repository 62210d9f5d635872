#include "app/QuakeloomApp.h"
#include "velkor/platform/file_write.h"

int main(int argc, char** argv) {
    velkor::platform::IgnoreFileSizeLimitSignal();
    CQuakeloomApp app;
    return app.Run(argc, argv);
}
