/*
 * Checks the helpers that prepare a windowed program's start. TakeToolkitArguments splits the
 * toolkit's options off a command line, and ToolkitCommandLine rebuilds the toolkit's argv from
 * the options it took. ToolkitPlatforms and UnreachableDisplays read those options together with
 * the environment to pick platforms and report displays that do not answer, and NoDisplayLine
 * turns those reports into the user's error line. Other tests cover message filtering, buffering
 * during start-up, and loading the toolkit's translations. Tests that depend on the environment
 * set it per case through ScopedEnvironment, so each case starts from its own variables and the
 * process gets its old ones back afterwards.
 */
#include "shared/WindowStart.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLibraryInfo>
#include <QPushButton>
#include <QTranslator>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velkor/testing/TempDir.h"

namespace {

// Sets (or, with nullopt, unsets) environment variables for a scope.
class ScopedEnvironment {
public:
    // Each variable's old value is read before it is overwritten, so the destructor can put back
    // exactly what was there.
    explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            // An unset variable is saved as nullopt rather than as an empty string, so on restore
            // it is removed again instead of being left set to "".
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
            Set(name, value);
        }
    }
    // Restores every saved name, including names this object had unset, so each case leaves the
    // environment as it found it.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_)
            Set(name, value);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // The third argument, 1, lets setenv overwrite an existing value; a nullopt value removes the
    // variable instead.
    static void Set(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    // Keyed by name, so one variable appears only once and has a single saved value.
    std::map<std::string, std::optional<std::string>> saved_;
};

// An X display number that no server of this machine holds.
std::string FreeXDisplay() {
    // Looks for neither the X server's socket nor its lock file for each number from 5000 to 5099;
    // the first number with neither is returned, e.g. ":5000" on a machine running no such
    // servers.
    for (int n = 5000; n < 5100; ++n) {
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            return ":" + std::to_string(n);
    }
    // Used when all hundred numbers look taken.
    return ":5099";
}

TEST(WindowStart, TheToolkitsOptionsAreToldApartFromTheProgramsOwn) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> kept;
        std::vector<std::string> taken;
    };
    // args[0] is the program's path and is always kept. The kept arguments keep their order, and
    // the taken ones appear in the order they were found.
    const Case cases[] = {
        {{"prog", "--help"}, {"prog", "--help"}, {}},
        {{"prog", "-platform", "offscreen", "--connect", "1000:21"},
         {"prog", "--connect", "1000:21"},
         {"-platform", "offscreen"}},
        {{"prog", "--platform", "xcb", "-display", ":3", "-z"},
         {"prog", "-z"},
         {"--platform", "xcb", "-display", ":3"}},
        {{"prog", "-style=fusion", "-reverse", "--stylesheet=a.qss", "-hide"},
         {"prog", "-hide"},
         {"-style=fusion", "-reverse", "--stylesheet=a.qss"}},
        {{"prog", "-widgetcount", "-qmljsdebugger=port:1234", "-v"},
         {"prog", "-v"},
         {"-widgetcount", "-qmljsdebugger=port:1234"}},
        // A value that looks like an option is the option's value all the same.
        {{"prog", "-qwindowtitle", "--help"}, {"prog"}, {"-qwindowtitle", "--help"}},
        // Only the forms the toolkit reads: "-platform=x" is not one of them.
        {{"prog", "-platform=xcb", "-"}, {"prog", "-platform=xcb", "-"}, {}},
        // The program's own path is never an option.
        {{"-platform"}, {"-platform"}, {}},
    };
    for (const Case& c : cases) {
        // Both vectors are fresh for every case, so taken holds only what this case removed.
        std::vector<std::string> args = c.args, taken;
        std::string error;
        ASSERT_TRUE(TakeToolkitArguments(args, taken, error)) << error;
        EXPECT_EQ(args, c.kept) << c.args.back();
        EXPECT_EQ(taken, c.taken) << c.args.back();
    }
    // "--display" is last and has no value after it, so the call fails and names the option.
    std::vector<std::string> args = {"prog", "-z", "--display"}, taken;
    std::string error;
    EXPECT_FALSE(TakeToolkitArguments(args, taken, error));
    EXPECT_EQ(error, "option --display needs a value");
    args = {"prog", "-platform"};
    // The language argument only changes the wording of the error; the failure is the same.
    EXPECT_FALSE(TakeToolkitArguments(args, taken, error, UserLanguage::Russian));
    EXPECT_EQ(error, "параметр -platform ждёт значение");
}

