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
// once the data server stops answering, Escape closes the dialog at once. The
// files of one copy never share a card name; a format's wait given up names the
// recorder busy formatting, and one whose module went away is unconfirmed; a
// module whose commands another program holds is said to be held.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../../../knet/tests/peer_process.h"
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

// The page's message box ("Off-line recoder") once it shows, closed with
// Enter as the user does; fails, saying what the program printed, when none
// came or it stayed.
::testing::AssertionResult PressOkInTheMessage(const velkor::testing::VirtualDisplay& display,
                                               ChildProcess& program) {
    const std::string box = display.NewWindow(program, "Off-line recoder");
    if (box.empty())
        return ::testing::AssertionFailure() << "no message box\n" << StopAndSay(program);
    display.Keys(box, {"Return"});
    if (!display.Gone("Off-line recoder"))
        return ::testing::AssertionFailure() << "the message box stayed";
    return ::testing::AssertionSuccess();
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
    // `keys`: the simulated recorder's keys ("FormatPolls=40").
    ModuleRecorder(const velkor::testing::VirtualDisplay& display, const std::string& prefix,
                   const fs::path& card, const std::vector<std::string>& keys = {})
        : module_(KNETMOD_SIM, SimArgs(card, keys)) {
        unsigned port = 0;
        const std::string said = module_.ReadLine(30000);
        if (std::sscanf(said.c_str(), "port %u", &port) != 1) {
            why_ = "the module simulator said: " + said;
            return;
        }
        port_ = port;
        setting_ = std::make_unique<ProgramSetting>(
            prefix,
            std::string("[Drivers]\nFolder=") + KNET_LIB_DIR +
                "\n[Module19.67]\nAddress=127.0.0.1\nPort=" + std::to_string(port) + "\n",
            display.Name(),
            std::initializer_list<std::pair<const char*, const char*>>{{"DirSignal", "signals"}});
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
    unsigned Port() const { return port_; }
    // The programs' runtime folder, where the driver library's processes meet.
    std::string Runtime() const {
        for (const std::string& e : Env())
            if (e.rfind("VELKOR_RUNTIME_DIR=", 0) == 0)
                return e.substr(e.find('=') + 1);
        return {};
    }
    std::vector<std::string> Env() const { return setting_->Env(); }
    fs::path Signals() const { return setting_->Dir() / "signals"; }
    ChildProcess& Module() { return module_; }
    ChildProcess& Server() { return *server_; }
    ChildProcess& Program() { return *program_; }
    const std::string& Window() const { return window_; }

private:
    static std::vector<std::string> SimArgs(const fs::path& card,
                                            const std::vector<std::string>& keys) {
        std::vector<std::string> args{"--family",   "E611", "--port",     "0",
                                      "--channels", "2",    "--recorder", card.string()};
        for (const std::string& key : keys)
            args.insert(args.end(), {"--recorder-key", key});
        return args;
    }

    ChildProcess module_;
    unsigned port_ = 0;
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
    // Why, in words: the module is gone (its connection lost, or being made
    // again), never a bare driver code.
    const std::string said = program.ReadLineWith(
        "message: Off-line recoder: The list of the card's files could not be read from the "
        "recorder: The command could not be sent to the recorder (the ",
        30000);
    EXPECT_NE(said.find("). The list and the card's space show what was read before."),
              std::string::npos)
        << program.Output();
    EXPECT_EQ(said.find("0x"), std::string::npos) << said;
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
    ASSERT_TRUE(PressOkInTheMessage(display, program));
    ASSERT_TRUE(display.RequestClose(window));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
}

// The card folder as the simulated recorder keeps it: its files' names.
std::vector<std::string> CardNames(const fs::path& card) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(card, ec))
        if (e.path().filename().string().front() != '.')
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The recorder page of the module (SIM-M11) in a properties dialog opened
// from the keyboard; empty when it did not open.
std::string ModulePage(const velkor::testing::VirtualDisplay& display, ChildProcess& program,
                       const std::string& window) {
    const std::string properties = devicemanager_test::KeysUntilWindow(
        display, program, window, {"ctrl+2", "Home", "Down", "Up", "Return"},
        "Properties: SIM-M11");
    if (!properties.empty())
        display.Keys(properties, {"ctrl+Tab"});
    return properties;
}

