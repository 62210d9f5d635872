// Several processes load the library by name and share one module.
#include <gtest/gtest.h>

#include <sstream>

#include "peer_process.h"
#include "sim/knetmod/Module.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace knet {
namespace {

using sim::knetmod::Module;
using testing::PeerProcess;
using velkor::testing::TempDir;

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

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

}  // namespace
}  // namespace knet
