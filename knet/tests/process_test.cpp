// Several processes load the library by name and share one module.
#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "knet/core/ring.h"
#include "peer_process.h"
#include "sim/knetmod/Module.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace knet {
namespace {

using sim::knetmod::Module;
using testing::PeerProcess;
using testing::Words;
using velkor::testing::TempDir;

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::knetmod::ModuleConfig cfg;
        cfg.family = sim::knetmod::Family::E611;
        module = std::make_unique<Module>(cfg);
        ASSERT_TRUE(module->Start());
        open = "open 0 " + std::to_string(module->Port());
    }
    std::unique_ptr<PeerProcess> Spawn() {
        auto p = std::make_unique<PeerProcess>("E611", dir.Path());
        EXPECT_TRUE(p->Running());
        return p;
    }
    TempDir dir;
    std::unique_ptr<Module> module;
    std::string open;
};

TEST_F(ProcessTest, FirstOpenerServesAndClientsShareTheRing) {
    auto a = Spawn();
    ASSERT_EQ(a->Ask(open), "0");
    auto b = Spawn();
    ASSERT_EQ(b->Ask("ready 0"), "0");  // known from the start-up snapshot
    ASSERT_EQ(b->Ask(open), "0");       // only counted
    ASSERT_EQ(Words(a->Ask("buffer 0"))[0], "0");
    ASSERT_EQ(Words(b->Ask("buffer 0"))[0], "0");
    ASSERT_EQ(b->Ask("start 0"), "0");
    ASSERT_TRUE(
        velkor::testing::WaitUntil([&] { return std::stoull(Words(b->Ask("data 0"))[2]) > 300; }));
    ASSERT_EQ(b->Ask("stop 0"), "0");
    const auto da = Words(a->Ask("data 0")), db = Words(b->Ask("data 0"));
    ASSERT_EQ(da, db);
    const std::string range = "ring 0 0 " + da[1];
    EXPECT_EQ(a->Ask(range), b->Ask(range));
    ASSERT_EQ(b->Ask("close 0"), "0");
    EXPECT_EQ(a->Ask("ready 0"), "0");
    EXPECT_EQ(module->GetStats().commandConnections, 1);
    // The serving process's last close resets its clients.
    ASSERT_EQ(a->Ask("close 0"), "0");
    EXPECT_EQ(b->Ask("wait 0 1 20000"), "1");
}