// With two dashes the toolkit's options take the rule of every long option:
// an unambiguous beginning, "--name=VALUE"; each is taken written out whole
// as the toolkit reads it. A beginning the program's own options share, or
// one of the program's named whole, is left to the program.
TEST(WindowStart, TheToolkitsLongOptionsMayBeShortened) {
    // A getopt_long option table ending in the all-zero entry. Giving it lets a toolkit
    // abbreviation yield to the program's own names, e.g. "--sc" can only mean "screenshot", so it
    // stays with the program.
    static const option kProgram[] = {{"screenshot", required_argument, nullptr, 's'},
                                      {"style-guide", no_argument, nullptr, 'g'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> kept;
        std::vector<std::string> taken;
    };
    // "--platformt=gtk3" becomes two words, "-platformtheme" "gtk3". "--qml=port:1234" stays one
    // word, "-qmljsdebugger=port:1234", because that option keeps its value after "=".
    // "--stylesheet" keeps its two dashes.
    const Case cases[] = {
        {{"prog", "--rev"}, {"prog"}, {"-reverse"}},
        {{"prog", "--disp", ":3", "--widgetc"}, {"prog"}, {"-display", ":3", "-widgetcount"}},
        {{"prog", "--platform=xcb"}, {"prog"}, {"-platform", "xcb"}},
        {{"prog", "--platformt=gtk3"}, {"prog"}, {"-platformtheme", "gtk3"}},
        {{"prog", "--qml=port:1234"}, {"prog"}, {"-qmljsdebugger=port:1234"}},
        {{"prog", "--stylesheet", "a.qss"}, {"prog"}, {"--stylesheet", "a.qss"}},
        // The program's: named whole, or begun where no option of the toolkit is.
        {{"prog", "--style-guide", "--sc", "x", "--he"},
         {"prog", "--style-guide", "--sc", "x", "--he"},
         {}},
        {{"prog", "-rev"}, {"prog", "-rev"}, {}},  // one dash: only the whole word
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args, taken;
        std::string error;
        ASSERT_TRUE(TakeToolkitArguments(args, taken, error, UserLanguage::English, kProgram))
            << c.args[1] << ": " << error;
        EXPECT_EQ(args, c.kept) << c.args[1];
        EXPECT_EQ(taken, c.taken) << c.args[1];
    }
    struct Refused {
        std::vector<std::string> args;
        UserLanguage language;
        std::string error;
    };
    // "--st" matches "style" and "stylesheet" of the toolkit's and "style-guide" of the program's,
    // so no option is chosen and all three are listed.
    const Refused refused[] = {
        {{"prog", "--pl", "xcb"},
         UserLanguage::English,
         "ambiguous option --pl (--platform, --platformpluginpath, --platformtheme, --plugin)"},
        {{"prog", "--st", "x"},
         UserLanguage::English,
         "ambiguous option --st (--style, --stylesheet, --style-guide)"},
        {{"prog", "--s"},
         UserLanguage::Russian,
         "неоднозначный параметр --s (--style, --stylesheet, --session, --sync, --screenshot, "
         "--style-guide)"},
        {{"prog", "--disp"}, UserLanguage::English, "option --display needs a value"},
        {{"prog", "--rev=1"}, UserLanguage::English, "option --reverse takes no value"},
        {{"prog", "--qmljs"}, UserLanguage::English, "option --qmljsdebugger needs a value"},
    };
    for (const Refused& r : refused) {
        std::vector<std::string> args = r.args, taken;
        std::string error;
        EXPECT_FALSE(TakeToolkitArguments(args, taken, error, r.language, kProgram)) << r.args[1];
        EXPECT_EQ(error, r.error);
    }
    // The toolkit's command line: the program and what was taken.
    std::string program = "/usr/bin/quakeloom";
    std::vector<std::string> taken = {"-reverse", "-display", ":3"};
    // The program comes first, then the three taken words, then a terminating null, so 1 + 3 + 1 =
    // 5 entries.
    const std::vector<char*> argv = ToolkitCommandLine(program, taken);
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_STREQ(argv[0], "/usr/bin/quakeloom");
    EXPECT_STREQ(argv[3], ":3");
    EXPECT_EQ(argv[4], nullptr);
}

TEST(WindowStart, ThePlatformsComeFromTheArgumentsTheEnvironmentOrTheSession) {
    struct Case {
        std::vector<std::string> toolkitArgs;
        std::optional<std::string> qpa, wayland, session;
        std::vector<std::string> platforms;
    };
    // An empty QT_QPA_PLATFORM counts as unset. A Wayland display or session puts "wayland" before
    // the "xcb" fallback. In a ';'-separated list, anything after ':' is dropped. A -platform
    // argument overrides the environment, and of two, the last wins.
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt, std::nullopt, {"xcb"}},
        {{}, "", std::nullopt, "x11", {"xcb"}},
        {{}, std::nullopt, "wayland-1", std::nullopt, {"wayland", "xcb"}},
        {{}, std::nullopt, std::nullopt, "wayland", {"wayland", "xcb"}},
        {{}, "offscreen", "wayland-1", std::nullopt, {"offscreen"}},
        {{}, "wayland-egl:foo;xcb", std::nullopt, std::nullopt, {"wayland-egl", "xcb"}},
        {{"-platform", "minimal"}, "xcb", std::nullopt, std::nullopt, {"minimal"}},
        {{"--platform", "xcb", "-platform", "vnc:size=800x600"},
         "xcb",
         std::nullopt,
         std::nullopt,
         {"vnc"}},
    };
    for (const Case& c : cases) {
        ScopedEnvironment env({{"QT_QPA_PLATFORM", c.qpa},
                               {"WAYLAND_DISPLAY", c.wayland},
                               {"XDG_SESSION_TYPE", c.session}});
        EXPECT_EQ(ToolkitPlatforms(c.toolkitArgs), c.platforms) << c.qpa.value_or("(unset)");
    }
}

