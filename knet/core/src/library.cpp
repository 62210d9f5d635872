#include "knet/core/library.h"

#include <mutex>

namespace knet {

namespace {

Driver* g_driver = nullptr;
std::once_flag g_once;

// Unloading the library or leaving the process stops the loop thread, so no
// thread runs code that is about to be unmapped.
__attribute__((destructor)) void UnloadLibrary() {
    if (g_driver != nullptr) {
        g_driver->Shutdown();
        delete g_driver;
        g_driver = nullptr;
    }
}

}  // namespace

Driver& LibraryDriver(const Family& family) {
    std::call_once(g_once, [&] {
        Options options;
        options.family = &family;
        g_driver = new Driver(options);
    });
    return *g_driver;
}

}  // namespace knet
