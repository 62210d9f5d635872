// KivNxxxServiceWork finds Ethernet converters the way a user's network shows
// them: the built program runs in a network namespace of its own, joined by a
// veth pair to another where a KDCP converter and a serial device server
// (SNMP) run as programs. Its window is on a virtual display; the search
// button is pressed with the mouse.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "NetNs.h"
#include "SearchButton.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/VirtualDisplay.h"
#include "velkor/testing/Wait.h"

namespace {

namespace fs = std::filesystem;
using velkor::testing::ChildProcess;

constexpr int kLongWaitMs = 120000;  // discovery and a search on a busy two-core machine

// Reads the program's lines until each text has been in one of them; false
// when the output stays silent for `ms` or ends first (at its end every read
// gives an empty line at once).
bool ReadAll(ChildProcess& program, std::vector<std::string> texts, int ms) {
    int empty = 0;
    for (;;) {
        std::erase_if(texts, [&](const std::string& t) {
            return program.Output().find(t) != std::string::npos;
        });
        if (texts.empty())
            return true;
        const bool nothing = program.ReadLine(ms).empty();
        if (nothing && (program.TimedOut() || ++empty > 100))
            return false;
        if (!nothing)
            empty = 0;
    }
}

TEST(KivNxxxServiceWorkNetwork, ShowsTheEthernetConvertersAndFindsTheirSensors) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << "no display for the program test: " << display.Why();
    nettest::NetNs here, there;
    REQUIRE_NETNS(here);
    REQUIRE_NETNS(there);
    ASSERT_EQ(here.Veth("vk0", there, "vk1"), 0);
    ASSERT_EQ(here.AddAddress("vk0", "169.254.77.1", 24), 0);
    ASSERT_EQ(there.AddAddress("vk1", "169.254.77.2", 24), 0);
    ASSERT_EQ(there.AddAddress("vk1", "169.254.77.3", 24), 0);

    // An Ethernet-CAN converter on its own bus with two sensors behind it, and
    // a Modbus gateway with one, its line at the rate and parity (odd: 2 in
    // the agent's table) that it reports; both answer at once for an empty
    // address.
    std::unique_ptr<ChildProcess> converter, gateway, app;
    there.Run([&] {
        converter = std::make_unique<ChildProcess>(
            KDCP_CONVERTER_SIM,
            std::vector<std::string>{"--address", "169.254.77.2", "--serial", "0x2510", "--type",
                                     "25", "--framing", "can", "--no-answer-ms", "2", "--device",
                                     "1:25:0x2510:64", "--device", "5:11:0x1a2b:300", "--device",
                                     "7:13:0x20c4:64"});
        gateway = std::make_unique<ChildProcess>(
            SNMP_AGENT_SIM, std::vector<std::string>{"--address",      "169.254.77.3",
                                                     "--name",         "MG-MB3180_9",
                                                     "--data-port",    "502",
                                                     "--speed",        "19200",
                                                     "--mib-parity",   "2",
                                                     "--framing",      "tcp",
                                                     "--no-answer-ms", "2",
                                                     "--baud",         "19200",
                                                     "--parity",       "odd",
                                                     "--device",       "3:12:0x51:64"});
    });
    ASSERT_NE(converter->ReadLine(30000).find("KDCP converter 25:0x2510 at 169.254.77.2:"),
              std::string::npos)
        << converter->Output();
    ASSERT_EQ(gateway->ReadLine(30000),
              "SNMP agent \"MG-MB3180_9\" at 169.254.77.3:161, data port 502")
        << gateway->Output();

    // Only the Ethernet line kinds: the machine's own ports and USB
    // converters stay out of the test.
    velkor::testing::TempDir tmp;
    const std::string work = tmp / "data/velkor/KivNxxxServiceWork";
    fs::create_directories(work);
    fs::create_directories(tmp / "ports");
    velkor::testing::WriteFile(work + "/KivNxxxServiceWork.cfg",
                               "<?xml version=\"1.0\"?><Config><MasterWorks>"
                               "<UsbRs485Work>0</UsbRs485Work><UsbCanWork>0</UsbCanWork>"
                               "<ComPortWork>0</ComPortWork></MasterWorks></Config>");
    here.Run([&] {
        app = std::make_unique<ChildProcess>(
            KIVNXXX_SERVICE_WORK,
            std::vector<std::string>{"--connect", "25:0x2510", "--connect", "46:0x31800009",
                                     "--print-log", "-local"},
            std::vector<std::string>{
                "DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb",
                "VELKOR_PORTS_DIR=" + (tmp / "ports"), "VELKOR_RUNTIME_DIR=" + (tmp / "run"),
                "XDG_DATA_HOME=" + (tmp / "data"), "XDG_RUNTIME_DIR=" + tmp.Path(),
                // The display's own libraries keep memory until exit.
                "ASAN_OPTIONS=detect_leaks=0"});
    });
    ASSERT_TRUE(app->Started());

    // Both lines appear and connect as the discovery reports them.
    ASSERT_TRUE(ReadAll(
        *app,
        {"Мастер Kiv N119 № 0x2510: активирован", "Мастер Kiv N130 № 0x31800009: активирован"},
        kLongWaitMs))
        << app->Output();
    const std::string main = display.NewWindow(*app, "Сервисная работа с KivNxxx");
    ASSERT_FALSE(main.empty()) << app->Output();

    // "Поиск устройств" is pressed until the first line's search begins, which
    // only the click starts.
    ASSERT_TRUE(serviceapp_test::PressSearch(display, *app, main,
                                             "Мастер Kiv N119 № 0x2510: начало поиска слейвов"))
        << app->Output();
    EXPECT_TRUE(ReadAll(*app,
                        {"Мастер Kiv N119 № 0x2510: окончание поиска слейвов, найдено устройств: 2",
                         "Мастер Kiv N130 № 0x31800009: окончание поиска слейвов, найдено "
                         "устройств: 1"},
                        kLongWaitMs))
        << app->Output();

    // The close box ends it; both lines are kept in its settings.
    ASSERT_TRUE(display.RequestClose(main));
    ASSERT_EQ(app->WaitFor(std::chrono::minutes(1)), 0) << app->Output();
    const std::string settings = velkor::testing::ReadFile(work + "/KivNxxxServiceWork.cfg");
    EXPECT_NE(settings.find("<Master type=\"25\" serial=\"9488\" connect=\"true\""),
              std::string::npos)
        << settings;
    EXPECT_NE(settings.find("<Master type=\"46\" serial=\"830472201\" connect=\"true\""),
              std::string::npos)
        << settings;
    EXPECT_EQ(converter->Stop(SIGTERM), 0) << converter->Output();
    EXPECT_EQ(gateway->Stop(SIGTERM), 0) << gateway->Output();
}

}  // namespace
