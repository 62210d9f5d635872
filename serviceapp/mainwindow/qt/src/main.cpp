#include "buscore/ftdi/FtdiLibraries.h"
#include "serviceapp/mainwindow/KivNxxxServiceWorkApp.h"
#include "serviceapp/update/UpdateTransfer.h"

int main(int argc, char** argv) {
    CFtdiLibraries ftdi;  // bound before any thread starts
    InitHttp();
    CKivNxxxServiceWorkApp app;
    return app.Run(argc, argv);
}
