#include "app/QuakeloomApp.h"

#include <QApplication>
#include <QLocale>
#include <QSessionManager>
#include <QThread>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/QuakeloomWindow.h"
#include "shared/TerminationSignals.h"
#include "velkor/platform/command_line.h"

namespace {

// The toolkit's own options that the program passes on to it, each written
// with a single dash; all but the last group take a value.
constexpr const char* kToolkitOptionsWithValue[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin",
    "display",  "geometry",           "style",         "stylesheet",
    "session",  "qwindowgeometry",    "qwindowtitle",  "qwindowicon",
};
constexpr const char* kToolkitFlags[] = {"reverse", "nograb", "dograb", "sync"};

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
                 "-qwindowtitle TITLE, -qwindowicon FILE, -reverse, -nograb, -dograb, -sync.\n"
                 "\n"
                 "Folders come from the path settings ($VELKOR_PATHS_INI); the station,\n"
                 "region and hypocentre files (SSXYZ.xml, RegionConstants.xml,\n"
                 "Hypocenter.xml) and quakeloom00.cfg live in the configuration folder.\n");
}

// -1: go on; else the exit status (0 after --help, 2 after a mistake, named
// on one line).
int CheckArguments(int argc, char** argv) {
    enum { kHelp = 1000, kHide, kToolkit };
    std::vector<option> options = {{"help", no_argument, nullptr, kHelp},
                                   {"hide", no_argument, nullptr, kHide}};
    for (const char* name : kToolkitOptionsWithValue)
        options.push_back({name, required_argument, nullptr, kToolkit});
    for (const char* name : kToolkitFlags)
        options.push_back({name, no_argument, nullptr, kToolkit});
    options.push_back({nullptr, 0, nullptr, 0});

    // The single-dash words ("-hide", "-platform") are read as the long
    // options they are; the program itself still sees the command line as given.
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        std::string word = argv[i];
        if (i > 0 && word.size() > 2 && word[0] == '-' && word[1] != '-') {
            const std::string name = word.substr(1);
            for (const auto& o : options)
                if (o.name != nullptr && name == o.name && o.val != kHelp)
                    word = "-" + word;
        }
        words.push_back(std::move(word));
    }
    std::vector<char*> args;
    for (auto& w : words)
        args.push_back(w.data());
    args.push_back(nullptr);

    velkor::platform::CommandLine line(argc, args.data(), "zu", options.data());
    for (int opt; (opt = line.Next()) != -1;) {
        if (opt == '?') {
            std::fprintf(stderr, "quakeloom: %s (see quakeloom --help)\n", line.Error().c_str());
            return 2;
        }
        if (opt == kHelp) {
            PrintUsage(stdout);
            return 0;
        }
    }
    return -1;
}

}  // namespace

int CQuakeloomApp::Run(int argc, char** argv) {
    if (const int status = CheckArguments(argc, argv); status >= 0)
        return status;

    // The arguments as the dialog base reads them, before Qt takes its own.
    std::string commandLine;
    for (int i = 1; i < argc; ++i)
        commandLine += (i > 1 ? " " : "") + std::string(argv[i]);

    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    const auto language = QLocale::system().language() == QLocale::Russian
                              ? seismic::Language::Russian
                              : seismic::Language::Neutral;
    CQuakeloomWindow window(language, commandLine);

    CallOnTerminationSignals(window, [&window] {
        window.Controller().OnClose();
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
