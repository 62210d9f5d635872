// The recorder page as a user reaches it in KivDeviceManager on a virtual
// display (Xvfb), over a real KivServer whose simulated device is a standalone
// recorder: the properties dialog opens with Enter, Ctrl+Tab brings the
// recorder page, the keyboard opens the registration-settings dialog and
// Escape cancels it, writing nothing; opened again and saved untouched, the
// page sends the settings back as read with the calibration file of the
// recorder's two channels, and copies the card's files to the PC folder when
// asked from the keyboard. On a small card Escape stops a long upload, and a
// file larger than the card's free space is never sent. A network module's
// recorder served by the data server through the real driver library: once
// the module is gone, Update keeps the card's list and says the listing failed;
// once the data server stops answering, Escape closes the dialog at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// Whether the card folder holds a file the simulated recorder writes an
// upload into (".upload-XXXXXX"): a file the recorder was asked to take.
bool UploadOnCard(const fs::path& card) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(card, ec))
        if (e.path().filename().string().rfind(".upload-", 0) == 0)
            return true;
    return false;
}

// Copies to a card of 10 MB: Escape during a long upload stops it and closes
// the dialog, the stop said beside the main window; a file larger than the
// card's free space is never sent, the card said to be full at once; a
// termination signal during a long upload stops it too, and says so.
TEST(RecorderPageProgram, EscapeStopsAnUploadAndAFileTheCardCannotHoldIsNotSent) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    const ProgramSetting setting("dmrecfull",
                                 "[Sim16.0]\nName=REC16\nSerial=1601\nChannels=2\nRecorder=1\n"
                                 "Card=card\nSectors=20480\n",
                                 display.Name(), {{"DirSignal", "signals"}});
    const fs::path card = setting.Dir() / "card";
    const fs::path signals = setting.Dir() / "signals";
    fs::create_directories(card);
    WriteFile(card / "CONFIG.PAR", std::string(80, '\0'));
    const std::string big = Pattern(12u << 20);  // more than the whole card
    const std::string slow = Pattern(6u << 20);  // fits, and takes a while
    WriteFile(signals / "big.dat", big);
    WriteFile(signals / "long.dat", slow);
    const std::vector<std::string> env = setting.Env();
    ChildProcess server(KIVSERVER, {}, env);
    ASSERT_TRUE(server.Started());
    ChildProcess monitor(KIVSERVER_MONITOR, {"--count", "100000", "--interval", "1000"}, env);
    ASSERT_TRUE(monitor.Started());
    ChildProcess program(KIVDEVICEMANAGER, {"--verbose"}, env);
    ASSERT_TRUE(program.Started());
    const std::string window = display.NewWindow(program, "Kiv Device Manager");
    ASSERT_FALSE(window.empty()) << StopAndSay(program);
    ASSERT_TRUE(program.ReadUntil("shown: 1 devices", 180000)) << StopAndSay(program);

    // The recorder page with a PC file selected by `choose` (keys in the
    // sorted PC list; the list's first line is current already, so a key
    // must move onto it to select it), its copy button pressed: the PC list
    // is four stops after the registration settings' button, the copy button
    // two after the list (past "Delete file").
    const auto copy_to_card = [&](const std::vector<std::string>& choose) {
        const std::string properties = devicemanager_test::KeysUntilWindow(
            display, program, window, {"ctrl+2", "Home", "Down", "Up", "Return"},
            "Properties: REC16");
        if (properties.empty())
            return properties;
        display.Keys(properties, {"ctrl+Tab"});
        std::vector<std::string> keys = Repeat("Tab", 14);
        keys.insert(keys.end(), choose.begin(), choose.end());
        keys.insert(keys.end(), {"Tab", "Tab", "space"});
        display.Keys(properties, keys);
        return properties;
    };

    // The long upload under way, Escape: the dialog closes once the copy has
    // stopped, and the stop is said.
    const std::string first = copy_to_card({"End"});
    ASSERT_FALSE(first.empty()) << StopAndSay(program);
    ASSERT_TRUE(display.Until(
        program, [&] { return UploadOnCard(card); }, std::chrono::minutes(1)))
        << StopAndSay(program);
    display.Keys(first, {"Escape"});
    ASSERT_TRUE(display.Gone("Properties: ")) << StopAndSay(program);
    const std::string stopped = display.NewWindow(program, "Off-line recoder");
    ASSERT_FALSE(stopped.empty()) << StopAndSay(program);
    EXPECT_NE(Bytes(card / "long.dat"), slow) << "the whole file went after all";
    display.Keys(stopped, {"Return"});
    ASSERT_TRUE(display.Gone("Off-line recoder"));

    // The file the card cannot hold: said at once, never sent.
    std::error_code ec;
    fs::remove(card / "long.dat", ec);
    const std::string second = copy_to_card({"End", "Home"});
    ASSERT_FALSE(second.empty()) << StopAndSay(program);
    std::string full;
    ASSERT_TRUE(display.Until(
        program,
        [&] {
            EXPECT_FALSE(UploadOnCard(card)) << "big.dat was sent";
            const auto boxes = display.Windows("Off-line recoder");
            full = boxes.empty() ? std::string() : boxes.front();
            return !full.empty();
        },
        std::chrono::minutes(1)))
        << StopAndSay(program);
    EXPECT_FALSE(fs::exists(card / "big.dat"));
    display.Keys(full, {"Return"});
    ASSERT_TRUE(display.Gone("Off-line recoder"));
    ASSERT_TRUE(display.KeysUntil(program, second, {"Escape"}, [&] {
        return display.Windows("Properties: ").empty();
    })) << StopAndSay(program);

    // The long upload again, and a termination signal: the upload stops as
    // Escape stops it, and with no window left to show it, the stop is said
    // on the program's error output before the program ends.
    ASSERT_FALSE(UploadOnCard(card));
    const std::string third = copy_to_card({"End"});
    ASSERT_FALSE(third.empty()) << StopAndSay(program);
    ASSERT_TRUE(display.Until(
        program, [&] { return UploadOnCard(card); }, std::chrono::minutes(1)))
        << StopAndSay(program);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
    // A line of its own (a box's text, as --verbose prints it, would follow "message: ").
    EXPECT_NE(program.Output().find(
                  "\nOff-line recoder: The file long.dat was not copied to the recorder: "),
              std::string::npos)
        << program.Output();
    EXPECT_NE(Bytes(card / "long.dat"), slow) << "the whole file went after all";
    monitor.Stop(SIGTERM);
    server.Stop(SIGTERM);
}

