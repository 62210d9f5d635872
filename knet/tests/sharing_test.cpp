// Several driver instances sharing one runtime directory behave as several
// processes: one serves, the others are its clients.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "knet/core/driver.h"
#include "knet/core/wire.h"
#include "knet_test_support.h"
#include "velkor/testing/LockHolder.h"

namespace knet {
namespace {

using Fam = sim::knetmod::Family;
using sim::knetmod::Module;
using velkor::testing::LockHolder;
using velkor::testing::TempDir;
using velkor::testing::WaitUntil;

// Reply time-out of the opens and requests: room for a busy machine.
constexpr std::uint32_t kSharedReply = 10000;

class SharingTest : public ::testing::Test {
protected:
    void SetUp() override {
        module = std::make_unique<Module>(testing::ModuleOf(Fam::E622));
        ASSERT_TRUE(module->Start());
    }
    std::unique_ptr<Driver> Make() {
        return std::make_unique<Driver>(testing::TestOptions(kFamilyE622, dir.Path()));
    }
    std::int32_t OpenOn(Driver& d, std::uint32_t index = 0) {
        return d.Open(index, 10000, kSharedReply, "127.0.0.1", module->Port());
    }
    TempDir dir;
    std::unique_ptr<Module> module;
};

TEST_F(SharingTest, ClientCountsOpensAndSharesTheRing) {
    auto server = Make();
    ASSERT_EQ(OpenOn(*server, 3), kOk);
    auto client = Make();
    // The client learns the state during its start.
    EXPECT_EQ(client->GetReady(3), kReady);
    EXPECT_TRUE(client->ConnectedClient());
    EXPECT_EQ(client->GetReady(4), kClosed);
    // Only a ready device can be opened by a client: another process serves
    // the family, and that is said, naming it.
    EXPECT_EQ(OpenOn(*client, 4), kServedElsewhere);
    const auto notes = client->Notes();
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) {
        return n.rfind("knet E622: device 4 cannot be opened by this process: ", 0) == 0 &&
               n.find(" serves the E622 modules and has not opened it") != std::string::npos;
    })) << ::testing::PrintToString(notes);
    ASSERT_EQ(OpenOn(*client, 3), kOk);

    AdcInfo a{}, b{};
    ASSERT_EQ(server->Buffer(3, 0, &a), kOk);
    ASSERT_EQ(client->Buffer(3, 0, &b), kOk);
    ASSERT_EQ(client->Start(3, kSharedReply, &b), kOk);
    ASSERT_TRUE(WaitUntil([&] {
        AdcInfo now{};
        client->GetData(3, 0, &now);
        return now.Flag > 400;
    }));
    ASSERT_EQ(client->Stop(3, kSharedReply, &b), kOk);
    AdcInfo sa{}, cb{};
    ASSERT_EQ(server->GetData(3, 0, &sa), kOk);
    ASSERT_EQ(client->GetData(3, 0, &cb), kOk);
    EXPECT_EQ(sa.Pointer, cb.Pointer);
    EXPECT_EQ(sa.Flag, cb.Flag);
    const auto* ra = reinterpret_cast<const std::int16_t*>(a.BufferADC64);
    const auto* rb = reinterpret_cast<const std::int16_t*>(b.BufferADC64);
    EXPECT_NE(ra, rb);  // two mappings of one ring
    EXPECT_EQ(std::memcmp(ra, rb, std::size_t{cb.Pointer} * 2), 0);

    // The client's last close never reaches the module.
    ASSERT_EQ(client->Close(3, kSharedReply), kOk);
    EXPECT_EQ(server->GetReady(3), kReady);
    EXPECT_EQ(client->GetReady(3), kReady);
    EXPECT_EQ(module->GetStats().commandConnections, 1);

    // The serving process goes: the client sees every device closed and can
    // take over with its next open.
    server.reset();
    ASSERT_TRUE(WaitUntil([&] { return !client->ConnectedClient(); }));
    EXPECT_EQ(client->GetReady(3), kClosed);
    ASSERT_TRUE(WaitUntil([&] { return OpenOn(*client, 3) == kOk; }));
    EXPECT_TRUE(client->Serving());
    EXPECT_EQ(client->Close(3, kSharedReply), kOk);
}

