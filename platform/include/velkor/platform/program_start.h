// What every program of the suite does first thing in main, and what it keeps
// of how it was started.
//
// A stop signal (SIGHUP, SIGINT, SIGTERM) that the program was started with
// ignored stays ignored: `nohup KivServer &` survives the end of the ssh
// session, and a script's background job (started with SIGINT ignored) is not
// ended by the terminal's Ctrl-C. The dispositions are read when the program
// is loaded, before anything of it can change them.
//
// Standard output is checked at the end: results that could not be written
// (a full disk, /dev/full, a file-size limit) are said on standard error in
// one line, and the program ends with 1 rather than with success.
#pragma once

#include <signal.h>

#include <string_view>

#include "velkor/platform/command_line.h"

namespace velkor::platform {

// Ignores SIGXFSZ (see IgnoreFileSizeLimitSignal) and checks standard output
// when the program exits (through exit() or a return from main). `program`
// names it in the line said; `language` is the program's own.
void StartProgram(std::string_view program, Language language = Language::English);

// Whether `signal` was ignored when the program was started.
bool IgnoredAtStart(int signal);

// The stop signals the program takes itself: SIGTERM, SIGINT and SIGHUP, less
// those it was started with ignored. A signal left out of the set must be left
// as it is: neither blocked (a blocked signal is queued even while ignored) nor
// given a handler.
sigset_t StopSignals();

// Standard output flushed now. False when something written to it could not
// be written; the first time, that is said on standard error (the exit check
// then says it no more). For programs that print for a long time: they end
// when their output fails instead of printing into nothing.
bool OutputWritten();

}  // namespace velkor::platform