// Any process may change a shared module's settings, but one process's block
// never leaves it stuck for the others: a block the module cannot take is
// refused before it is sent and changes nothing, a block read before the
// start does not stop the stream, and a stop by one process is seen by every
// process and named in the serving process's log. The module starts and stops
// again from either.
TEST_F(ProcessTest, OneClientsSettingsNeverLeaveTheSharedModuleStuck) {
    const std::string log = dir.Path() + "/serving.err";
    auto a = std::make_unique<PeerProcess>("E611", dir.Path(), log);
    ASSERT_TRUE(a->Running());
    ASSERT_EQ(a->Ask(open), "0");
    auto b = Spawn();
    ASSERT_EQ(b->Ask(open), "0");
    ASSERT_EQ(Words(a->Ask("buffer 0"))[0], "0");
    ASSERT_EQ(Words(b->Ask("buffer 0"))[0], "0");
    ASSERT_EQ(b->Ask("keep 0"), "0");  // read while stopped
    ASSERT_EQ(a->Ask("start 0"), "0");
    const auto field = [](PeerProcess& p, int i) { return Words(p.Ask("data 0")).at(i); };
    const auto streams = [&](PeerProcess& p) {
        const std::uint64_t from = std::stoull(field(p, 2));
        return velkor::testing::WaitUntil([&] { return std::stoull(field(p, 2)) > from + 300; });
    };
    ASSERT_TRUE(streams(*a));

    // The block read before the start is taken; the stream runs on for both.
    EXPECT_EQ(b->Ask("put 0"), "0");
    EXPECT_EQ(field(*a, 4), "1");
    EXPECT_TRUE(streams(*a));
    EXPECT_TRUE(streams(*b));

    // A zeroed block and one that locks the mode word: refused, nothing sent.
    const std::string modify = field(*a, 3);
    ASSERT_EQ(b->Ask("zero"), "0");
    EXPECT_EQ(b->Ask("put 0"), "3");
    ASSERT_EQ(b->Ask("keep 0"), "0");
    ASSERT_EQ(b->Ask("moda 0x101"), "0");
    EXPECT_EQ(b->Ask("put 0"), "3");
    EXPECT_EQ(field(*a, 3), modify);
    EXPECT_TRUE(streams(*a));

    // The client stops it for both; then either starts and stops it again.
    EXPECT_EQ(b->Ask("stop 0"), "0");
    EXPECT_TRUE(velkor::testing::WaitUntil([&] { return field(*a, 4) == "0"; }));
    EXPECT_EQ(a->Ask("start 0"), "0");
    EXPECT_TRUE(streams(*b));
    EXPECT_EQ(a->Ask("stop 0"), "0");
    EXPECT_EQ(b->Ask("start 0"), "0");
    EXPECT_TRUE(streams(*a));
    EXPECT_EQ(b->Ask("stop 0"), "0");
    const pid_t client = b->Pid();
    ASSERT_EQ(b->Ask("close 0"), "0");
    ASSERT_EQ(a->Ask("close 0"), "0");
    b.reset();
    a.reset();

    // One line per stop of the running stream, naming the process.
    std::vector<std::string> lines;
    std::istringstream text(velkor::testing::ReadFile(log));
    for (std::string l; std::getline(text, l);)
        lines.push_back(l);
    const std::string byClient = "knet E611: device 0: process " + std::to_string(client) +
                                 " (knet-peer) stops its ADC stream for every process that "
                                 "uses it";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), byClient), 2)
        << velkor::testing::ReadFile(log);
    EXPECT_EQ(lines.size(), 3u) << velkor::testing::ReadFile(log);
}

// The serving process's line about a stopped stream is for a stop that
// reaches other processes: a process that stops the stream only it uses is
// told nothing; once another process maps the ring, a stop by either is said,
// naming the process that stopped it.
TEST_F(ProcessTest, AStopIsSaidOnlyWhenAnotherProcessUsesTheStream) {
    const std::string log = dir.Path() + "/serving.err";
    auto a = std::make_unique<PeerProcess>("E611", dir.Path(), log);
    ASSERT_TRUE(a->Running());
    ASSERT_EQ(a->Ask(open), "0");
    ASSERT_EQ(Words(a->Ask("buffer 0"))[0], "0");
    const auto said = [&] {
        std::vector<std::string> lines;
        std::istringstream text(velkor::testing::ReadFile(log));
        for (std::string l; std::getline(text, l);)
            if (l.find("stops its ADC stream") != std::string::npos)
                lines.push_back(l);
        return lines;
    };
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(a->Ask("start 0"), "0");
        ASSERT_EQ(a->Ask("stop 0"), "0");
    }
    EXPECT_TRUE(said().empty()) << velkor::testing::ReadFile(log);

    auto b = Spawn();
    ASSERT_EQ(b->Ask(open), "0");
    ASSERT_EQ(Words(b->Ask("buffer 0"))[0], "0");
    const auto stopper = [](pid_t pid) {
        return "knet E611: device 0: process " + std::to_string(pid) +
               " (knet-peer) stops its ADC stream for every process that uses it";
    };
    ASSERT_EQ(a->Ask("start 0"), "0");
    ASSERT_EQ(a->Ask("stop 0"), "0");
    ASSERT_EQ(b->Ask("start 0"), "0");
    ASSERT_EQ(b->Ask("stop 0"), "0");
    EXPECT_EQ(said(), (std::vector<std::string>{stopper(a->Pid()), stopper(b->Pid())}))
        << velkor::testing::ReadFile(log);
    ASSERT_EQ(b->Ask("close 0"), "0");
    ASSERT_EQ(a->Ask("close 0"), "0");
}

