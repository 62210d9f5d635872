#include "serviceapp/mainwindow/KivNxxxServiceWorkApp.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serviceapp/mainwindow/KivNxxxServiceWorkWindow.h"
#include "serviceapp/update/UpdateNotes.h"
#include "serviceapp/update/UpdateTransfer.h"
#include "shared/TerminationSignals.h"

namespace {

const char kUsage[] =
    "Использование: KivNxxxServiceWork [--connect ТИП:СЕРИЙНЫЙ]... [--screenshot ФАЙЛ]\n"
    "                                  [--timeout СЕКУНДЫ] [--print-log] [--opc-server]\n"
    "                                  [-local]\n"
    "  --connect ТИП:СЕРИЙНЫЙ  подключить линию, когда она появится (1000:21 - порт COM21)\n"
    "  --screenshot ФАЙЛ       после первого поиска устройств сохранить снимок окна в ФАЙЛ\n"
    "                          (PNG) и завершить работу\n"
    "  --timeout СЕКУНДЫ       предельное время ожидания поиска для --screenshot (120)\n"
    "  --print-log             выводить журнал работы с устройствами в стандартный вывод\n"
    "  --opc-server            после первого поиска запустить режим OPC-сервера на всех\n"
    "                          линиях (не вместе с --screenshot)\n"
    "  -local                  локальная работа: источник обновлений ПО не проверяется\n";

struct Options {
    std::vector<DeviceIdentity> connect;
    std::string screenshot;
    int timeoutSeconds = 120;
    bool printLog = false;
    bool opcServer = false;
};

template <class T>
std::optional<T> Number(std::string_view text, int base = 10) {
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// TYPE:SERIAL, the serial decimal or 0x-hexadecimal.
std::optional<DeviceIdentity> ParseIdentity(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const auto type = Number<std::int32_t>(text.substr(0, colon));
    const std::string_view serialText = text.substr(colon + 1);
    const bool hex = serialText.size() > 2 && serialText[0] == '0' &&
                     (serialText[1] == 'x' || serialText[1] == 'X');
    const auto serial = Number<std::uint64_t>(serialText, hex ? 16 : 10);
    if (!type || !serial)
        return std::nullopt;
    return DeviceIdentity{*type, *serial};
}

// 0 when the arguments are understood; otherwise the exit code. Arguments of a
// single dash are left to others ("-local").
int ParseOptions(const QStringList& args, Options& options) {
    for (int i = 1; i < args.size(); ++i) {
        const std::string arg = args[i].toStdString();
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i].toStdString();
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return -1;
        }
        if (arg == "--print-log") {
            options.printLog = true;
        } else if (arg == "--opc-server") {
            options.opcServer = true;
        } else if (arg == "--connect") {
            const auto text = value();
            const auto identity = text ? ParseIdentity(*text) : std::nullopt;
            if (!identity) {
                std::fprintf(stderr,
                             "KivNxxxServiceWork: --connect ждёт ТИП:СЕРИЙНЫЙ, например 1000:21\n");
                return 2;
            }
            options.connect.push_back(*identity);
        } else if (arg == "--screenshot") {
            const auto text = value();
            if (!text || text->empty()) {
                std::fprintf(stderr, "KivNxxxServiceWork: --screenshot ждёт имя файла\n");
                return 2;
            }
            options.screenshot = *text;
        } else if (arg == "--timeout") {
            const auto text = value();
            const auto seconds = text ? Number<int>(*text) : std::nullopt;
            if (!seconds || *seconds <= 0 || *seconds > 24 * 3600) {
                std::fprintf(stderr,
                             "KivNxxxServiceWork: --timeout ждёт число секунд от 1 до 86400\n");
                return 2;
            }
            options.timeoutSeconds = *seconds;
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "KivNxxxServiceWork: неизвестный параметр %s\n%s", arg.c_str(),
                         kUsage);
            return 2;
        }
    }
    if (options.opcServer && !options.screenshot.empty()) {
        std::fprintf(stderr,
                     "KivNxxxServiceWork: --opc-server и --screenshot не задаются вместе\n");
        return 2;
    }
    return 0;
}

std::size_t DevicesFound(const CKivNxxxServiceWorkDlg& dlg) {
    std::size_t n = 0;
    for (const auto& [master, slaves] : dlg.Masters())
        n += slaves.size();
    return n;
}

}  // namespace

int CKivNxxxServiceWorkApp::Run(int argc, char** argv) {
    QApplication app(argc, argv);
    // Numbers in files and texts never follow the user's locale.
    std::setlocale(LC_NUMERIC, "C");

    Options options;
    if (const int bad = ParseOptions(QCoreApplication::arguments(), options); bad != 0)
        return bad < 0 ? 0 : bad;

    // "-local" anywhere after the program's path means local work.
    std::vector<std::string> arguments;
    for (const QString& arg : QCoreApplication::arguments())
        arguments.push_back(arg.toStdString());
    CKivNxxxServiceWorkDlg::Options dialogOptions;
    dialogOptions.localWork = TakeLocalArgument(arguments);
    dialogOptions.firmwareSearch = SearchFirmwareFile;

    CKivNxxxServiceWorkWindow window(std::move(dialogOptions));
    for (const DeviceIdentity& line : options.connect)
        window.Controller().SetConnectFlag(line, true);
    window.SetLogEcho(options.printLog);

    CallOnTerminationSignals(window, [&window] { window.close(); });

    int result = 0;
    if (!options.screenshot.empty()) {
        const QString file =
            QFileInfo(QString::fromStdString(options.screenshot)).absoluteFilePath();
        auto saved = std::make_shared<bool>(false);
        const auto save = [&window, file, &result, saved](int failure) {
            if (*saved)
                return;
            *saved = true;
            QDir().mkpath(QFileInfo(file).absolutePath());
            if (window.grab().save(file, "PNG")) {
                std::printf("Снимок окна: %s\n", file.toLocal8Bit().constData());
                if (failure == 0)
                    std::printf("Найдено устройств: %zu\n", DevicesFound(window.Controller()));
            } else {
                std::fprintf(stderr, "KivNxxxServiceWork: не удалось записать %s\n",
                             file.toLocal8Bit().constData());
                failure = 3;
            }
            std::fflush(stdout);
            result = failure;
            window.EndDialog();
        };
        // Once the tree of the first search is painted.
        window.Controller().SetSearchEndedHandler([&window, save] {
            window.Controller().SetSearchEndedHandler({});
            QTimer::singleShot(200, &window, [save] { save(0); });
        });
        QTimer::singleShot(options.timeoutSeconds * 1000, &window, [save] {
            std::fprintf(stderr, "KivNxxxServiceWork: поиск не закончился за отведённое время\n");
            save(4);
        });
    }

    // The main window runs without a modal loop of its own: the diagnostics and
    // tag windows it opens take input while it is open.
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(&window, &QDialog::finished, &app, &QCoreApplication::quit);
    if (options.opcServer) {
        window.Controller().SetSearchEndedHandler([&window] {
            window.Controller().SetSearchEndedHandler({});
            QTimer::singleShot(0, &window, [&window] {
                window.Controller().StartOpcServerOnEveryLine();
                std::printf("Режим OPC-сервера запущен\n");
                std::fflush(stdout);
            });
        });
    }

    window.Initialise();
    window.show();
    app.exec();
    return result;
}
