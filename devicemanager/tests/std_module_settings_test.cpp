// The network and PTP settings of Ethernet modules, through the standard
// device payload, KADC and the real module driver libraries, against
// simulated modules on 127.0.0.1: the module keeps what is written for its
// life, a module that refuses is reported, one without them has no page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <tuple>
#include <vector>

#include "sim/knetmod/Module.h"
#include "velkor/kadc/kadc.h"
#include "velkor/testing/TempDir.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace {

using velkor::testing::WriteFile;

// The three type-14 simulations sit at 67, 68 and 69 and the type-19 one at 67, matching the
// sections written to kadc.ini and the pairs in kHeld.
constexpr int kFirst = 67;  // device number of a family's first module

// Lives for the whole program: dir holds kadc.ini and runtime is handed over as
// VELKOR_RUNTIME_DIR. A module pointer stays null when its Start failed, which
// ModuleSettingsTest::SetUp checks.
struct Modules {
    velkor::testing::TempDir dir, runtime;
    std::unique_ptr<sim::knetmod::Module> e622, e611, refusing, without;
    int held = 0;  // modules KADC opened
};
// Created in ModuleEnvironment::SetUp and deleted in TearDown, so tests may read it only in
// between.
Modules* g_modules = nullptr;

// Returns the running module, or nullptr when Start() reports failure; the unstarted module is
// destroyed on return.
std::unique_ptr<sim::knetmod::Module> Start(sim::knetmod::ModuleConfig c) {
    auto m = std::make_unique<sim::knetmod::Module>(std::move(c));
    return m->Start() ? std::move(m) : nullptr;
}

std::string Section(int type, int number, const sim::knetmod::Module* m) {
    return "[Module" + std::to_string(type) + "." + std::to_string(number) +
           "]\nAddress=127.0.0.1\nPort=" + std::to_string(m ? m->Port() : 1) +
           "\nReplyTimeout=3000\n";
}

// KADC reads its configuration once per process: the modules are started
// first and stay for the whole program.
class ModuleEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_modules = new Modules;
        Modules& m = *g_modules;
        setenv("VELKOR_RUNTIME_DIR", m.runtime.Path().c_str(), 1);
        // The pid in the prefix gives each test process its own shared-memory names.
        setenv("VELKOR_SHM_PREFIX", ("dmmod" + std::to_string(getpid()) + "-").c_str(), 1);
        sim::knetmod::ModuleConfig c;
        c.family = sim::knetmod::Family::E622;
        c.name = "SIM-M22";
        c.ethernet.ip = {10, 20, 30, 40};
        c.ethernet.mac = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
        c.ethernet.port = 4321;
        c.ptp.domain = 5;
        m.e622 = Start(c);
        c.faults.refuseSettings = true;
        m.refusing = Start(c);
        // Cleared again so the module without settings does not also refuse.
        c.faults.refuseSettings = false;
        c.settings = false;
        m.without = Start(c);
        // The E611 module keeps the simulator's default settings.
        sim::knetmod::ModuleConfig e611;
        e611.family = sim::knetmod::Family::E611;
        m.e611 = Start(e611);
        WriteFile(m.dir / "kadc.ini", std::string("[Drivers]\nFolder=") + KNET_DIR + "\n" +
                                          Section(14, kFirst, m.e622.get()) +
                                          Section(14, kFirst + 1, m.refusing.get()) +
                                          Section(14, kFirst + 2, m.without.get()) +
                                          Section(19, kFirst, m.e611.get()));
        // Must come after the file is written and before the KOpen loop, the first call that makes
        // KADC read it.
        setenv("VELKOR_KADC_CONFIG", (m.dir / "kadc.ini").c_str(), 1);
        // Held open for the program, as the data server holds its modules:
        // the payload's own opens and closes then only count.
        for (const auto& [type, number] : kHeld)
            m.held += KOpen(type, number) == KADC_OK ? 1 : 0;
    }
    // Closes every pair in kHeld, including any whose KOpen failed, before the modules are
    // destroyed.
    void TearDown() override {
        for (const auto& [type, number] : kHeld)
            KClose(type, number);
        delete g_modules;
        g_modules = nullptr;
    }
    // The four modules, in the order of their kadc.ini sections.
    static constexpr std::pair<int, int> kHeld[] = {
        {14, kFirst}, {14, kFirst + 1}, {14, kFirst + 2}, {19, kFirst}};
};
// Registered during static initialisation, so the modules run before the first test; gtest takes
// ownership of the environment.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ModuleEnvironment);

class ModuleSettingsTest : public ::testing::Test {
protected:
    // A failed start or open fails every test here before it touches a device.
    void SetUp() override {
        ASSERT_TRUE(g_modules->e622 && g_modules->e611 && g_modules->refusing && g_modules->without)
            << "the simulated modules found no free ports";
        ASSERT_EQ(g_modules->held, 4) << "KADC did not open the modules";
    }
    // Each call makes a fresh device carrying only type, dsp and serial, so no cached values pass
    // between tests. The static vector keeps every device alive until exit, so the returned
    // pointer stays valid.
    static velkor::std::device* Device(int type, int number) {
        static std::vector<std::unique_ptr<velkor::std::device>> made;
        made.push_back(std::make_unique<velkor::std::device>());
        made.back()->type = type;
        made.back()->dsp = number;
        made.back()->serial = 1;
        return made.back().get();
    }
};

// Gathers the out-parameters of read_ethernet; read passes on its result.
struct Ethernet {
    std::uint8_t ip[4] = {}, mask[4] = {}, gateway[4] = {}, mac[6] = {};
    std::uint16_t port = 0, timeout = 0;
    bool full_duplex = false, speed100 = false;
    bool read(velkor::std::device& d) {
        return d.read_ethernet(ip, mask, gateway, port, mac, timeout, full_duplex, speed100);
    }
};

