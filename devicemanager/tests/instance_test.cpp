// The one-copy rule in one process: the running copy's socket against peers
// that send garbage, nothing, or the query in pieces (on the virtual clock),
// and a later start that refuses a socket it cannot trust.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "velkor/devicemanager/app/single_instance.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"

namespace {

using namespace std::chrono_literals;
using velkor::instance_server;
using velkor::instance_start;
using velkor::single_instance;

// Each test process gets a shared memory prefix with its own pid and a runtime folder inside its
// temporary directory. The lock and socket names therefore differ from those used by tests or
// copies of the program running in other processes.
class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VELKOR_SHM_PREFIX", ("dmins" + std::to_string(getpid()) + "-").c_str(), 1);
        setenv("VELKOR_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    }
    void TearDown() override {
        // The lock is unlinked by its prefixed name while the prefix variable is still set, so the
        // name removed is the one the test used.
        shm_unlink(velkor::ipc::SharedMemoryName(single_instance::lock_base).c_str());
        unsetenv("VELKOR_SHM_PREFIX");
        unsetenv("VELKOR_RUNTIME_DIR");
    }

    // A blocking client connected to `path`, -1 when it cannot connect.
    static int Connect(const std::string& path) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        // A 30-second receive limit makes ReadAll give up on a server that never closes the
        // connection, instead of hanging the test.
        timeval limit{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    }
    static void Send(int fd, std::string_view text) {
        // MSG_NOSIGNAL makes a send to a peer that already closed return an error instead of
        // raising SIGPIPE and ending the test process. The ASSERT only returns from this helper.
        ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // Everything the server sends until it closes the connection.
    static std::string ReadAll(int fd) {
        std::string all;
        char buffer[64];
        // The loop stops when recv returns 0 (the server closed) or -1 (an error or the 30-second
        // limit). So an empty result means the server closed without replying.
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            all.append(buffer, static_cast<std::size_t>(n));
        close(fd);
        return all;
    }

    velkor::testing::TempDir dir_;
};

TEST_F(InstanceTest, PeersOfGarbageOrSilenceAreDroppedAndTheQueryIsStillAnswered) {
    // With the virtual clock in scope, the server's per-connection time limit passes only when the
    // test calls clock.Advance, never by real time.
    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock scoped(clock);
    auto server = instance_server::listen(dir_ / "s.sock");
    ASSERT_NE(server, nullptr);
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "s.sock").c_str(), &st), 0);
    // The socket file is made with mode 0600, so only its owner may connect.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int raised = 0;
    server->set_raise([&] { ++raised; });

    const int garbage = Connect(dir_ / "s.sock");
    const int silent = Connect(dir_ / "s.sock");
    const int pieces = Connect(dir_ / "s.sock");
    // This line is not the query word, so the server drops this peer at once.
    Send(garbage, "KivPanel_WRITER_OR_READEX\n");
    const std::string_view word = single_instance::query_word;
    // Only the first five bytes of the query are sent, leaving the server holding a partial query.
    Send(pieces, word.substr(0, 5));
    // None of them makes serve() wait.
    EXPECT_EQ(server->serve(), 0);
    // The garbage peer was closed without any reply. The silent and the partial peers are still
    // held, hence two connections.
    EXPECT_EQ(ReadAll(garbage), "");
    EXPECT_EQ(server->connections().size(), 2u);

    Send(pieces, word.substr(5));
    // Once the rest of the query arrives, this pass answers one query. The reply is the query word
    // itself, and the raise callback runs exactly once.
    EXPECT_EQ(server->serve(), 1);
    EXPECT_EQ(ReadAll(pieces), word);
    EXPECT_EQ(raised, 1);

    // The silent one goes when its time is up.
    clock.Advance(instance_server::connection_limit);
    // After the clock moves by the whole connection limit, the silent peer is closed, so its read
    // returns nothing.
    EXPECT_EQ(server->serve(), 0);
    EXPECT_TRUE(server->connections().empty());
    EXPECT_EQ(ReadAll(silent), "");

    // A crowd of silent peers keeps only the newest few waiting.
    std::vector<int> crowd;
    // This loop opens max_connections + 3 silent peers, serving after each one. The server caps
    // what it holds at max_connections, so three peers have been dropped.
    for (std::size_t i = 0; i < instance_server::max_connections + 3; ++i) {
        crowd.push_back(Connect(dir_ / "s.sock"));
        server->serve();
    }
    EXPECT_EQ(server->connections().size(), instance_server::max_connections);
    for (const int fd : crowd)
        close(fd);

    // Destroying the server removes its socket file, so the stat below fails.
    server.reset();
    EXPECT_NE(stat((dir_ / "s.sock").c_str(), &st), 0);
}

