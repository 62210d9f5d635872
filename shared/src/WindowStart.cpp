/*
 * Prepares a windowed program's start of the Qt toolkit. TakeToolkitArguments splits the toolkit's
 * options, whole, joined or abbreviated, out of the command line, and ToolkitCommandLine turns
 * them into a separate argv. Before the toolkit starts, RefuseWithoutDisplay checks whether any X
 * or Wayland display it would try answers, and prints a one-line reason in English or Russian when
 * none does. While the toolkit starts, a ToolkitStartGuard installs OnToolkitMessage through
 * file-level pointers: non-fatal messages are held in a shared list, and a fatal one becomes the
 * program's own line and exits with status 1. The guard's destructor replays the held messages and
 * restores the earlier handler.
 */
#include "shared/WindowStart.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The toolkit's options that the programs pass on to it; all but the flags
// take a value.
constexpr std::string_view kWithValue[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin",
    "display",  "geometry",           "style",         "stylesheet",
    "session",  "qwindowgeometry",    "qwindowtitle",  "qwindowicon",
};
// A "-name" among these is taken alone, never together with the word after it.
constexpr std::string_view kFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
// Written "-name=VALUE" too.
constexpr std::string_view kJoined[] = {"style", "stylesheet", "qmljsdebugger"};

template <std::size_t N>
bool OneOf(std::string_view name, const std::string_view (&names)[N]) {
    for (std::string_view n : names)
        if (n == name)
            return true;
    return false;
}

// An unset variable and an empty one both come back empty, and callers treat empty as absent.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The value of the last "-name VALUE" or "--name VALUE" in `args`.
std::string LastValue(const std::vector<std::string>& args, std::string_view name) {
    std::string value;
    // The loop stops one word short of the end, since the last word has no value after it. Later
    // matches overwrite earlier ones, so "-display :0 --display :1" gives ":1".
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        std::string_view word = args[i];
        // Dropping one dash lets "--name" and "-name" pass the same check.
        if (word.starts_with("--"))
            word.remove_prefix(1);
        if (word.starts_with("-") && word.substr(1) == name)
            value = args[i + 1];
    }
    return value;
}

bool XDisplayAnswers(const std::string& name) {
    // xcb reports failure through the connection's error state, not a null pointer, so the state
    // is checked and the connection is released either way.
    xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return ok;
}

