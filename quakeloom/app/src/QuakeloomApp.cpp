#include "app/QuakeloomApp.h"

#include <QApplication>
#include <QLocale>
#include <QSessionManager>
#include <QThread>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/QuakeloomWindow.h"
#include "shared/TerminationSignals.h"
#include "shared/WindowStart.h"
#include "velkor/platform/command_line.h"

namespace {

// No screenshots: without a display it only says how to get one.
const WindowProgram kProgram{"quakeloom", false, UserLanguage::English};

void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: quakeloom [-z | -u] [-hide] [toolkit options]\n"
                 "The seismic-signal configurator: builds synthetic signals of a station\n"
                 "network from noise, P-phase and S-phase template signals.\n"
                 "\n"
                 "  -z          host mode: parameters come from the suite's main program\n"
                 "  -u          unit-server mode (ignored with -z): hidden until the unit\n"
                 "              shows it\n"
                 "  -hide       standalone, but the window is never shown\n"
                 "  --help      this text\n"
                 "\n"
                 "Toolkit options, passed on: -platform NAME, -platformpluginpath PATH,\n"
                 "-platformtheme NAME, -plugin NAME, -display DISPLAY, -geometry GEOMETRY,\n"
                 "-style NAME, -stylesheet FILE, -session ID, -qwindowgeometry GEOMETRY,\n"
                 "-qwindowtitle TITLE, -qwindowicon FILE, -qmljsdebugger=PORT, -reverse,\n"
                 "-widgetcount, -nograb, -dograb, -sync.\n"
                 "\n"
                 "Folders come from the path settings ($VELKOR_PATHS_INI); the station,\n"
                 "region and hypocentre files (SSXYZ.xml, RegionConstants.xml,\n"
                 "Hypocenter.xml) and quakeloom00.cfg live in the configuration folder.\n"
                 "\n"
                 "Exit status: 0 closed, 1 no display, 2 a wrong invocation.\n");
}

// -1: go on; else the exit status (0 after --help, 2 after a mistake, named
// on one line). `toolkit` receives the toolkit's options.
int CheckArguments(int argc, char** argv, std::vector<std::string>& toolkit) {
    const auto refuse = [](const std::string& text) {
        return velkor::platform::RefuseInvocation("quakeloom", text);
    };
    // "-hide" is read as the long option it is; the program itself still sees
    // the command line as given.
    enum { kHelp = 1000, kHide };
    static const option kOptions[] = {{"help", no_argument, nullptr, kHelp},
                                      {"hide", no_argument, nullptr, kHide},
                                      {nullptr, 0, nullptr, 0}};
    std::vector<std::string> words(argv, argv + argc);
    std::string error;
    if (!TakeToolkitArguments(words, toolkit, error, UserLanguage::English, kOptions))
        return refuse(error);

    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "-hide")
            words[i] = "--hide";
    }
    std::vector<char*> args;
    for (auto& w : words)
        args.push_back(w.data());
    args.push_back(nullptr);

    velkor::platform::CommandLine line(static_cast<int>(words.size()), args.data(), "zu", kOptions);
    for (int opt; (opt = line.Next()) != -1;) {
        if (opt == '?')
            return refuse(line.Error());
        if (opt == kHelp) {
            PrintUsage(stdout);
            return 0;
        }
    }
    return -1;
}

}  // namespace

int CQuakeloomApp::Run(int argc, char** argv) {
    std::vector<std::string> toolkit;
    if (const int status = CheckArguments(argc, argv, toolkit); status >= 0)
        return status;
    if (const int status = RefuseWithoutDisplay(kProgram, toolkit); status != 0)
        return status;

    // The arguments as the dialog base reads them, before Qt takes its own.
    std::string commandLine;
    for (int i = 1; i < argc; ++i)
        commandLine += (i > 1 ? " " : "") + std::string(argv[i]);

    // The toolkit gets its own options, a shortened one written out whole.
    std::string program = argc > 0 ? argv[0] : "quakeloom";
    std::vector<char*> toolkitArgv = ToolkitCommandLine(program, toolkit);
    int toolkitArgc = static_cast<int>(toolkitArgv.size()) - 1;
    std::optional<ToolkitStartGuard> starting(std::in_place, kProgram);
    QApplication app(toolkitArgc, toolkitArgv.data());
    starting.reset();
    DropToolkitNotices();
    std::setlocale(LC_NUMERIC, "C");
    const auto language = QLocale::system().language() == QLocale::Russian
                              ? seismic::Language::Russian
                              : seismic::Language::Neutral;
    // The toolkit's own dialogs (the file and folder choosers) speak the same language.
    LoadToolkitTexts(kProgram, language == seismic::Language::Russian ? UserLanguage::Russian
                                                                      : UserLanguage::English);
    CQuakeloomWindow window(language, commandLine);

    CallOnTerminationSignals(window, [&window] {
        // A signal is no user's close: nobody is asked, even when the
        // parameters cannot be saved (the end logs that).
        window.Controller().OnTerminate();
        // A message box or a file dialog runs a loop of its own, which the
        // closed window does not end: once the shutdown is done (parameters
        // saved, log closed), the program ends here.
        if (QThread::currentThread()->loopLevel() > (window.Running() ? 1 : 0)) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
    });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window,
                     [&window](QSessionManager&) { window.Controller().OnEndSession(); });

    window.Initialise();
    window.Exec();
    return 0;
}