TEST_F(InstanceTest, ASecondStartInTheSameUserBringsTheFirstForward) {
    single_instance first;
    ASSERT_EQ(first.start(), instance_start::first);
    ASSERT_NE(first.server(), nullptr);
    // The socket is placed in the runtime folder under the lock's base name plus a suffix.
    EXPECT_EQ(first.server()->path().rfind(dir_ / "run/KivPanel_WRITER_OR_READER.", 0), 0u);
    std::atomic<int> raised{0};
    first.server()->set_raise([&] { ++raised; });
    std::atomic<bool> stop{false};
    std::thread serving([&] {
        while (!stop)
            first.server()->wait_and_serve(20ms);
    });
    // This starts at any value other than forwarded, so the loop runs at least once.
    instance_start second_found = instance_start::unguarded;
    // A machine too busy to answer within the limit gives no_answer: try again.
    for (int attempt = 0; attempt < 3 && second_found != instance_start::forwarded; ++attempt) {
        single_instance second;
        second_found = second.start();
        // A start that forwarded to the first copy does not listen itself.
        EXPECT_EQ(second.server(), nullptr);
    }
    stop = true;
    serving.join();
    EXPECT_EQ(second_found, instance_start::forwarded);
    EXPECT_GE(raised.load(), 1);
}

TEST_F(InstanceTest, ALockThatCannotBeMadeLetsTheProgramStartUnguarded) {
    const std::string name = velkor::ipc::SharedMemoryName(single_instance::lock_base);
    // An object is put under the lock's name with mode 0644 before the start. The start refuses
    // it, reports unguarded with a message on stderr, and makes no server.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0644), 0);
    close(fd);
    single_instance start;
    testing::internal::CaptureStderr();
    EXPECT_EQ(start.start(), instance_start::unguarded);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("KivDeviceManager: the lock"),
              std::string::npos);
    EXPECT_EQ(start.server(), nullptr);
}

// What a later start reads from the lock and must not trust.
TEST_F(InstanceTest, ASocketThatIsNotSurelyOursIsNeverAsked) {
    const std::string base = "ask.lock";
    // chmod repeats each folder's mode because the umask may have narrowed what mkdir set. "open"
    // is reachable by others; "private" is reachable by the owner only.
    ASSERT_EQ(mkdir((dir_ / "open").c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir_ / "open").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ / "private").c_str(), 0700), 0);
    auto open_socket = instance_server::listen(dir_ / "open/s.sock");
    auto private_socket = instance_server::listen(dir_ / "private/s.sock");
    ASSERT_TRUE(open_socket && private_socket);
    velkor::testing::WriteFile(dir_ / "private/file", "x");
    const std::string me = std::to_string(getpid());

    // Each case is a lock text the asker must reject. The accepted form is this process's id on
    // the first line, then the socket's absolute path ending in a newline. "served by another
    // process" names pid 1 instead of this one.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"process id only", me},
        {"no path line end", me + "\n" + (dir_ / "private/s.sock")},
        {"relative path", me + "\nprivate/s.sock\n"},
        {"missing socket", me + "\n" + (dir_ / "private/none.sock") + "\n"},
        {"regular file", me + "\n" + (dir_ / "private/file") + "\n"},
        {"folder others reach", me + "\n" + (dir_ / "open/s.sock") + "\n"},
        {"served by another process", "1\n" + (dir_ / "private/s.sock") + "\n"},
        {"bad process id", "x1\n" + (dir_ / "private/s.sock") + "\n"},
    };
    // Both sockets are served all along: a case fails only by its check.
    std::atomic<int> answered{0};
    private_socket->set_raise([&] { ++answered; });
    open_socket->set_raise([&] { ++answered; });
    std::atomic<bool> stop{false};
    std::thread serving([&] {
        while (!stop) {
            private_socket->wait_and_serve(5ms);
            open_socket->wait_and_serve(5ms);
        }
    });
    velkor::ipc::InstanceLock lock;
    // A lock of its own base name is taken here, so its text can be rewritten for each case.
    ASSERT_EQ(lock.Take(base, "test"), velkor::ipc::InstanceLock::Result::kTaken);
    for (const auto& c : cases) {
        ASSERT_TRUE(lock.Write(c.text));
        // A short limit is enough here, because a rejected case must not reach either socket. The
        // answered count stays 0 at the end of the loop.
        EXPECT_FALSE(velkor::ask_running_instance(base, 100ms)) << c.what;
    }
    EXPECT_EQ(answered.load(), 0);
    // The same socket named rightly is asked (generous limit: a busy machine).
    ASSERT_TRUE(lock.Write(me + "\n" + (dir_ / "private/s.sock") + "\n"));
    EXPECT_TRUE(velkor::ask_running_instance(base, 30s));
    // No lock at all.
    lock.Release();
    // Once the lock is released, there is nothing to read, and asking fails.
    EXPECT_FALSE(velkor::ask_running_instance(base, 50ms));
    stop = true;
    serving.join();
    // Across all the cases, only the correctly named socket was ever raised.
    EXPECT_EQ(answered.load(), 1);
}

TEST_F(InstanceTest, APathTooLongForASocketIsRefused) {
    std::string error;
    // A 201-byte path exceeds the Linux sun_path field of 108 bytes, so listen returns null and
    // gives an error that mentions the length.
    EXPECT_EQ(instance_server::listen("/" + std::string(200, 'a'), &error), nullptr);
    EXPECT_NE(error.find("too long"), std::string::npos);
}

}  // namespace
