#include "buscore/ftdi/FtdiLibraries.h"
#include "serviceapp/mainwindow/KivNxxxServiceWorkApp.h"

int main(int argc, char** argv) {
    CFtdiLibraries ftdi;  // bound before any thread starts
    CKivNxxxServiceWorkApp app;
    return app.Run(argc, argv);
}
