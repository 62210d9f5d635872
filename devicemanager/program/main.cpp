// KivDeviceManager: the device and channel browser. One copy runs per user; a
// second start brings the first one's window forward and ends.
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <clocale>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/DeviceManagerControls.h"
#include "shared/TerminationSignals.h"
#include "shared/WindowStart.h"
#include "velkor/devicemanager/app/instance_notifier.h"
#include "velkor/devicemanager/app/single_instance.h"
#include "velkor/devicemanager/mainwindow/KivDeviceManagerWindow.h"
#include "velkor/devicemanager/printable.h"
#include "velkor/devicemanager/properties/properties_dialog.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/devicemanager/views/devices_views.h"
#include "velkor/platform/command_line.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/program_start.h"
#include "velkor/platform/replace_file.h"

namespace {

const char kUsage[] =
    "usage: KivDeviceManager [--verbose] [--screenshot PREFIX [--timeout SECONDS]]\n"
    "                        [toolkit options]\n"
    "The Velkor suite's device and channel browser: the data server's devices and\n"
    "channels and the bus-sensor server's sensors in a tree or a detailed list.\n"
    "One copy runs per user; a second start brings the first one's window forward.\n"
    "  --verbose            after each crawl that changed what is shown, print how\n"
    "                       many devices and objects the tree holds, and the rows\n"
    "                       of both views; print each message shown to the user\n"
    "                       and each line a properties dialog shows under its tabs\n"
    "  --screenshot PREFIX  once the devices are shown (no change for 2 s after the\n"
    "                       first crawl), save PREFIX-tree.png and PREFIX-list.png,\n"
    "                       open the properties of the tree's first device and save\n"
    "                       PREFIX-properties.png, print the rows of both views and\n"
    "                       close\n"
    "  --timeout SECONDS    how long --screenshot waits for the devices (90)\n"
    "Toolkit options, passed on: -platform NAME, -platformpluginpath PATH,\n"
    "-platformtheme NAME, -plugin NAME, -display DISPLAY, -geometry GEOMETRY,\n"
    "-style NAME, -stylesheet FILE, -session ID, -qwindowgeometry GEOMETRY,\n"
    "-qwindowtitle TITLE, -qwindowicon FILE, -qmljsdebugger=PORT, -reverse,\n"
    "-widgetcount, -nograb, -dograb, -sync.\n"
    "Settings: the path settings (VELKOR_PATHS_INI) name DirConfig, where\n"
    "devices.cfg and sensors.cfg are kept, and DirHelp; the window's size, view and\n"
    "autosave are in ~/.config/velkor/KivDeviceManager.ini.\n"
    "Exit status: 0 closed (by the user, or by a data server that ended),\n"
    "1 no display, no data server at all, or (with --screenshot) one that did not\n"
    "answer, 2 a wrong invocation, 3 a screenshot not written, 4 no devices shown\n"
    "within --timeout.\n";

// Screenshots are taken offscreen too: QT_QPA_PLATFORM=offscreen needs no display.
const WindowProgram kProgram{"KivDeviceManager", true, UserLanguage::English};

struct Options {
    std::string screenshot;
    int timeoutSeconds = 90;
    bool verbose = false;
};

// 0 to run, -1 after --help, 2 on a mistake. `toolkit` receives the
// toolkit's own options, which the program passes on.
int ParseOptions(int argc, char** argv, Options& options, std::vector<std::string>& toolkit) {
    static const option kOptions[] = {
        {"screenshot", required_argument, nullptr, 's'},
        {"timeout", required_argument, nullptr, 't'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    const auto refuse = [](const std::string& text) {
        return velkor::platform::RefuseInvocation("KivDeviceManager", text);
    };
    std::vector<std::string> words(argv, argv + argc);
    std::string error;
    if (!TakeToolkitArguments(words, toolkit, error, UserLanguage::English, kOptions))
        return refuse(error);
    std::vector<char*> args;
    for (std::string& w : words)
        args.push_back(w.data());
    args.push_back(nullptr);
    velkor::platform::CommandLine line(static_cast<int>(words.size()), args.data(), "hv", kOptions);
    for (int opt; (opt = line.Next()) != -1;) {
        const std::string value(line.Value());
        switch (opt) {
            case 'h':
                std::fputs(kUsage, stdout);
                return -1;
            case 'v':
                options.verbose = true;
                break;
            case 's':
                if (value.empty())
                    return refuse("--screenshot needs a file name prefix");
                options.screenshot = value;
                break;
            case 't': {
                char* end = nullptr;
                const long seconds = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || seconds <= 0 || seconds > 86400)
                    return refuse("--timeout " + value + ": needs seconds from 1 to 86400");
                options.timeoutSeconds = static_cast<int>(seconds);
                break;
            }
            default:
                return refuse(line.Error());
        }
    }
    return 0;
}

// The rows of a view as text: depth (tree) and the columns' texts, each as
// it may reach a terminal (names come from the bus-sensor block and the data
// server).
void PrintRows(const char* view, QTreeWidget& widget) {
    std::vector<std::pair<QTreeWidgetItem*, int>> stack;
    for (int i = widget.topLevelItemCount() - 1; i >= 0; --i)
        stack.emplace_back(widget.topLevelItem(i), 0);
    while (!stack.empty()) {
        auto [item, depth] = stack.back();
        stack.pop_back();
        std::string texts;
        for (int c = 0; c < widget.columnCount(); ++c) {
            if (item->text(c).isEmpty())
                continue;
            if (!texts.empty())
                texts += '\t';
            texts += velkor::printable(item->text(c).toStdString());
        }
        std::printf("%s\t%d\t%s\n", view, depth, texts.c_str());
        for (int i = item->childCount() - 1; i >= 0; --i)
            stack.emplace_back(item->child(i), depth + 1);
    }
}

// With --verbose, each message box the program shows is printed too, as
// "message: TITLE: TEXT" on one line (line breaks and control characters
// escaped), so that a script sees what the user was told (the lines a
// properties dialog shows under its pages come as "note: TITLE: TEXT").
class MessagePrinter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* box = qobject_cast<QMessageBox*>(watched)) {
                std::printf("message: %s: %s\n",
                            velkor::printable(box->windowTitle().toStdString()).c_str(),
                            velkor::printable(box->text().toStdString()).c_str());
                velkor::platform::OutputWritten();
            }
        return false;
    }
};

