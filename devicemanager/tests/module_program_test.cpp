// An Ethernet module's properties in KivDeviceManager as a user opens them, on
// a virtual display over a real KivServer serving a simulated module through
// the real driver library, with a second process reading the module's stream:
// Escape with nothing changed closes the dialog and leaves the stream running
// for everyone, neither stopped nor restarted.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "ProgramSetting.h"
#include "peer_process.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/platform/file_read.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/VirtualDisplay.h"
#include "velkor/testing/Wait.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/crawler.h"

namespace {

using devicemanager_test::KeysUntilWindow;
using devicemanager_test::ProgramSetting;
using devicemanager_test::ScreenshotRun;
using devicemanager_test::ScreenshotWhileStopped;
using devicemanager_test::StopAndSay;
using knet::testing::Words;
using velkor::testing::ChildProcess;
using velkor::testing::WaitUntil;

// The module's stream as another process that uses it sees it ("data 0":
// result, Pointer, Flag, Modify, StartADC).
struct Stream {
    std::uint64_t flag = 0;
    std::string modify;
    bool running = false;
};
bool Read(knet::testing::PeerProcess& peer, Stream& out) {
    const auto w = Words(peer.Ask("data 0"));
    if (w.size() != 5 || w[0] != "0")
        return false;
    out.flag = std::stoull(w[2]);
    out.modify = w[3];
    out.running = w[4] == "1";
    return true;
}

// The lines in which the serving process (the data server) says a process
// stopped the module's stream, in everything the server has said so far.
int StopLines(ChildProcess& server) {
    // Everything it has written by now (bounded: it may have ended).
    for (int i = 0; i < 100000; ++i) {
        server.ReadLine(0);
        if (server.TimedOut())
            break;
    }
    int n = 0;
    const std::string& text = server.Output();
    for (auto at = text.find("stops its ADC stream"); at != std::string::npos;
         at = text.find("stops its ADC stream", at + 1))
        ++n;
    return n;
}

// Waits until the data server serves `count` channels (three minutes at
// most). `client` keeps this process a client of the server meanwhile and
// after (it closes without clients).
bool ServerServes(std::size_t count, std::unique_ptr<velkor::std::crawler>& client) {
    return WaitUntil(
        [&] {
            client = std::make_unique<velkor::std::crawler>(std::make_shared<velkor::factory>());
            auto registry = std::make_shared<velkor::factory>();
            velkor::std::crawler crawler(registry);
            crawler.crawl();
            const auto held = registry->lock();
            std::size_t channels = 0;
            for (const auto& [id, device] : registry->root()->children())
                for (const auto& [cid, child] : device->children())
                    if (auto* ch = velkor::std::channel_of(child.get());
                        ch && ch->server_channel >= 0)
                        ++channels;
            return channels == count;
        },
        std::chrono::minutes(3));
}

TEST(ModuleProgram, EscapeOnAModulesPropertiesLeavesItsStreamRunningForEveryone) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    ChildProcess module(KNETMOD_SIM, {"--family", "E611", "--port", "0", "--channels", "4"});
    ASSERT_TRUE(module.Started());
    unsigned port = 0;
    const std::string said = module.ReadLine(30000);
    ASSERT_EQ(std::sscanf(said.c_str(), "port %u", &port), 1) << said;

    ProgramSetting setting("dmmodule",
                           std::string("[Drivers]\nFolder=") + KNET_LIB_DIR +
                               "\n[Module19.67]\nAddress=127.0.0.1\nPort=" + std::to_string(port) +
                               "\n",
                           display.Name());
    setting.Export();
    const std::vector<std::string> env = setting.Env();
    ChildProcess server(KIVSERVER, {}, env);
    ASSERT_TRUE(server.Started());
    std::unique_ptr<velkor::std::crawler> client;
    ASSERT_TRUE(ServerServes(4, client)) << StopAndSay(server);

    // A second process on the module, beside the data server that serves it.
    knet::testing::PeerProcess peer("E611", std::getenv("VELKOR_RUNTIME_DIR"));
    ASSERT_TRUE(peer.Running());
    ASSERT_EQ(peer.Ask("open 0 " + std::to_string(port)), "0");
    Stream before;
    ASSERT_TRUE(WaitUntil([&] { return Read(peer, before) && before.running; }))
        << StopAndSay(server);

    ChildProcess program(KIVDEVICEMANAGER, {"--verbose"}, env);
    ASSERT_TRUE(program.Started());
    const std::string window = display.NewWindow(program, "Kiv Device Manager");
    ASSERT_FALSE(window.empty()) << StopAndSay(program);
    ASSERT_TRUE(program.ReadUntil("shown: 1 devices", 120000)) << program.Output();