// A folder with recording.data, recording.datx and recordings.dat, all three
// copied to a module's card at once: recording.data and recording.datx have
// one short name, recordi~.da~, and the second no longer replaces the first
// on the card without a word: it goes to a name of its own, and the user is
// told which.
TEST(RecorderPageProgram, TheFilesOfOneCopyNeverShareACardName) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    velkor::testing::TempDir files;
    const fs::path card = files / "card";
    fs::create_directories(card);
    WriteFile(card / "CONFIG.PAR", std::string(80, '\0'));
    ModuleRecorder run(display, "dmrecnames", card);
    ASSERT_EQ(run.Why(), "");
    const std::string data = Pattern(300000), datx = Pattern(200000).substr(7),
                      dat = Pattern(1000).substr(3);
    WriteFile(run.Signals() / "recording.data", data);
    WriteFile(run.Signals() / "recording.datx", datx);
    WriteFile(run.Signals() / "recordings.dat", dat);
    ChildProcess& program = run.Program();
    const std::string properties = ModulePage(display, program, run.Window());
    ASSERT_FALSE(properties.empty()) << StopAndSay(program);
    // The PC list (four stops after the registration settings' button), once
    // its lines are there; every line selected, the copy button two stops on.
    display.Keys(properties, Repeat("Tab", 14));
    const fs::path copied = files / "clipboard.txt";
    std::string line;
    ASSERT_TRUE(display.Until(
        program,
        [&] {
            display.Keys(properties, {"End", "ctrl+c"});
            line = ClipboardText(run.Env(), copied);
            return line == "recordings.dat";
        },
        std::chrono::minutes(1)))
        << line << "\n"
        << StopAndSay(program);
    display.Keys(properties, {"ctrl+a", "Tab", "Tab", "space"});
    EXPECT_TRUE(program.ReadUntil(
        "message: Off-line recoder: The file recording.datx was copied to the card as "
        "record~1.da~: its short name recordi~.da~ is that of recording.data, copied with it",
        120000))
        << program.Output();
    EXPECT_EQ(CardNames(card), (std::vector<std::string>{"CONFIG.PAR", "recordi~.dat",
                                                         "recordi~.da~", "record~1.da~"}));
    EXPECT_EQ(Bytes(card / "recordi~.da~"), data);
    EXPECT_EQ(Bytes(card / "record~1.da~"), datx);
    EXPECT_EQ(Bytes(card / "recordi~.dat"), dat);
    ASSERT_TRUE(PressOkInTheMessage(display, program));
    ASSERT_TRUE(display.KeysUntil(program, properties, {"Escape"}, [&] {
        return display.Windows("Properties: ").empty();
    })) << StopAndSay(program);
    ASSERT_TRUE(display.RequestClose(run.Window()));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
}

// Formats a module's card from the keyboard (Format is the card list's next
// stop, OK the question's default) and waits until the format reached the
// card: the recorder then formats for `FormatPolls` polls.
bool FormatTheCard(const velkor::testing::VirtualDisplay& display, ChildProcess& program,
                   const std::string& properties, const fs::path& card) {
    display.Keys(properties, Repeat("Tab", 18));
    display.Keys(properties, {"space"});
    const std::string question = display.NewWindow(program, "Formatting the memory card");
    if (question.empty())
        return false;
    display.Keys(question, {"Return"});
    return display.Until(
        program, [&] { return CardNames(card).empty(); }, std::chrono::minutes(1));
}

// Escape while a module's recorder formats its card (its polls unanswered):
// the dialog closes, and what was left is said naming the party that was
// busy, the recorder formatting its card, not the data server (which ran).
TEST(RecorderPageProgram, EscapeDuringAFormatsWaitNamesTheRecorderBusyFormatting) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    velkor::testing::TempDir files;
    const fs::path card = files / "card";
    fs::create_directories(card);
    WriteFile(card / "REC00001.ANA", Pattern(3000));
    ModuleRecorder run(display, "dmrecfmt", card, {"FormatPolls=40"});
    ASSERT_EQ(run.Why(), "");
    ChildProcess& program = run.Program();
    const std::string properties = ModulePage(display, program, run.Window());
    ASSERT_FALSE(properties.empty()) << StopAndSay(program);
    ASSERT_TRUE(FormatTheCard(display, program, properties, card)) << StopAndSay(program);
    display.Keys(properties, {"Escape"});
    ASSERT_TRUE(display.Gone("Properties: ")) << StopAndSay(program);
    EXPECT_TRUE(program.ReadUntil(
        "message: Off-line recoder: The wait for the end of the format was given up: the "
        "recorder answers no command while it formats its card, and its last poll was still "
        "waiting for an answer: the recorder may still be formatting the card",
        30000))
        << program.Output();
    EXPECT_EQ(program.Output().find("KivServer, through which"), std::string::npos)
        << program.Output();
    EXPECT_TRUE(run.Server().Running()) << "the data server ran all along";
    ASSERT_TRUE(PressOkInTheMessage(display, program));
    ASSERT_TRUE(display.RequestClose(run.Window()));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
}