// How long the properties dialog may take to show its common page ready.
constexpr int kPropertiesWaitMs = 30000;

// Saves `file` whole (a temporary beside it renamed over it once written),
// or says why not; false then. Whatever stands at the path that is no
// regular file (a FIFO, a folder) is left alone.
bool SavePicture(QWidget& widget, const QString& file) {
    const std::string path = file.toLocal8Bit().toStdString();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!widget.grab().save(&buffer, "PNG")) {
        std::fprintf(stderr, "KivDeviceManager: cannot write %s: the picture could not be made\n",
                     path.c_str());
        return false;
    }
    velkor::platform::FileReplacement out(path);
    if (out.Write(std::string_view(png.constData(), static_cast<std::size_t>(png.size()))) &&
        out.Commit()) {
        std::printf("screenshot: %s\n", path.c_str());
        return true;
    }
    std::fprintf(stderr, "KivDeviceManager: cannot write %s: %s\n", path.c_str(),
                 velkor::platform::FileWriteFailureInEnglish(out.Failure()).c_str());
    return false;
}

enum class PropertiesPicture { saved, not_shown, not_written };

// Opens the properties of the tree's first device as a user does (the row
// selected, then the Properties command that Enter gives), saves the dialog
// once its common page is shown and closes it.
PropertiesPicture SaveProperties(KivDeviceManagerWindow& window, const QString& file) {
    QTreeWidget& tree = *window.Tree();
    if (tree.topLevelItemCount() == 0) {
        std::fprintf(stderr, "KivDeviceManager: no device to show the properties of\n");
        return PropertiesPicture::not_shown;
    }
    const QString device = tree.topLevelItem(0)->text(0);
    tree.setCurrentItem(tree.topLevelItem(0));
    // The dialog runs its own loop: it is watched from a timer meanwhile.
    bool shown = false;
    bool saved = false;
    QElapsedTimer waited;
    waited.start();
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &window, [&] {
        auto* dialog = window.findChild<CPropertiesDlg*>("properties");
        if (dialog == nullptr || !dialog->isVisible()) {
            if (waited.elapsed() >= kPropertiesWaitMs)
                watch.stop();  // it never opened
            return;
        }
        // A bus sensor's pages stay locked until its configuration came: the
        // picture waits for that too, as long as the wait lasts.
        const CTab* common = dialog->FixedPage(velkor::properties::page_kind::common);
        const bool late = waited.elapsed() >= kPropertiesWaitMs;
        if (!shown && common != nullptr && common->isVisible() && (!dialog->Busy() || late)) {
            shown = true;
            saved = SavePicture(*dialog, file);
        }
        if (shown || late) {
            // Cancel, as the user closes it; a page still at work may refuse
            // that for a moment, the wait's end does not.
            if (waited.elapsed() < 2 * kPropertiesWaitMs)
                dialog->reject();
            else
                dialog->done(QDialog::Rejected);
        }
    });
    watch.start(50);
    window.Controller().OnCommand(dm_command::properties);
    watch.stop();
    if (!shown) {
        std::fprintf(stderr, "KivDeviceManager: the properties of %s did not show\n",
                     velkor::printable(device.toStdString()).c_str());
        return PropertiesPicture::not_shown;
    }
    return saved ? PropertiesPicture::saved : PropertiesPicture::not_written;
}