// The change counter is the module's and the serving process's: every
// process takes a new value for a restarted stream. A settings block read
// before two restarts and put back afterwards must not rewind it (that would
// fake a restart for some readers and hide the real ones), in either family.
class SharedCounterTest : public ::testing::TestWithParam<sim::knetmod::Family> {};

TEST_P(SharedCounterTest, AnOldSettingsBlockLeavesTheChangeCounter) {
    const std::string family = GetParam() == sim::knetmod::Family::E611 ? "E611" : "E622";
    sim::knetmod::ModuleConfig cfg;
    cfg.family = GetParam();
    Module module(cfg);
    ASSERT_TRUE(module.Start());
    TempDir dir;
    const std::string open = "open 0 " + std::to_string(module.Port());
    PeerProcess a(family, dir.Path());
    PeerProcess b(family, dir.Path());
    ASSERT_TRUE(a.Running() && b.Running());
    ASSERT_EQ(a.Ask(open), "0");
    ASSERT_EQ(b.Ask(open), "0");
    const auto field = [](PeerProcess& p, int i) { return Words(p.Ask("data 0")).at(i); };
    ASSERT_EQ(a.Ask("start 0"), "0");
    ASSERT_EQ(b.Ask("keep 0"), "0");
    const std::string old = field(b, 3);
    ASSERT_EQ(a.Ask("stop 0"), "0");
    ASSERT_EQ(a.Ask("start 0"), "0");
    const std::string counter = field(a, 3);
    ASSERT_NE(counter, old);
    // Both see the restarts before the old block goes back.
    ASSERT_TRUE(velkor::testing::WaitUntil([&] { return field(b, 3) == counter; }));

    EXPECT_EQ(b.Ask("put 0"), "0");
    EXPECT_EQ(field(a, 3), counter);
    EXPECT_EQ(field(b, 3), counter);
    EXPECT_EQ(field(a, 4), "1");  // and the stream runs on
    ASSERT_EQ(a.Ask("stop 0"), "0");
    ASSERT_EQ(b.Ask("close 0"), "0");
    ASSERT_EQ(a.Ask("close 0"), "0");
}

INSTANTIATE_TEST_SUITE_P(Families, SharedCounterTest,
                         ::testing::Values(sim::knetmod::Family::E611, sim::knetmod::Family::E622),
                         [](const auto& p) {
                             return p.param == sim::knetmod::Family::E611 ? std::string("E611")
                                                                          : std::string("E622");
                         });

TEST_F(ProcessTest, CommandLockWaitsForTheOtherProcess) {
    auto a = Spawn();
    ASSERT_EQ(a->Ask(open), "0");
    auto b = Spawn();
    ASSERT_EQ(b->Ask(open), "0");
    ASSERT_EQ(a->Ask("lock 0"), "0");
    b->Send("lock 0");
    EXPECT_EQ(b->Read(300), "");  // still waiting
    ASSERT_EQ(a->Ask("unlock 0"), "0");
    EXPECT_EQ(b->Read(), "0");
    EXPECT_EQ(b->Ask("unlock 0"), "0");
    EXPECT_EQ(a->Ask("unlock 0"), "17");  // held by nobody
}

// A process that is the client of another cannot open a module the serving
// process has not opened: its open is answered 0x802, not 0x800 as for a
// module that did not answer, and its error output names the serving process.
TEST_F(ProcessTest, AModuleTheServingProcessHasNotOpenedIsSaidToBeItsToOpen) {
    sim::knetmod::ModuleConfig cfg;
    cfg.family = sim::knetmod::Family::E611;
    Module other(cfg);
    ASSERT_TRUE(other.Start());
    auto a = Spawn();
    ASSERT_EQ(a->Ask(open), "0");
    const std::string log = dir.Path() + "/client.err";
    PeerProcess b("E611", dir.Path(), log);
    ASSERT_TRUE(b.Running());
    EXPECT_EQ(b.Ask("open 1 " + std::to_string(other.Port())), "2050");  // 0x802
    EXPECT_EQ(other.GetStats().commandConnections, 0);
    // Still a client: the module the serving process has open is shared.
    EXPECT_EQ(b.Ask(open), "0");
    EXPECT_EQ(b.Ask("close 0"), "0");
    b.Send("quit");
    ASSERT_TRUE(b.WaitExit(20000));
    std::ifstream in(log);
    std::stringstream said;
    said << in.rdbuf();
    EXPECT_NE(said.str().find("knet E611: device 1 cannot be opened by this process: process " +
                              std::to_string(a->Pid()) +
                              " (knet-peer) serves the E611 modules and has not opened it, and "
                              "only the serving process opens modules\n"),
              std::string::npos)
        << said.str();
    EXPECT_EQ(a->Ask("close 0"), "0");
}

