// SIGINT, SIGTERM and SIGHUP as an event of a Qt program: the handler only
// writes to a socket pair, and `onSignal` runs on the user-interface thread
// (a dialog program closes its window there, as its close box would). A signal
// the program was started with ignored (nohup, a script's background job)
// stays ignored.
#pragma once

#include <functional>

class QObject;

// Call once, after the QApplication exists; the notifier lives as long as `owner`.
void CallOnTerminationSignals(QObject& owner, std::function<void()> onSignal);