bool WaylandDisplayAnswers(const std::string& name) {
    std::string path = name;
    // A relative name is looked up under XDG_RUNTIME_DIR; without that variable the display counts
    // as unreachable.
    if (!name.starts_with("/")) {
        const std::string runtime = Environment("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return false;
        path = runtime + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must fit in sun_path; a longer path counts as unreachable
    // rather than being truncated.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A successful connect is enough, and nothing is sent before the socket is closed.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// How to get a display, after the displays tried.
std::string Remedy(const WindowProgram& program, const std::vector<DisplayAttempt>& attempts) {
    const bool russian = program.language == UserLanguage::Russian;
    // With no attempts, x starts true, so the advice names DISPLAY. Otherwise each attempt marks
    // the variable it used: one X and one Wayland attempt give "DISPLAY or WAYLAND_DISPLAY".
    bool x = attempts.empty(), wayland = false;
    for (const DisplayAttempt& a : attempts)
        (a.wayland ? wayland : x) = true;
    const std::string variables =
        x && wayland ? (russian ? "DISPLAY или WAYLAND_DISPLAY" : "DISPLAY or WAYLAND_DISPLAY")
        : wayland    ? "WAYLAND_DISPLAY"
                     : "DISPLAY";
    std::string text = (russian ? "запустите программу в сеансе рабочего стола или задайте "
                                : "run it in a desktop session or set ") +
                       variables;
    if (program.offersScreenshots)
        text += russian ? ", либо используйте QT_QPA_PLATFORM=offscreen с --screenshot"
                        : ", or use QT_QPA_PLATFORM=offscreen with --screenshot";
    return text;
}

// These are set only while a ToolkitStartGuard lives; g_starting being non-null is how
// OnToolkitMessage knows a start is under way.
const WindowProgram* g_starting = nullptr;
QtMessageHandler g_previous = nullptr;
// Points at the guard's own beforeExit_ member, so it is valid only while that guard exists.
const std::function<void()>* g_beforeExit = nullptr;

// A message of the toolkit while it starts, held back: a start that fails
// says it in the program's own line only (the toolkit's English notices of a
// missing plugin go with it); one that succeeds passes them on.
struct HeldMessage {
    QtMsgType type;
    std::string category, file, function;
    int line;
    QString text;
};
// Non-null only while a guard holds messages back.
std::vector<HeldMessage>* g_held = nullptr;

std::vector<HeldMessage>& HeldMessages() {
    static std::vector<HeldMessage> held;
    return held;
}

// Goes to the handler that was installed before the guard. With none, it formats the message with
// the toolkit's message pattern and writes it to stderr.
void PassOn(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (g_previous != nullptr) {
        g_previous(type, context, text);
        return;
    }
    std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, text).toLocal8Bit().constData());
}

// The text in double quotes after `lead` in a message the toolkit held
// back; empty when none says it.
std::string QuotedAfter(const char* lead) {
    if (g_held == nullptr)
        return {};
    for (const HeldMessage& m : *g_held) {
        const std::string text = m.text.toStdString();
        const auto at = text.find(lead);
        if (at == std::string::npos)
            continue;
        const auto open = at + std::strlen(lead);
        // With the lead 'Could not find the Qt platform plugin "' and a message containing 'plugin
        // "wayland" in ""', this returns wayland. A message whose quote never closes is skipped.
        const auto close = text.find('"', open);
        if (close != std::string::npos)
            return text.substr(open, close - open);
    }
    return {};
}

// The program's line for a toolkit that could not start: the platform it has
// not and those it has, a platform that did not start, or the toolkit's own
// reason.
std::string FailedStartLine(const WindowProgram& program, const QString& fatal) {
    const bool russian = program.language == UserLanguage::Russian;
    const std::string name = std::string(program.name) + ": ";
    std::string available = fatal.toStdString();
    const char* kAvailable = "Available platform plugins are: ";
    if (const auto at = available.find(kAvailable); at != std::string::npos) {
        available = available.substr(at + std::strlen(kAvailable));
        // Trailing dots, spaces and newlines are trimmed, so "xcb, offscreen.\n" becomes "xcb,
        // offscreen". A rest made only of those characters gives npos + 1, which is 0, and so an
        // empty list.
        available = available.substr(0, available.find_last_not_of(". \n") + 1);
    } else {
        available.clear();
    }
    // A missing plugin takes precedence over one that failed to load. This line carries the
    // available platforms instead of a remedy.
    if (const std::string missing = QuotedAfter("Could not find the Qt platform plugin \"");
        !missing.empty())
        return name +
               (russian ? "у оконной системы нет платформы \"" + missing + "\""
                        : "the window toolkit has no platform \"" + missing + "\"") +
               (available.empty()
                    ? std::string()
                    : (russian ? "; её платформы: " : "; the platforms it has: ") + available);
    // A plugin that failed to load gets the display remedy; Remedy is given no attempts here, so
    // the advice names DISPLAY.
    if (const std::string failed = QuotedAfter("Could not load the Qt platform plugin \"");
        !failed.empty())
        return name +
               (russian ? "платформа оконной системы \"" + failed + "\" не запустилась"
                        : "the window toolkit's platform \"" + failed + "\" could not start") +
               "; " + Remedy(program, {});
    // Another reason the toolkit gave ("Could not find DRM device!").
    std::string reason = fatal.toStdString();
    // Only the first line of the fatal text is kept. The toolkit's generic "no Qt platform plugin
    // could be initialized" is dropped, since the program's own words already say it.
    reason = reason.substr(0, reason.find('\n'));
    if (reason.find("no Qt platform plugin could be initialized") != std::string::npos)
        reason.clear();
    return name +
           (russian ? "оконная система не запустилась: нет подходящего дисплея или платформы"
                    : "the window toolkit could not start: no usable display or platform") +
           (reason.empty() ? std::string() : " (" + reason + ")") + "; " + Remedy(program, {});
}

void OnToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg && g_starting != nullptr && g_held != nullptr) {
        // The context's strings are copied so the message can be replayed after this call returns.
        g_held->push_back({type, context.category != nullptr ? context.category : "",
                           context.file != nullptr ? context.file : "",
                           context.function != nullptr ? context.function : "", context.line,
                           text});
        return;
    }
    if (type == QtFatalMsg && g_starting != nullptr) {
        const std::string line = FailedStartLine(*g_starting, text);
        std::fprintf(stderr, "%s\n", line.c_str());
        // All stdio streams are flushed and the caller's beforeExit runs, if one was given. _Exit
        // then ends the process with status 1 before the toolkit can act on the fatal message, and
        // it runs no destructors or atexit handlers.
        std::fflush(nullptr);
        if (g_beforeExit != nullptr && *g_beforeExit)
            (*g_beforeExit)();
        std::_Exit(1);
    }
    PassOn(type, context, text);
}