    // The module's properties from the list (its row is the first: Down and
    // Home select it whatever row was current), then Escape with nothing
    // changed.
    const std::string properties = KeysUntilWindow(
        display, program, window, {"ctrl+2", "Down", "Home", "Return"}, "Properties: SIM-M11");
    ASSERT_FALSE(properties.empty()) << StopAndSay(program);
    const int stops = StopLines(server);
    ASSERT_TRUE(Read(peer, before));
    ASSERT_TRUE(display.KeysUntil(program, properties, {"Escape"}, [&] {
        return display.Windows("Properties: ").empty();
    })) << StopAndSay(program);

    // The stream runs on for the other process, as it did: a hundred blocks
    // (two counts each, some seconds of the module's pace) past where it was
    // when the dialog closed, with the same resynchronisation count, and
    // nobody stopped it meanwhile.
    Stream closed, after;
    ASSERT_TRUE(Read(peer, closed));
    EXPECT_TRUE(WaitUntil(
        [&] { return Read(peer, after) && after.running && after.flag > closed.flag + 200; },
        std::chrono::minutes(1)))
        << after.flag;
    EXPECT_EQ(after.modify, before.modify) << "the stream was restarted";
    EXPECT_GT(after.flag, before.flag);
    EXPECT_EQ(StopLines(server), stops) << server.Output();

    ASSERT_EQ(peer.Ask("close 0"), "0");
    ASSERT_TRUE(display.RequestClose(window));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
    client.reset();
    server.Stop(SIGTERM);
    module.Stop(SIGTERM);
}

// The rate each module runs at now, by name, as a crawl of the data server
// finds them (a module the server no longer serves is not there).
std::map<std::string, float> Rates() {
    auto registry = std::make_shared<velkor::factory>();
    velkor::std::crawler crawler(registry);
    crawler.crawl();
    const auto held = registry->lock();
    std::map<std::string, float> out;
    for (const auto& [id, obj] : registry->root()->children())
        if (velkor::std::device* d = velkor::std::device_of(obj.get()))
            out[id] = d->adc_frequency();
    return out;
}

