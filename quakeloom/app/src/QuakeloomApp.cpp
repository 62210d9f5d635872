#include "app/QuakeloomApp.h"

#include <QApplication>
#include <QLocale>
#include <QSessionManager>
#include <clocale>
#include <string>

#include "app/QuakeloomWindow.h"
#include "shared/TerminationSignals.h"

int CQuakeloomApp::Run(int argc, char** argv) {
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

    CallOnTerminationSignals(window, [&window] { window.Controller().OnClose(); });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window,
                     [&window](QSessionManager&) { window.Controller().OnEndSession(); });

    window.Initialise();
    window.Exec();
    return 0;
}