// Waits until the crawls have settled, then saves both views and the first
// device's properties, and closes.
void ArrangeScreenshots(KivDeviceManagerWindow& window, const Options& options, int& result) {
    auto quiet = std::make_shared<QElapsedTimer>();
    auto lastSorts = std::make_shared<int>(-1);
    auto waited = std::make_shared<QElapsedTimer>();
    waited->start();
    auto* poll = new QTimer(&window);
    QObject::connect(
        poll, &QTimer::timeout, &window,
        [&window, &options, &result, quiet, lastSorts, waited, poll] {
            if (window.Sorts() != *lastSorts) {
                *lastSorts = window.Sorts();
                quiet->start();
                return;
            }
            const bool settled = *lastSorts > 0 && quiet->elapsed() >= 2000;
            const bool late = waited->elapsed() >= options.timeoutSeconds * 1000LL;
            if (!settled && !late)
                return;
            poll->stop();
            if (!settled) {
                std::fprintf(stderr, "KivDeviceManager: no devices were shown within %d s\n",
                             options.timeoutSeconds);
                result = 4;
            }
            const bool wasDetailed = window.Controller().Detailed();
            const QString prefix =
                QFileInfo(QString::fromStdString(options.screenshot)).absoluteFilePath();
            QDir().mkpath(QFileInfo(prefix).absolutePath());
            for (const bool detailed : {false, true}) {
                window.Controller().ApplyView(detailed);
                if (!SavePicture(window, prefix + (detailed ? "-list.png" : "-tree.png")))
                    result = 3;
            }
            window.Controller().ApplyView(wasDetailed);
            velkor::platform::OutputWritten();
            const PropertiesPicture properties = SaveProperties(window, prefix + "-properties.png");
            // Properties that did not show because the data server did not
            // answer (an Ethernet module it serves cannot be opened then) are
            // the server's failure, said below.
            if (properties == PropertiesPicture::not_written ||
                (properties == PropertiesPicture::not_shown && !velkor::server::AnyUnanswered()))
                if (result == 0)
                    result = 3;
            PrintRows("tree", *window.Tree());
            PrintRows("list", *window.List());
            velkor::platform::OutputWritten();
            // A server that holds its shared memory but answers no request
            // (stopped, hung) was asked once and then no more.
            if (velkor::server::AnyUnanswered()) {
                std::fprintf(stderr,
                             "KivDeviceManager: the data server did not answer a request within "
                             "3 s (stopped or hung?); the pictures show only what could be read\n");
                if (result == 0)
                    result = 1;
            }
            window.Controller().OnClose();
        });
    poll->start(100);
}

}  // namespace