// Three modules (serials 47110, 47120, 47130); the second one's properties
// open on its Sampling frequency page; the first module goes (its simulator
// killed) and the data server closes it, so the other two move down one
// number. A rate chosen then reaches the module the dialog names and no
// other, and OK writes it into that module's entry alone.
TEST(ModuleProgram, ARateChosenAfterAModuleLeftReachesTheModuleTheDialogNames) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    std::vector<std::unique_ptr<ChildProcess>> modules;
    std::string kadc = std::string("[Drivers]\nFolder=") + KNET_LIB_DIR + "\n";
    int number = 67;
    for (const auto& [name, serial] :
         {std::pair{"ALPHA", "47110"}, std::pair{"BETA", "47120"}, std::pair{"GAMMA", "47130"}}) {
        modules.push_back(std::make_unique<ChildProcess>(
            KNETMOD_SIM, std::vector<std::string>{"--family", "E611", "--port", "0", "--serial",
                                                  serial, "--name", name, "--channels", "2"}));
        ASSERT_TRUE(modules.back()->Started());
        unsigned port = 0;
        const std::string said = modules.back()->ReadLine(30000);
        ASSERT_EQ(std::sscanf(said.c_str(), "port %u", &port), 1) << said;
        kadc += "[Module19." + std::to_string(number++) +
                "]\nAddress=127.0.0.1\nPort=" + std::to_string(port) + "\n";
    }
    ProgramSetting setting("dmmoved", kadc, display.Name());
    setting.Export();
    const std::vector<std::string> env = setting.Env();
    ChildProcess server(KIVSERVER, {}, env);
    ASSERT_TRUE(server.Started());
    std::unique_ptr<velkor::std::crawler> client;
    ASSERT_TRUE(ServerServes(6, client)) << StopAndSay(server);
    const std::map<std::string, float> before = Rates();
    ASSERT_EQ(before.size(), 3u);
    ASSERT_NE(before.at("BETA"), 5000.f);

    ChildProcess program(KIVDEVICEMANAGER, {"--verbose"}, env);
    ASSERT_TRUE(program.Started());
    const std::string window = display.NewWindow(program, "Kiv Device Manager");
    ASSERT_FALSE(window.empty()) << StopAndSay(program);
    ASSERT_TRUE(program.ReadUntil("shown: 3 devices", 120000)) << program.Output();
    const std::string properties =
        KeysUntilWindow(display, program, window, {"ctrl+1", "Home", "B", "E", "T", "A", "Return"},
                        "Properties: BETA");
    ASSERT_FALSE(properties.empty()) << StopAndSay(program);
    display.Keys(properties, {"ctrl+Tab"});

    // The first module goes; the server serves the other two.
    modules[0]->Stop(SIGKILL);
    std::map<std::string, float> now;
    ASSERT_TRUE(WaitUntil(
        [&] {
            now = Rates();
            return now.size() == 2 && now.count("BETA") == 1 && now.count("GAMMA") == 1;
        },
        std::chrono::minutes(2)))
        << now.size();

    // 5000 Hz chosen from the keyboard on the page that stayed open.
    display.Keys(properties, {"Tab", "Tab", "Tab", "5"});
    ASSERT_TRUE(display.Until(
        program,
        [&] {
            now = Rates();
            return now.count("BETA") == 1 && now.at("BETA") == 5000.f;
        },
        std::chrono::minutes(1)))
        << program.Output();
    EXPECT_EQ(now.at("GAMMA"), before.at("GAMMA")) << "the other module keeps its rate";
    display.Keys(properties, {"Return"});
    ASSERT_TRUE(display.Gone("Properties: ")) << StopAndSay(program);

    // OK's save: the rate in BETA's entry, GAMMA's as it was.
    const std::string list = setting.Dir() / "devices.cfg";
    const auto rate_of = [&](const char* serial) {
        const std::string text = velkor::platform::ReadRegularFile(list, 1 << 20).bytes;
        const auto at = text.find("serial=\"" + std::string(serial) + "\"");
        const auto rate = text.find("<FreqADC>", at);
        if (at == std::string::npos || rate == std::string::npos)
            return std::string();
        return text.substr(rate + 9, text.find('<', rate + 9) - rate - 9);
    };
    EXPECT_TRUE(WaitUntil([&] { return rate_of("47120") == "5000"; }, std::chrono::minutes(1)))
        << rate_of("47120");
    EXPECT_NE(rate_of("47130"), "5000");
    EXPECT_EQ(program.Output().find("message: "), std::string::npos) << program.Output();
    ASSERT_TRUE(display.RequestClose(window));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
    client.reset();
    server.Stop(SIGTERM);
    for (std::size_t i = 1; i < modules.size(); ++i)
        modules[i]->Stop(SIGTERM);
}

