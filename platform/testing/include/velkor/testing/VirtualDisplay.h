// Test support: a virtual X display of the test's own (Xvfb) on which a built
// program is started and driven with real input (xdotool), as a user drives it.
// A window manager's close box is a WM_DELETE_WINDOW message: RequestClose
// sends the same message, so a test closes windows as the user's click does.
#pragma once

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
    // not one of `known`; empty when none came.
    std::string NewWindow(const std::string& title,
                          const std::vector<std::string>& known = {}) const;
    // Waits (90 s at most) until no visible window matches; false when one stays.
    bool Gone(const std::string& title) const;
    // Width and height of a window; {0, 0} when it cannot be read.
    std::pair<int, int> Size(const std::string& window) const;

    // Gives the window the keyboard focus and types these keys (xdotool names:
    // "Return", "alt+Cyrillic_de", "F5").
    void Keys(const std::string& window, const std::vector<std::string>& keys) const;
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