// The same as the data server meets it: another program serves the family
// with one of its two configured modules. The other module is not said to
// have given no answer (its cable is fine): KivServer names why it cannot be
// opened, and the driver's line names the program that serves.
TEST_F(ProcessTest, TheDataServerSaysWhyAModuleCannotBeOpenedWhileAnotherProgramServesItsFamily) {
    sim::knetmod::ModuleConfig cfg;
    cfg.family = sim::knetmod::Family::E611;
    Module other(cfg);
    ASSERT_TRUE(other.Start());
    auto a = Spawn();
    ASSERT_EQ(a->Ask(open), "0");
    const std::string kadc = dir.Path() + "/kadc.ini";
    {
        std::ofstream out(kadc);
        out << "[Drivers]\nFolder=" << KNET_LIB_DIR
            << "\n[Module19.67]\nAddress=127.0.0.1\nPort=" << module->Port()
            << "\n[Module19.68]\nAddress=127.0.0.1\nPort=" << other.Port() << "\n";
    }
    velkor::testing::ChildProcess server(
        KIVSERVER, {},
        {"VELKOR_KADC_CONFIG=" + kadc, "VELKOR_RUNTIME_DIR=" + dir.Path(),
         "VELKOR_LOG_DIR=" + dir.Path(), "VELKOR_SHM_PREFIX=knetproc" + std::to_string(getpid()),
         "HOME=" + dir.Path(), "XDG_CONFIG_HOME=" + dir.Path(), "XDG_DATA_HOME=" + dir.Path()});
    ASSERT_TRUE(server.Started());
    const std::string where = "(127.0.0.1:" + std::to_string(other.Port()) + ")";
    EXPECT_TRUE(server.ReadUntil("KivServer: configured device type 19 number 68 " + where +
                                     " cannot be opened: another program serves the network "
                                     "modules of its family and has not opened this one",
                                 60000))
        << server.Output();
    server.Stop(SIGTERM);
    EXPECT_EQ(server.Output().find("number 68 " + where + " did not answer"), std::string::npos)
        << server.Output();
    EXPECT_NE(
        server.Output().find("knet E611: device 1 cannot be opened by this process: process " +
                             std::to_string(a->Pid()) + " (knet-peer) serves the E611 modules"),
        std::string::npos)
        << server.Output();
    EXPECT_EQ(other.GetStats().commandConnections, 0);
    EXPECT_EQ(a->Ask("close 0"), "0");
}

enum class Leave { Exit, Unload, Kill };

class RoleTest : public ProcessTest, public ::testing::WithParamInterface<Leave> {};

TEST_P(RoleTest, ServingRolePassesWhenTheServerGoes) {
    auto a = Spawn();
    ASSERT_EQ(a->Ask(open), "0");
    auto b = Spawn();
    ASSERT_EQ(b->Ask(open), "0");
    switch (GetParam()) {
        case Leave::Exit:
            EXPECT_EQ(a->Ask("quit"), "0");
            break;
        case Leave::Unload:
            EXPECT_EQ(a->Ask("unload"), "0");
            break;
        case Leave::Kill:
            a->Kill();
            break;
    }
    // The client sees the device closed, then serves it with its next open.
    EXPECT_EQ(b->Ask("wait 0 1 20000"), "1");
    ASSERT_TRUE(velkor::testing::WaitUntil([&] { return b->Ask(open) == "0"; }));
    auto c = Spawn();
    EXPECT_EQ(c->Ask("ready 0"), "0");
    EXPECT_EQ(c->Ask(open), "0");
    EXPECT_EQ(c->Ask("close 0"), "0");
    EXPECT_EQ(b->Ask("close 0"), "0");
}

