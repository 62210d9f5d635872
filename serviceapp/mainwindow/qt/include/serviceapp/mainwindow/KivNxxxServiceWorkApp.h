// The KivNxxxServiceWork program: the Qt application and the main window, run
// modally; the program ends when the window closes. SIGINT, SIGTERM and SIGHUP
// close the window as its close box does.
//
// Options besides Qt's own:
//   --connect TYPE:SERIAL  connect this line when it is first seen, in this run,
//                          whatever the settings file saved for it (the file keeps
//                          its value); repeatable, e.g. 1000:21 for COM21
//   --screenshot FILE      after the first device search has ended, save the main
//                          window as a PNG image in FILE and close the program
//   --timeout SECONDS      with --screenshot: give up after this long (120)
//   --print-log            also write the bus core's log lines to standard output
#pragma once

class CKivNxxxServiceWorkApp {
public:
    // The program's exit code: 0; 1 without a display; 2 for a bad option;
    // with --screenshot, 3 when the image could not be written, 4 when no
    // search ended in time and 5 when no search began (no line to search).
    // The options are read before the toolkit starts.
    int Run(int argc, char** argv);
};