int main(int argc, char** argv) {
    velkor::platform::StartProgram("KivDeviceManager");
    // What the user waits is counted from here.
    const auto started = DeviceManagerServices::NowSteady();
    Options options;
    std::vector<std::string> toolkit;
    if (const int bad = ParseOptions(argc, argv, options, toolkit); bad != 0)
        return bad < 0 ? 0 : bad;
    if (const int status = RefuseWithoutDisplay(kProgram, toolkit); status != 0)
        return status;

    velkor::single_instance instance;
    const velkor::instance_start start = instance.start();
    // The other copy's window is not this run's screenshot.
    if (!options.screenshot.empty() && (start == velkor::instance_start::forwarded ||
                                        start == velkor::instance_start::no_answer)) {
        std::fprintf(stderr, "KivDeviceManager: another copy runs; no screenshot is written\n");
        return 3;
    }
    switch (start) {
        case velkor::instance_start::forwarded:
            return 0;
        case velkor::instance_start::no_answer:
            std::fprintf(stderr, "KivDeviceManager: another copy runs but did not answer\n");
            return 0;
        case velkor::instance_start::first:
        case velkor::instance_start::unguarded:
            break;
    }

    // A toolkit that cannot start ends the program at once: the lock and the
    // socket go with it.
    // The toolkit gets its own options, a shortened one written out whole.
    std::string program = argc > 0 ? argv[0] : "KivDeviceManager";
    std::vector<char*> toolkitArgv = ToolkitCommandLine(program, toolkit);
    int toolkitArgc = static_cast<int>(toolkitArgv.size()) - 1;
    std::optional<ToolkitStartGuard> starting(std::in_place, kProgram,
                                              [&instance] { instance.release(); });
    QApplication app(toolkitArgc, toolkitArgv.data());
    starting.reset();
    DropToolkitNotices();
    // The toolkit's own dialogs and buttons in the language of the window's texts.
    LoadToolkitTexts(kProgram,
                     velkor::strings::current_language() == velkor::strings::language::russian
                         ? UserLanguage::Russian
                         : UserLanguage::English);
    // Numbers in files and texts never follow the user's locale.
    std::setlocale(LC_NUMERIC, "C");
    velkor::qt::use_screen_dpi();

    QtDeviceManagerSettings settings;
    KivDeviceManagerWindow window(settings, DeviceManagerServices::Real(started));
    std::unique_ptr<velkor::instance_notifier> notifier;
    if (instance.server() != nullptr) {
        notifier = std::make_unique<velkor::instance_notifier>(*instance.server());
        QObject::connect(notifier.get(), &velkor::instance_notifier::raise_requested, &window,
                         [&window] { velkor::bring_forward(window); });
    }
    CallOnTerminationSignals(window, [&window] { window.Controller().OnClose(); });

    MessagePrinter messages;
    if (options.verbose) {
        app.installEventFilter(&messages);
        CPropertiesDlg::SetLineEcho([](const std::string& title, const std::string& line) {
            std::printf("note: %s: %s\n", velkor::printable(title).c_str(),
                        velkor::printable(line).c_str());
            velkor::platform::OutputWritten();
        });
        window.SetSortedHandler([&window] {
            QTreeWidget& tree = *window.Tree();
            int objects = 0;
            for (QTreeWidgetItemIterator it(&tree); *it; ++it)
                ++objects;
            std::printf("shown: %d devices, %d objects\n", tree.topLevelItemCount(), objects);
            if (const std::string notice = window.Notice(); !notice.empty())
                std::printf("notice: %s\n", velkor::printable(notice).c_str());
            PrintRows("tree", tree);
            PrintRows("list", *window.List());
            velkor::platform::OutputWritten();
        });
    }

    int result = 0;
    if (!options.screenshot.empty())
        ArrangeScreenshots(window, options, result);

    // No modal loop of its own: the windows it opens take input while it is open.
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(&window, &QDialog::finished, &app, &QCoreApplication::quit);
    window.InitDialog();
    window.show();
    app.exec();
    // The line that says so is written already.
    if (window.Controller().NoDataServer())
        return 1;
    return result;
}