QtMessageHandler g_beforeFilter = nullptr;

void OnFilteredMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    // Only this exact warning text is dropped. Every other message goes to the handler that was in
    // place before DropToolkitNotices, or to stderr.
    if (type == QtWarningMsg && text == QLatin1String("This plugin does not support "
                                                      "propagateSizeHints()"))
        return;
    if (g_beforeFilter != nullptr) {
        g_beforeFilter(type, context, text);
        return;
    }
    std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, text).toLocal8Bit().constData());
}

// A word the toolkit reads as it is: "-name"/"--name" of an option, or
// "-name=VALUE" of one written joined.
bool ExactToolkitWord(std::string_view word) {
    // Callers pass only words that begin with "--", so the dashes come off and the rest is the
    // option name.
    word.remove_prefix(word.starts_with("--") ? 2 : 1);
    const auto eq = word.find('=');
    // Only kJoined names are exact with "=VALUE". "--platform=xcb" is therefore not exact and goes
    // on to ShortenedToolkitOption, which splits it.
    if (eq != std::string_view::npos)
        return OneOf(word.substr(0, eq), kJoined);
    return OneOf(word, kWithValue) || OneOf(word, kFlags);
}

// The toolkit's option a two-dash word stands for, written out whole as the
// toolkit reads it ("--rev" is "-reverse", "--pl=xcb" is "-platform" and
// "xcb"): unambiguous beginnings as the programs' own long options take
// them, and "--name=VALUE" for an option with a value. Nothing when the word
// is the program's (none of the toolkit's begins so, or the program has one
// of that very name); false with `error` set when it names several options
// or lacks its value.
bool ShortenedToolkitOption(const std::vector<std::string>& args, std::size_t& i,
                            std::vector<std::string>& taken, const option* programOptions,
                            UserLanguage language, bool& took, std::string& error) {
    took = false;
    const std::string_view word = args[i];
    const auto eq = word.find('=');
    const std::string_view typed = word.substr(0, eq);
    const std::string_view prefix = typed.substr(2);
    // An empty prefix, as in "--=x", leaves the word to the program.
    if (prefix.empty())
        return true;
    std::vector<std::string_view> toolkit;
    std::string candidates;
    int count = 0;
    // Each toolkit name that starts with the prefix becomes a candidate and is listed for the
    // error text.
    const auto consider = [&](std::string_view n) {
        if (!n.starts_with(prefix))
            return;
        toolkit.push_back(n);
        candidates += (count++ == 0 ? "--" : ", --") + std::string(n);
    };
    for (std::string_view n : kWithValue)
        consider(n);
    for (std::string_view n : kFlags)
        consider(n);
    consider("qmljsdebugger");
    if (toolkit.empty())
        return true;
    // The program's long options count toward ambiguity too; the list ends at a null pointer or an
    // entry with a null name. For example, "--st" with a program option "start" fails, listing
    // --style, --stylesheet and --start.
    for (const option* o = programOptions; o != nullptr && o->name != nullptr; ++o) {
        if (std::string_view(o->name) == prefix)
            return true;  // the program's own, named whole
        if (std::string_view(o->name).starts_with(prefix))
            candidates += (count++ == 0 ? "--" : ", --") + std::string(o->name);
    }
    // A name typed whole is that option, though a longer one begins with it.
    std::string_view name = toolkit.size() == 1 ? toolkit.front() : std::string_view();
    for (std::string_view n : toolkit)
        if (n == prefix)
            name = n;
    // "--style" matches style and stylesheet but equals style, so it is taken. "--rev" matches
    // only reverse; it is taken unless a program option such as "revision" raises the count to 2
    // while name still differs from the prefix.
    if (name.empty() || (count > 1 && name != prefix)) {
        error = velkor::platform::DescribeMistake(velkor::platform::Mistake::Ambiguous, typed,
                                                  language) +
                " (" + candidates + ")";
        return false;
    }
    const std::string whole = "-" + std::string(name);
    const std::string asTyped = "--" + std::string(name);
    // qmljsdebugger is passed on only in joined form, so "--qml=port:1234" becomes
    // "-qmljsdebugger=port:1234", and a bare "--qml" is an error.
    if (name == "qmljsdebugger") {
        if (eq == std::string_view::npos) {
            error = velkor::platform::DescribeMistake(velkor::platform::Mistake::NeedsValue,
                                                      asTyped, language);
            return false;
        }
        taken.push_back(whole + std::string(word.substr(eq)));
    } else if (OneOf(name, kFlags)) {
        if (eq != std::string_view::npos) {
            error = velkor::platform::DescribeMistake(velkor::platform::Mistake::TakesNoValue,
                                                      asTyped, language);
            return false;
        }
        taken.push_back(whole);
    } else if (eq != std::string_view::npos) {
        // "--pl=xcb" becomes the two words "-platform" and "xcb".
        taken.push_back(whole);
        taken.emplace_back(word.substr(eq + 1));
    } else {
        if (i + 1 >= args.size()) {
            error = velkor::platform::DescribeMistake(velkor::platform::Mistake::NeedsValue,
                                                      asTyped, language);
            return false;
        }
        taken.push_back(whole);
        // i moves past the value, so the caller's loop does not look at it again.
        taken.push_back(args[++i]);
    }
    // took tells the caller the word was consumed. A return of true with took false leaves the
    // word with the program.
    took = true;
    return true;
}

}  // namespace

