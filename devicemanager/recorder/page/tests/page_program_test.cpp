// The recorder page as a user reaches it in KivDeviceManager on a virtual
// display (Xvfb), over a real KivServer whose simulated device is a standalone
// recorder: the properties dialog opens with Enter, Ctrl+Tab brings the
// recorder page, the keyboard opens the registration-settings dialog and
// Escape cancels it, writing nothing; opened again and saved untouched, the
// page sends the settings back as read with the calibration file of the
// recorder's two channels, and copies the card's files to the PC folder when
// asked from the keyboard.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../../../tests/ProgramSetting.h"
#include "velkor/platform/file_read.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/VirtualDisplay.h"
#include "velkor/testing/Wait.h"

namespace {

namespace fs = std::filesystem;
using devicemanager_test::ProgramSetting;
using devicemanager_test::StopAndSay;
using velkor::testing::ChildProcess;
using velkor::testing::WaitUntil;
using velkor::testing::WriteFile;

std::string Bytes(const fs::path& file) {
    const auto read = velkor::platform::ReadRegularFile(file, 1 << 20);
    return read ? read.bytes : std::string("<missing>");
}

std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 31 + 7);
    return s;
}

std::vector<std::string> Repeat(const std::string& key, int times) {
    return std::vector<std::string>(static_cast<std::size_t>(times), key);
}

TEST(RecorderPageProgram, AUserDrivesTheRecorderPageWithTheKeyboard) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    const ProgramSetting setting(
        "dmrec", "[Sim16.0]\nName=REC16\nSerial=1601\nChannels=2\nRecorder=1\nCard=card\n",
        display.Name(), {{"DirSignal", "signals"}});
    const fs::path card = setting.Dir() / "card";
    const fs::path signals = setting.Dir() / "signals";
    fs::create_directories(card);
    const std::string recording = Pattern(3000);
    WriteFile(card / "REC00001.ANA", recording);
    WriteFile(card / "CONFIG.PAR", std::string(80, '\0'));
    const std::vector<std::string> env = setting.Env();
    ChildProcess server(KIVSERVER, {}, env);
    ASSERT_TRUE(server.Started());
    // KivServer closes without clients: a watching client keeps it up.
    ChildProcess monitor(KIVSERVER_MONITOR, {"--count", "100000", "--interval", "1000"}, env);
    ASSERT_TRUE(monitor.Started());

    ChildProcess program(KIVDEVICEMANAGER, {"--verbose"}, env);
    ASSERT_TRUE(program.Started());
    const std::string window = display.NewWindow(program, "Kiv Device Manager");
    ASSERT_FALSE(window.empty()) << StopAndSay(program);
    ASSERT_TRUE(program.ReadUntil("shown: 1 devices", 180000)) << StopAndSay(program);

    // The recorder's properties; Ctrl+Tab brings the page after "Common".
    const std::string properties = devicemanager_test::KeysUntilWindow(
        display, program, window, {"ctrl+2", "Home", "Down", "Up", "Return"}, "Properties: REC16");
    ASSERT_FALSE(properties.empty()) << StopAndSay(program);
    display.Keys(properties, {"ctrl+Tab"});

    // Registration settings: its button is the tenth stop of the keyboard
    // (OK and Cancel, the date's and the time's three fields, the clock).
    std::vector<std::string> keys = Repeat("Tab", 10);
    keys.push_back("space");
    display.Keys(properties, keys);
    const std::string settings = display.NewWindow(program, "Registration settings");
    ASSERT_FALSE(settings.empty()) << StopAndSay(program);
    display.Keys(settings, {"Escape"});
    ASSERT_TRUE(display.Gone("Registration settings"));
    // Cancelled: nothing reaches the card.
    EXPECT_EQ(Bytes(card / "CALIBR.CFG"), "<missing>");

    // Again, and Enter saves untouched: the settings go back as read, with
    // the calibration file of the recorder's two channels (five lines each).
    // The focus is back on the settings button.
    display.Keys(properties, {"space"});
    const std::string again = display.NewWindow(program, "Registration settings");
    ASSERT_FALSE(again.empty()) << StopAndSay(program);
    display.Keys(again, {"Return"});
    ASSERT_TRUE(display.Gone("Registration settings"));
    std::string calibration;
    ASSERT_TRUE(display.Until(
        program,
        [&] {
            calibration = Bytes(card / "CALIBR.CFG");
            return std::count(calibration.begin(), calibration.end(), '\n') == 10;
        },
        std::chrono::minutes(1)))
        << calibration << "\n"
        << StopAndSay(program);
    EXPECT_EQ(Bytes(card / "CONFIG.PAR"), std::string(80, '\0'));
    EXPECT_EQ(Bytes(card / "REC00001.ANA"), recording);

    // Every card file to the PC: the card list is seven stops on, Ctrl+A
    // selects its lines, the copy button is two stops back.
    keys = Repeat("Tab", 7);
    keys.insert(keys.end(), {"ctrl+a", "shift+Tab", "shift+Tab", "space"});
    display.Keys(properties, keys);
    ASSERT_TRUE(display.Until(
        program, [&] { return Bytes(signals / "REC00001.ANA") == recording; },
        std::chrono::minutes(1)))
        << StopAndSay(program);
    EXPECT_EQ(Bytes(signals / "CALIBR.CFG"), calibration);

    // The close box is refused while the copy still runs (the settings files
    // follow the recording): a user closes again.
    ASSERT_TRUE(display.Until(
        program,
        [&] {
            display.RequestClose(properties);
            return display.Until(
                program, [&] { return display.Windows("Properties: ").empty(); },
                std::chrono::seconds(5));
        },
        std::chrono::minutes(1)));
    ASSERT_TRUE(display.RequestClose(window));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
    monitor.Stop(SIGTERM);
    server.Stop(SIGTERM);
}

}  // namespace
