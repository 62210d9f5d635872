#include "velkor/testing/VirtualDisplay.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "velkor/testing/Wait.h"

namespace velkor::testing {

namespace {

std::string Which(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        if (access((dir + name).c_str(), X_OK) == 0)
            return dir + name;
    }
    return {};
}

// A sanitizer build's first window on a busy two-core machine can take long.
constexpr std::chrono::seconds kWindowWait{90};
// Each look at the display is an xdotool program of its own: a few tens of
// milliseconds apart, not a busy loop beside the program under test.
constexpr std::chrono::milliseconds kPoll{50};

// The programs' menus have Cyrillic mnemonics ("alt+Cyrillic_de"). For a
// key its keyboard lacks, xdotool binds the key to a spare key code for the
// moment of the press and then takes it back; a program that reads the
// changed keyboard map only after that (a busy machine makes it late) takes
// the press for no key at all, and the menu never opens. So the display's
// keyboard has the Cyrillic letters from the start, on spare key codes, each
// with its capital on the shift level.
void AddCyrillicLetters(Display* display) {
    int first = 0, last = 0;
    XDisplayKeycodes(display, &first, &last);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &per);
    if (map == nullptr)
        return;
    // Cyrillic_yu (0x6c0) to Cyrillic_hardsign (0x6df); capitals are 0x20 on.
    KeySym letter = 0x6c0;
    for (int code = last; code >= first && letter <= 0x6df; --code) {
        const KeySym* syms = map + static_cast<std::size_t>(code - first) * per;
        if (std::any_of(syms, syms + per, [](KeySym k) { return k != NoSymbol; }))
            continue;
        KeySym pair[2] = {letter, letter + 0x20};
        XChangeKeyboardMapping(display, code, 2, pair, 1);
        ++letter;
    }
    XFree(map);
    XSync(display, False);
}

bool Digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
    for (const char* tool : {"Xvfb", "xdotool"}) {
        if (Which(tool).empty()) {
            why_ = std::string(tool) +
                   " is not installed (scripts/install-deps installs xvfb and xdotool)";
            return;
        }
    }
    // -displayfd: the server picks a free number and prints it when it is ready.
    // Servers started at the same moment by tests in parallel can pick the
    // same number, and one of them then goes: a display nobody can reach is
    // started again. -noreset: without it the server resets whenever its last
    // client leaves (every xdotool look at it does), and a program connecting
    // during a reset is turned away.
    for (int attempt = 0; attempt < 5 && number_.empty(); ++attempt) {
        server_ = std::make_unique<ChildProcess>(
            Which("Xvfb"), std::vector<std::string>{"-displayfd", "1", "-noreset", "-screen", "0",
                                                    "1280x1024x24", "-nolisten", "tcp"});
        std::string number;
        for (int i = 0; i < 50 && number.empty(); ++i) {
            const std::string line = server_->ReadLine(30000);
            if (Digits(line))
                number = line;
            else if (line.empty())
                break;
        }
        if (number.empty())
            continue;
        if (Display* display = XOpenDisplay((":" + number).c_str())) {
            AddCyrillicLetters(display);
            XCloseDisplay(display);
            number_ = number;
        }
    }
    if (number_.empty())
        why_ = "Xvfb did not start: " + server_->Output();
}

VirtualDisplay::~VirtualDisplay() {
    if (server_)
        server_->Stop(SIGTERM);
}

std::string VirtualDisplay::Tool(const std::vector<std::string>& args, int* status) const {
    ChildProcess tool(Which("xdotool"), args, {"DISPLAY=" + Name()});
    const int s = tool.Wait();
    if (status)
        *status = s;
    return tool.Output();
}

std::vector<std::string> VirtualDisplay::Windows(const std::string& title) const {
    std::vector<std::string> ids;
    const std::string out = Tool({"search", "--onlyvisible", "--name", title});
    for (std::size_t at = 0; at < out.size();) {
        const auto end = out.find('\n', at);
        const std::string id = out.substr(at, end - at);
        if (Digits(id))
            ids.push_back(id);
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return ids;
}

std::string VirtualDisplay::NewWindow(ChildProcess& program, const std::string& title,
                                      const std::vector<std::string>& known) const {
    std::string found;
    WaitUntil(
        [&] {
            for (const auto& id : Windows(title)) {
                if (std::find(known.begin(), known.end(), id) == known.end())
                    found = id;
            }
            return !found.empty() || !program.Running();
        },
        kWindowWait, kPoll);
    return found;
}

bool VirtualDisplay::Gone(const std::string& title) const {
    return WaitUntil([&] { return Windows(title).empty(); }, kWindowWait, kPoll);
}

bool VirtualDisplay::Until(ChildProcess& program, const std::function<bool()>& ready,
                           std::chrono::milliseconds limit) const {
    bool done = false;
    WaitUntil(
        [&] {
            done = ready();
            return done || !program.Running();
        },
        limit, kPoll);
    return done;
}

std::pair<int, int> VirtualDisplay::Size(const std::string& window) const {
    const std::string geometry = Tool({"getwindowgeometry", window});
    int width = 0, height = 0;
    const auto at = geometry.find("Geometry: ");
    if (at == std::string::npos ||
        std::sscanf(geometry.c_str() + at, "Geometry: %dx%d", &width, &height) != 2)
        return {0, 0};
    return {width, height};
}

void VirtualDisplay::Keys(const std::string& window, const std::vector<std::string>& keys) const {
    Tool({"windowfocus", "--sync", window});
    std::vector<std::string> args{"key", "--clearmodifiers", "--delay", "150"};
    args.insert(args.end(), keys.begin(), keys.end());
    Tool(args);
}

bool VirtualDisplay::InputUntil(ChildProcess& program, const std::string& window,
                                const std::function<void()>& input,
                                const std::function<bool()>& done, int tries,
                                std::chrono::milliseconds settle) const {
    for (int i = 0; i < tries && program.Running(); ++i) {
        if (i > 0 && !Shown(window))
            return done();
        input();
        if (Until(program, done, settle))
            return true;
    }
    return false;
}

bool VirtualDisplay::KeysUntil(ChildProcess& program, const std::string& window,
                               const std::vector<std::string>& keys,
                               const std::function<bool()>& done, int tries,
                               std::chrono::milliseconds settle) const {
    return InputUntil(
        program, window, [&] { Keys(window, keys); }, done, tries, settle);
}

bool VirtualDisplay::Shown(const std::string& window) const {
    Display* display = XOpenDisplay(Name().c_str());
    if (display == nullptr)
        return false;
    // An id that names no window any more is an X error, not a crash.
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XWindowAttributes attributes{};
    const bool shown = XGetWindowAttributes(display, std::strtoul(window.c_str(), nullptr, 10),
                                            &attributes) != 0 &&
                       attributes.map_state == IsViewable;
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return shown;
}

void VirtualDisplay::Click(const std::string& window, int x, int y) const {
    Tool({"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y)});
    Tool({"click", "1"});
}

bool VirtualDisplay::RequestClose(const std::string& window) const {
    Display* display = XOpenDisplay(Name().c_str());
    if (display == nullptr)
        return false;
    const Window id = std::strtoul(window.c_str(), nullptr, 10);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display, id, False, NoEventMask, &event) != 0;
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

}  // namespace velkor::testing