void DropToolkitNotices() {
    const QtMessageHandler previous = qInstallMessageHandler(OnFilteredMessage);
    // The first earlier handler is kept; a second call would otherwise make OnFilteredMessage
    // forward to itself without end.
    if (previous != OnFilteredMessage)
        g_beforeFilter = previous;
}

bool TakeToolkitArguments(std::vector<std::string>& args, std::vector<std::string>& taken,
                          std::string& error, UserLanguage language, const option* programOptions) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view word = args[i];
        std::string_view name = word;
        if (name.starts_with("--"))
            name.remove_prefix(1);
        // Word 0 is the program name and is always kept. So are words without a leading dash, and
        // a lone "-" or "--".
        if (i == 0 || !name.starts_with("-") || name.size() < 2) {
            kept.push_back(args[i]);
            continue;
        }
        // Two-dash words that are not exact toolkit spellings may be abbreviations. Single-dash
        // words are matched only whole below, so "-plat" stays with the program.
        if (word.starts_with("--") && !ExactToolkitWord(word)) {
            bool took = false;
            if (!ShortenedToolkitOption(args, i, taken, programOptions, language, took, error))
                return false;
            if (!took)
                kept.push_back(args[i]);
            continue;
        }
        name.remove_prefix(1);
        const auto eq = name.find('=');
        // "-style=fusion" is taken as one word. "-platform" also takes the next word, even if that
        // word begins with a dash.
        if (eq != std::string_view::npos && OneOf(name.substr(0, eq), kJoined)) {
            taken.push_back(args[i]);
        } else if (OneOf(name, kWithValue)) {
            if (i + 1 >= args.size()) {
                error = velkor::platform::DescribeMistake(velkor::platform::Mistake::NeedsValue,
                                                          word, language);
                return false;
            }
            taken.push_back(args[i]);
            taken.push_back(args[++i]);
        } else if (OneOf(name, kFlags)) {
            taken.push_back(args[i]);
        } else {
            kept.push_back(args[i]);
        }
    }
    // args is replaced only on success. After an error it is left as given, though taken may
    // already hold words.
    args = std::move(kept);
    return true;
}

