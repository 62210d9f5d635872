// The Quakeloom program: one modal dialog; the program ends when it closes.
// SIGINT, SIGTERM and SIGHUP, and the end of the user's session, close the
// dialog as its close box does (a standalone program saves its parameters).
#pragma once

class CQuakeloomApp {
public:
    int Run(int argc, char** argv);
};