// Another program holds the module's commands (`knet-peer ... lock 0`, held
// past the driver's lock wait, so that the module's driver refuses the others
// at once): a rate chosen on the Sampling frequency page is refused, and the
// page and OK say that another program holds the module's commands, with the
// driver's code for support, not that the device refused or kept its rate.
// Cancel then closes the dialog; the module runs at its rate as before.
TEST(ModuleProgram, ARateRefusedWhileAnotherProgramHoldsTheModuleSaysSo) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    ChildProcess module(KNETMOD_SIM, {"--family", "E611", "--port", "0", "--channels", "2"});
    ASSERT_TRUE(module.Started());
    unsigned port = 0;
    const std::string said = module.ReadLine(30000);
    ASSERT_EQ(std::sscanf(said.c_str(), "port %u", &port), 1) << said;
    ProgramSetting setting("dmmodheld",
                           std::string("[Drivers]\nFolder=") + KNET_LIB_DIR +
                               "\n[Module19.67]\nAddress=127.0.0.1\nPort=" + std::to_string(port) +
                               "\n",
                           display.Name());
    setting.Export();
    const std::vector<std::string> env = setting.Env();
    ChildProcess server(KIVSERVER, {}, env);
    ASSERT_TRUE(server.Started());
    std::unique_ptr<velkor::std::crawler> client;
    ASSERT_TRUE(ServerServes(2, client)) << StopAndSay(server);
    const std::map<std::string, float> before = Rates();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_NE(before.begin()->second, 5000.f);

    // The other program takes the module's command lock and keeps it; a
    // second one waiting for it is told, once the hold has lasted the lock
    // wait, that another process holds it.
    velkor::testing::TempDir files;
    knet::testing::PeerProcess peer("E611", std::getenv("VELKOR_RUNTIME_DIR"), files / "peer.err");
    ASSERT_TRUE(peer.Running());
    ASSERT_EQ(peer.Ask("open 0 " + std::to_string(port)), "0");
    ASSERT_EQ(peer.Ask("lock 0"), "0");
    {
        knet::testing::PeerProcess waiter("E611", std::getenv("VELKOR_RUNTIME_DIR"),
                                          files / "waiter.err");
        ASSERT_TRUE(waiter.Running());
        ASSERT_EQ(waiter.Ask("open 0 " + std::to_string(port)), "0");
        ASSERT_EQ(waiter.Ask("lock 0"), "17");
        EXPECT_EQ(waiter.Ask("close 0"), "0");
    }

    ChildProcess program(KIVDEVICEMANAGER, {"--verbose"}, env);
    ASSERT_TRUE(program.Started());
    const std::string window = display.NewWindow(program, "Kiv Device Manager");
    ASSERT_FALSE(window.empty()) << StopAndSay(program);
    ASSERT_TRUE(program.ReadUntil("shown: 1 devices", 120000)) << program.Output();
    const std::string properties = KeysUntilWindow(
        display, program, window, {"ctrl+2", "Down", "Home", "Return"}, "Properties: SIM-M11");
    ASSERT_FALSE(properties.empty()) << StopAndSay(program);

    // 5000 Hz chosen from the keyboard on the Sampling frequency page.
    const std::string held =
        "another program holds the device's commands: try again once that program has let the "
        "device go (code 17)";
    display.Keys(properties, {"ctrl+Tab", "Tab", "Tab", "Tab", "5"});
    EXPECT_TRUE(program.ReadUntil(
        "note: Properties: SIM-M11: ADC sampling frequency was not changed: " + held, 60000))
        << program.Output();
    display.Keys(properties, {"Return"});
    EXPECT_TRUE(program.ReadUntil(
        "note: Properties: SIM-M11: These settings were not saved: ADC sampling frequency: " + held,
        60000))
        << program.Output();
    EXPECT_EQ(program.Output().find("runs at"), std::string::npos) << program.Output();
    EXPECT_EQ(program.Output().find("device refused"), std::string::npos) << program.Output();
    ASSERT_TRUE(display.KeysUntil(program, properties, {"Escape"}, [&] {
        return display.Windows("Properties: ").empty();
    })) << StopAndSay(program);
    EXPECT_EQ(Rates(), before);

    ASSERT_EQ(peer.Ask("unlock 0"), "0");
    ASSERT_EQ(peer.Ask("close 0"), "0");
    ASSERT_TRUE(display.RequestClose(window));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
    client.reset();
    server.Stop(SIGTERM);
    module.Stop(SIGTERM);
}

// A data server that holds its shared memory but answers nothing (stopped
// with SIGSTOP) while it serves two Ethernet modules of two families: the
// screenshot run says that the server did not answer and ends with status 1,
// as with KADC's simulated devices. The modules reach this process only
// through the stopped server, so they are not opened meanwhile: no driver
// library waits out its time for the server's answer.
TEST(ModuleProgram, AStoppedDataServerServingModulesIsSaidToHaveGivenNoAnswer) {
    std::vector<std::unique_ptr<ChildProcess>> modules;
    std::string kadc = std::string("[Drivers]\nFolder=") + KNET_LIB_DIR + "\n";
    for (const auto& [family, section] :
         {std::pair{"E611", "Module19.67"}, std::pair{"E622", "Module14.68"}}) {
        modules.push_back(std::make_unique<ChildProcess>(
            KNETMOD_SIM,
            std::vector<std::string>{"--family", family, "--port", "0", "--channels", "4"}));
        ASSERT_TRUE(modules.back()->Started());
        unsigned port = 0;
        const std::string said = modules.back()->ReadLine(30000);
        ASSERT_EQ(std::sscanf(said.c_str(), "port %u", &port), 1) << said;
        kadc += std::string("[") + section + "]\nAddress=127.0.0.1\nPort=" + std::to_string(port) +
                "\n";
    }
    ProgramSetting setting("dmmodstop", kadc);
    setting.Export();
    ChildProcess server(KIVSERVER, {}, setting.Env());
    ASSERT_TRUE(server.Started());
    std::unique_ptr<velkor::std::crawler> client;
    ASSERT_TRUE(ServerServes(8, client)) << StopAndSay(server);
    velkor::testing::TempDir shots;
    const ScreenshotRun run =
        ScreenshotWhileStopped(server, KIVDEVICEMANAGER, setting, shots / "kdm");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("KivDeviceManager: the data server did not answer a request "
                              "within 3 s (stopped or hung?)"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find(": no answer from "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("screenshot: " + (shots / "kdm") + "-tree.png"), std::string::npos)
        << run.output;
    client.reset();
    server.Stop(SIGTERM);
    for (auto& m : modules)
        m->Stop(SIGTERM);
}

}  // namespace
