/*
 * Program entry point. It starts the platform under the program's name in Russian and binds the
 * FTDI libraries and HTTP. It then returns the application's Run result as the exit code.
 */
#include "buscore/ftdi/FtdiLibraries.h"
#include "serviceapp/mainwindow/KivNxxxServiceWorkApp.h"
#include "serviceapp/update/UpdateTransfer.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/program_start.h"

int main(int argc, char** argv) {
    velkor::platform::StartProgram("KivNxxxServiceWork", velkor::platform::Language::Russian);
    CFtdiLibraries ftdi;  // bound before any thread starts
    InitHttp();
    CKivNxxxServiceWorkApp app;
    return app.Run(argc, argv);
}
