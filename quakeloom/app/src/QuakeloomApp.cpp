#include "app/QuakeloomApp.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLocale>
#include <QSessionManager>
#include <QSocketNotifier>
#include <clocale>
#include <string>

#include "app/QuakeloomWindow.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char c = 1;
    const ssize_t n = write(gSignalPipe[1], &c, 1);
    (void)n;
}

}  // namespace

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

    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) == 0) {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        for (int s : {SIGINT, SIGTERM, SIGHUP})
            sigaction(s, &sa, nullptr);
        auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &window);
        QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
            char c;
            const ssize_t n = read(gSignalPipe[0], &c, 1);
            (void)n;
            window.Controller().OnClose();
        });
    }
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window,
                     [&window](QSessionManager&) { window.Controller().OnEndSession(); });

    window.Initialise();
    window.Exec();
    return 0;
}
