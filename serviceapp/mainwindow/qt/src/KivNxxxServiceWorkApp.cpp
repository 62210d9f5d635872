#include "serviceapp/mainwindow/KivNxxxServiceWorkApp.h"

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serviceapp/mainwindow/KivNxxxServiceWorkWindow.h"
#include "serviceapp/update/UpdateNotes.h"
#include "serviceapp/update/UpdateTransfer.h"
#include "shared/TerminationSignals.h"
#include "shared/WindowStart.h"
#include "velkor/platform/command_line.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/program_start.h"
#include "velkor/platform/replace_file.h"

namespace {

const char kUsage[] =
    "Использование: KivNxxxServiceWork [--connect ТИП:СЕРИЙНЫЙ]... [--screenshot ФАЙЛ]\n"
    "                                  [--timeout СЕКУНДЫ] [--print-log] [--opc-server]\n"
    "                                  [-local]\n"
    "  --connect ТИП:СЕРИЙНЫЙ  подключить линию, когда она появится (1000:21 - порт COM21),\n"
    "                          в этом запуске, что бы ни было записано в файле настроек\n"
    "                          (значение в файле не меняется)\n"
    "  --screenshot ФАЙЛ       после первого поиска устройств сохранить снимок окна в ФАЙЛ\n"
    "                          (PNG) и завершить работу\n"
    "  --timeout СЕКУНДЫ       предельное время ожидания поиска для --screenshot (120)\n"
    "  --print-log             выводить журнал работы с устройствами в стандартный вывод\n"
    "  --opc-server            после первого поиска запустить режим OPC-сервера на всех\n"
    "                          линиях (не вместе с --screenshot)\n"
    "  -local                  локальная работа: источник обновлений ПО не проверяется\n"
    "                          (где угодно в командной строке, также внутри слова; значение\n"
    "                          параметра, в котором есть \"-local\", остаётся этим значением)\n"
    "  --help                  эта справка\n"
    "Параметры Qt передаются Qt: -platform ИМЯ, -platformpluginpath ПУТЬ,\n"
    "-platformtheme ИМЯ, -plugin ИМЯ, -display ДИСПЛЕЙ, -geometry ГЕОМЕТРИЯ, -style ИМЯ,\n"
    "-stylesheet ФАЙЛ, -session ИД, -qwindowgeometry ГЕОМЕТРИЯ, -qwindowtitle ЗАГОЛОВОК,\n"
    "-qwindowicon ФАЙЛ, -qmljsdebugger=ПОРТ, -reverse, -widgetcount, -nograb, -dograb,\n"
    "-sync.\n"
    "Линии: USB-конвертеры ищутся раз в секунду, Ethernet-конвертеры - обнаружением\n"
    "в сети; COM-порты перечисляются при запуске программы: порт, появившийся позже\n"
    "(USB-COM переходник, симулятор линии на новом номере), будет виден при\n"
    "следующем запуске. Поиск устройств начинается сам на каждой линии, появившейся\n"
    "при запуске, как только она подключена.\n"
    "Код завершения: 0 - окно закрыто, 1 - нет дисплея, 2 - неверный параметр,\n"
    "3 - снимок не записан, 4 - поиск не закончился за --timeout, 5 - поиск не начат:\n"
    "нет подключённой линии (снимок записан).\n";

// Its --screenshot works offscreen: QT_QPA_PLATFORM=offscreen needs no display.
const WindowProgram kProgram{"KivNxxxServiceWork", true, UserLanguage::Russian};

int Refuse(const std::string& text) {
    return velkor::platform::RefuseInvocation(kProgram.name, text, kProgram.language);
}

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

// The types of the lines the program serves, as the usage names them.
const char kLineTypes[] =
    "8 USB-RS485, 6 USB-CAN, 46 Ethernet-RS485, 25 Ethernet-CAN, 1000 COM-порт";
bool IsLineType(std::int32_t type) {
    const auto& types = CKivNxxxServiceWorkDlg::kConnectionTypes;
    return std::find(std::begin(types), std::end(types), type) != std::end(types);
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

enum { kPrintLog = 1000, kOpcServer };
const option kServiceWorkOptions[] = {
    {"connect", required_argument, nullptr, 'c'},
    {"screenshot", required_argument, nullptr, 's'},
    {"timeout", required_argument, nullptr, 't'},
    {"print-log", no_argument, nullptr, kPrintLog},
    {"opc-server", no_argument, nullptr, kOpcServer},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// 0 when the arguments are understood; -1 after --help; otherwise the exit
// code, with one line naming the mistake. `args` holds the command line
// without the toolkit's options and "-local".
int ParseOptions(std::vector<std::string> args, Options& options) {
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    velkor::platform::CommandLine line(static_cast<int>(args.size()), argv.data(), "h",
                                       kServiceWorkOptions, kProgram.language);
    // A word that holds "-local" asks for local work wherever it stands;
    // any other word beside the options is a mistake.
    line.AllowOperands();
    for (int opt; (opt = line.Next()) != -1;) {
        const std::string value(line.Value());
        switch (opt) {
            case 'h':
                std::fputs(kUsage, stdout);
                return -1;
            case kPrintLog:
                options.printLog = true;
                break;
            case kOpcServer:
                options.opcServer = true;
                break;
            case 'c': {
                const auto identity = ParseIdentity(value);
                if (!identity)
                    return Refuse("--connect " + value + ": ждёт ТИП:СЕРИЙНЫЙ, например 1000:21");
                if (!IsLineType(identity->type))
                    return Refuse("--connect " + value + ": тип " + std::to_string(identity->type) +
                                  " не тип линии (" + kLineTypes + ")");
                options.connect.push_back(*identity);
                break;
            }
            case 's':
                if (value.empty())
                    return Refuse("--screenshot ждёт имя файла");
                options.screenshot = value;
                break;
            case 't': {
                const auto seconds = Number<int>(value);
                if (!seconds || *seconds <= 0 || *seconds > 24 * 3600)
                    return Refuse("--timeout " + value + ": ждёт число секунд от 1 до 86400");
                options.timeoutSeconds = *seconds;
                break;
            }
            default:
                return Refuse(line.Error());
        }
    }
    for (const std::string_view operand : line.Operands()) {
        if (operand.find("-local") == std::string_view::npos)
            return Refuse(velkor::platform::DescribeMistake(
                velkor::platform::Mistake::UnexpectedArgument, operand, kProgram.language));
    }
    if (options.opcServer && !options.screenshot.empty())
        return Refuse("--opc-server и --screenshot не задаются вместе");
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
    // Read before the toolkit starts, so that --help and a wrong option are
    // answered without a display. The toolkit's options are its own; then
    // "-local" anywhere after the program's path means local work; the rest
    // are the program's options.
    std::vector<std::string> arguments(argv, argv + argc);
    std::vector<std::string> toolkit;
    std::string error;
    if (!TakeToolkitArguments(arguments, toolkit, error, kProgram.language, kServiceWorkOptions))
        return Refuse(error);
    CKivNxxxServiceWorkDlg::Options dialogOptions;
    dialogOptions.localWork = TakeLocalArgument(arguments);

    Options options;
    if (const int bad = ParseOptions(arguments, options); bad != 0)
        return bad < 0 ? 0 : bad;
    if (const int status = RefuseWithoutDisplay(kProgram, toolkit); status != 0)
        return status;

    // The toolkit gets its own options, a shortened one written out whole.
    std::string program = argc > 0 ? argv[0] : kProgram.name;
    std::vector<char*> toolkitArgv = ToolkitCommandLine(program, toolkit);
    int toolkitArgc = static_cast<int>(toolkitArgv.size()) - 1;
    std::optional<ToolkitStartGuard> starting(std::in_place, kProgram);
    QApplication app(toolkitArgc, toolkitArgv.data());
    starting.reset();
    DropToolkitNotices();
    // Its Russian reaches the toolkit's own dialogs and buttons too.
    LoadToolkitTexts(kProgram, kProgram.language);
    // Numbers in files and texts never follow the user's locale.
    std::setlocale(LC_NUMERIC, "C");
    dialogOptions.firmwareSearch = SearchFirmwareFile;
    // Over what the settings file saved, which is read when the window starts.
    dialogOptions.connectForThisRun = options.connect;

    CKivNxxxServiceWorkWindow window(std::move(dialogOptions));
    window.SetLogEcho(options.printLog);

    CallOnTerminationSignals(window, [&window] {
        // A signal is no user's close: nobody is asked, also while devices
        // are written to (they end as "Прервать" ends them).
        window.EndOnSignal();
        // A question or a dialog runs a loop of its own, which the ended
        // window does not end: once the shutdown is done (processes ended,
        // settings saved), the program ends here.
        if (QThread::currentThread()->loopLevel() > 1) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
    });

    int result = 0;
    if (!options.screenshot.empty()) {
        const QString file =
            QFileInfo(QString::fromStdString(options.screenshot)).absoluteFilePath();
        auto saved = std::make_shared<bool>(false);
        const auto save = [&window, file, &result, saved](int failure) {
            if (*saved)
                return;
            *saved = true;
            const std::string path = file.toLocal8Bit().toStdString();
            QDir().mkpath(QFileInfo(file).absolutePath());
            // Encoded whole first, then put in place whole: a full disk or a
            // size limit leaves no cut image, and a FIFO or a folder there is
            // refused instead of waited on or written into.
            QByteArray png;
            QBuffer buffer(&png);
            std::string why;
            if (!buffer.open(QIODevice::WriteOnly) || !window.grab().save(&buffer, "PNG")) {
                why = "снимок окна не получен";
            } else {
                const velkor::platform::WritableFile written = velkor::platform::ReplaceFileWhole(
                    path, std::string_view(png.constData(), static_cast<std::size_t>(png.size())));
                if (!written)
                    why = velkor::platform::DescribeFileWriteFailure(written);
            }
            if (why.empty()) {
                std::printf("Снимок окна: %s\n", path.c_str());
                if (failure == 0)
                    std::printf("Найдено устройств: %zu\n", DevicesFound(window.Controller()));
            } else {
                std::fprintf(stderr, "KivNxxxServiceWork: снимок окна не записан в %s: %s\n",
                             path.c_str(), why.c_str());
                failure = 3;
            }
            velkor::platform::OutputWritten();
            result = failure;
            window.EndDialog();
        };
        // Once the first search and the device writes it started have ended,
        // and the tree is painted.
        window.Controller().SetSettledHandler(
            [&window, save] { QTimer::singleShot(200, &window, [save] { save(0); }); });
        // No line to search once the lines present at start are known: the
        // window is shown as it is, and nothing is waited for.
        window.Controller().SetNoSearchHandler([&window, save](const std::string& why) {
            std::fprintf(stderr, "KivNxxxServiceWork: поиск устройств не начат: %s\n", why.c_str());
            QTimer::singleShot(200, &window, [save] { save(5); });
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
                // Started, but not for other programs while its name is taken.
                const std::string problem = window.Controller().OpcServerProblem();
                std::printf("Режим OPC-сервера запущен%s%s\n",
                            problem.empty() ? "" : "; OPC-сервер недоступен другим программам: ",
                            problem.c_str());
                velkor::platform::OutputWritten();
            });
        });
    }

    window.Initialise();
    window.show();
    app.exec();
    return result;
}