// What the display's clipboard holds as text, as another program reads it.
std::string ClipboardText(const std::vector<std::string>& env, const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    ChildProcess peer(CLIPBOARD_PEER, {"text", file.string()}, env);
    if (!peer.Started() || peer.Wait() != 0)
        return "<no clipboard: " + peer.Output() + ">";
    return Bytes(file);
}

// The module simulator with a card, behind KivServer (through the real
// driver library) with a monitor keeping it up, and KivDeviceManager on the
// display showing the module: what the module recorder tests start from.
class ModuleRecorder {
public:
    ModuleRecorder(const velkor::testing::VirtualDisplay& display, const std::string& prefix,
                   const fs::path& card)
        : module_(KNETMOD_SIM, {"--family", "E611", "--port", "0", "--channels", "2",
                                "--recorder", card.string()}) {
        unsigned port = 0;
        const std::string said = module_.ReadLine(30000);
        if (std::sscanf(said.c_str(), "port %u", &port) != 1) {
            why_ = "the module simulator said: " + said;
            return;
        }
        setting_ = std::make_unique<ProgramSetting>(
            prefix,
            std::string("[Drivers]\nFolder=") + KNET_LIB_DIR +
                "\n[Module19.67]\nAddress=127.0.0.1\nPort=" + std::to_string(port) + "\n",
            display.Name(), std::initializer_list<std::pair<const char*, const char*>>{
                                {"DirSignal", "signals"}});
        server_ = std::make_unique<ChildProcess>(KIVSERVER, std::vector<std::string>{}, Env());
        monitor_ = std::make_unique<ChildProcess>(
            KIVSERVER_MONITOR, std::vector<std::string>{"--count", "100000", "--interval", "1000"},
            Env());
        program_ = std::make_unique<ChildProcess>(KIVDEVICEMANAGER,
                                                  std::vector<std::string>{"--verbose"}, Env());
        window_ = display.NewWindow(*program_, "Kiv Device Manager");
        if (window_.empty()) {
            why_ = StopAndSay(*program_);
            return;
        }
        if (!program_->ReadUntil("shown: 1 devices", 180000))
            why_ = StopAndSay(*program_);
    }
    ~ModuleRecorder() {
        if (monitor_)
            monitor_->Stop(SIGTERM);
        if (server_)
            server_->Stop(SIGTERM);
    }
    // Empty once the window shows the module; else what went wrong.
    const std::string& Why() const { return why_; }
    std::vector<std::string> Env() const { return setting_->Env(); }
    fs::path Signals() const { return setting_->Dir() / "signals"; }
    ChildProcess& Module() { return module_; }
    ChildProcess& Server() { return *server_; }
    ChildProcess& Program() { return *program_; }
    const std::string& Window() const { return window_; }

private:
    ChildProcess module_;
    std::unique_ptr<ProgramSetting> setting_;
    std::unique_ptr<ChildProcess> server_, monitor_, program_;
    std::string window_;
    std::string why_;
};