TEST_F(SharingTest, CommandLockIsHeldAcrossProcessesWithALimitedWait) {
    // The client's lock waits run out; the server's later wait must not.
    Options patient = testing::TestOptions(kFamilyE622, dir.Path());
    patient.lockWaitMs = 20000;
    auto server = std::make_unique<Driver>(patient);
    ASSERT_EQ(OpenOn(*server), kOk);
    auto client = Make();
    ASSERT_EQ(OpenOn(*client), kOk);

    ASSERT_EQ(server->LockCommands(0), kOk);
    AdcInfo info{};
    // Waits in the serving process's queue; the wait has an end.
    EXPECT_EQ(client->LockCommands(0), kTimedOut);
    ASSERT_EQ(server->UnLockCommands(0), kOk);
    // The grant that came after the client gave up was handed back at once:
    // the lock is free for whoever asks next.
    ASSERT_TRUE(WaitUntil([&] {
        if (server->LockCommands(0) != kOk)
            return false;
        server->UnLockCommands(0);
        return true;
    }));
    ASSERT_EQ(client->LockCommands(0), kOk);
    std::int32_t serverLock = -1;
    std::thread waiter([&] { serverLock = server->LockCommands(0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client->GetDigInput(0, kSharedReply, &info), kOk);  // the holder goes on
    ASSERT_EQ(client->UnLockCommands(0), kOk);
    waiter.join();
    EXPECT_EQ(serverLock, kOk);
    EXPECT_EQ(server->UnLockCommands(0), kOk);
}

// A lock one process has held for the whole lock wait is another program's
// use of the module: a process waiting for it is told so (17) instead of
// running out of time as if the serving process had not answered, and while
// the hold lasts its other requests for the device are answered so at once.
TEST_F(SharingTest, ALockHeldForTheWholeWaitIsSaidToBeAnotherProcesss) {
    auto server = Make();
    ASSERT_EQ(OpenOn(*server), kOk);
    auto client = Make();
    ASSERT_EQ(OpenOn(*client), kOk);
    ASSERT_EQ(server->LockCommands(0), kOk);
    EXPECT_EQ(client->LockCommands(0), kLockedElsewhere);
    AdcInfo info{};
    EXPECT_EQ(client->GetDigInput(0, kSharedReply, &info), kLockedElsewhere);
    const auto notes = server->Notes();
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
        return n.rfind("knet E622: device 0: process ", 0) == 0 &&
               n.find(" has held its command lock for 1500 ms; the requests of process ") !=
                   std::string::npos;
    })) << ::testing::PrintToString(notes);
    // The holder goes on; once it lets go the lock is the other's again.
    EXPECT_EQ(server->GetDigInput(0, kSharedReply, &info), kOk);
    ASSERT_EQ(server->UnLockCommands(0), kOk);
    EXPECT_EQ(client->LockCommands(0), kOk);
    EXPECT_EQ(client->GetDigInput(0, kSharedReply, &info), kOk);
    EXPECT_EQ(client->UnLockCommands(0), kOk);
}

TEST_F(SharingTest, ClientDeathReleasesItsLock) {
    auto server = Make();
    ASSERT_EQ(OpenOn(*server), kOk);
    auto client = Make();
    ASSERT_EQ(OpenOn(*client), kOk);
    ASSERT_EQ(client->LockCommands(0), kOk);
    client.reset();
    EXPECT_EQ(server->LockCommands(0), kOk);
    EXPECT_EQ(server->UnLockCommands(0), kOk);
}

TEST_F(SharingTest, SimultaneousOpensElectOneServer) {
    std::vector<std::unique_ptr<Driver>> drivers;
    for (int i = 0; i < 4; ++i)
        drivers.push_back(Make());
    for (auto& d : drivers)
        EXPECT_EQ(d->GetReady(0), kClosed);  // all started, none serving
    std::vector<std::int32_t> results(drivers.size(), -1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < drivers.size(); ++i)
        threads.emplace_back([&, i] { results[i] = OpenOn(*drivers[i]); });
    for (auto& t : threads)
        t.join();
    int serving = 0, ok = 0;
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        serving += drivers[i]->Serving() ? 1 : 0;
        ok += results[i] == kOk ? 1 : 0;
    }
    EXPECT_EQ(serving, 1);
    EXPECT_GE(ok, 1);
    // The losers become clients of the winner.
    for (auto& d : drivers) {
        if (!d->Serving()) {
            EXPECT_TRUE(WaitUntil([&] { return d->ConnectedClient(); }));
        }
    }
    EXPECT_EQ(module->GetStats().commandConnections, 1);
}

