/*
 * Runs Server and Client end to end over Unix sockets in a temporary runtime directory named
 * through VELKOR_RUNTIME_DIR. It also runs the command-line client program as a child process and
 * checks its exit status and exact output. The fixture builds one address space, Line with branch
 * Dev holding two R4 leaves plus a text leaf Line.Name, which tests serve or extend. The tests
 * cover finding a server, file modes, bad and overlong requests, limits on peers, answer size and
 * idle or stalled connections, peers that trickle or send no valid answer, and registrations left
 * by a killed server. FakePeer stands in for a server when a test needs answers a real server
 * never gives.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include "velkor/opckit/Client.h"
#include "velkor/opckit/Server.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace velkor::opckit {
namespace {

const ServerIdentity kIdentity{"{6A1F3C52-0B7E-4D19-9C8A-2F51E07D4B13}", "Test.OPC", "Kiv", "OPC",
                               "2015.10.13"};

class Endpoint : public ::testing::Test {
protected:
    // The runtime directory must be set before any server starts, because servers and lookups both
    // use it. setenv overwrites any value inherited from the environment.
    void SetUp() override {
        runtime = dir / "run";
        setenv("VELKOR_RUNTIME_DIR", runtime.c_str(), 1);
        ASSERT_EQ(space.FinalConstruct('.'), kSpaceOk);
        ASSERT_EQ(space.AddBranch("Line"), kSpaceOk);
        ASSERT_EQ(space.AddBranch("Line.Dev"), kSpaceOk);
        for (const char* leaf : {"Line.Dev.T1", "Line.Dev.T2"}) {
            ASSERT_EQ(space.AddLeaf(leaf), kSpaceOk);
            ASSERT_EQ(space.SetCanonicalType(leaf, VT_R4), kSpaceOk);
        }
        ASSERT_EQ(space.AddLeaf("Line.Name"), kSpaceOk);
        ASSERT_EQ(space.SetCanonicalType("Line.Name", VT_BSTR), kSpaceOk);
    }
    // Removing the variable keeps this temporary directory from reaching later tests.
    void TearDown() override { unsetenv("VELKOR_RUNTIME_DIR"); }

    // Uses EXPECT instead of ASSERT because gtest's fatal assertions need a void function. On
    // failure the caller still gets the server, unstarted.
    std::unique_ptr<Server> StartServer(EndpointOptions options = {}) {
        auto server = std::make_unique<Server>(space, kIdentity, options);
        std::string error;
        EXPECT_EQ(server->Start(&error), kServerOk) << error;
        return server;
    }
    // A bare connection with no protocol handling, used to send raw bytes and watch how the server
    // reacts.
    int RawConnect(const std::string& path) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }
    // Whatever the server sends until it closes the connection.
    std::string ReadToEnd(int fd) {
        std::string all;
        char buf[4096];
        for (;;) {
            // recv returns 0 on an orderly close and a negative value on error, and both end the
            // read.
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return all;
            all.append(buf, static_cast<std::size_t>(n));
        }
    }

    testing::TempDir dir;
    std::string runtime;
    AddressSpace space;
};

TEST_F(Endpoint, ClientsFindTheServerBrowseAndRead) {
    auto server = StartServer();
    const std::string socketPath = FindServerSocket("Test.OPC");
    EXPECT_EQ(socketPath, server->SocketFile());
    // The class id is found when given in lower case too, so the lookup ignores letter case.
    EXPECT_EQ(FindServerSocket("", "{6a1f3c52-0b7e-4d19-9c8a-2f51e07d4b13}"), socketPath);
    struct stat st {};
    ASSERT_EQ(stat(socketPath.c_str(), &st), 0);
    // Both the socket and the descriptor file may be read and written by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(DescriptorPath(runtime, "Test.OPC").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(space.WriteValue("Line.Dev.T1", Variant::R4(1.5f)), kSpaceOk);
    ASSERT_EQ(space.WriteValue("Line.Name", Variant::Text("a\tb\\c\nd")), kSpaceOk);
    ASSERT_EQ(space.SetQuality("Line.Dev.T2", kQualityBad), kSpaceOk);

    Client client;
    ASSERT_EQ(client.Connect(socketPath), kClientOk);
    ServerIdentity id;
    ASSERT_EQ(client.Info(id), kClientOk);
    EXPECT_EQ(id.vendor, "Kiv");
    EXPECT_EQ(id.progId, "Test.OPC");
    std::vector<BrowseEntry> children;
    ASSERT_EQ(client.Browse("", children), kClientOk);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].fullName, "Line");
    ASSERT_EQ(client.Browse("Line", children), kClientOk);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_FALSE(children[0].isLeaf);
    EXPECT_TRUE(children[1].isLeaf);

    std::vector<ReadItem> items;
    // Reading a branch returns all three leaves beneath it, and each must match the space's own
    // value, quality and stamp.
    ASSERT_EQ(client.Read("Line", items), kClientOk);
    ASSERT_EQ(items.size(), 3u);
    LeafState expected;
    for (const ReadItem& item : items) {
        ASSERT_EQ(space.ReadLeaf(item.fullName, expected), kSpaceOk);
        EXPECT_EQ(item.state.value, expected.value) << item.fullName;
        EXPECT_EQ(item.state.quality, expected.quality) << item.fullName;
        EXPECT_EQ(item.state.timeStamp, expected.timeStamp) << item.fullName;
    }
    ASSERT_EQ(client.Read("Line.Dev.T2", items), kClientOk);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].state.quality, kQualityBad);
    // A refused call keeps the server's code and text, and a later successful call resets the code
    // to 0.
    EXPECT_EQ(client.Read("Line.None", items), kClientRefused);
    EXPECT_EQ(client.LastErrorCode(), kErrNotFound);
    EXPECT_EQ(client.LastError(), "no such leaf or branch");
    EXPECT_EQ(client.Browse("Line.Dev.T1", children), kClientRefused);
    EXPECT_EQ(client.LastErrorCode(), kErrNotFound);
    EXPECT_EQ(client.LastError(), "no such branch");
    ASSERT_EQ(client.Info(id), kClientOk);
    EXPECT_EQ(client.LastErrorCode(), 0);

    // Destroying the server removes its socket, after which a lookup by ProgID finds nothing.
    server.reset();
    EXPECT_EQ(access(socketPath.c_str(), F_OK), -1) << "the socket goes with the server";
    EXPECT_EQ(FindServerSocket("Test.OPC"), "");
}

TEST_F(Endpoint, OneServerPerProgId) {
    auto first = StartServer();
    Server second(space, kIdentity);
    std::string error;
    StartProblem problem;
    // The first server runs in this process, so the holder it names is this test's own pid.
    EXPECT_EQ(second.Start(&error, &problem), kServerInUse);
    EXPECT_EQ(problem.code, kServerInUse);
    EXPECT_EQ(problem.holder, getpid()) << "the holder, as its descriptor names it";
    EXPECT_FALSE(second.Serving());
    ServerIdentity bad = kIdentity;
    bad.version.clear();
    // An empty version, or a ProgID that could climb out of the runtime directory, is refused as a
    // bad identity.
    EXPECT_EQ(Server(space, bad).Start(), kServerBadIdentity);
    bad = kIdentity;
    bad.progId = "../x";
    EXPECT_EQ(Server(space, bad).Start(), kServerBadIdentity);
    EXPECT_EQ(FindServerSocket("Test.OPC"), first->SocketFile());
    // Once the name is free, a start that failed may be tried again.
    const std::string socket = first->SocketFile();
    first.reset();
    EXPECT_EQ(second.Start(&error, &problem), kServerOk) << error;
    EXPECT_EQ(problem.code, kServerOk);
    EXPECT_TRUE(second.Serving());
    // The retry takes the same socket path the first server had.
    EXPECT_EQ(FindServerSocket("Test.OPC"), socket);
}

TEST_F(Endpoint, GarbageGetsAnErrorAndAnOverlongRequestEndsTheConnection) {
    auto server = StartServer();
    const int fd = RawConnect(server->SocketFile());
    // The length 13 is given because the text holds a NUL byte. HELLO, READ with a NUL inside, and
    // INFO with an argument each get an error, and only the plain INFO is answered.
    const std::string garbage = std::string("HELLO\nREAD\0x\n", 13) + "INFO extra\n" + "INFO\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ASSERT_EQ(send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL), (ssize_t)garbage.size());
    std::string all;
    // Polls without blocking until END arrives, which closes the INFO answer.
    ASSERT_TRUE(testing::WaitUntil([&] {
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            all.append(buf, static_cast<std::size_t>(n));
        return all.find("END\n") != std::string::npos;
    }));
    // rfind from position 0 checks a prefix: three error lines in order, then the start of the
    // INFO answer.
    EXPECT_EQ(
        all.rfind("ERR 1 unknown request\nERR 1 unknown request\nERR 1 unknown request\nI\t", 0),
        0u)
        << all;
    // A request longer than kMaxRequestBytes gets error 3 and the connection is closed, which lets
    // ReadToEnd return.
    const std::string longLine(kMaxRequestBytes + 100, 'A');
    ASSERT_EQ(send(fd, longLine.data(), longLine.size(), MSG_NOSIGNAL), (ssize_t)longLine.size());
    EXPECT_EQ(ReadToEnd(fd), "ERR 3 request too long\n");
    close(fd);

    // A fresh client shows that the overlong request ended only its own connection.
    Client client;
    ASSERT_EQ(client.Connect(server->SocketFile()), kClientOk);
    ServerIdentity id;
    EXPECT_EQ(client.Info(id), kClientOk) << "the server serves on";
}

TEST_F(Endpoint, PeersOfAnotherUserAreRefused) {
    EndpointOptions options;
    // Any uid other than the test's own will do. The server closes the connection without a word,
    // and the INFO is never answered.
    options.allowedUid = geteuid() + 1;
    auto server = StartServer(options);
    const int fd = RawConnect(server->SocketFile());
    send(fd, "INFO\n", 5, MSG_NOSIGNAL);
    EXPECT_EQ(ReadToEnd(fd), "");
    close(fd);
    // The server counts the refusal after it has closed the connection.
    EXPECT_TRUE(testing::WaitUntil([&] { return server->Counters().refusedPeers == 1u; }));
    // The refused peer's INFO never counted as a request.
    EXPECT_EQ(server->Counters().requests, 0u);
}

TEST_F(Endpoint, AnswersAreBounded) {
    EndpointOptions options;
    // A 100-byte cap refuses the answer for all three leaves but still lets a single leaf through.
    options.maxAnswerBytes = 100;
    auto server = StartServer(options);
    Client client;
    ASSERT_EQ(client.Connect(server->SocketFile()), kClientOk);
    std::vector<ReadItem> items;
    EXPECT_EQ(client.Read("Line", items), kClientRefused);
    EXPECT_EQ(client.LastErrorCode(), kErrAnswerTooLarge);
    EXPECT_EQ(client.LastError(), "answer too large");
    EXPECT_EQ(client.Read("Line.Dev.T1", items), kClientOk);
}

// A server that is stopped keeps its socket listening, but once the backlog
// is full nobody is taken: the client gives up as on any other call, and a
// server started meanwhile finds the name held, both without waiting.
TEST_F(Endpoint, AServerThatTakesNoConnectionsIsNotWaitedForWithoutEnd) {
    // The test plays the stopped server itself, with a listener bound at the registered socket
    // path that never accepts.
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const std::string path = SocketPath(runtime, kIdentity.progId);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A backlog of 0 keeps the queue as short as the kernel allows. Non-blocking connects fill it
    // until one fails with EAGAIN.
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> queued;
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            close(fd);
            break;
        }
        queued.push_back(fd);
    }

    // The limit of 200 ms covers the whole call, so the client reports that it was not taken
    // instead of hanging.
    Client client(std::chrono::milliseconds(200));
    EXPECT_EQ(client.Connect(path), kClientIo);
    EXPECT_EQ(client.LastError(), "no connection taken within 200 ms");
    // A live listener at the path counts as a held name, so Start refuses it without waiting.
    Server second(space, kIdentity);
    std::string error;
    EXPECT_EQ(second.Start(&error), kServerInUse);
    EXPECT_EQ(error, "another server holds Test.OPC");
    {
        // The program has its own 10 s limit and exits with status 2 after it.
        testing::ChildProcess program(OPC_CLIENT_PROGRAM, {"--socket", path, "info"});
        EXPECT_EQ(program.Wait(), 2);
        EXPECT_EQ(program.Output(), "opc-client: no server answers at the socket " + path +
                                        ": no connection taken within 10 s\n");
    }
    // The queued connections and the listener are closed only after every check, so the backlog
    // stays full throughout.
    for (const int fd : queued)
        close(fd);
    close(listener);
}

// A peer at the server's socket that answers as it likes, one connection after
// another: `serve` gets each accepted connection after its request was read.
class FakePeer {
public:
    // ok_ records whether bind and listen worked. The thread starts either way, and on a socket
    // that does not listen accept fails, so the thread returns.
    FakePeer(const std::string& path, std::function<void(int fd)> serve)
        : serve_(std::move(serve)) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              listen(listener_, 4) == 0;
        // Connections are handled one at a time on this thread. The request line is consumed a
        // byte at a time up to its newline before serve sees the connection.
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0)
                    return;
                char c = 0;
                while (recv(fd, &c, 1, 0) == 1 && c != '\n') {
                }
                serve_(fd);
                close(fd);
            }
        });
    }
    // shutdown wakes the blocked accept with an error, which ends the thread. join comes before
    // close, so the descriptor number cannot be reused while the thread still holds it.
    ~FakePeer() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    bool Ok() const { return ok_; }

private:
    std::function<void(int)> serve_;
    int listener_ = -1;
    bool ok_ = false;
    std::thread thread_;
};

// A peer that sends its answer a byte at a time without ever ending a line:
// the request's limit holds for the whole request, not from byte to byte.
TEST_F(Endpoint, ATricklingAnswerEndsTheRequestAtItsLimit) {
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const std::string path = runtime + "/trickle.sock";
    // Declared before peer, so they outlive its thread, which the peer's destructor joins.
    std::atomic<bool> done{false}, capped{false};
    FakePeer peer(path, [&](int fd) {
        // Far beyond the client's limit: a client that still waits then has
        // let its limit start over.
        const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done) {
            if (std::chrono::steady_clock::now() > cap) {
                capped = true;
                return;
            }
            // One byte every 50 ms never ends a line, so only a limit on the whole answer stops
            // the client. A limit measured from byte to byte would restart forever.
            if (send(fd, "x", 1, MSG_NOSIGNAL) != 1)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    ASSERT_TRUE(peer.Ok());
    // The limit here is 300 ms. If capped is set, the client waited far past that limit.
    Client client(std::chrono::milliseconds(300));
    ASSERT_EQ(client.Connect(path), kClientOk);
    ServerIdentity id;
    EXPECT_EQ(client.Info(id), kClientIo);
    // Ends the peer's loop, so its destructor can join promptly.
    done = true;
    EXPECT_FALSE(capped);
    EXPECT_EQ(client.LastError(), "no whole answer within 300 ms");
}

// A server that fails a request is named with why, in words, never a code.
TEST_F(Endpoint, TheClientProgramSaysWhyTheServerGaveNoAnswer) {
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const std::string path = runtime + "/odd.sock";
    // Atomic because the peer's thread reads it while this loop changes it.
    std::atomic<int> mode{0};
    FakePeer peer(path, [&](int fd) {
        // Mode 0 closes right after the request, with no answer. Mode 1 answers with one line and
        // END that are not a valid answer.
        if (mode == 1) {
            const std::string odd = "Z\nEND\n";
            send(fd, odd.data(), odd.size(), MSG_NOSIGNAL);
        }
    });
    ASSERT_TRUE(peer.Ok());
    const std::string says[] = {
        "opc-client: the server at the socket " + path +
            " does not answer: it closed the connection before its answer was whole\n",
        "opc-client: the server at the socket " + path +
            " gave an answer that cannot be read: its answer does not keep to the protocol\n",
    };
    for (int m = 0; m < 2; ++m) {
        mode = m;
        // Each run of the program makes one connection, served under the mode set just before it.
        testing::ChildProcess program(OPC_CLIENT_PROGRAM, {"--socket", path, "info"});
        EXPECT_EQ(program.Wait(), 2);
        EXPECT_EQ(program.Output(), says[m]);
    }
}

// A peer that asks for a large answer and never reads it is dropped, while
// the writer goes on and other clients are served meanwhile.
TEST_F(Endpoint, APeerThatNeverReadsIsDroppedWithoutHoldingAnyoneUp) {
    // Five thousand extra leaves make the answer for a whole-tree read far larger than the small
    // receive buffer set below.
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(space.AddLeaf("Line.Dev.L" + std::to_string(i)), kSpaceOk);
    EndpointOptions options;
    options.stallLimit = std::chrono::milliseconds(300);
    auto server = StartServer(options);
    const int stuck = RawConnect(server->SocketFile());
    const int small = 4096;
    // A 4096-byte receive buffer on a peer that never reads fills quickly, so the server's sends
    // to it stall.
    setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Three requests are queued at once on the stuck connection, and the peer reads none of the
    // answers.
    const std::string requests = "READ \nREAD \nREAD \n";
    send(stuck, requests.data(), requests.size(), MSG_NOSIGNAL);

    Client other;
    ASSERT_EQ(other.Connect(server->SocketFile()), kClientOk);
    std::vector<ReadItem> items;
    int round = 0;
    // Each round writes a new value and reads it back through another client, which shows the
    // writer and other clients go on. The loop ends once the server has dropped the stuck peer
    // after its 300 ms stall limit.
    ASSERT_TRUE(testing::WaitUntil([&] {
        EXPECT_EQ(space.WriteValue("Line.Dev.T1", Variant::R4(static_cast<float>(++round))),
                  kSpaceOk);
        EXPECT_EQ(other.Read("Line.Dev.T1", items), kClientOk);
        return server->Counters().dropped == 1;
    }));
    ASSERT_EQ(items.size(), 1u);
    // A positive value shows the other client's reads returned values written in this loop.
    EXPECT_GT(items[0].state.value.fltVal, 0.0f);
    close(stuck);
}

TEST_F(Endpoint, TheClientProgramPrintsTheTree) {
    auto server = StartServer();
    ASSERT_EQ(space.WriteValue("Line.Dev.T1", Variant::R4(2.25f)), kSpaceOk);
    {
        testing::ChildProcess tree(OPC_CLIENT_PROGRAM, {"--progid", "Test.OPC", "tree"});
        ASSERT_TRUE(tree.Started());
        EXPECT_EQ(tree.Wait(), 0);
        // Branches end in a slash and each level indents two more spaces, listed in the order they
        // were added.
        EXPECT_EQ(tree.Output(), "Line/\n  Dev/\n    T1\n    T2\n  Name\n");
    }
    {
        testing::ChildProcess read(OPC_CLIENT_PROGRAM,
                                   {"--progid", "Test.OPC", "read", "Line.Dev"});
        EXPECT_EQ(read.Wait(), 0);
        // A read line is tab separated: name, value, type, quality, then further fields.
        EXPECT_NE(read.Output().find("Line.Dev.T1\t2.25\tVT_R4\tGOOD\t"), std::string::npos)
            << read.Output();
    }
    {
        // A ProgID with no server exits with status 2.
        testing::ChildProcess missing(OPC_CLIENT_PROGRAM, {"--progid", "None.OPC", "info"});
        EXPECT_EQ(missing.Wait(), 2);
    }
    {
        // A class id in lower case still finds the same server.
        testing::ChildProcess byClassId(
            OPC_CLIENT_PROGRAM, {"--clsid", "{6a1f3c52-0b7e-4d19-9c8a-2f51e07d4b13}", "info"});
        EXPECT_EQ(byClassId.Wait(), 0);
        EXPECT_EQ(byClassId.Output().rfind("ProgID: Test.OPC\n", 0), 0u) << byClassId.Output();
    }
    // A name the server does not hold: the name and the server's reason, no code.
    struct Missing {
        std::vector<std::string> args;
        std::string says;
    } const missing[] = {
        {{"--progid", "Test.OPC", "browse", "Line.None"}, "Line.None: no such branch"},
        {{"--progid", "Test.OPC", "tree", "Line.Dev.T1"}, "Line.Dev.T1: no such branch"},
        {{"--progid", "Test.OPC", "read", "Line.None"}, "Line.None: no such leaf or branch"},
    };
    // A name the server refuses exits with status 1, distinct from the 2 used for no server or
    // wrong usage.
    for (const Missing& m : missing) {
        testing::ChildProcess client(OPC_CLIENT_PROGRAM, m.args);
        EXPECT_EQ(client.Wait(), 1) << m.says;
        EXPECT_EQ(client.Output(), "opc-client: " + m.says + "\n");
    }
    // Wrong invocations: one line that names the mistake, nothing asked of the server.
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } const cases[] = {
        {{"--bogus", "info"}, "opc-client: unknown option --bogus"},
        {{"--progid"}, "opc-client: option --progid needs a value"},
        {{"--help=1", "info"}, "opc-client: option --help takes no value"},
        {{}, "opc-client: no command"},
        {{"frob"}, "opc-client: unknown command frob"},
        {{"info", "extra"}, "opc-client: unexpected argument extra"},
        {{"read", "a", "b"}, "opc-client: unexpected argument b"},
        {{"--clsid", "bad", "info"}, "opc-client: --clsid bad: not a class id"},
        {{"--progid", "", "info"}, "opc-client: --progid: no ProgID given"},
        {{"--socket=", "info"}, "opc-client: --socket: no socket given"},
        {{"--clsid", "{6A1F3C52-0B7E-4D19-9C8A-2F51E07D4B1X}", "info"},
         "opc-client: --clsid {6A1F3C52-0B7E-4D19-9C8A-2F51E07D4B1X}: not a class id"},
    };
    // Each wrong invocation exits with 2 and prints exactly one line, beginning with the expected
    // text.
    for (const Case& c : cases) {
        testing::ChildProcess wrong(OPC_CLIENT_PROGRAM, c.args);
        EXPECT_EQ(wrong.Wait(), 2) << c.says;
        EXPECT_EQ(wrong.Output().rfind(c.says, 0), 0u) << wrong.Output();
        EXPECT_EQ(std::count(wrong.Output().begin(), wrong.Output().end(), '\n'), 1);
    }
}

// Connections left open asking nothing: the server serves its limit of them
// and tells the next client why it turns it away (the server is busy, not
// broken); once they have been idle for its limit they are closed and
// clients get in again.
TEST_F(Endpoint, IdleConnectionsAreClosedAndTheClientPastTheLimitIsToldWhy) {
    EndpointOptions options;
    // With an hour's idle limit, the first batch stays open for the whole first block.
    options.idleLimit = std::chrono::hours(1);
    {
        auto server = StartServer(options);
        std::vector<int> idle;
        for (std::size_t i = 0; i < options.maxClients; ++i)
            idle.push_back(RawConnect(server->SocketFile()));
        // Waiting until all are accepted makes the program the first client past maxClients.
        ASSERT_TRUE(
            testing::WaitUntil([&] { return server->Counters().accepted == options.maxClients; }));
        testing::ChildProcess turned(OPC_CLIENT_PROGRAM, {"--progid", "Test.OPC", "tree"});
        EXPECT_EQ(turned.Wait(), 2);
        EXPECT_EQ(turned.Output(),
                  "opc-client: the server Test.OPC turned the connection away (too many clients: "
                  "all 32 connections are in use): other programs hold every connection it "
                  "serves at once; it closes a connection that asks nothing for 10 s, try again "
                  "then\n");
        // Closing the idle connections and leaving the block destroys this server, which frees the
        // ProgID for the next one.
        for (const int fd : idle)
            close(fd);
    }
    // With a 200 ms limit the server closes each idle connection, naming the limit in error 6.
    options.idleLimit = std::chrono::milliseconds(200);
    auto server = StartServer(options);
    std::vector<int> idle;
    for (std::size_t i = 0; i < options.maxClients; ++i)
        idle.push_back(RawConnect(server->SocketFile()));
    // Each idle one is told why it is closed, and is.
    for (const int fd : idle) {
        EXPECT_EQ(ReadToEnd(fd), "ERR 6 closed: no request for 200 ms\n");
        close(fd);
    }
    // Once the idle connections are gone, a new client is served again.
    testing::ChildProcess tree(OPC_CLIENT_PROGRAM, {"--progid", "Test.OPC", "tree"});
    EXPECT_EQ(tree.Wait(), 0) << tree.Output();
    EXPECT_EQ(tree.Output(), "Line/\n  Dev/\n    T1\n    T2\n  Name\n");
}

// Every name is served under one that keeps it, and a client reads every
// value the server sends: a NaN or the largest single in one leaf hides no
// other leaf.
TEST_F(Endpoint, TheClientProgramReadsEscapedNamesAndEveryFloat) {
    // Names and values pair by index: the escaped dotted name holds NaN, the tab name the largest
    // float, Max holds 1.5 and Inf holds minus infinity.
    const std::string names[] = {EscapeNameElement("Темп.вход"), EscapeNameElement("a\tb"), "Max",
                                 "Inf"};
    const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::max(), 1.5f,
                            -std::numeric_limits<float>::infinity()};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string leaf = "Line.Dev." + names[i];
        ASSERT_EQ(space.AddLeaf(leaf), kSpaceOk) << leaf;
        ASSERT_EQ(space.SetCanonicalType(leaf, VT_R4), kSpaceOk);
        ASSERT_EQ(space.WriteValue(leaf, Variant::R4(values[i])), kSpaceOk);
    }
    auto server = StartServer();
    testing::ChildProcess tree(OPC_CLIENT_PROGRAM, {"--progid", "Test.OPC", "tree", "Line.Dev"});
    EXPECT_EQ(tree.Wait(), 0);
    // With a branch named, tree lists that branch's children flat, in the order they were added,
    // each in its escaped form.
    EXPECT_EQ(tree.Output(), "T1\nT2\nТемп\\.вход\na\\tb\nMax\nInf\n");
    testing::ChildProcess read(OPC_CLIENT_PROGRAM, {"--progid", "Test.OPC", "read", "Line.Dev"});
    EXPECT_EQ(read.Wait(), 0) << read.Output();
    // NaN, the largest float and minus infinity each print as text and hide no following line. T1
    // still reads 0, its starting value.
    for (const char* line :
         {"Line.Dev.Темп\\.вход\tnan\tVT_R4\tGOOD\t",
          "Line.Dev.a\\tb\t3.4028235e+38\tVT_R4\tGOOD\t", "Line.Dev.Max\t1.5\tVT_R4\tGOOD\t",
          "Line.Dev.Inf\t-inf\tVT_R4\tGOOD\t", "Line.Dev.T1\t0\tVT_R4\t"})
        EXPECT_NE(read.Output().find(line), std::string::npos) << line << "\n" << read.Output();
    // The escaped name, as tree and browse show it, names the leaf.
    testing::ChildProcess one(OPC_CLIENT_PROGRAM,
                              {"--progid", "Test.OPC", "read", "Line.Dev.Темп\\.вход"});
    // The escaped form shown by tree is accepted back as a name, and the line it reads starts with
    // that name.
    EXPECT_EQ(one.Wait(), 0);
    EXPECT_EQ(one.Output().rfind("Line.Dev.Темп\\.вход\tnan\t", 0), 0u) << one.Output();
}

// A killed server leaves its descriptor and its socket behind: no server runs
// there all the same, and the client says so, naming the process that ended,
// rather than that the server does not answer. The next server takes over.
TEST_F(Endpoint, ARegistrationLeftByAKilledServerIsNoServer) {
    // The server runs in a child process, so it can be killed without any cleanup.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Server server(space, kIdentity);
        // _exit skips the exit handlers the child inherited from the test process.
        if (server.Start() != kServerOk)
            _exit(1);
        // pause keeps the child alive until the parent kills it.
        for (;;)
            pause();
    }
    int status = 0;
    bool exited = false;
    // Waits until the registration names the child or the child has exited, whichever comes first.
    const bool registered = testing::WaitUntil([&] {
        exited = waitpid(child, &status, WNOHANG) == child;
        return exited || FindServer("Test.OPC").pid == child;
    });
    // SIGKILL gives no chance to remove the descriptor or the socket, which is exactly the state
    // under test.
    if (!exited) {
        kill(child, SIGKILL);
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    ASSERT_TRUE(registered && !exited) << "the server in the child did not start";
    const ServerRegistration left = FindServer("Test.OPC");
    struct stat st {};
    EXPECT_EQ(lstat(left.socket.c_str(), &st), 0) << "its socket is left";
    // The registration still names a socket, but ended marks its process as gone, so
    // FindServerSocket gives nothing.
    EXPECT_TRUE(left.ended);
    EXPECT_EQ(FindServerSocket("Test.OPC"), "");

    const std::string ended = " is running (process " + std::to_string(child) +
                              ", which registered it in " + runtime + ", has ended)\n";
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } const cases[] = {
        {{"info"}, "opc-client: no server Test.OPC" + ended},
        {{"--clsid", kIdentity.clsid, "read"}, "opc-client: no server " + kIdentity.clsid + ended},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The info case needs --progid, while the other case names the server by class id.
        if (args.front() == "info")
            args.insert(args.begin(), {"--progid", "Test.OPC"});
        testing::ChildProcess client(OPC_CLIENT_PROGRAM, args);
        EXPECT_EQ(client.Wait(), 2) << c.says;
        EXPECT_EQ(client.Output(), c.says);
    }

    // A new server replaces the stale registration.
    auto server = StartServer();
    EXPECT_FALSE(FindServer("Test.OPC").ended);
    EXPECT_EQ(FindServerSocket("Test.OPC"), server->SocketFile());
}

// A server that publishes nothing yet: the client says so instead of printing
// nothing, and for the suite's server how to make it publish.
TEST_F(Endpoint, TheClientProgramSaysWhenTheServerHoldsNoTags) {
    AddressSpace empty;
    ASSERT_EQ(empty.FinalConstruct('.'), kSpaceOk);
    // A second identity with another ProgID and class id, for which the program adds a hint on how
    // to make its server publish.
    ServerIdentity suite = kIdentity;
    suite.progId = "Kiv.NxxxOPC";
    suite.clsid = "{0D6C7F3E-5B1A-4E2C-8F47-93A1B6C2D850}";
    struct Case {
        ServerIdentity identity;
        std::vector<std::string> args;
        std::string says;
        int status = 0;  // 1 when a name was asked for: the server has none
    };
    const std::string hint =
        "; KivNxxxServiceWork publishes its devices' tags once its OPC server runs (menu "
        "\"Действия > Работа с OPC > Запуск OPC-сервера\", or started with --opc-server)";
    const Case cases[] = {
        {kIdentity, {"--progid", "Test.OPC", "tree"}, "the server Test.OPC holds no tags yet"},
        {kIdentity, {"--progid", "Test.OPC", "browse"}, "the server Test.OPC holds no tags yet"},
        {suite, {"tree"}, "the server Kiv.NxxxOPC holds no tags yet" + hint},
        {suite, {"read"}, "the server Kiv.NxxxOPC holds no tags yet" + hint},
        {suite, {"browse", "COM21_15"}, "the server Kiv.NxxxOPC holds no tags yet" + hint, 1},
        {suite, {"tree", "COM21_15"}, "the server Kiv.NxxxOPC holds no tags yet" + hint, 1},
        {suite, {"read", "COM21_15"}, "the server Kiv.NxxxOPC holds no tags yet" + hint, 1},
        {kIdentity,
         {"--progid", "Test.OPC", "read", "COM21_15"},
         "the server Test.OPC holds no tags yet",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        // Each case gets its own server on the empty space. The server is destroyed at the end of
        // the iteration, which frees the ProgID for the next case.
        Server server(empty, c.identity, {});
        std::string error;
        ASSERT_EQ(server.Start(&error), kServerOk) << error;
        testing::ChildProcess client(OPC_CLIENT_PROGRAM, c.args);
        // Listing or reading the whole empty tree still exits with 0.
        EXPECT_EQ(client.Wait(), c.status);
        EXPECT_EQ(client.Output(), "opc-client: " + c.says + "\n");
    }
}

}  // namespace
}  // namespace velkor::opckit