std::vector<std::string> ToolkitPlatforms(const std::vector<std::string>& toolkitArgs) {
    // Precedence is the last -platform argument, then QT_QPA_PLATFORM, then a guess: wayland when
    // WAYLAND_DISPLAY is set or the session type is wayland, followed by xcb.
    std::string spec = LastValue(toolkitArgs, "platform");
    if (spec.empty())
        spec = Environment("QT_QPA_PLATFORM");
    std::vector<std::string> platforms;
    if (spec.empty()) {
        if (std::getenv("WAYLAND_DISPLAY") != nullptr ||
            Environment("XDG_SESSION_TYPE") == "wayland")
            platforms.emplace_back("wayland");
        platforms.emplace_back("xcb");
        return platforms;
    }
    // Entries are separated by ';' and may carry ':' options. "wayland:foo;xcb" yields wayland and
    // xcb, empty entries are skipped, and running to at == size reads the last entry.
    for (std::size_t at = 0; at <= spec.size();) {
        const auto end = std::min(spec.find(';', at), spec.size());
        const std::string entry = spec.substr(at, end - at);
        if (const std::string name = entry.substr(0, entry.find(':')); !name.empty())
            platforms.push_back(name);
        at = end + 1;
    }
    return platforms;
}

std::vector<DisplayAttempt> UnreachableDisplays(const std::vector<std::string>& toolkitArgs) {
    const std::vector<std::string> platforms = ToolkitPlatforms(toolkitArgs);
    std::vector<DisplayAttempt> attempts;
    // The result is empty as soon as any platform would get a display, or on any platform other
    // than xcb and wayland*, which cannot be checked here. Otherwise there is one attempt per
    // platform, in order.
    for (const std::string& platform : platforms) {
        DisplayAttempt attempt;
        if (platform == "xcb") {
            attempt.name = LastValue(toolkitArgs, "display");
            attempt.source = "-display";
            if (attempt.name.empty()) {
                attempt.name = Environment("DISPLAY");
                attempt.source = "DISPLAY";
            }
            // An unset DISPLAY still records an attempt with an empty name, which NoDisplayLine
            // reports as not set.
            if (!attempt.name.empty() && XDisplayAnswers(attempt.name))
                return {};
        } else if (platform.starts_with("wayland")) {
            if (std::getenv("WAYLAND_SOCKET") != nullptr)  // handed over by the compositor
                return {};
            attempt.wayland = true;
            attempt.name = Environment("WAYLAND_DISPLAY");
            attempt.source = "WAYLAND_DISPLAY";
            if (attempt.name.empty()) {
                // Without WAYLAND_DISPLAY, wayland-0 is tried and source is cleared, which
                // NoDisplayLine reports as the default.
                attempt.name = "wayland-0";
                attempt.source.clear();
            }
            if (WaylandDisplayAnswers(attempt.name))
                return {};
        } else {
            return {};
        }
        attempts.push_back(std::move(attempt));
    }
    return attempts;
}