INSTANTIATE_TEST_SUITE_P(Leaving, RoleTest,
                         ::testing::Values(Leave::Exit, Leave::Unload, Leave::Kill),
                         [](const auto& p) {
                             return p.param == Leave::Exit     ? std::string("Exit")
                                    : p.param == Leave::Unload ? std::string("Unload")
                                                               : std::string("Kill");
                         });

TEST_F(ProcessTest, SimultaneousOpensElectOneServer) {
    std::vector<std::unique_ptr<PeerProcess>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(Spawn());
        ASSERT_EQ(peers.back()->Ask("ready 0"), "1");
    }
    for (auto& p : peers)
        p->Send(open);
    int ok = 0;
    for (auto& p : peers)
        ok += p->Read() == "0" ? 1 : 0;
    EXPECT_GE(ok, 1);
    for (auto& p : peers)
        EXPECT_EQ(p->Ask("wait 0 0 20000"), "0");
    EXPECT_EQ(module->GetStats().commandConnections, 1);
}

// ---------------------------------------------------------------- knet-peer's own input

struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome RunPeer(const std::vector<std::string>& args) {
    Outcome o;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return o;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv = {KNET_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> ptrs;
    for (auto& a : argv)
        ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, KNET_PEER, &fa, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    auto drain = [](int fd, std::string& to) {
        char chunk[512];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
            to.append(chunk, static_cast<std::size_t>(n));
        close(fd);
    };
    drain(out[0], o.out);
    drain(err[0], o.err);
    int status = 0;
    if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        o.status = WEXITSTATUS(status);
    return o;
}

TEST(PeerTool, BadInvocationsNameTheInputAndTheReason) {
    const std::string lib = KNET_LIB_DIR;
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--lib-dir", "relative/dir", "--family", "E622"},
         "--lib-dir relative/dir: not an absolute folder"},
        {{"--lib-dir=relative", "--family", "E622"}, "--lib-dir relative: not an absolute folder"},
        {{"--lib-dir", lib, "--family", "E633"}, "--family E633: unknown family (E611 or E622)"},
        {{"--lib-dir", lib, "--family", "e622"}, "--family e622: unknown family"},
        {{"--bogus", "--lib-dir", lib, "--family", "E622"}, "unknown option --bogus"},
        {{"--lib-dir", lib, "--family", "E622", "stray"}, "unexpected argument stray"},
        {{"--lib-dir"}, "option --lib-dir needs a value"},
        {{"--family", "E622"}, "--lib-dir is required"},
        {{"--lib-dir", lib}, "--family is required"},
    };
    for (const auto& c : cases) {
        const Outcome o = RunPeer(c.args);
        EXPECT_EQ(o.status, 2) << c.says;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        // One line, beginning with the program's name and ending where to look.
        EXPECT_EQ(o.err.rfind("knet-peer: ", 0), 0u) << o.err;
        EXPECT_TRUE(o.err.ends_with(" (see knet-peer --help)\n")) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
    const Outcome help = RunPeer({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--lib-dir", "--family", "--help"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    for (const char* command : {"open", "close", "ready", "data", "buffer", "ring", "start", "stop",
                                "lock", "unlock", "wait", "poll", "read", "unload", "quit"})
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
}

