// The device manager's Qt tests: one application object for the whole test
// program, made on first use.
#pragma once

#include <QApplication>

namespace devicemanager_test {

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "devicemanager_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace devicemanager_test
