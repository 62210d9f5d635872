// The main window's action buttons in the program tests on a virtual
// display, pressed with the mouse as a user does.
#pragma once

#include <functional>
#include <string>

#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/VirtualDisplay.h"

namespace serviceapp_test {

// Clicks the button of the main window `main` whose place in the dialog's
// units is `top` and `height` (x 381, width 95, of 483 x 351), below a menu
// bar of about 25 pixels, until `done` says it was taken; whether it was. A
// click while an operation still runs (the search a line may begin by itself
// once it connects) is not taken, so it is repeated, ten times at most.
inline bool PressButtonUntil(const velkor::testing::VirtualDisplay& display,
                             velkor::testing::ChildProcess& app, const std::string& main, int top,
                             int height, const std::function<bool()>& done) {
    const auto [width, windowHeight] = display.Size(main);
    if (width <= 0)
        return false;
    const int client = windowHeight - 25;
    const int x = width * (381 * 2 + 95) / (483 * 2);
    const int y = windowHeight - client * ((351 - top) * 2 - height) / (351 * 2);
    for (int attempt = 0; attempt < 10 && app.Running(); ++attempt) {
        display.Click(main, x, y);
        if (done())
            return true;
    }
    return false;
}

// The same until the program logs `begun`.
inline bool PressButton(const velkor::testing::VirtualDisplay& display,
                        velkor::testing::ChildProcess& app, const std::string& main, int top,
                        int height, const std::string& begun) {
    return PressButtonUntil(display, app, main, top, height,
                            [&] { return app.ReadUntil(begun, 5000); });
}

// "Поиск устройств", at the right of the log, below the error list.
inline bool PressSearch(const velkor::testing::VirtualDisplay& display,
                        velkor::testing::ChildProcess& app, const std::string& main,
                        const std::string& begun) {
    return PressButton(display, app, main, 251, 17, begun);
}

// "Инициализация устройств", below it.
inline bool PressInitialisation(const velkor::testing::VirtualDisplay& display,
                                velkor::testing::ChildProcess& app, const std::string& main,
                                const std::string& begun) {
    return PressButton(display, app, main, 268, 17, begun);
}
inline bool PressInitialisationUntil(const velkor::testing::VirtualDisplay& display,
                                     velkor::testing::ChildProcess& app, const std::string& main,
                                     const std::function<bool()>& done) {
    return PressButtonUntil(display, app, main, 268, 17, done);
}

}  // namespace serviceapp_test