// What stands in the library's place and is not a library is refused in one
// line that names it; a FIFO there never holds the program. Every wait on the
// program has an end, so a program that hangs fails the test.
TEST(PeerTool, WhatIsNotALibraryIsRefusedInOneLine) {
    const struct {
        const char* kind;
        const char* says;
    } cases[] = {
        {"fifo", "libKnetE611.so: it is a FIFO, not a regular file"},
        {"folder", "libKnetE611.so: it is a folder"},
        {"zero", "libKnetE611.so: it is a device, not a regular file"},
        {"text", "libKnetE611.so"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string lib = dir / "libKnetE611.so";
        const std::string kind = c.kind;
        if (kind == "fifo")
            ASSERT_EQ(mkfifo(lib.c_str(), 0600), 0);
        else if (kind == "folder")
            ASSERT_EQ(mkdir(lib.c_str(), 0700), 0);
        else if (kind == "zero")
            ASSERT_EQ(symlink("/dev/zero", lib.c_str()), 0);
        else
            velkor::testing::WriteFile(lib, "not a library\n");
        velkor::testing::ChildProcess peer(KNET_PEER,
                                           {"--lib-dir", dir.Path(), "--family", "E611"});
        ASSERT_TRUE(peer.Started());
        const std::string line = peer.ReadLine(30000);
        const bool answered = !peer.TimedOut();
        if (!answered)
            peer.Signal(SIGKILL);
        const int status = peer.Wait();
        EXPECT_TRUE(answered) << c.kind << ": no line within 30 s";
        EXPECT_EQ(status, 1) << c.kind << "\n" << peer.Output();
        EXPECT_EQ(line.rfind("knet-peer: " + lib, 0), 0u) << peer.Output();
        EXPECT_NE(line.find(c.says), std::string::npos) << peer.Output();
        EXPECT_EQ(std::count(peer.Output().begin(), peer.Output().end(), '\n'), 1) << peer.Output();
    }
}

TEST_F(ProcessTest, UnknownCommandIsNamed) {
    auto a = Spawn();
    EXPECT_EQ(a->Ask("frobnicate 0"), "unknown command: frobnicate (see --help)");
    EXPECT_EQ(a->Ask("ring 0 0 10"), "ring 0 10: outside the mapped ring of 0 samples");
    EXPECT_EQ(a->Ask("ready 0"), "1");
}

// A number is taken whole and within its range, or the command is answered
// with one line naming the word and why: never a value the stream made of it
// ("xyz" as 0, "-5" wrapped to 4294967291), never a port cut to 16 bits.
TEST_F(ProcessTest, ACommandsNumbersAreTakenWholeOrRefused) {
    auto a = Spawn();
    const struct {
        const char* command;
        const char* answer;
    } cases[] = {
        {"open 2 47600 xyz", "open: REPLY_MS xyz: not a whole number from 0 to 3600000"},
        {"ring 1 -5 10", "ring: FROM -5: not a whole number from 0 to 4294967295"},
        {"open 0 70000", "open: PORT 70000: not a whole number from 1 to 65535"},
        {"open 0 5000x", "open: PORT 5000x: not a whole number from 1 to 65535"},
        {"open 0", "open: PORT is missing"},
        {"ready -1", "ready: I -1: not a whole number from 0 to 4294967295"},
        {"close 0 9", "close: unexpected word 9"},
        {"wait 0 1 -5", "wait: MS -5: not a whole number from 0 to 3600000"},
        {"poll 0 1e3", "poll: MS 1e3: not a whole number from 0 to 3600000"},
        {"quit now", "quit: unexpected word now"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(a->Ask(c.command), std::string(c.answer) + " (see --help)") << c.command;
    // Nothing of them reached the driver: the device is still closed.
    EXPECT_EQ(a->Ask("ready 2"), "1");
    EXPECT_EQ(a->Ask("ready 0"), "1");
}

// ---------------------------------------------------------------- kill -9

// Names this test's processes may have left: rings in /dev/shm (the prefix
// is private to the runtime folder) and temporary or announced sockets.
std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> found;
    const std::string prefix = knet::IpcNames::For(dir, "E611").shmPrefix.substr(1);
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                found.push_back(std::string("/dev/shm/") + e->d_name);
        closedir(d);
    }
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind("knet_ipc_pipe.", 0) == 0)
                found.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    return found;
}