// The recorder of an Ethernet module (the module simulator with a card) that
// the data server serves through the real driver library: the page lists the
// card; the module gone, Update keeps the list and says that the listing
// failed. The list's lines are read as a user copies them (Ctrl+C, through
// the display's clipboard), the message as --verbose prints it.
TEST(RecorderPageProgram, OnceTheModuleIsGoneUpdateKeepsTheCardsListAndSaysTheListingFailed) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    velkor::testing::TempDir files;
    const fs::path card = files / "card";
    fs::create_directories(card);
    WriteFile(card / "REC00001.ANA", Pattern(3000));
    WriteFile(card / "CONFIG.PAR", std::string(80, '\0'));
    ModuleRecorder run(display, "dmrecmod", card);
    ASSERT_EQ(run.Why(), "");
    const std::vector<std::string> env = run.Env();
    const fs::path copied = files / "clipboard.txt";
    ChildProcess& module = run.Module();
    ChildProcess& program = run.Program();
    const std::string& window = run.Window();

    // The recorder page; the card list is seventeen stops on (seven after
    // the registration settings' button), Update the one before it.
    const std::string properties = devicemanager_test::KeysUntilWindow(
        display, program, window, {"ctrl+2", "Home", "Down", "Up", "Return"},
        "Properties: SIM-M11");
    ASSERT_FALSE(properties.empty()) << StopAndSay(program);
    display.Keys(properties, {"ctrl+Tab"});
    display.Keys(properties, Repeat("Tab", 17));
    // The list's first and last lines, once they name both files.
    std::string lines;
    const auto both_files = [&] {
        display.Keys(properties, {"Home", "ctrl+c"});
        lines = ClipboardText(env, copied) + "\n";
        display.Keys(properties, {"End", "ctrl+c"});
        lines += ClipboardText(env, copied);
        return lines.find("REC00001.ANA") != std::string::npos &&
               lines.find("CONFIG.PAR") != std::string::npos;
    };
    ASSERT_TRUE(display.Until(program, both_files, std::chrono::minutes(1))) << lines << "\n"
                                                                             << StopAndSay(program);
    const std::string listed = lines;

    module.Stop(SIGKILL);
    display.Keys(properties, {"shift+Tab", "space"});
    const std::string box = display.NewWindow(program, "Off-line recoder");
    ASSERT_FALSE(box.empty()) << StopAndSay(program);
    EXPECT_TRUE(program.ReadUntil(
        "message: Off-line recoder: The list of the card's files could not be read from the "
        "recorder: the list and the card's space show what was read before",
        30000))
        << program.Output();
    display.Keys(box, {"Return"});
    ASSERT_TRUE(display.Gone("Off-line recoder"));
    display.Keys(properties, {"Tab"});
    ASSERT_TRUE(display.Until(program, both_files, std::chrono::minutes(1))) << lines << "\n"
                                                                             << StopAndSay(program);
    EXPECT_EQ(lines, listed) << "the list keeps what it showed";

    ASSERT_TRUE(display.KeysUntil(program, properties, {"Escape"}, [&] {
        return display.Windows("Properties: ").empty();
    })) << StopAndSay(program);
    ASSERT_TRUE(display.RequestClose(window));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
}

