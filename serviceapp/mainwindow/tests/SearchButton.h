// The main window's "Поиск устройств" button in the program tests on a
// virtual display, pressed with the mouse as a user does.
#pragma once

#include <string>

#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/VirtualDisplay.h"

namespace serviceapp_test {

// Clicks "Поиск устройств" in the main window `main` until the program logs
// `begun` (the start of the search the click asks for); whether it did. A
// click while an operation still runs (the search a line may begin by itself
// once it connects) is not taken, so it is repeated, ten times at most.
inline bool PressSearch(const velkor::testing::VirtualDisplay& display,
                        velkor::testing::ChildProcess& app, const std::string& main,
                        const std::string& begun) {
    // At the right of the log, below the error list: its place in the dialog's
    // units (381, 251, 95 x 17 of 483 x 351) below a menu bar of about 25 pixels.
    const auto [width, height] = display.Size(main);
    if (width <= 0)
        return false;
    const int client = height - 25;
    const int x = width * (381 * 2 + 95) / (483 * 2);
    const int y = height - client * ((351 - 251) * 2 - 17) / (351 * 2);
    for (int attempt = 0; attempt < 10 && app.Running(); ++attempt) {
        display.Click(main, x, y);
        if (app.ReadUntil(begun, 5000))
            return true;
    }
    return false;
}

}  // namespace serviceapp_test