// Displays that do not answer are named as they were tried; a platform that
// needs none, or one the check does not know, is left to the toolkit.
TEST(WindowStart, SaysWhichDisplaysDoNotAnswer) {
    // The temporary directory serves as XDG_RUNTIME_DIR, so no Wayland socket of the running
    // session can be found.
    velkor::testing::TempDir dir;
    const std::string xDisplay = FreeXDisplay();
    struct Case {
        std::vector<std::string> toolkitArgs;
        std::optional<std::string> qpa, display, wayland;
        std::vector<std::string> tried;  // "x NAME SOURCE" or "wayland NAME SOURCE"
    };
    // "x  DISPLAY" has two spaces because the attempted name is empty when DISPLAY is unset or
    // empty. The default Wayland name "wayland-0" has an empty source. Offscreen, minimal and
    // unknown platforms give no attempts.
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt, std::nullopt, {"x  DISPLAY"}},
        {{}, "xcb", "", std::nullopt, {"x  DISPLAY"}},
        {{}, std::nullopt, xDisplay, std::nullopt, {"x " + xDisplay + " DISPLAY"}},
        {{"-display", xDisplay},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"x " + xDisplay + " -display"}},
        {{},
         std::nullopt,
         std::nullopt,
         dir / "none",
         {"wayland " + (dir / "none") + " WAYLAND_DISPLAY", "x  DISPLAY"}},
        {{}, "wayland", std::nullopt, std::nullopt, {"wayland wayland-0 "}},
        {{}, "offscreen", std::nullopt, std::nullopt, {}},
        {{"-platform", "minimal"}, "xcb", std::nullopt, std::nullopt, {}},
        {{}, "no-such-platform", std::nullopt, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        // WAYLAND_SOCKET and XDG_SESSION_TYPE are removed, so only this case's variables decide
        // what is tried.
        ScopedEnvironment env({{"QT_QPA_PLATFORM", c.qpa},
                               {"DISPLAY", c.display},
                               {"WAYLAND_DISPLAY", c.wayland},
                               {"WAYLAND_SOCKET", std::nullopt},
                               {"XDG_SESSION_TYPE", std::nullopt},
                               {"XDG_RUNTIME_DIR", dir.Path()}});
        std::vector<std::string> tried;
        for (const DisplayAttempt& a : UnreachableDisplays(c.toolkitArgs))
            tried.push_back((a.wayland ? "wayland " : "x ") + a.name + " " + a.source);
        EXPECT_EQ(tried, c.tried) << c.qpa.value_or("(unset)");
    }
}

