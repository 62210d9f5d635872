// The channel page's copy and paste with another running device manager
// through the X clipboard of a virtual display: a record copied there is
// pasted into this process's page, and one copied from the page is pasted
// there.
#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "QtTestApp.h"
#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/properties/properties_dialog.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/VirtualDisplay.h"
// Last: they open velkor::std.
#include "velkor/devicemanager/properties/channel_tab.h"
#include "velkor/devicemanager/qt/channel_clipboard.h"
#include "velkor/devicemanager/std/device.h"

namespace {

using velkor::object;
using velkor::testing::ChildProcess;
namespace vstd = velkor::std;

// This process's application joins the virtual display before it is made.
// The application lives until the process ends, so the display does too: it
// is stopped when the process exits, never left running.
velkor::testing::VirtualDisplay* Display() {
    // The display is made once, on the first call, and is never destroyed with the other statics.
    // A captureless lambda cannot capture `made`, so the static `stop` holds the pointer that the
    // atexit handler deletes.
    static velkor::testing::VirtualDisplay* display = [] {
        auto* made = new velkor::testing::VirtualDisplay;
        static velkor::testing::VirtualDisplay* stop = made;
        ::std::atexit([] { delete stop; });
        return made;
    }();
    return display;
}

class ChannelTabProcessesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without a display no application is made here, and SetUp skips each test.
        if (!Display()->Ok())
            return;
        // DISPLAY and the xcb platform are set before App() makes the QApplication, so this
        // process's clipboard is the virtual display's X clipboard.
        setenv("DISPLAY", Display()->Name().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        devicemanager_test::App();
    }
    void SetUp() override {
        if (!Display()->Ok())
            GTEST_SKIP() << Display()->Why();
        // Only the display settings are passed to the peer process, which then shares the same X
        // clipboard.
        env_ = {"DISPLAY=" + Display()->Name(), "QT_QPA_PLATFORM=xcb"};
        // The path settings point into the test's temporary folder, so the dialog looks for its
        // configuration files there and nowhere else.
        velkor::testing::WriteFile(dir_ / "paths.ini", "[Paths]\nDirConfig=" + dir_.Path() + "/\n");
        setenv("VELKOR_PATHS_INI", (dir_ / "paths.ini").c_str(), 1);
        const ::std::string id = "SIM14;Вход 1|0";
        // The callback fills the channel's defaults. It returns true for any object it is given,
        // including ones that are not channels.
        registry_.add(id, object::kind_std_channel, [](object* o) {
            if (auto* c = vstd::channel_of(o)) {
                c->set_name("Вход 1");
                c->set_unit("В");
                c->set_sense(1.0);
                c->set_reference(1.0);
                c->set_shift(0.0);
                c->set_amplify(1.0);
            }
            return true;
        });
        // The registry stays locked while the object is looked up and its shared pointer is taken
        // from the parent's children.
        const auto held = registry_.lock();
        object* obj = registry_.find(id);
        ASSERT_TRUE(obj && obj->parent());
        channel_ = obj->parent()->children().at(id);
    }
    void TearDown() override { unsetenv("VELKOR_PATHS_INI"); }

    ::std::unique_ptr<CPropertiesDlg> Open() {
        // Processing events once after show lets the dialog build its pages before a test triggers
        // toolbar actions.
        auto dialog = ::std::make_unique<CPropertiesDlg>(channel_, nullptr);
        dialog->show();
        QApplication::processEvents();
        return dialog;
    }
    // The peer's answer ("pasted" or "refused") while this process keeps
    // serving the clipboard; other output (warnings) is passed over.
    static ::std::string Answer(ChildProcess& peer) {
        QElapsedTimer timer;
        timer.start();
        // While this process owns the clipboard, the peer's paste needs this event loop to answer
        // the X selection request. So events are processed between short reads, for up to 90 s,
        // and an empty string means the peer never answered.
        while (timer.elapsed() < 90000) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            const ::std::string line = peer.ReadLine(20);
            if (line == "pasted" || line == "refused")
                return line;
        }
        return {};
    }

    velkor::testing::TempDir dir_;
    ::std::vector<::std::string> env_;
    velkor::factory registry_;
    object::ptr channel_;
};

TEST_F(ChannelTabProcessesTest, ARecordCopiedInAnotherProcessIsPastedIntoThePage) {
    // The record is zeroed before it is filled, so the bytes the peer copies are fully defined.
    vstd::channel::record sent;
    ::std::memset(&sent, 0, sizeof sent);
    sent.enabled = 1;
    const char16_t name[] = u"Давление";
    ::std::memcpy(sent.name, name, sizeof name);
    sent.unit[0] = u'V';
    sent.sense = 0.25;
    sent.reference = 2.0;
    sent.shift = -1.5;
    sent.amplify = 10.0;
    const QByteArray bytes = velkor::qt::channel_bytes(sent);
    // The peer copies the file's bytes to the X clipboard and prints "copied" once it holds them.
    velkor::testing::WriteFile(dir_ / "copied", ::std::string(bytes.constData(), bytes.size()));
    ChildProcess copier(CLIPBOARD_PEER, {"copy", dir_ / "copied"}, env_);
    ASSERT_TRUE(copier.ReadUntil("copied", 90000)) << copier.Output();

    auto dialog = Open();
    // Paste is enabled because the clipboard, owned by the peer, offers the channel format.
    ASSERT_TRUE(dialog->ToolBar()->PasteAction()->isEnabled());
    dialog->ToolBar()->PasteAction()->trigger();
    auto* channel = vstd::channel_of(channel_.get());
    EXPECT_EQ(channel->name(false), "Давление");
    EXPECT_EQ(channel->unit(false), "V");
    EXPECT_EQ(channel->sense(false), 0.25);
    EXPECT_EQ(channel->shift(false), -1.5);
    EXPECT_EQ(channel->amplify(false), 10.0);
    // The pasted name must reach both the channel object and the page's model.
    auto* page = dynamic_cast<CChannelTab*>(dialog->Tabs()->Page(0));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->Model().name(), "Давление");
    copier.Stop(SIGTERM);
}

TEST_F(ChannelTabProcessesTest, TheChannelCopiedFromThePageIsPastedInAnotherProcess) {
    auto dialog = Open();
    dialog->ToolBar()->CopyAction()->trigger();
    ChildProcess paster(CLIPBOARD_PEER, {"paste", dir_ / "pasted"}, env_);
    ASSERT_EQ(Answer(paster), "pasted") << paster.Output();
    // The peer exits with 0 after writing the bytes it pasted.
    EXPECT_EQ(paster.Wait(), 0);
    vstd::channel::record expected;
    ::std::memset(&expected, 0, sizeof expected);
    // The expected bytes come from the channel's own fill_record, so the comparison holds whatever
    // defaults SetUp gave the channel.
    vstd::channel_of(channel_.get())->fill_record(expected);
    const QByteArray bytes = velkor::qt::channel_bytes(expected);
    EXPECT_EQ(velkor::testing::ReadFile(dir_ / "pasted"),
              ::std::string(bytes.constData(), bytes.size()));
}

}  // namespace
