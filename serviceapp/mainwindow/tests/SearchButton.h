// The main window's action buttons in the program tests on a virtual
// display, pressed with the mouse as a user does.
#pragma once

#include <string>

#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/VirtualDisplay.h"

namespace serviceapp_test {

// Clicks the button of the main window `main` whose place in the dialog's
// units is `top` and `height` (x 381, width 95, of 483 x 351), below a menu
// bar of about 25 pixels, until the program logs `begun`; whether it did. A
// click while an operation still runs (the search a line may begin by itself
// once it connects) is not taken, so it is repeated, ten times at most.
inline bool PressButton(const velkor::testing::VirtualDisplay& display,
                        velkor::testing::ChildProcess& app, const std::string& main, int top,
                        int height, const std::string& begun) {
    const auto [width, windowHeight] = display.Size(main);
    if (width <= 0)
        return false;
    const int client = windowHeight - 25;
    const int x = width * (381 * 2 + 95) / (483 * 2);
    const int y = windowHeight - client * ((351 - top) * 2 - height) / (351 * 2);
    for (int attempt = 0; attempt < 10 && app.Running(); ++attempt) {
        display.Click(main, x, y);
        if (app.ReadUntil(begun, 5000))
            return true;
    }
    return false;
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

}  // namespace serviceapp_test
