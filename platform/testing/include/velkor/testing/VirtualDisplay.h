// Test support: a virtual X display of the test's own (Xvfb) on which a built
// program is started and driven with real input (xdotool), as a user drives it.
// A window manager's close box is a WM_DELETE_WINDOW message: RequestClose
// sends the same message, so a test closes windows as the user's click does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velkor/testing/ChildProcess.h"

namespace velkor::testing {

class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // False with the reason when no display could be started (no Xvfb or
    // xdotool on the machine); tests skip then.
    bool Ok() const { return why_.empty(); }
    const std::string& Why() const { return why_; }
    // ":N", for the DISPLAY of the programs under test.
    std::string Name() const { return ":" + number_; }

    // Runs xdotool on this display; its output, its exit status in `status`.
    std::string Tool(const std::vector<std::string>& args, int* status = nullptr) const;
    // Ids of the visible windows whose title matches the regular expression.
    std::vector<std::string> Windows(const std::string& title) const;
    // Waits (90 s at most) for a visible window with a matching title that is
    // not one of `known`; empty when none came, at once when `program`, whose
    // window it is, has ended.
    std::string NewWindow(ChildProcess& program, const std::string& title,
                          const std::vector<std::string>& known = {}) const;
    // Waits (90 s at most) until no visible window matches; false when one stays.
    bool Gone(const std::string& title) const;
    // Polls `ready` (a look at the display) every few tens of milliseconds
    // until it holds, `limit` passes or `program` ends; whether it held.
    bool Until(ChildProcess& program, const std::function<bool()>& ready,
               std::chrono::milliseconds limit = std::chrono::seconds(90)) const;
    // Width and height of a window; {0, 0} when it cannot be read.
    std::pair<int, int> Size(const std::string& window) const;

    // Gives the window the keyboard focus and types these keys (xdotool names:
    // "Return", "alt+Cyrillic_de", "F5").
    void Keys(const std::string& window, const std::vector<std::string>& keys) const;
    // Gives `window` the user's `input` until `done` holds, looking every few
    // tens of milliseconds for `settle` after each try: a window still
    // settling may not take the first keys or clicks. Input is given again
    // only to a window still shown. False when `tries` did not do it, or at
    // once when `program` has ended.
    bool InputUntil(ChildProcess& program, const std::string& window,
                    const std::function<void()>& input, const std::function<bool()>& done,
                    int tries = 4,
                    std::chrono::milliseconds settle = std::chrono::seconds(20)) const;
    // InputUntil with `keys` typed into the window.
    bool KeysUntil(ChildProcess& program, const std::string& window,
                   const std::vector<std::string>& keys, const std::function<bool()>& done,
                   int tries = 4,
                   std::chrono::milliseconds settle = std::chrono::seconds(20)) const;
    // Whether the window is on the screen (mapped and not hidden).
    bool Shown(const std::string& window) const;
    // Clicks the left button at (x, y) inside the window.
    void Click(const std::string& window, int x, int y) const;
    // What a window manager's close box sends; false when it could not be sent.
    bool RequestClose(const std::string& window) const;

private:
    std::unique_ptr<ChildProcess> server_;
    std::string number_;
    std::string why_;
};

}  // namespace velkor::testing