std::string NoDisplayLine(const WindowProgram& program,
                          const std::vector<DisplayAttempt>& attempts) {
    const bool russian = program.language == UserLanguage::Russian;
    std::string tried;
    for (const DisplayAttempt& a : attempts) {
        // English joins attempts with " and ", Russian with a comma. For example: 'prog: no
        // display: DISPLAY is not set and cannot reach the Wayland display "wayland-0" (the
        // default); run it in a desktop session or set DISPLAY or WAYLAND_DISPLAY'.
        if (!tried.empty())
            tried += russian ? ", " : " and ";
        // Only an X attempt can have an empty name, since a Wayland attempt always gets wayland-0
        // as a default.
        if (a.name.empty()) {
            tried += russian ? "DISPLAY не задан" : "DISPLAY is not set";
            continue;
        }
        const std::string from = a.source.empty() ? (russian ? "имя по умолчанию" : "the default")
                                                  : (russian ? "из " : "from ") + a.source;
        if (a.wayland)
            tried += (russian ? "не удалось подключиться к дисплею Wayland \""
                              : "cannot reach the Wayland display \"") +
                     a.name + "\" (" + from + ")";
        else
            tried +=
                (russian ? "не удалось открыть X-дисплей \"" : "cannot open the X display \"") +
                a.name + "\" (" + from + ")";
    }
    return std::string(program.name) + (russian ? ": нет дисплея: " : ": no display: ") + tried +
           "; " + Remedy(program, attempts);
}

int RefuseWithoutDisplay(const WindowProgram& program,
                         const std::vector<std::string>& toolkitArgs) {
    const std::vector<DisplayAttempt> attempts = UnreachableDisplays(toolkitArgs);
    // The return value is an exit status: 0 lets the program go on, and 1 follows the printed
    // reason.
    if (attempts.empty())
        return 0;
    std::fprintf(stderr, "%s\n", NoDisplayLine(program, attempts).c_str());
    return 1;
}

std::vector<char*> ToolkitCommandLine(std::string& program, std::vector<std::string>& taken) {
    // The pointers point into program and taken, so both must outlive argv and keep their strings
    // unchanged while argv is used. The final null ends argv as C expects.
    std::vector<char*> argv{program.data()};
    for (std::string& word : taken)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

QTranslator* LoadToolkitTexts(const WindowProgram& program, UserLanguage language) {
    QCoreApplication* app = QCoreApplication::instance();
    // Russian texts are loaded only when an application object exists. The translator is parented
    // to the application, so it is deleted here when loading or installing fails.
    if (language != UserLanguage::Russian || app == nullptr)
        return nullptr;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(app);
    if (translator->load(QStringLiteral("qtbase_ru"), folder) &&
        QCoreApplication::installTranslator(translator))
        return translator;
    delete translator;
    std::fprintf(stderr,
                 "%s: нет русских текстов оконной системы (qtbase_ru.qm в %s, пакет "
                 "qt6-translations-l10n): её стандартные окна и кнопки будут на английском\n",
                 program.name, folder.toLocal8Bit().constData());
    return nullptr;
}

ToolkitStartGuard::ToolkitStartGuard(const WindowProgram& program, std::function<void()> beforeExit)
    : beforeExit_(std::move(beforeExit)) {
    // beforeExit_ is already moved into the guard, so the fatal path calls the guard's copy.
    g_starting = &program;
    g_beforeExit = &beforeExit_;
    g_held = &HeldMessages();
    // Messages left from an earlier start are discarded.
    g_held->clear();
    // The handler that was in place is kept both for PassOn and for the destructor to restore.
    previous_ = qInstallMessageHandler(OnToolkitMessage);
    g_previous = previous_;
}

ToolkitStartGuard::~ToolkitStartGuard() {
    // Clearing g_held first sends any message raised during the replay straight on instead of into
    // the list being emptied.
    g_held = nullptr;
    std::vector<HeldMessage> held;
    held.swap(HeldMessages());
    for (const HeldMessage& m : held) {
        // The context points into m's strings, which live in held until the loop ends.
        const QMessageLogContext context(m.file.c_str(), m.line, m.function.c_str(),
                                         m.category.c_str());
        PassOn(m.type, context, m.text);
    }
    // The earlier handler comes back only after the replay; the pointers are cleared last.
    qInstallMessageHandler(previous_);
    g_starting = nullptr;
    g_previous = nullptr;
    g_beforeExit = nullptr;
}
