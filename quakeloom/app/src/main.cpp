#include "app/QuakeloomApp.h"

int main(int argc, char** argv) {
    CQuakeloomApp app;
    return app.Run(argc, argv);
}
