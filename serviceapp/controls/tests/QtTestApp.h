// The one QApplication of a widget test program, made on first use.
#pragma once

#include <QApplication>

namespace serviceapp_test {

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "serviceapp_gui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace serviceapp_test
