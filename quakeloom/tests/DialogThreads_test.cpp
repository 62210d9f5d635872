// The parameter-file watcher and the host socket, with their real threads.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DialogTestDialog.h"
#include "DialogTestSupport.h"
#include "controls/LogControl.h"
#include "dialogbase/ConfigWatcher.h"
#include "dialogbase/HostLink.h"
#include "dialogbase/WindowMessages.h"
#include "velkor/platform/runtime_dir.h"
#include "velkor/testing/Wait.h"

namespace {

using namespace dialogbase;
using test::BlockBytes;
using test::TestBlock;
using test::TestDialog;
using velkor::testing::WaitUntil;
using velkor::testing::WriteFile;

// A host: its own link, connected to the program, keeping what arrives.
class TestHost {
public:
    TestHost() {
        std::string error;
        // The callback runs on the link's own thread, so frames are stored under the mutex; a
        // start error is ignored here.
        link.Start(
            [this](CHostLink::ConnectionId, HostFrame f) {
                std::lock_guard lock(mutex_);
                frames_.push_back(std::move(f));
            },
            nullptr, error);
    }
    // The first frame with this message that arrived, waiting for it.
    std::optional<HostFrame> Wait(std::uint32_t message, test::FakeView& view) {
        std::optional<HostFrame> found;
        // Waits through the view so the dialog's posted tasks keep running, since its replies may
        // depend on them. Only the first match is removed, so waiting again needs another frame.
        // The result is empty once the default 30 s passes.
        view.RunUntil([&] {
            std::lock_guard lock(mutex_);
            for (auto it = frames_.begin(); it != frames_.end(); ++it) {
                if (it->message == message) {
                    found = *it;
                    frames_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Counts matching frames without removing them, unlike Wait.
    std::size_t Count(std::uint32_t message) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(frames_.begin(), frames_.end(),
                          [&](const HostFrame& f) { return f.message == message; }));
    }

    CHostLink link;

private:
    std::mutex mutex_;
    std::deque<HostFrame> frames_;
};

// Builds a frame with no data, for messages that carry only their two parameters.
HostFrame Frame(std::uint32_t message, std::uint64_t w = 0, std::uint64_t l = 0) {
    HostFrame f;
    f.message = message;
    f.wParam = w;
    f.lParam = l;
    return f;
}

TEST(ConfigWatcher, CompletedWritesOfTheFileCountAndOtherFilesDoNot) {
    velkor::testing::TempDir tmp;
    const std::string file = tmp / "prog00.cfg";
    WriteFile(file, "a");
    std::atomic<int> changes{0};
    CConfigWatcher watcher;
    ASSERT_TRUE(watcher.Start(file, [&] { ++changes; }));
    // Written before the watched file: if other files counted, the final count would be 3, not 2.
    WriteFile(tmp / "other.cfg", "x");  // another file of the folder
    WriteFile(file, "b");
    ASSERT_TRUE(WaitUntil([&] { return changes >= 1; }));
    // Replaced by a rename, as careful writers do.
    WriteFile(tmp / "next.tmp", "c");
    // The rename puts a new file in place of the watched one, and it must still count as one
    // completed write.
    std::filesystem::rename(tmp / "next.tmp", file);
    ASSERT_TRUE(WaitUntil([&] { return changes >= 2; }));
    watcher.Stop();
    EXPECT_FALSE(watcher.Running());
    EXPECT_EQ(changes, 2);
    // Start reports failure when the file's folder does not exist.
    EXPECT_FALSE(CConfigWatcher().Start(tmp / "missing/prog00.cfg", [] {}));
}

class DialogThreads : public ::testing::Test {
protected:
    test::DialogEnvironment env_;
    test::FakeView view_;
    velkor::controls::ScopedLogCapture log_;
};

TEST_F(DialogThreads, AParameterFileWrittenFromOutsideReachesTheDialog) {
    TestDialog dlg(view_);
    dlg.OnInitDialog();
    dlg.LogStartMessage();
    // The apply timer applies the parameters once, which gives the baseline of 1.
    dlg.OnTimer(CDialog_Kiv::kTimerApply);
    ASSERT_EQ(dlg.applied, 1);
    // A file beside the parameter file: `applied` ending at 2, not 3, shows it was not taken for a
    // change.
    WriteFile(env_.Folder("DirConfig") + "unrelated.xml", "<x/>");
    WriteFile(dlg.ConfigPath(), BlockBytes(TestBlock{u"outside", 31}));
    // The watcher thread only posts to the dialog, so the posted tasks must be run for the new
    // block to arrive.
    ASSERT_TRUE(view_.RunUntil([&] { return dlg.block.number == 31; }));
    EXPECT_EQ(dlg.applied, 2);
    dlg.OnDestroy();
    EXPECT_FALSE(dlg.WatcherRunning());
}

TEST_F(DialogThreads, HostExchangesTheBlockThroughTheSocket) {
    TestDialog dlg(view_);
    dlg.SetCommandLine("-z");
    dlg.OnInitDialog();
    dlg.LogStartMessage();
    TestHost host;
    std::string error;
    // Connect returns 0 on failure and fills `error`.
    const auto conn = host.link.Connect(dlg.HostSocketPath(), error);
    ASSERT_NE(conn, 0u) << error;

    ASSERT_TRUE(host.link.Send(conn, Frame(WM_SET_HOST_WINDOW, 0xABCD)));
    // A reply carries the request's message with kHostReplyFlag added, and lParam 1 acknowledges
    // it; the dialog keeps wParam as its host window.
    auto reply = host.Wait(WM_SET_HOST_WINDOW | kHostReplyFlag, view_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->lParam, 1u);
    EXPECT_EQ(dlg.HostWindow(), 0xABCDu);

    // A block from the host, tagged with the host window 0xABCD set above; it is applied, so
    // `number` becomes 12.
    HostFrame copy = Frame(WM_COPYDATA, 0xABCD);
    const std::string bytes = BlockBytes(TestBlock{u"host", 12});
    copy.data.assign(bytes.begin(), bytes.end());
    ASSERT_TRUE(host.link.Send(conn, copy));
    reply = host.Wait(WM_COPYDATA | kHostReplyFlag, view_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->lParam, 1u);
    EXPECT_EQ(dlg.block.number, 12);

    // The request makes the program send its current block back unflagged: dwData is 77, the
    // number passed to the base constructor, and the data equals the 20 bytes it was just sent.
    ASSERT_TRUE(host.link.Send(conn, Frame(WM_SEND_PARAMETERS)));
    const auto block = host.Wait(WM_COPYDATA, view_);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->dwData, 77u);
    EXPECT_EQ(block->wParam, CDialog_Kiv::OwnWindow());
    EXPECT_EQ(std::string(block->data.begin(), block->data.end()), bytes);

    // An error of the program is announced to its host.
    dlg.ReportError("сбой", 0xC0020008, 0);
    EXPECT_TRUE(host.Wait(WM_PROGRAM_NOTIFY, view_));

    dlg.OnDestroy();
    // OnDestroy tells the host the program is closing, with the program's own window in wParam.
    const auto closed = host.Wait(WM_PROGRAM_CLOSED, view_);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->wParam, CDialog_Kiv::OwnWindow());
}

TEST_F(DialogThreads, AFrameBeyondTheBoundsDropsTheConnection) {
    TestDialog dlg(view_);
    dlg.OnInitDialog();
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, dlg.HostSocketPath().c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Only the header is sent; the program must drop the connection on seeing the length rather
    // than wait for a body.
    const std::uint8_t huge[8] = {0xFF, 0xFF, 0xFF, 0x7F, 0x4A, 0, 0, 0};  // 2 GB announced
    ASSERT_EQ(write(fd, huge, sizeof huge), 8);
    char c;
    // A read of 0 is end of file: the program closed its side.
    EXPECT_EQ(read(fd, &c, 1), 0);  // closed by the program
    close(fd);
    // Runs whatever the drop posted to the dialog before checking how it now answers a parameters
    // request.
    view_.RunPosted();
    EXPECT_EQ(dlg.OnMessage(WM_SEND_PARAMETERS, 0, 0), 0);
}

TEST_F(DialogThreads, WithoutAHostTheSuitesControlPanelIsFound) {
    TestHost panel;
    std::string error;
    ASSERT_NE(velkor::platform::RuntimeDirectory(), "");
    // Listens where the dialog looks for the suite's control panel when it has no host of its own.
    ASSERT_TRUE(panel.link.Listen(env_.RuntimeDir() + "Velkor.sock", error)) << error;
    TestDialog dlg(view_);
    dlg.OnInitDialog();
    dlg.ReportError("сбой", 0xC0020008, 0);
    // Reporting the error makes the panel the known host, and the notification reaches it.
    EXPECT_TRUE(dlg.HostKnown());
    EXPECT_TRUE(panel.Wait(WM_PROGRAM_NOTIFY, view_));
}

TEST_F(DialogThreads, ASecondProgramDoesNotTakeALiveSocket) {
    TestDialog first(view_);
    first.OnInitDialog();
    test::FakeView otherView;
    TestDialog second(otherView);
    second.OnInitDialog();
    // The first program's socket still answers, so the second gets no socket path at all.
    EXPECT_EQ(second.HostSocketPath(), "");
    EXPECT_TRUE(std::filesystem::exists(first.HostSocketPath()));
    second.OnDestroy();
    EXPECT_TRUE(std::filesystem::exists(first.HostSocketPath()));  // still the first's

    // A socket left behind by a program that died is taken over.
    first.OnDestroy();
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (env_.RuntimeDir() + "testprog00.sock").c_str());
    // Bound but never listening, and closed at once: the file remains, but nothing accepts on it,
    // just as after a program that died.
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(stale);
    test::FakeView thirdView;
    TestDialog third(thirdView);
    third.OnInitDialog();
    EXPECT_EQ(third.HostSocketPath(), env_.RuntimeDir() + "testprog00.sock");
}

TEST(HostLink, PeersOfAnotherUserAreRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    velkor::testing::TempDir tmp;
    // The folder and then the socket are opened to everyone, so the connection from the other user
    // can succeed.
    chmod(tmp.Path().c_str(), 0777);
    const std::string path = tmp / "open.sock";

    std::atomic<int> frames{0};
    CHostLink link;
    std::string error;
    ASSERT_TRUE(link.Start([&](CHostLink::ConnectionId, HostFrame) { ++frames; }, nullptr, error));
    ASSERT_TRUE(link.Listen(path, error)) << error;
    chmod(path.c_str(), 0777);  // reachable: only the peer check stands in the way

    // Everything the child needs is ready before the fork: it only makes system calls.
    const auto bytes = EncodeHostFrame(Frame(WM_CLOSE_REQUEST));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    const uid_t uid = nobody->pw_uid;
    // The link's threads are running, so the child must avoid anything that could wait on a lock
    // one of them held at the fork.
    const pid_t child = fork();
    // Exit codes tell failures apart: 2 for setuid, 3 for connect, 4 for an answer received; 0
    // means the link closed without an answer.
    if (child == 0) {
        if (setuid(uid) != 0)
            _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            _exit(3);
        (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char c;
        _exit(read(fd, &c, 1) <= 0 ? 0 : 4);  // closed without an answer
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Neither a frame nor a connection may remain after the refusal.
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(link.ConnectionCount(), 0u);
}

}  // namespace
