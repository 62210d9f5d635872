// What a windowed program settles before it starts the window toolkit: the
// toolkit's own command-line options told apart from the program's, so that
// --help and a wrong option are answered anywhere, and whether the toolkit
// will find a display. The toolkit ends the process with an abort (and a core
// dump) when it finds none; the programs ask first and end with one line.
#pragma once

#include <QtGlobal>
#include <functional>
#include <string>
#include <vector>

#include "velkor/platform/command_line.h"

using UserLanguage = velkor::platform::Language;

struct WindowProgram {
    const char* name;        // as its messages begin: "KivDeviceManager"
    bool offersScreenshots;  // its --screenshot works with QT_QPA_PLATFORM=offscreen
    UserLanguage language;
};

// Takes the toolkit's options out of `args` (args[0], the program's path,
// stays) into `taken`, in their order: "-platform NAME", "-display DISPLAY",
// "-style NAME" or "-style=NAME", "-widgetcount", "-qmljsdebugger=PORT" and
// the others the programs' help lists, with one dash or two. With two dashes
// they take the rule of every long option: a beginning that names only one
// option ("--rev", "--pl xcb"), and "--name=VALUE"; such a word is taken
// written out whole as the toolkit reads it ("-reverse", "-platform" "xcb").
// `programOptions` (the program's long options, ending with a zero entry)
// tell which beginnings are the program's or name several. False with
// `error` set, in `language`, when one lacks its value, or a beginning names
// several options (they are listed).
bool TakeToolkitArguments(std::vector<std::string>& args, std::vector<std::string>& taken,
                          std::string& error, UserLanguage language = UserLanguage::English,
                          const option* programOptions = nullptr);

// The command line the toolkit starts with: `program` (the program's path)
// and the toolkit's options that TakeToolkitArguments took, for
// QApplication(argc, argv); both strings must outlive the application.
std::vector<char*> ToolkitCommandLine(std::string& program, std::vector<std::string>& taken);

// The platforms the toolkit will try, in order: "-platform" of `toolkitArgs`,
// else QT_QPA_PLATFORM ("NAME[:OPTIONS]", several separated by ';'), else the
// session's: Wayland where WAYLAND_DISPLAY is set or the session is a Wayland
// one, and X.
std::vector<std::string> ToolkitPlatforms(const std::vector<std::string>& toolkitArgs);

// A display the toolkit would try and that cannot be reached.
struct DisplayAttempt {
    bool wayland = false;  // else X
    std::string name;      // empty: none is set
    std::string source;    // "DISPLAY", "-display", "WAYLAND_DISPLAY", or "" for a default name
};

// Empty when the toolkit will find a display: one of its platforms is an X or
// Wayland display that answers, or one that needs none (offscreen, minimal)
// or that this check does not know (the toolkit then decides). Otherwise
// every display it would try, none of which answers.
std::vector<DisplayAttempt> UnreachableDisplays(const std::vector<std::string>& toolkitArgs);

// The one line for `attempts`: the displays tried and how to get one.
std::string NoDisplayLine(const WindowProgram& program,
                          const std::vector<DisplayAttempt>& attempts);

// 0 when the toolkit will find a display; else the one line on stderr and 1,
// the exit status.
int RefuseWithoutDisplay(const WindowProgram& program, const std::vector<std::string>& toolkitArgs);

// Keeps the toolkit's notices that no user can act on off the program's
// error output: the offscreen platform's "This plugin does not support
// propagateSizeHints()" at every window of limited size. Installed once the
// QApplication is made; every other message goes where it went.
void DropToolkitNotices();

class QTranslator;

// The toolkit's own texts in the run's language: its standard dialogs and
// buttons (the file dialog's "Папка:", "Отмена") speak Russian in a Russian
// run. Loaded from the toolkit's translations (Debian: qt6-translations-l10n)
// once the QApplication is made and before any window; English needs none.
// The translator, owned by the application; null for English, or after one
// line on stderr (in `language`) when the translation is not installed.
QTranslator* LoadToolkitTexts(const WindowProgram& program, UserLanguage language);

// Held while the QApplication is made: a toolkit that cannot start all the
// same (a platform this check does not know, a missing plugin) ends the
// program with one line and exit status 1 instead of an abort. That end
// unwinds nothing: `beforeExit` removes what the program made so far (named
// objects, sockets). The toolkit's own messages meanwhile are held back: a
// failed start shows only the program's line, a good one passes them on.
class ToolkitStartGuard {
public:
    explicit ToolkitStartGuard(const WindowProgram& program, std::function<void()> beforeExit = {});
    ~ToolkitStartGuard();
    ToolkitStartGuard(const ToolkitStartGuard&) = delete;
    ToolkitStartGuard& operator=(const ToolkitStartGuard&) = delete;

private:
    QtMessageHandler previous_;
    std::function<void()> beforeExit_;
};