// A raw peer on the family's socket, speaking frames by hand.
class RawPeer {
public:
    explicit RawPeer(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawPeer() { close(fd_); }
    bool Connected() const { return connected_; }
    void Send(const std::vector<std::uint8_t>& bytes) { ASSERT_TRUE(TrySend(bytes)); }
    // False when the serving process has closed the connection.
    bool TrySend(const std::vector<std::uint8_t>& bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Reads frames until one of `type` arrives; false on end of stream.
    bool ReadUntil(std::uint8_t type, Frame* out = nullptr) {
        for (;;) {
            Frame f;
            if (!ReadAll(f.bytes.data(), 2))
                return false;
            if (f.Length() < 8 || !ReadAll(f.bytes.data() + 2, f.Length() - 2u))
                return false;
            if (f.Type() == type) {
                if (out)
                    *out = f;
                return true;
            }
        }
    }

private:
    bool ReadAll(std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t r = read(fd_, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

std::vector<std::uint8_t> RawFrame(std::uint16_t length, std::uint8_t type, std::uint8_t cls,
                                   std::uint32_t index) {
    std::vector<std::uint8_t> b(length < 8 ? 8 : length, 0);
    Put16(b.data(), 0, length);
    b[2] = type;
    b[3] = cls;
    Put32(b.data(), 4, index);
    return b;
}

TEST_F(SharingTest, ServerDropsOnlyThePeerThatSendsABadFrame) {
    auto server = Make();
    ASSERT_EQ(OpenOn(*server), kOk);
    const std::string path = server->RuntimeDir() + "/knet_ipc_pipe.E622";
    const struct {
        const char* what;
        std::vector<std::uint8_t> frame;
    } bad[] = {
        {"length 7", RawFrame(7, kReqGetInfo, kFromClient, 0)},
        {"length 2057", RawFrame(2057, kReqPutData, kFromClient, 0)},
        {"wrong length for the type", RawFrame(12, kReqGetInfo, kFromClient, 0)},
        {"request 29 from a client", RawFrame(520, kReqReceiveCommand, kFromClient, 0)},
    };
    for (const auto& c : bad) {
        RawPeer peer(path);
        ASSERT_TRUE(peer.Connected()) << c.what;
        ASSERT_TRUE(peer.ReadUntil(kMsgSnapshotEnd)) << c.what;
        peer.Send(c.frame);
        EXPECT_FALSE(peer.ReadUntil(0xEE)) << c.what;  // the server closed it
    }
    RawPeer good(path);
    ASSERT_TRUE(good.ReadUntil(kMsgSnapshotEnd));
    // A frame of class 1 and a device index of 138 are ignored; the peer stays.
    good.Send(RawFrame(8, kReqGetInfo, kFromServer, 0));
    good.Send(RawFrame(8, kReqGetInfo, kFromClient, 138));
    good.Send(RawFrame(8, kReqDigInput, kFromClient, 0));
    Frame answer;
    ASSERT_TRUE(good.ReadUntil(kReqDigInput, &answer));
    EXPECT_EQ(answer.Length(), 24);
    EXPECT_EQ(answer.U32(8), 0u);
    EXPECT_EQ(answer.U32(16), 0xA5u);
    EXPECT_EQ(server->GetReady(0), kReady);
}

// A settings block that a client of another build sends unchecked is refused
// by the serving process, which names the sender; nothing of it is taken and
// the stream runs on.
TEST_F(SharingTest, AnUncheckedSettingsBlockIsRefusedByTheServingProcess) {
    auto server = Make();
    ASSERT_EQ(OpenOn(*server), kOk);
    AdcInfo info{};
    ASSERT_EQ(server->Buffer(0, 0, &info), kOk);
    ASSERT_EQ(server->Start(0, kSharedReply, &info), kOk);
    AdcInfo before{};
    ASSERT_EQ(server->GetData(0, 0, &before), kOk);

    RawPeer peer(server->RuntimeDir() + "/knet_ipc_pipe.E622");
    ASSERT_TRUE(peer.ReadUntil(kMsgSnapshotEnd));
    peer.Send(RawFrame(2056, kReqPutData, kFromClient, 0));  // a zeroed block
    Frame answer;
    ASSERT_TRUE(peer.ReadUntil(kReqPutData, &answer));
    EXPECT_EQ(answer.U32(8), 3u);

    const auto notes = server->Notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("knet E622: device 0: refused a settings block of process " +
                            std::to_string(getpid())),
              std::string::npos)
        << notes[0];
    EXPECT_NE(notes[0].find("it enables no ADC channel"), std::string::npos) << notes[0];
    AdcInfo after{};
    ASSERT_EQ(server->GetData(0, 0, &after), kOk);
    EXPECT_EQ(after.Channel, before.Channel);
    EXPECT_EQ(after.StartADC, 1u);
    EXPECT_TRUE(WaitUntil([&] {
        AdcInfo now{};
        return server->GetData(0, 0, &now) == kOk && now.Flag > after.Flag + 100;
    }));
}

// A hostile process of the same user writes every kind of frame to the
// serving process's socket while a device streams to the serving process and
// one client. The requests every client may make (settings, start and stop,
// digital outputs, command blocks) are left out: their effect is the
// request's. Everything else is refused or ends only the sender's connection:
// the stream, the serving and the client go on.
TEST_F(SharingTest, HostilePeerCannotStopTheService) {
    auto server = Make();
    ASSERT_EQ(OpenOn(*server, 0), kOk);
    auto client = Make();
    ASSERT_EQ(OpenOn(*client, 0), kOk);
    AdcInfo info{};
    ASSERT_EQ(client->Buffer(0, 0, &info), kOk);
    ASSERT_EQ(server->Start(0, kSharedReply, &info), kOk);
    auto flagOf = [](Driver& d) {
        AdcInfo now{};
        return d.GetData(0, 0, &now) == kOk ? now.Flag : 0;
    };
    ASSERT_TRUE(WaitUntil([&] { return flagOf(*client) > 100; }));

    const std::string path = server->RuntimeDir() + "/knet_ipc_pipe.E622";
    const std::uint8_t local[4] = {127, 0, 0, 1};
    const SockAddr16 moduleAddr = SockAddr16::Make(local, module->Port());
    const std::uint8_t allowed[] = {kReqPutData,     kReqPutInfo,        kReqStart,
                                    kReqStop,        kReqDigOutput,      kReqDigOutEnable,
                                    kReqSendCommand, kReqProcessCommand, kReqPassThrough};
    int sent = 0;
    for (int type = 0; type <= 40; ++type) {
        if (std::find(std::begin(allowed), std::end(allowed), type) != std::end(allowed))
            continue;
        for (std::uint32_t index : {0u, 5u, 137u}) {
            const auto t = static_cast<std::uint8_t>(type);
            std::uint16_t length = ExpectedFrameLength(t, kFromClient);
            if (length == 0)
                length = ExpectedFrameLength(t, kFromServer);
            if (length == 0)
                length = 8;
            auto frame = RawFrame(length, t, kFromClient, index);
            if (t == kReqOpen) {
                // A valid open of the real module, as the library would build it.
                std::memcpy(frame.data() + 8, moduleAddr.bytes, 16);
                Put32(frame.data(), 24, 2000);
                Put32(frame.data(), 28, 2000);
            }
            RawPeer peer(path);
            ASSERT_TRUE(peer.Connected()) << type;
            ASSERT_TRUE(peer.ReadUntil(kMsgSnapshotEnd)) << type;
            peer.TrySend(frame);
            // A request of its own after it: its answer (or the end of the
            // connection) says the frame was dealt with.
            if (peer.TrySend(RawFrame(8, kReqDigInput, kFromClient, index)))
                peer.ReadUntil(kReqDigInput);
            ++sent;
        }
    }
    EXPECT_GT(sent, 90);

    // Still serving, the socket announced, the device open and streaming in
    // both processes.
    EXPECT_TRUE(server->Serving());
    EXPECT_TRUE(client->ConnectedClient());
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(server->GetReady(0), kReady);
    EXPECT_EQ(client->GetReady(0), kReady);
    EXPECT_EQ(server->GetReady(5), kClosed);
    const std::uint64_t before = flagOf(*client);
    EXPECT_TRUE(WaitUntil([&] { return flagOf(*client) > before + 100; }));
    EXPECT_EQ(module->GetStats().commandConnections, 1);

    // The opens and closes were refused and logged.
    const auto refusals = server->Refusals();
    auto logged = [&](int type) {
        const std::string what = "refused frame type " + std::to_string(type) + " ";
        return std::any_of(refusals.begin(), refusals.end(),
                           [&](const std::string& l) { return l.find(what) != std::string::npos; });
    };
    EXPECT_TRUE(logged(kReqOpen));
    EXPECT_TRUE(logged(kReqClose));

    // The legitimate users still count: the client's close keeps the device,
    // the server's closes it and ends the serving.
    ASSERT_EQ(server->Stop(0, kSharedReply, &info), kOk);
    ASSERT_EQ(client->Close(0, kSharedReply), kOk);
    EXPECT_EQ(server->GetReady(0), kReady);
    ASSERT_EQ(server->Close(0, kSharedReply), kOk);
    EXPECT_TRUE(WaitUntil([&] { return !server->Serving(); }));
}

// A program that is no serving process listens at the family's socket and
// never answers: with the serving lock free the next open takes the
// modules over, and says what it removed.
TEST_F(SharingTest, ASocketThatNoProcessServesIsTakenOver) {
    const std::string path = dir.Path() + "/knet_ipc_pipe.E622";
    const int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    auto driver = Make();
    ASSERT_EQ(OpenOn(*driver), kOk);
    EXPECT_TRUE(driver->Serving());
    const auto notes = driver->Notes();
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) {
        return n == "knet E622: removed " + path +
                        ": no process serves there (the serving lock is free); the next open "
                        "serves the modules";
    })) << ::testing::PrintToString(notes);
    EXPECT_EQ(driver->Close(0, kSharedReply), kOk);
    close(silent);
}

// The family's lock files or a folder at its socket in the way: the open is
// refused, and the line of the driver names the object and the cause instead
// of a silent refusal.
TEST_F(SharingTest, ALockFileOrAFolderAtTheSocketInTheWayIsNamedWithItsCause) {
    const std::string lock = dir.Path() + "/knet_ipc_mutex.E622";
    const std::string guard = dir.Path() + "/knet_buffer.E622.lock";
    const std::string socket = dir.Path() + "/knet_ipc_pipe.E622";
    struct Case {
        std::string path;
        std::string kind;  // "folder", "link" or "held"
        std::string says;  // the line's text before the cause
    } const cases[] = {
        {lock, "folder", "knet E622: cannot serve the modules: the serving lock " + lock},
        {lock, "link", "knet E622: cannot serve the modules: the serving lock " + lock},
        {lock, "held", "knet E622: cannot serve the modules: the serving lock " + lock},
        {guard, "folder", "knet E622: device 0: cannot be opened: the ring guard " + guard},
        {guard, "link", "knet E622: device 0: cannot be opened: the ring guard " + guard},
        {guard, "held", "knet E622: device 0: cannot be opened: the ring guard " + guard},
        {socket, "socket folder", "knet E622: cannot serve the modules: the socket " + socket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.kind);
        std::unique_ptr<LockHolder> holder;
        std::string cause;
        std::filesystem::remove(c.path);  // the lock file of the case before
        if (c.kind == "folder") {
            ASSERT_EQ(mkdir(c.path.c_str(), 0700), 0);
            cause = " is a folder";
        } else if (c.kind == "socket folder") {
            ASSERT_EQ(mkdir(c.path.c_str(), 0700), 0);
            cause = " cannot be put in place: a folder stands there";
        } else if (c.kind == "link") {
            ASSERT_EQ(symlink((dir.Path() + "/elsewhere").c_str(), c.path.c_str()), 0);
            cause = " is a symbolic link";
        } else {
            holder = std::make_unique<LockHolder>(c.path);
            ASSERT_GT(holder->Pid(), 0);
            cause = " is held by process " + std::to_string(holder->Pid()) + " (";
        }
        {
            auto driver = Make();
            EXPECT_EQ(OpenOn(*driver), kRefused);
            const auto notes = driver->Notes();
            EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) {
                return n.rfind(c.says + cause, 0) == 0;
            })) << ::testing::PrintToString(notes);
        }
        holder.reset();
        std::filesystem::remove(c.path);
        // The way cleared, the modules serve again.
        auto driver = Make();
        ASSERT_EQ(OpenOn(*driver), kOk);
        EXPECT_EQ(driver->Close(0, kSharedReply), kOk);
    }
}

// A serving process that stops answering keeps its lock: its socket is not
// taken from it, and the start says whom it waits for.
TEST_F(SharingTest, AServingProcessThatDoesNotAnswerIsNamed) {
    const std::string lock = dir.Path() + "/knet_ipc_mutex.E622";
    LockHolder holder(lock);
    ASSERT_GT(holder.Pid(), 0);
    const std::string path = dir.Path() + "/knet_ipc_pipe.E622";
    const int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    Options options = testing::TestOptions(kFamilyE622, dir.Path());
    options.snapshotWaitMs = 300;
    Driver driver(options);
    EXPECT_EQ(OpenOn(driver), kRefused);
    const auto notes = driver.Notes();
    const std::string says = "knet E622: no answer from " + path + " within 300 ms; " + lock +
                             " is held by process " + std::to_string(holder.Pid()) + " (";
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) {
        return n.rfind(says, 0) == 0;
    })) << ::testing::PrintToString(notes);
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the socket stays its holder's";
    close(silent);
}

}  // namespace
}  // namespace knet
