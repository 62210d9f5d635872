// The running copy on the Qt event loop: a later start's query is answered on
// the UI thread, which then brings the window forward, while a peer that
// never sends its query holds nothing up.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <cstring>
#include <thread>

#include "QtTestApp.h"
#include "velkor/devicemanager/app/instance_notifier.h"
#include "velkor/devicemanager/app/single_instance.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/testing/TempDir.h"

namespace {

using namespace std::chrono_literals;

TEST(InstanceNotifierTest, AQueryIsAnsweredOnTheUiThreadAndTheWindowComesForward) {
    devicemanager_test::App();
    velkor::testing::TempDir dir;
    setenv("VELKOR_SHM_PREFIX", ("dminqt" + std::to_string(getpid()) + "-").c_str(), 1);
    setenv("VELKOR_RUNTIME_DIR", (dir / "run").c_str(), 1);
    {
        velkor::single_instance first;
        ASSERT_EQ(first.start(), velkor::instance_start::first);
        ASSERT_NE(first.server(), nullptr);
        velkor::instance_notifier notifier(*first.server());

        QWidget window;
        window.resize(200, 100);
        window.show();
        window.showMinimized();
        ASSERT_TRUE(window.isMinimized());
        bool on_ui_thread = false;
        QObject::connect(&notifier, &velkor::instance_notifier::raise_requested, [&] {
            on_ui_thread = QThread::currentThread() == window.thread();
            velkor::bring_forward(window);
        });
        QSignalSpy raised(&notifier, &velkor::instance_notifier::raise_requested);

        // A peer that connects and says nothing.
        const int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, first.server()->path().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

        // The second start waits generously here: the limit itself is the
        // process tests' business.
        std::atomic<bool> answered{false};
        std::thread second([&] {
            answered = velkor::ask_running_instance(velkor::single_instance::lock_base, 30s);
        });
        EXPECT_TRUE(raised.wait(30000));
        second.join();
        close(silent);
        EXPECT_TRUE(answered);
        EXPECT_TRUE(on_ui_thread);
        EXPECT_FALSE(window.isMinimized());
        EXPECT_TRUE(window.isVisible());
    }
    unsetenv("VELKOR_SHM_PREFIX");
    unsetenv("VELKOR_RUNTIME_DIR");
}

}  // namespace