TEST(WindowStart, AWaylandDisplayThatListensIsEnough) {
    velkor::testing::TempDir dir;
    // A Unix socket that is bound and listening inside the runtime directory stands for a running
    // compositor.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir / "wayland-7";
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // Both a bare name, looked up under XDG_RUNTIME_DIR, and an absolute path to the same socket
    // must count as reachable.
    for (const std::string& name : {std::string("wayland-7"), path}) {
        ScopedEnvironment env({{"QT_QPA_PLATFORM", "wayland"},
                               {"WAYLAND_DISPLAY", name},
                               {"WAYLAND_SOCKET", std::nullopt},
                               {"XDG_RUNTIME_DIR", dir.Path()}});
        EXPECT_TRUE(UnreachableDisplays({}).empty()) << name;
    }
    close(listener);
}

TEST(WindowStart, TheLineNamesTheDisplaysTriedAndHowToGetOne) {
    // The second field decides whether the line ends with the QT_QPA_PLATFORM=offscreen and
    // --screenshot hint, as the cases for shots and russian show.
    const WindowProgram shots{"KivDeviceManager", true, UserLanguage::English};
    const WindowProgram plain{"quakeloom", false, UserLanguage::English};
    const WindowProgram russian{"KivNxxxServiceWork", true, UserLanguage::Russian};
    // The fields are the Wayland flag, the display name and where the name came from; an empty
    // source reads as "the default".
    const DisplayAttempt unset{false, "", "DISPLAY"};
    const DisplayAttempt x{false, ":7", "DISPLAY"};
    const DisplayAttempt wayland{true, "wayland-0", ""};
    struct Case {
        const WindowProgram& program;
        std::vector<DisplayAttempt> attempts;
        std::string line;
    };
    const Case cases[] = {
        {shots,
         {unset},
         "KivDeviceManager: no display: DISPLAY is not set; run it in a desktop session or set "
         "DISPLAY, or use QT_QPA_PLATFORM=offscreen with --screenshot"},
        {plain,
         {x},
         "quakeloom: no display: cannot open the X display \":7\" (from DISPLAY); run it in a "
         "desktop session or set DISPLAY"},
        {plain,
         {wayland, x},
         "quakeloom: no display: cannot reach the Wayland display \"wayland-0\" (the default) and "
         "cannot open the X display \":7\" (from DISPLAY); run it in a desktop session or set "
         "DISPLAY or WAYLAND_DISPLAY"},
        {russian,
         {x},
         "KivNxxxServiceWork: нет дисплея: не удалось открыть X-дисплей \":7\" (из DISPLAY); "
         "запустите программу в сеансе рабочего стола или задайте DISPLAY, либо используйте "
         "QT_QPA_PLATFORM=offscreen с --screenshot"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NoDisplayLine(c.program, c.attempts), c.line);
}

}  // namespace