// The module goes away while its recorder formats: the card is empty
// already, so the format is said to be unconfirmed with the card maybe
// erased (not "not formatted"), and the list, which cannot be read again,
// is emptied rather than showing files that may be gone.
TEST(RecorderPageProgram, AFormatWhoseRecorderWentAwayIsSaidUnconfirmed) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    velkor::testing::TempDir files;
    const fs::path card = files / "card";
    fs::create_directories(card);
    WriteFile(card / "REC00001.ANA", Pattern(3000));
    ModuleRecorder run(display, "dmrecgone", card, {"FormatPolls=40"});
    ASSERT_EQ(run.Why(), "");
    ChildProcess& program = run.Program();
    const std::string properties = ModulePage(display, program, run.Window());
    ASSERT_FALSE(properties.empty()) << StopAndSay(program);
    ASSERT_TRUE(FormatTheCard(display, program, properties, card)) << StopAndSay(program);
    run.Module().Stop(SIGKILL);
    // The format's wait runs out (a minute at most), then the page says.
    const std::string said = program.ReadLineWith(
        "message: Off-line recoder: The format of the memory card was not confirmed: ", 150000);
    for (const char* part :
         {"The recorder answered none of its polls after the format command (",
          "). The card may already be erased.\\x0aThe list of the card's files could not be read "
          "from the recorder after the format: ",
          "The list is left empty, since the card may be erased. Update reads it again."})
        EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << program.Output();
    EXPECT_EQ(program.Output().find("was not formatted"), std::string::npos) << program.Output();
    EXPECT_EQ(program.Output().find("error 0x"), std::string::npos) << program.Output();
    ASSERT_TRUE(PressOkInTheMessage(display, program));
    ASSERT_TRUE(display.KeysUntil(program, properties, {"Escape"}, [&] {
        return display.Windows("Properties: ").empty();
    })) << StopAndSay(program);
    ASSERT_TRUE(display.RequestClose(run.Window()));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
}

// Another program holds the module's commands (knet-peer's "lock 0"): the
// properties open with a note that names why the Ethernet and
// Synchronization pages are not shown, and the recorder page says that the
// recorder is in use by another program, instead of waiting and showing
// nothing.
TEST(RecorderPageProgram, AModuleAnotherProgramHoldsIsSaidToBeHeld) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    velkor::testing::TempDir files;
    const fs::path card = files / "card";
    fs::create_directories(card);
    WriteFile(card / "REC00001.ANA", Pattern(3000));
    ModuleRecorder run(display, "dmrecheld", card);
    ASSERT_EQ(run.Why(), "");
    const std::string err = files / "peer.err";
    knet::testing::PeerProcess peer("E611", run.Runtime(), err);
    ASSERT_TRUE(peer.Running());
    ASSERT_EQ(peer.Ask("open 0 " + std::to_string(run.Port())), "0");
    ASSERT_EQ(peer.Ask("lock 0"), "0");
    // Another process waiting for the lock is told, once the hold has lasted
    // the lock wait, that another process holds it: not left to time out.
    {
        knet::testing::PeerProcess waiter("E611", run.Runtime(), err + ".waiter");
        ASSERT_TRUE(waiter.Running());
        ASSERT_EQ(waiter.Ask("open 0 " + std::to_string(run.Port())), "0");
        EXPECT_EQ(waiter.Ask("lock 0"), "17");
        EXPECT_EQ(waiter.Ask("close 0"), "0");
    }
    ChildProcess& program = run.Program();
    const std::string properties = ModulePage(display, program, run.Window());
    ASSERT_FALSE(properties.empty()) << StopAndSay(program);
    EXPECT_TRUE(program.ReadUntil(
        "note: Properties: SIM-M11: Not shown: Ethernet, Synchronization. Another program holds "
        "the module's commands (its command lock), so these settings cannot be read now. Open "
        "Properties again once that program has let the module go.",
        60000))
        << program.Output();
    EXPECT_TRUE(program.ReadUntil(
        "message: Off-line recoder: The list of the card's files could not be read from the "
        "recorder: The recorder is in use by another program. Nothing is listed yet.",
        90000))
        << program.Output();
    ASSERT_TRUE(PressOkInTheMessage(display, program));
    ASSERT_TRUE(display.KeysUntil(program, properties, {"Escape"}, [&] {
        return display.Windows("Properties: ").empty();
    })) << StopAndSay(program);
    // Let go, the module's pages are there again.
    ASSERT_EQ(peer.Ask("unlock 0"), "0");
    const std::string again = ModulePage(display, program, run.Window());
    ASSERT_FALSE(again.empty()) << StopAndSay(program);
    ASSERT_TRUE(display.KeysUntil(program, again, {"Escape"}, [&] {
        return display.Windows("Properties: ").empty();
    })) << StopAndSay(program);
    const std::size_t notes = [&] {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = program.Output().find("\nnote: ", at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    }();
    EXPECT_EQ(notes, 1u) << program.Output();
    ASSERT_TRUE(display.RequestClose(run.Window()));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
    EXPECT_EQ(peer.Ask("close 0"), "0");
}

}  // namespace
