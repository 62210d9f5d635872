#include "buscore/ftdi/FtdiLibraries.h"
#include "serviceapp/mainwindow/KivNxxxServiceWorkApp.h"
#include "serviceapp/update/UpdateTransfer.h"
#include "velkor/platform/file_write.h"

int main(int argc, char** argv) {
    velkor::platform::IgnoreFileSizeLimitSignal();
    CFtdiLibraries ftdi;  // bound before any thread starts
    InitHttp();
    CKivNxxxServiceWorkApp app;
    return app.Run(argc, argv);
}