TEST_F(ProcessTest, KilledProcessesLeaveNothingThatBlocksTheNext) {
    // Round 1: a client is killed while it reads the stream; the serving
    // process streams on.
    {
        auto a = Spawn();
        ASSERT_EQ(a->Ask(open), "0");
        auto b = Spawn();
        ASSERT_EQ(b->Ask(open), "0");
        ASSERT_EQ(Words(b->Ask("buffer 0"))[0], "0");
        ASSERT_EQ(a->Ask("start 0"), "0");
        ASSERT_TRUE(velkor::testing::WaitUntil(
            [&] { return std::stoull(Words(b->Ask("data 0"))[2]) > 100; }));
        b->Kill();
        const auto flag = std::stoull(Words(a->Ask("data 0"))[2]);
        ASSERT_TRUE(velkor::testing::WaitUntil(
            [&] { return std::stoull(Words(a->Ask("data 0"))[2]) > flag + 100; }));
        // Round 2: the serving process is killed while streaming to a
        // client; the client takes over with its next open.
        auto c = Spawn();
        ASSERT_EQ(c->Ask(open), "0");
        ASSERT_EQ(Words(c->Ask("buffer 0"))[0], "0");
        a->Kill();
        EXPECT_EQ(c->Ask("wait 0 1 20000"), "1");
        ASSERT_TRUE(velkor::testing::WaitUntil([&] { return c->Ask(open) == "0"; }));
        ASSERT_EQ(c->Ask("start 0"), "0");
        ASSERT_TRUE(velkor::testing::WaitUntil(
            [&] { return std::stoull(Words(c->Ask("data 0"))[2]) > 100; }));
        // Round 3: every user is killed: the rings stay behind ...
        c->Kill();
    }
    EXPECT_FALSE(Leftovers(dir.Path()).empty());
    // ... until the next process starts serving, which removes them (their
    // users are gone) and streams into fresh rings.
    {
        auto d = Spawn();
        ASSERT_EQ(d->Ask(open), "0");
        ASSERT_EQ(Words(d->Ask("buffer 0"))[0], "0");
        ASSERT_EQ(d->Ask("start 0"), "0");
        ASSERT_TRUE(velkor::testing::WaitUntil(
            [&] { return std::stoull(Words(d->Ask("data 0"))[2]) > 100; }));
        ASSERT_EQ(d->Ask("stop 0"), "0");
        ASSERT_EQ(d->Ask("close 0"), "0");
        EXPECT_EQ(d->Ask("quit"), "0");
    }
    EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
}

// A ring that another process cuts short under a process that loaded the
// library by name, serves the module and streams into the ring, ends neither
// the stream nor the process: the ring it mapped reads zeros, its next
// Buffer reports no ring, and its last close still removes the ring.
TEST_F(ProcessTest, ARingCutShortByAnotherProcessEndsNoUser) {
    auto a = Spawn();
    ASSERT_EQ(a->Ask(open), "0");
    const auto buffer = Words(a->Ask("buffer 0"));
    ASSERT_EQ(buffer.size(), 2u);
    ASSERT_EQ(buffer[0], "0");
    ASSERT_EQ(a->Ask("start 0"), "0");
    const auto flag = [&] { return std::stoull(Words(a->Ask("data 0")).at(2)); };
    ASSERT_TRUE(velkor::testing::WaitUntil([&] { return flag() > 100; }));

    const std::string ring = IpcNames::For(dir.Path(), "E611").AdcRing("E611", 0);
    ASSERT_EQ(truncate(("/dev/shm" + ring).c_str(), 0), 0);
    // The whole ring as the process mapped it: zeros, FNV-1a over them.
    const std::uint32_t samples = static_cast<std::uint32_t>(std::stoul(buffer[1]));
    std::uint64_t zeros = 1469598103934665603ull;
    for (std::uint32_t k = 0; k < samples; ++k)
        zeros *= 1099511628211ull;
    EXPECT_EQ(a->Ask("ring 0 0 " + buffer[1]), std::to_string(zeros));
    EXPECT_EQ(a->Ask("buffer 0"), "0 0");
    const auto before = flag();
    EXPECT_TRUE(velkor::testing::WaitUntil([&] { return flag() > before + 100; }))
        << "the stream goes on";
    ASSERT_EQ(a->Ask("stop 0"), "0");
    ASSERT_EQ(a->Ask("close 0"), "0");
    EXPECT_EQ(a->Ask("quit"), "0");
    EXPECT_TRUE(a->WaitExit(20000));
    EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace knet