// The recorder of an Ethernet module, reached through the data server, whose
// process stops (SIGSTOP) during a long upload: Escape closes the dialog at
// once, not after the driver's reply limits, and the message names the data
// server that gave no answer, not the recorder.
TEST(RecorderPageProgram, EscapeWhileTheDataServerDoesNotAnswerClosesAtOnceNamingIt) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    velkor::testing::TempDir files;
    const fs::path card = files / "card";
    fs::create_directories(card);
    WriteFile(card / "CONFIG.PAR", std::string(80, '\0'));
    ModuleRecorder run(display, "dmrecstop", card);
    ASSERT_EQ(run.Why(), "");
    // Two files: a key must move onto the line it selects.
    WriteFile(run.Signals() / "a.dat", "a");
    WriteFile(run.Signals() / "long.dat", Pattern(8u << 20));
    const std::vector<std::string> env = run.Env();
    ChildProcess& server = run.Server();
    ChildProcess& program = run.Program();
    const std::string& window = run.Window();

    // The recorder page, long.dat chosen in the PC list and sent (as in the
    // card test above: the PC list four stops after the settings' button).
    const std::string properties = devicemanager_test::KeysUntilWindow(
        display, program, window, {"ctrl+2", "Home", "Down", "Up", "Return"},
        "Properties: SIM-M11");
    ASSERT_FALSE(properties.empty()) << StopAndSay(program);
    display.Keys(properties, {"ctrl+Tab"});
    display.Keys(properties, Repeat("Tab", 14));
    // The PC list, once its line is there (the module's page opens slower
    // than a simulated device's): read as a user copies it.
    const fs::path copied = files / "clipboard.txt";
    std::string line;
    ASSERT_TRUE(display.Until(
        program,
        [&] {
            display.Keys(properties, {"End", "ctrl+c"});
            line = ClipboardText(env, copied);
            return line == "long.dat";
        },
        std::chrono::minutes(1)))
        << line << "\n"
        << StopAndSay(program);
    display.Keys(properties, {"Tab", "Tab", "space"});
    ASSERT_TRUE(display.Until(
        program, [&] { return UploadOnCard(card); }, std::chrono::minutes(1)))
        << StopAndSay(program);

    ASSERT_TRUE(server.Pause()) << "the data server did not stop";
    display.Keys(properties, {"Escape"});
    ASSERT_TRUE(display.Gone("Properties: ")) << StopAndSay(program);
    // Left after the page's second, not after the driver's reply limits (ten
    // seconds an exchange): the message says so, and names the data server.
    EXPECT_TRUE(program.ReadUntil(
        "message: Off-line recoder: The file long.dat was not copied to the recorder: the copy "
        "was stopped without waiting for the end of its last step (the data server KivServer, "
        "through which the recorder is reached, gave no answer within a second), the file on "
        "the card may be incomplete",
        30000))
        << program.Output();
    server.Signal(SIGCONT);
    const std::string box = display.NewWindow(program, "Off-line recoder");
    ASSERT_FALSE(box.empty()) << StopAndSay(program);
    display.Keys(box, {"Return"});
    ASSERT_TRUE(display.Gone("Off-line recoder"));
    ASSERT_TRUE(display.RequestClose(window));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
}

}  // namespace