namespace {

// Capture writes through this pointer, so it must be set before Capture is installed and cleared
// after the old handler returns.
std::vector<std::string>* g_seen = nullptr;

// Ignores the type and context and records only the text, in arrival order.
void Capture(QtMsgType, const QMessageLogContext&, const QString& text) {
    g_seen->push_back(text.toStdString());
}

// The offscreen platform's notice stays off the error output; every other
// message still reaches the handler that was there before.
TEST(WindowStart, TheToolkitsNoticeNoUserCanActOnIsDropped) {
    std::vector<std::string> seen;
    g_seen = &seen;
    // qInstallMessageHandler returns the previous handler, which the test puts back at the end.
    // DropToolkitNotices is called after Capture is installed, and the remaining messages still
    // arrive in Capture.
    const QtMessageHandler before = qInstallMessageHandler(Capture);
    DropToolkitNotices();
    DropToolkitNotices();  // twice is once
    // Only this exact text is dropped; the next line, which merely starts with it, still passes.
    qWarning("This plugin does not support propagateSizeHints()");
    qWarning("This plugin does not support propagateSizeHints() at all");
    qInfo("a line of the program's");
    qInstallMessageHandler(before);
    g_seen = nullptr;
    EXPECT_EQ(seen,
              (std::vector<std::string>{"This plugin does not support propagateSizeHints() at all",
                                        "a line of the program's"}));
}

// While the toolkit starts its messages are held back (a failed start ends
// with the program's own line alone); a start that succeeds passes them on.
TEST(WindowStart, TheToolkitsMessagesWhileItStartsArePassedOnOnlyAfterAGoodStart) {
    std::vector<std::string> seen;
    g_seen = &seen;
    const QtMessageHandler before = qInstallMessageHandler(Capture);
    {
        const WindowProgram program{"prog", false, UserLanguage::English};
        // The guard holds messages for its lifetime. When it is destroyed at the end of the block,
        // they are released in order, ahead of "after".
        ToolkitStartGuard guard(program);
        qWarning("qt.qpa.plugin: a notice while starting");
        qInfo("another");
        EXPECT_TRUE(seen.empty());
    }
    qInfo("after");
    qInstallMessageHandler(before);
    g_seen = nullptr;
    EXPECT_EQ(seen, (std::vector<std::string>{"qt.qpa.plugin: a notice while starting", "another",
                                              "after"}));
}

// The toolkit's standard dialogs speak the run's language: a Russian run's
// buttons and file dialog are Russian, an English run's stay English.
TEST(WindowStart, TheToolkitsOwnTextsFollowTheRunsLanguage) {
    static int argc = 1;
    static char name[] = "shared_qt_tests";
    static char* argv[] = {name, nullptr};
    // Reuses any application already created by an earlier test, since the program can hold only
    // one.
    if (QApplication::instance() == nullptr)
        new QApplication(argc, argv);  // one for the whole test program
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // Skips the test rather than failing it when the toolkit's Russian translation file is not
    // installed.
    if (!QFile::exists(folder + "/qtbase_ru.qm"))
        GTEST_SKIP() << "the toolkit's Russian texts are not installed (qtbase_ru.qm in "
                     << folder.toStdString() << ", package qt6-translations-l10n)";
    const auto cancel = [] {
        QDialogButtonBox box(QDialogButtonBox::Cancel);
        return box.button(QDialogButtonBox::Cancel)->text().toStdString();
    };
    const auto lookIn = [] {
        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        // "lookInLabel" is the object name of the label in the toolkit's own, non-native file
        // dialog; the native option is turned off so that label exists.
        const auto* label = dialog.findChild<QLabel*>("lookInLabel");
        return std::make_pair(dialog.windowTitle().toStdString(),
                              label != nullptr ? label->text().toStdString() : "");
    };
    const WindowProgram program{"prog", false, UserLanguage::English};

    // For an English run nothing is loaded, so the null return means no translator was installed.
    EXPECT_EQ(LoadToolkitTexts(program, UserLanguage::English), nullptr);
    EXPECT_EQ(cancel(), "Cancel");
    EXPECT_EQ(lookIn(), std::make_pair(std::string("Open"), std::string("Look in:")));

    QTranslator* russian = LoadToolkitTexts(program, UserLanguage::Russian);
    ASSERT_NE(russian, nullptr);
    EXPECT_EQ(cancel(), "Отмена");
    EXPECT_EQ(lookIn(), std::make_pair(std::string("Открыть"), std::string("Перейти к:")));
    // The translator is removed from the application before it is deleted, after which the button
    // text returns to English.
    QApplication::removeTranslator(russian);
    delete russian;
    EXPECT_EQ(cancel(), "Cancel");
}

}  // namespace