// For each family it reads the settings, compares them with what the simulation holds, and saves
// new addresses with timeout 900 and both flags off. It then expects port and MAC unchanged, since
// save_ethernet takes neither.
TEST_F(ModuleSettingsTest, EthernetIsKeptByTheModuleOfEitherFamily) {
    struct Case {
        int type;
        sim::knetmod::Module* module;
    };
    for (const Case& c : {Case{14, g_modules->e622.get()}, Case{19, g_modules->e611.get()}}) {
        SCOPED_TRACE(c.type);
        velkor::std::device& dev = *Device(c.type, kFirst);
        Ethernet before;
        ASSERT_TRUE(before.read(dev));
        EXPECT_TRUE(dev.has_ethernet());
        const sim::knetmod::EthernetSettings kept = c.module->GetStats().ethernet;
        EXPECT_EQ(std::vector<int>(before.ip, before.ip + 4),
                  std::vector<int>(kept.ip.begin(), kept.ip.end()));
        EXPECT_EQ(std::vector<int>(before.mac, before.mac + 6),
                  std::vector<int>(kept.mac.begin(), kept.mac.end()));

        const std::uint8_t ip[4] = {192, 168, 7, 7}, mask[4] = {255, 255, 252, 0},
                           gate[4] = {192, 168, 4, 1};
        ASSERT_EQ(dev.save_ethernet(ip, mask, gate, 900, false, false), 0);
        Ethernet after;
        ASSERT_TRUE(after.read(dev));
        EXPECT_EQ(std::vector<int>(after.ip, after.ip + 4), (std::vector<int>{192, 168, 7, 7}));
        EXPECT_EQ(std::vector<int>(after.mask, after.mask + 4),
                  (std::vector<int>{255, 255, 252, 0}));
        EXPECT_EQ(std::vector<int>(after.gateway, after.gateway + 4),
                  (std::vector<int>{192, 168, 4, 1}));
        EXPECT_EQ(after.timeout, 900);
        EXPECT_FALSE(after.full_duplex);
        EXPECT_FALSE(after.speed100);
        EXPECT_EQ(after.port, before.port);
        EXPECT_EQ(std::vector<int>(after.mac, after.mac + 6),
                  std::vector<int>(before.mac, before.mac + 6));
        // The module itself holds them, beyond this connection.
        const sim::knetmod::EthernetSettings now = c.module->GetStats().ethernet;
        EXPECT_EQ(now.ip, (std::array<std::uint8_t, 4>{192, 168, 7, 7}));
        EXPECT_EQ(now.timeout, 900);
        EXPECT_EQ(now.mac, kept.mac);
    }
    // The port 4321 given in SetUp is still what the E622 simulation holds after the save.
    EXPECT_EQ(g_modules->e622->GetStats().ethernet.port, 4321);
}

// The whole settings record is read, changed and saved back. Domain 5 comes from
// ModuleEnvironment::SetUp.
TEST_F(ModuleSettingsTest, PtpIsWrittenFromWhatWasReadAndKeptByTheModule) {
    velkor::std::device& dev = *Device(14, kFirst);
    auto ptp = dev.read_ptp_settings();
    ASSERT_TRUE(ptp.has_value());
    EXPECT_EQ(ptp->domain, 5);
    ptp->master = true;
    ptp->slave = false;
    ptp->domain = 12;
    ptp->priority1 = 3;
    ptp->priority2 = 4;
    ASSERT_EQ(dev.save_ptp(*ptp), 0);
    const auto back = dev.read_ptp_settings();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::tuple(back->master, back->slave, back->domain, back->priority1, back->priority2),
              std::tuple(true, false, std::uint8_t{12}, std::uint8_t{3}, std::uint8_t{4}));
    const sim::knetmod::PtpSettings kept = g_modules->e622->GetStats().ptp;
    EXPECT_EQ(std::tuple(kept.master, kept.slave, kept.domain), std::tuple(true, false, 12));
}

TEST_F(ModuleSettingsTest, ARefusingModuleIsReportedAndKeepsItsSettings) {
    velkor::std::device& dev = *Device(14, kFirst + 1);
    Ethernet before;
    ASSERT_TRUE(before.read(dev));
    const std::uint8_t ip[4] = {1, 1, 1, 1};
    EXPECT_EQ(dev.save_ethernet(ip, ip, ip, 60, true, true), KADC_E_DEVICE);
    auto ptp = dev.read_ptp_settings();
    ASSERT_TRUE(ptp.has_value());
    ptp->domain = 99;
    EXPECT_EQ(dev.save_ptp(*ptp), KADC_E_DEVICE);
    const auto stats = g_modules->refusing->GetStats();
    EXPECT_EQ(stats.ethernet.ip, (std::array<std::uint8_t, 4>{10, 20, 30, 40}));
    EXPECT_EQ(stats.ptp.domain, 5);
}

// This module was started with settings off: it reports no Ethernet page and no PTP, and a save
// returns nonzero.
TEST_F(ModuleSettingsTest, AModuleWithoutTheSettingsHasNoneToShowOrWrite) {
    velkor::std::device& dev = *Device(14, kFirst + 2);
    EXPECT_FALSE(dev.has_ethernet());
    EXPECT_FALSE(dev.read_ptp_settings().has_value());
    const std::uint8_t ip[4] = {1, 1, 1, 1};
    EXPECT_NE(dev.save_ethernet(ip, ip, ip, 60, true, true), 0);
    // It was asked, and wrote nothing.
    EXPECT_EQ(g_modules->without->GetStats().ethernet.ip,
              (std::array<std::uint8_t, 4>{10, 20, 30, 40}));
}

}  // namespace
