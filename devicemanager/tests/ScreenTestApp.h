// The device manager's Qt tests on a screen like a user's: the offscreen
// platform with one 1920 x 1080 screen (a 800 x 800 one is its default) at the
// logical DPI that DM_TEST_DPI names (96 unless set). At 144 the toolkit does
// not scale: fonts and the style's metrics grow with the DPI, and DpiCache
// reads the screen's value, as on a system set to 144 DPI without scaling.
// Call it before anything else makes the application object.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>

#include <cstdio>
#include <fstream>
#include <string>

#include "QtTestApp.h"
#include "velkor/devicemanager/qt/anchored_dialog.h"

namespace devicemanager_test {

inline int TestDpi() {
    const char* value = ::getenv("DM_TEST_DPI");
    const int dpi = value != nullptr ? std::atoi(value) : 0;
    return dpi > 0 ? dpi : 96;
}

inline QApplication& ScreenApp() {
    static QApplication* app = [] {
        const int dpi = TestDpi();
        const char* platform = ::getenv("QT_QPA_PLATFORM");
        if (platform != nullptr && std::string(platform) == "offscreen") {
            const std::string config = "/tmp/velkor-screen-" + std::to_string(::getpid()) + ".json";
            std::ofstream(config) << "{\"screens\":[{\"name\":\"test\",\"x\":0,\"y\":0,"
                                  << "\"width\":" << 1920 * dpi / 96
                                  << ",\"height\":" << 1080 * dpi / 96 << ",\"logicalDpi\":" << dpi
                                  << ",\"logicalBaseDpi\":96,\"dpr\":1}]}";
            ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
            ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
            QApplication* made = &App();
            std::remove(config.c_str());  // read while the platform started
            return made;
        }
        return &App();
    }();
    velkor::qt::use_screen_dpi();
    return *app;
}

}  // namespace devicemanager_test
