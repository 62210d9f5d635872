// KivDeviceManager as a user runs it: wrong invocations are refused; on a
// virtual display (Xvfb) over a real KivServer on KADC's simulated devices
// (only the server given the KADC configuration, as the README shows) the
// window shows them, a second start ends at once and leaves one window, the
// sensor database opens with Ctrl+D and closes with its close box (and OK on
// one another program still writes after a long pause leaves that file in
// place, with a copy named, and merges into it once it is whole), a channel
// disabled from the detailed list's context menu with the keyboard is
// disabled in the server and saved in "devices.cfg" a second later, the
// properties dialog opens with Enter and closes with Escape and with its close
// box, an OK in it that changed nothing leaves "devices.cfg" as it was, the
// close box ends the program with its settings written, and the
// window closes by itself when the data server goes away. A channel switched
// off, the data server started again, the channel's placeholder switched on,
// Refresh and Ctrl+S leave "devices.cfg" and both views as they were. The
// screenshot mode saves both views and the first device's properties dialog.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QColor>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "ProgramSetting.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/sensors.h"
#include "velkor/ipc/InstanceLock.h"
#include "velkor/nxxxserver/NxxxServer.h"
#include "velkor/platform/file_read.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/VirtualDisplay.h"
#include "velkor/testing/Wait.h"
// Last: they open velkor::std.
#include "velkor/devicemanager/std/crawler.h"

namespace {

using devicemanager_test::ProgramSetting;
using devicemanager_test::ScreenshotRun;
using devicemanager_test::ScreenshotWhileStopped;
using devicemanager_test::StopAndSay;
using velkor::testing::ChildProcess;
using velkor::testing::TempDir;
using velkor::testing::WaitUntil;

TEST(DeviceManagerProgram, WrongInvocationsAreRefusedWithTheReason) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"stray"}, 2, "unexpected argument stray"},
        {{"--timeout", "0"}, 2, "--timeout 0: needs seconds from 1 to 86400"},
        {{"--screenshot"}, 2, "needs a value"},
        // The toolkit's options are passed on; a word it does not know is
        // named as typed.
        {{"-platform"}, 2, "option -platform needs a value"},
        {{"-verbosely"}, 2, "unknown option -verbosely (see"},
        {{"-style", "fusion", "-display", ":0", "--timeout", "0"},
         2,
         "--timeout 0: needs seconds from 1 to 86400"},
        {{"--help"}, 0, "-platform NAME"},
    };
    for (const auto& c : cases) {
        ChildProcess program(KIVDEVICEMANAGER, c.args, {"DISPLAY=", "WAYLAND_DISPLAY="});
        ASSERT_TRUE(program.Started());
        EXPECT_EQ(program.Wait(), c.status) << c.args[0];
        EXPECT_NE(program.Output().find(c.says), std::string::npos)
            << c.args[0] << ": " << program.Output();
    }
}

// A screenshot run that finds another copy running (answering or not) writes
// nothing: it says so and ends with the status of a screenshot not written.
TEST(DeviceManagerProgram, AScreenshotWhileAnotherCopyRunsIsNotWritten) {
    TempDir dir;
    const std::string prefix = "kdmshot" + std::to_string(getpid()) + "-";
    setenv("VELKOR_SHM_PREFIX", prefix.c_str(), 1);
    velkor::ipc::InstanceLock other;
    // The program's single-instance lock, held by a copy that answers nothing.
    ASSERT_EQ(other.Take("KivPanel_WRITER_OR_READER", "test"),
              velkor::ipc::InstanceLock::Result::kTaken);
    ChildProcess program(KIVDEVICEMANAGER, {"--screenshot", dir / "kdm"},
                         {"VELKOR_SHM_PREFIX=" + prefix, "VELKOR_RUNTIME_DIR=" + (dir / "run"),
                          "QT_QPA_PLATFORM=offscreen", "DISPLAY=", "WAYLAND_DISPLAY="});
    ASSERT_TRUE(program.Started());
    EXPECT_EQ(program.Wait(), 3) << program.Output();
    EXPECT_NE(program.Output().find("another copy runs; no screenshot is written"),
              std::string::npos)
        << program.Output();
    other.Release();
    unsetenv("VELKOR_SHM_PREFIX");
    EXPECT_FALSE(std::filesystem::exists(dir / "kdm-tree.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "kdm-list.png"));
}

// Channel id -> enabled, as the data server reports them now: a crawl into a
// registry of its own (a crawl takes a channel's state when it first finds it).
std::map<std::string, bool> ServerChannels() {
    auto registry = std::make_shared<velkor::factory>();
    velkor::std::crawler crawler(registry);
    crawler.crawl();
    const auto held = registry->lock();
    std::map<std::string, bool> out;
    for (const auto& [id, device] : registry->root()->children())
        for (const auto& [cid, child] : device->children())
            if (auto* ch = velkor::std::channel_of(child.get()); ch && ch->server_channel >= 0)
                out[cid] = ch->enabled();
    return out;
}

// Waits until the data server serves `count` channels (three minutes at
// most); `channels` gets them. `client` keeps this process a client of the
// server meanwhile and after (it closes without clients).
bool ServerServes(std::size_t count, std::unique_ptr<velkor::std::crawler>& client,
                  std::map<std::string, bool>& channels) {
    return WaitUntil(
        [&] {
            client = std::make_unique<velkor::std::crawler>(std::make_shared<velkor::factory>());
            channels = ServerChannels();
            return channels.size() == count;
        },
        std::chrono::minutes(3));
}

// How many windows of the program are visible: the main window, and a menu
// while open.
long VisibleWindows(const velkor::testing::VirtualDisplay& display) {
    const std::string out =
        display.Tool({"search", "--onlyvisible", "--classname", "KivDeviceManager"});
    return std::count(out.begin(), out.end(), '\n');
}

// Chooses from the context menu that has just opened (`before`: the windows
// shown without it) with `keys`. Keys that come before the menu takes the
// keyboard are typed again, only while the menu is still shown, so a choice is
// never made twice.
bool ChooseFromMenu(const velkor::testing::VirtualDisplay& display, ChildProcess& program,
                    const std::string& window, long before, const std::vector<std::string>& keys) {
    return display.KeysUntil(program, window, keys,
                             [&] { return VisibleWindows(display) <= before; });
}

// SIM8 and SIM4: twelve channels.
constexpr const char* kTwoDevices =
    "[Sim14.0]\nName=SIM8\nSerial=801\nChannels=8\n"
    "[Sim9.0]\nName=SIM4\nSerial=3201\nChannels=4\n";

bool Settled(ChildProcess& program, const std::string& shown);

TEST(DeviceManagerProgram, AUserDisablesAChannelWithTheKeyboardAndItIsSaved) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    ProgramSetting setting("dmprog", kTwoDevices, display.Name());
    setting.Export();
    const TempDir& dir = setting.Dir();
    const std::vector<std::string> env = setting.Env();
    ChildProcess server(KIVSERVER, {}, env);
    ASSERT_TRUE(server.Started());

    // This process is a client too (the server closes without clients), and
    // reads the channels' state through its own crawl.
    std::unique_ptr<velkor::std::crawler> client;
    std::map<std::string, bool> before;
    ASSERT_TRUE(ServerServes(12, client, before)) << before.size();

    // The window as the README starts it: only the server is given a KADC
    // configuration; the window uses the server's.
    std::vector<std::string> windowEnv;
    for (const std::string& e : env)
        windowEnv.push_back(e.rfind("VELKOR_KADC_CONFIG=", 0) == 0 ? "VELKOR_KADC_CONFIG=" : e);
    ChildProcess program(KIVDEVICEMANAGER, {"--verbose"}, windowEnv);
    ASSERT_TRUE(program.Started());
    const std::string title = "Kiv Device Manager";
    const std::string window = display.NewWindow(program, title);
    ASSERT_FALSE(window.empty()) << StopAndSay(program);

    // A second start ends at once; one window stays.
    {
        ChildProcess second(KIVDEVICEMANAGER, {}, windowEnv);
        ASSERT_TRUE(second.Started());
        EXPECT_EQ(second.Wait(), 0) << second.Output();
        EXPECT_EQ(display.Windows(title).size(), 1u);
    }

    // The sensor database from the keyboard, closed with its close box.
    display.Keys(window, {"ctrl+d"});
    const std::string sensors = display.NewWindow(program, "Sensors database");
    ASSERT_FALSE(sensors.empty()) << program.Output();
    ASSERT_TRUE(display.RequestClose(sensors));
    ASSERT_TRUE(display.Gone("Sensors database"));
    EXPECT_TRUE(std::filesystem::exists(dir / "sensors.cfg")) << "seeded from the template";

    // A lab's database with a record the program cannot take (a decimal
    // comma), an attribute, an element and a comment it does not know: OK
    // with nothing changed leaves the file byte for byte. From the list, Tab
    // reaches Add, then OK (Delete is off without a selection).
    const std::string lab =
        "<?xml version=\"1.0\"?>\n<Sensors>\n\t<!-- my lab's sensors -->\n"
        "\t<Sensor name=\"Comma\" unit=\"g\"><Sense>0,5</Sense><Amplify>1</Amplify>"
        "<Preamplifier>0</Preamplifier><Reference>1</Reference><Shift>0</Shift></Sensor>\n"
        "\t<Sensor name=\"Serial\" unit=\"mV\" serial=\"A-17\"><Sense>2e-05</Sense>"
        "<Amplify>1</Amplify><Preamplifier>0</Preamplifier><Reference>0.1</Reference>"
        "<Shift>0</Shift><Calibrated>2024-01-01</Calibrated></Sensor>\n</Sensors>\n";
    velkor::testing::WriteFile(dir / "sensors.cfg", lab);
    display.Keys(window, {"ctrl+d"});
    const std::string labWindow = display.NewWindow(program, "Sensors database");
    ASSERT_FALSE(labWindow.empty()) << program.Output();
    display.Keys(labWindow, {"Tab", "Tab", "space"});
    ASSERT_TRUE(display.Gone("Sensors database")) << program.Output();
    EXPECT_EQ(velkor::platform::ReadRegularFile(dir / "sensors.cfg", 1 << 20).bytes, lab);

    // Another program writes the database in place and pauses for longer
    // than the 5 s a file must stand still (a copy over a network share):
    // the list opens on the first piece, empty. Add and OK find it damaged;
    // the file stays where it is, a copy of it is kept and named in the
    // dialog and in the program's log, nothing is written, and the dialog
    // stays open with the new record. The writer then ends the user's file
    // whole in its place, and OK again merges the record into it. From the
    // list, Tab reaches Add; after it, Tab reaches OK.
    const std::string path = dir / "sensors.cfg";
    const std::string whole =
        "<?xml version=\"1.0\"?>\n<Sensors>\n\t<Sensor name=\"Lab\" unit=\"g\"><Sense>2</Sense>"
        "<Amplify>1</Amplify><Preamplifier>0</Preamplifier><Reference>1</Reference>"
        "<Shift>0</Shift><AFCH></AFCH></Sensor>\n</Sensors>\n";
    const std::size_t piece = whole.find("<Amplify>");
    const int writer = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, whole.data(), piece), static_cast<ssize_t>(piece));
    display.Keys(window, {"ctrl+d"});
    const std::string damagedWindow = display.NewWindow(program, "Sensors database");
    ASSERT_FALSE(damagedWindow.empty()) << program.Output();
    display.Keys(damagedWindow, {"Tab", "space", "Tab", "space"});
    const std::string kept = path + ".damaged";
    // Looked for in all the output: the lines of the first crawl are read later.
    const std::string said =
        "KivDeviceManager: The sensors database could not be saved: " + path + " does not parse (";
    const std::string keptSaid =
        ") and has stopped changing: it is damaged. It is left as it "
        "is, and a copy is kept as " +
        kept +
        ". Nothing was written: mend the database (or remove it) "
        "and press OK again. The list keeps your changes until then";
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string out = program.Output();
            const auto at = out.find(said);
            return at != std::string::npos && out.find(keptSaid, at) != std::string::npos;
        },
        std::chrono::minutes(2)))
        << program.Output();
    EXPECT_EQ(display.Windows("Sensors database").size(), 1u) << "the dialog stays open";
    EXPECT_EQ(velkor::platform::ReadRegularFile(kept, 1 << 20).bytes, whole.substr(0, piece));
    // The writer was only pausing: its file ends whole where it was.
    ASSERT_EQ(write(writer, whole.data() + piece, whole.size() - piece),
              static_cast<ssize_t>(whole.size() - piece));
    ASSERT_EQ(close(writer), 0);
    EXPECT_EQ(velkor::platform::ReadRegularFile(path, 1 << 20).bytes, whole);
    display.Keys(damagedWindow, {"space"});
    ASSERT_TRUE(display.Gone("Sensors database")) << program.Output();
    velkor::sensors::database written;
    ASSERT_TRUE(velkor::sensors::load(written, path));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]->name, "Lab");
    EXPECT_EQ(written[0]->sense, 2.0);
    EXPECT_EQ(written[1]->name, "Unnamed");
    EXPECT_EQ(velkor::platform::ReadRegularFile(kept, 1 << 20).bytes, whole.substr(0, piece))
        << "one copy, as it was";

    // The detailed list; the first channel row of the first device; its
    // context menu's last item ("Disenable"), once the first crawl is shown.
    std::map<std::string, bool> after;
    std::string disabled;
    ASSERT_TRUE(program.ReadUntil("shown: 2 devices, 14 objects", 120000)) << program.Output();
    // Every channel is on once the server runs.
    ASSERT_TRUE(WaitUntil([&] {
        before = ServerChannels();
        return before.size() == 12 &&
               std::all_of(before.begin(), before.end(), [](const auto& c) { return c.second; });
    }));
    const auto before_menu = VisibleWindows(display);
    display.Keys(window, {"ctrl+2", "Home", "Down", "shift+F10"});
    ASSERT_TRUE(display.Until(program, [&] { return VisibleWindows(display) > before_menu; }))
        << "no context menu";
    ASSERT_TRUE(ChooseFromMenu(display, program, window, before_menu, {"Up", "Return"}))
        << "the menu stays";
    ASSERT_TRUE(display.Until(
        program,
        [&] {
            after = ServerChannels();
            for (const auto& [id, on] : after)
                if (before.count(id) && before[id] && !on)
                    disabled = id;
            return !disabled.empty();
        },
        std::chrono::minutes(1)))
        << [&] {
               std::string text;
               for (const auto& [id, on] : after)
                   text += id + (on ? " on\n" : " off\n");
               return text;
           }();
    ASSERT_FALSE(disabled.empty()) << program.Output();
    std::string saved;
    ASSERT_TRUE(display.Until(
        program,
        [&] {
            const auto file = velkor::platform::ReadRegularFile(dir / "devices.cfg", 1 << 20);
            saved = file ? file.bytes : std::string();
            // <Channel id=".." name="NAME" ... enabled="false">
            const std::string name = velkor::object::name_of(disabled);
            const auto at = saved.find("name=\"" + name + "\"");
            return at != std::string::npos &&
                   saved.substr(at, saved.find('>', at) - at).find("enabled=\"false\"") !=
                       std::string::npos;
        },
        std::chrono::minutes(1)))
        << saved;

    // Enter opens the selected channel's properties; its page takes keys and
    // Escape cancels it, the close box closes it: the main window runs on.
    display.Keys(window, {"Return"});
    std::string properties = display.NewWindow(program, "Properties: ");
    ASSERT_FALSE(properties.empty()) << StopAndSay(program);
    display.Keys(properties, {"Escape"});
    ASSERT_TRUE(display.Gone("Properties: "));
    display.Keys(window, {"Return"});
    properties = display.NewWindow(program, "Properties: ");
    ASSERT_FALSE(properties.empty()) << StopAndSay(program);
    ASSERT_TRUE(display.RequestClose(properties));
    ASSERT_TRUE(display.Gone("Properties: "));

    // An OK that changed nothing writes nothing: the list stays the very
    // file it was once the autosave's second is over.
    const auto list = velkor::platform::ReadRegularFile(dir / "devices.cfg", 1 << 20);
    ASSERT_TRUE(list);
    struct stat was {};
    ASSERT_EQ(stat((dir / "devices.cfg").c_str(), &was), 0);
    display.Keys(window, {"Return"});
    properties = display.NewWindow(program, "Properties: ");
    ASSERT_FALSE(properties.empty()) << StopAndSay(program);
    display.Keys(properties, {"Return"});
    ASSERT_TRUE(display.Gone("Properties: "));
    ASSERT_TRUE(Settled(program, "shown: 2 devices, 14 objects")) << program.Output();
    struct stat now {};
    ASSERT_EQ(stat((dir / "devices.cfg").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino) << "written again";
    const auto after_ok = velkor::platform::ReadRegularFile(dir / "devices.cfg", 1 << 20);
    EXPECT_EQ(after_ok.bytes, list.bytes);

    ASSERT_TRUE(display.RequestClose(window));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
    const auto ini = velkor::platform::ReadRegularFile(
        setting.Config() / "velkor/KivDeviceManager.ini", 1 << 20);
    ASSERT_TRUE(ini);
    EXPECT_NE(ini.bytes.find("Detailed=1"), std::string::npos) << ini.bytes;

    // A termination signal while a channel's properties show (their level
    // read from the data server every moment): the dialog ends, then the
    // window, with its settings.
    {
        ChildProcess signalled(KIVDEVICEMANAGER, {"--verbose"}, windowEnv);
        ASSERT_TRUE(signalled.Started());
        const std::string shown = display.NewWindow(signalled, title);
        ASSERT_FALSE(shown.empty()) << StopAndSay(signalled);
        ASSERT_TRUE(signalled.ReadUntil("shown: 2 devices, 14 objects", 120000))
            << signalled.Output();
        const std::string channel = devicemanager_test::KeysUntilWindow(
            display, signalled, shown, {"Home", "Down", "Return"}, "Properties: ");
        ASSERT_FALSE(channel.empty()) << StopAndSay(signalled);
        signalled.Signal(SIGTERM);
        EXPECT_EQ(signalled.WaitFor(std::chrono::minutes(1)), 0) << signalled.Output();
        EXPECT_TRUE(display.Gone("Properties: "));
        EXPECT_TRUE(display.Gone(title));
    }

    // Started again, the window opens in the detailed view; when the data
    // server goes away, it closes by itself.
    ChildProcess again(KIVDEVICEMANAGER, {"--verbose"}, windowEnv);
    ASSERT_TRUE(again.Started());
    ASSERT_TRUE(again.ReadUntil("shown: 2 devices", 120000)) << again.Output();
    client.reset();
    server.Stop(SIGTERM);
    EXPECT_TRUE(
        again.ReadUntil("KivDeviceManager: the data server has ended; the window closes", 60000))
        << again.Output();
    const int status = again.WaitFor(std::chrono::minutes(1));
    ASSERT_NE(status, -1) << "the window stayed without its data server";
    EXPECT_EQ(status, 0) << again.Output();
    EXPECT_TRUE(display.Gone(title));
}

// The views as the program printed them last (--verbose): its "tree" and
// "list" lines after the last "shown:" line.
std::vector<std::string> LastRows(const std::string& output) {
    const auto at = output.rfind("shown: ");
    std::vector<std::string> rows;
    if (at == std::string::npos)
        return rows;
    std::size_t begin = output.find('\n', at);
    while (begin != std::string::npos && begin + 1 < output.size()) {
        const std::size_t end = output.find('\n', begin + 1);
        const std::string line = output.substr(
            begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
        if (line.rfind("tree\t", 0) == 0 || line.rfind("list\t", 0) == 0)
            rows.push_back(line);
        begin = end;
    }
    return rows;
}

// Reads the program's output until it says `shown` and then nothing for a few
// seconds (the crawls have settled); false when that does not come.
bool Settled(ChildProcess& program, const std::string& shown) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    auto quiet = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        const std::string line = program.ReadLine(500);
        if (!line.empty()) {
            quiet = std::chrono::steady_clock::now();
            continue;
        }
        if (!program.TimedOut())
            return false;  // the program ended
        const auto last = program.Output().rfind("shown: ");
        if (last != std::string::npos && program.Output().compare(last, shown.size(), shown) == 0 &&
            std::chrono::steady_clock::now() - quiet >= std::chrono::seconds(4))
            return true;
    }
    return false;
}

// KivDeviceManager offscreen with --verbose over a KivServer that serves
// `channels` channels, until its views settle on `shown`; `out` is all it
// wrote, the program and the server stopped.
void OffscreenRun(const ProgramSetting& setting, std::size_t channels, const std::string& shown,
                  std::string& out) {
    ChildProcess server(KIVSERVER, {}, setting.Env());
    ASSERT_TRUE(server.Started());
    std::unique_ptr<velkor::std::crawler> client;
    std::map<std::string, bool> served;
    ASSERT_TRUE(ServerServes(channels, client, served)) << served.size();
    ChildProcess program(
        KIVDEVICEMANAGER, {"--verbose"},
        setting.Env({"QT_QPA_PLATFORM=offscreen", "DISPLAY=", "WAYLAND_DISPLAY="}));
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(Settled(program, shown)) << StopAndSay(program);
    out = StopAndSay(program);
    client.reset();
    server.Stop(SIGTERM);
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines)
        text += l + "\n";
    return text;
}

// The row of the list (from the top, the first device's row being 0) whose
// texts begin with `first` under the device row `device`.
int ListRow(const std::vector<std::string>& rows, const std::string& device,
            const std::string& first) {
    int row = 0;
    bool under = false;
    for (const auto& line : rows) {
        if (line.rfind("list\t", 0) != 0)
            continue;
        const std::string texts = line.substr(line.find('\t', 5) + 1);
        if (texts == device || texts.rfind(device + "\t", 0) == 0)
            under = true;
        else if (under && (texts == first || texts.rfind(first + "\t", 0) == 0))
            return row;
        else if (texts.find("Sensitivity") != std::string::npos)
            under = false;
        ++row;
    }
    return -1;
}

// A channel switched off in the device manager, the data server started again
// (the window closes with it and is started again), the channel, now a
// placeholder, switched on from its context menu, Refresh and Ctrl+S: the
// device list and both views are what they were before; the placeholder
// showed no result code, and each autosave wrote the channel's state with the
// device's mask.
TEST(DeviceManagerProgram, AChannelOffAndOnAcrossAServerRestartLeavesListAndViewsAsTheyWere) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    ProgramSetting setting("dmtrip", kTwoDevices, display.Name());
    setting.Export();
    const std::vector<std::string> env = setting.Env();
    const std::string list = setting.Dir() / "devices.cfg";
    const auto file = [&] {
        const auto read = velkor::platform::ReadRegularFile(list, 1 << 20);
        return read ? read.bytes : std::string();
    };
    // <Channel id="1" name="Sig_1_2" ... enabled="...">, and SIM4's mask.
    const auto saved_state = [&](const std::string& text) {
        const auto at = text.find("name=\"Sig_1_2\"");
        const auto tag = text.substr(at, text.find('>', at) - at);
        return tag.find("enabled=\"true\"") != std::string::npos ? "on" : "off";
    };
    const auto sim4_mask = [&](const std::string& text) {
        const auto device = text.find("name=\"SIM4\"");
        const auto at = text.find("<Channel>", device) + 9;
        return text.substr(at, text.find('<', at) - at);
    };
    // The server's channels as a client of its own crawls them: id -> on.
    std::unique_ptr<velkor::std::crawler> client;
    std::map<std::string, bool> channels;
    const auto server_has = [&](std::size_t count) {
        return ServerServes(count, client, channels);
    };
    const auto menu_item = [&](ChildProcess& program, const std::string& window, int row,
                               const char* item) {
        const auto before = VisibleWindows(display);
        std::vector<std::string> keys = {"ctrl+2", "Home"};
        for (int i = 0; i < row; ++i)
            keys.push_back("Down");
        keys.push_back("shift+F10");
        display.Keys(window, keys);
        EXPECT_TRUE(display.Until(program, [&] { return VisibleWindows(display) > before; }))
            << "no context menu";
        EXPECT_TRUE(ChooseFromMenu(display, program, window, before, {item, "Return"}))
            << "the menu stays";
    };

    auto server = std::make_unique<ChildProcess>(KIVSERVER, std::vector<std::string>{}, env);
    ASSERT_TRUE(server->Started());
    ASSERT_TRUE(server_has(12)) << channels.size();
    auto program = std::make_unique<ChildProcess>(KIVDEVICEMANAGER,
                                                  std::vector<std::string>{"--verbose"}, env);
    ASSERT_TRUE(program->Started());
    std::string window = display.NewWindow(*program, "Kiv Device Manager");
    ASSERT_FALSE(window.empty()) << StopAndSay(*program);
    ASSERT_TRUE(Settled(*program, "shown: 2 devices, 14 objects")) << program->Output();

    // Saved as it is: the list the server wrote stays as it was, byte for
    // byte; it and the views are what to come back to.
    const std::string server_written = file();
    display.Keys(window, {"ctrl+s"});
    ASSERT_TRUE(Settled(*program, "shown: 2 devices, 14 objects")) << program->Output();
    const std::string before = file();
    EXPECT_EQ(before, server_written);
    const std::vector<std::string> rows = LastRows(program->Output());
    EXPECT_EQ(saved_state(before), std::string("on"));
    EXPECT_EQ(sim4_mask(before), "15");

    // Sig_1_2 off from its context menu: the autosave writes it off, with the
    // device's mask.
    const int row = ListRow(rows, "SIM4", "Sig_1_2");
    ASSERT_GE(row, 0) << Joined(rows);
    menu_item(*program, window, row, "Up");
    ASSERT_TRUE(display.Until(
        *program, [&] { return file() != before; }, std::chrono::minutes(1)));
    std::string text;
    ASSERT_TRUE(display.Until(*program, [&] {
        text = file();
        return sim4_mask(text) == "13";
    })) << text;
    EXPECT_EQ(saved_state(text), std::string("off")) << text;

    // The server goes (the window with it) and comes back without the channel.
    client.reset();
    server->Stop(SIGTERM);
    EXPECT_EQ(program->Wait(), 0) << program->Output();
    server = std::make_unique<ChildProcess>(KIVSERVER, std::vector<std::string>{}, env);
    ASSERT_TRUE(server->Started());
    ASSERT_TRUE(server_has(11)) << channels.size();
    program = std::make_unique<ChildProcess>(KIVDEVICEMANAGER,
                                             std::vector<std::string>{"--verbose"}, env);
    ASSERT_TRUE(program->Started());
    window = display.NewWindow(*program, "Kiv Device Manager");
    ASSERT_FALSE(window.empty()) << StopAndSay(*program);
    ASSERT_TRUE(Settled(*program, "shown: 2 devices, 14 objects")) << program->Output();
    // Its placeholder shows no result code of the server.
    const std::vector<std::string> gap = LastRows(program->Output());
    for (const auto& line : gap)
        for (const char* code : {"\t-4", "\t4\t", "\t-1\t", "\t65535"})
            EXPECT_EQ((line + "\t").find(code), std::string::npos) << line;

    // Switched on again from the placeholder's context menu; Refresh; Ctrl+S.
    const int placeholder = ListRow(gap, "SIM4", "Sig_1_3") - 1;
    ASSERT_GE(placeholder, 0) << Joined(gap);
    menu_item(*program, window, placeholder, "Up");
    ASSERT_TRUE(server_has(12)) << channels.size() << "\n" << program->Output();
    ASSERT_TRUE(
        std::all_of(channels.begin(), channels.end(), [](const auto& c) { return c.second; }));
    ASSERT_TRUE(display.Until(*program, [&] { return sim4_mask(file()) == "15"; })) << file();
    ASSERT_TRUE(Settled(*program, "shown: 2 devices, 14 objects")) << program->Output();
    display.Keys(window, {"F5"});
    ASSERT_TRUE(Settled(*program, "shown: 2 devices, 14 objects")) << program->Output();
    const std::size_t said = program->Output().size();
    display.Keys(window, {"ctrl+s"});
    ASSERT_TRUE(display.Until(
        *program, [&] { return file() == before; }, std::chrono::minutes(1)))
        << file();
    ASSERT_TRUE(Settled(*program, "shown: 2 devices, 14 objects")) << program->Output();
    EXPECT_EQ(file(), before);
    EXPECT_EQ(Joined(LastRows(program->Output())), Joined(rows)) << program->Output().substr(said);

    ASSERT_TRUE(display.RequestClose(window));
    EXPECT_EQ(program->Wait(), 0) << program->Output();
    client.reset();
    server->Stop(SIGTERM);
}

// Two devices the window must keep apart: two modules of one model, which
// have one name, told apart by type and serial; and a device whose name holds
// a separator of the registry's ids beside the device of the name before it
// ("GAUGE;2" beside "GAUGE"), which stays whole and apart.
struct TwoDevices {
    const char* what;
    const char* kadc;
    const char* first;  // as the window shows each
    const char* second;
    const char* firstName;  // as devices.cfg holds each
    const char* secondName;
    const char* type;
    const char* firstSerial;
    const char* secondSerial;
};

class DeviceManagerProgramApart : public ::testing::TestWithParam<TwoDevices> {};

// The window shows each device of the two as a device of its own above its
// own channels; a channel of the second switched off from the list's context
// menu is switched off on the second device alone, and the autosave and
// Ctrl+S write each device's own entry under its plain name.
TEST_P(DeviceManagerProgramApart, TwoDevicesAreTwoDevicesInTheWindow) {
    const TwoDevices& c = GetParam();
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    ProgramSetting setting("dmsame", c.kadc, display.Name());
    setting.Export();
    const std::string list = setting.Dir() / "devices.cfg";
    ChildProcess server(KIVSERVER, {}, setting.Env());
    ASSERT_TRUE(server.Started());
    std::unique_ptr<velkor::std::crawler> client;
    std::map<std::string, bool> channels;
    ASSERT_TRUE(ServerServes(4, client, channels)) << channels.size();
    ChildProcess program(KIVDEVICEMANAGER, {"--verbose"}, setting.Env());
    ASSERT_TRUE(program.Started());
    const std::string window = display.NewWindow(program, "Kiv Device Manager");
    ASSERT_FALSE(window.empty()) << StopAndSay(program);
    ASSERT_TRUE(Settled(program, "shown: 2 devices, 6 objects")) << StopAndSay(program);
    const std::vector<std::string> rows = LastRows(program.Output());
    const std::string first = c.first;
    const std::string second = c.second;
    // The tree, each device above its own channels.
    std::vector<std::string> tree;
    for (const std::string& line : rows)
        if (line.rfind("tree\t", 0) == 0)
            tree.push_back(line);
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(Joined(tree), Joined({"tree\t0\t" + first, "tree\t0\t" + second, "tree\t1\tSig_1_1",
                                    "tree\t1\tSig_1_2", "tree\t1\tSig_2_1", "tree\t1\tSig_2_2"}));
    EXPECT_GE(ListRow(rows, first, "Sig_1_2"), 0) << Joined(rows);
    EXPECT_GE(ListRow(rows, second, "Sig_2_2"), 0) << Joined(rows);

    // Sig_2_1 off from its context menu in the list: the second device's
    // channel, not the first's.
    const int row = ListRow(rows, second, "Sig_2_1");
    ASSERT_GE(row, 0) << Joined(rows);
    const auto before = VisibleWindows(display);
    std::vector<std::string> keys = {"ctrl+2", "Home"};
    for (int i = 0; i < row; ++i)
        keys.push_back("Down");
    keys.push_back("shift+F10");
    // From the keyboard the list's menu opens over the row under the mouse
    // pointer, for the selected row: the pointer goes down the window until
    // it is over a row (six rows leave the lower part empty). The first keys
    // a window gets as it takes the focus may be lost too.
    int y = 0;
    ASSERT_TRUE(display.InputUntil(
        program, window,
        [&] {
            y += 16;
            display.Tool({"mousemove", "--sync", "--window", window, "120", std::to_string(y)});
            display.Keys(window, keys);
        },
        [&] { return VisibleWindows(display) > before; }, 16, std::chrono::seconds(3)))
        << "no context menu";
    ASSERT_TRUE(ChooseFromMenu(display, program, window, before, {"Up", "Return"}))
        << "the menu stays";
    const auto state = [&](const std::string& name) {
        for (const auto& [id, on] : channels)
            if (velkor::object::name_of(id) == name)
                return on ? 1 : 0;
        return -1;
    };
    ASSERT_TRUE(display.Until(
        program,
        [&] {
            channels = ServerChannels();
            return state("Sig_2_1") == 0;
        },
        std::chrono::minutes(1)))
        << Joined(LastRows(program.Output()));
    EXPECT_EQ(state("Sig_1_1"), 1);
    EXPECT_EQ(state("Sig_1_2"), 1);
    EXPECT_EQ(state("Sig_2_2"), 1);
    EXPECT_EQ(channels.size(), 4u);

    // The autosave, then Ctrl+S: each device's own entry, with its own channels.
    const auto entry = [&](const std::string& text, const char* name, const char* serial) {
        const auto at =
            text.find("<Device name=\"" + std::string(name) + "\" type=\"" + std::string(c.type) +
                      "\" serial=\"" + std::string(serial) + "\">");
        return at == std::string::npos ? std::string()
                                       : text.substr(at, text.find("</Device>", at) - at);
    };
    std::string text;
    const auto saved = [&] {
        const auto read = velkor::platform::ReadRegularFile(list, 1 << 20);
        text = read ? read.bytes : std::string();
        return entry(text, c.secondName, c.secondSerial)
                   .find("name=\"Sig_2_1\" units=\"mV\" enabled=\"false\"") != std::string::npos;
    };
    ASSERT_TRUE(display.Until(program, saved, std::chrono::minutes(1))) << text;
    display.Keys(window, {"ctrl+s"});
    ASSERT_TRUE(Settled(program, "shown: 2 devices, 6 objects")) << StopAndSay(program);
    EXPECT_TRUE(saved()) << text;
    EXPECT_NE(entry(text, c.firstName, c.firstSerial)
                  .find("name=\"Sig_1_1\" units=\"mV\" enabled=\"true\""),
              std::string::npos)
        << text;
    EXPECT_EQ(program.Output().find("message: "), std::string::npos) << program.Output();
    EXPECT_EQ(entry(text, c.firstName, c.firstSerial).find("Sig_2_"), std::string::npos) << text;
    int entries = 0;
    for (auto at = text.find("<Device "); at != std::string::npos;
         at = text.find("<Device ", at + 1))
        ++entries;
    EXPECT_EQ(entries, 2) << text;
    ASSERT_TRUE(display.RequestClose(window));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
    client.reset();
    server.Stop(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceManagerProgram, DeviceManagerProgramApart,
    ::testing::Values(TwoDevices{"OfOneName",
                                 "[Sim8.0]\nName=ANALYSER\nSerial=801\nChannels=2\n"
                                 "[Sim8.1]\nName=ANALYSER\nSerial=802\nChannels=2\n",
                                 "ANALYSER (type 8, serial 801)", "ANALYSER (type 8, serial 802)",
                                 "ANALYSER", "ANALYSER", "8", "801", "802"},
                      TwoDevices{"OneNamedWithASeparatorOfIds",
                                 "[Sim9.0]\nName=GAUGE\nSerial=3201\nChannels=2\n"
                                 "[Sim9.1]\nName=GAUGE;2\nSerial=3202\nChannels=2\n",
                                 "GAUGE", "GAUGE;2", "GAUGE", "GAUGE;2", "9", "3201", "3202"}),
    [](const ::testing::TestParamInfo<TwoDevices>& given) {
        return std::string(given.param.what);
    });

// The user's devices.cfg is replaced while the window is open and idle (a
// new file renamed over it, as an editor or a copy does): SIM4's first
// channel's sensitivity from 0.001 to 0.002, which the data server applies,
// and SIM8's sampling frequency 1500 Hz, which SIM8 cannot run (its rates
// are 1000 to 100000 Hz; it runs at one of them instead). Ctrl+S writes no
// value the window only held over the list: the channel keeps 0.002 in the
// file and in the server, the entry keeps 1500, and the window says that
// SIM8 refuses it and why. nxxx-devices save keeps the entry and says so.
TEST(DeviceManagerProgram, CtrlSWritesNoHeldValueOverTheListAndAnUnrunnableRateStays) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    ProgramSetting setting("dmheld", kTwoDevices, display.Name());
    setting.Export();
    const std::string list = setting.Dir() / "devices.cfg";
    ChildProcess server(KIVSERVER, {}, setting.Env());
    ASSERT_TRUE(server.Started());
    std::unique_ptr<velkor::std::crawler> client;
    std::map<std::string, bool> channels;
    ASSERT_TRUE(ServerServes(12, client, channels)) << channels.size();
    // The entries the server writes for devices the list lacks.
    std::string text;
    ASSERT_TRUE(WaitUntil([&] {
        text = velkor::platform::ReadRegularFile(list, 1 << 20).bytes;
        return text.find("serial=\"801\"") != std::string::npos &&
               text.find("serial=\"3201\"") != std::string::npos;
    })) << text;
    ChildProcess program(KIVDEVICEMANAGER, {"--verbose"}, setting.Env());
    ASSERT_TRUE(program.Started());
    const std::string window = display.NewWindow(program, "Kiv Device Manager");
    ASSERT_FALSE(window.empty()) << StopAndSay(program);
    ASSERT_TRUE(Settled(program, "shown: 2 devices, 14 objects")) << StopAndSay(program);

    // The list replaced in one step.
    const auto sim4 = text.find("serial=\"3201\"");
    const auto sense = text.find("<Sense>", sim4);
    ASSERT_NE(sense, std::string::npos) << text;
    text.replace(sense, text.find("</Sense>", sense) - sense, "<Sense>0.002");
    const auto sim8 = text.find("serial=\"801\"");
    const auto rate = text.find("<FreqADC>", sim8);
    ASSERT_NE(rate, std::string::npos) << text;
    text.replace(rate, text.find("</FreqADC>", rate) - rate, "<FreqADC>1500");
    velkor::testing::WriteFile(list + ".new", text);
    ASSERT_EQ(std::rename((list + ".new").c_str(), list.c_str()), 0);
    const auto served_sense = [] {
        auto registry = std::make_shared<velkor::factory>();
        velkor::std::crawler crawler(registry);
        crawler.crawl();
        const auto held = registry->lock();
        velkor::std::channel* ch = velkor::std::channel_of(registry->find("SIM4;Sig_1_1|0"));
        return ch != nullptr ? ch->sense(true) : -1.0;
    };
    ASSERT_TRUE(WaitUntil([&] { return served_sense() == static_cast<double>(0.002f); },
                          std::chrono::minutes(2)))
        << served_sense();

    const std::string refused =
        "message: Kiv Device Manager: SIM8 (type 14, serial 801) refuses the settings of its "
        "entry in " +
        list +
        ": <FreqADC> 1500 Hz is none of the device's sampling frequencies (1000, 2000, 5000, "
        "10000, 20000, 50000, 100000 Hz). It runs on its own settings, and the entry is kept as "
        "it is until it is mended.";
    ASSERT_TRUE(display.KeysUntil(program, window, {"ctrl+s"}, [&] {
        return program.Output().find(refused) != std::string::npos;
    })) << program.Output();
    const std::string box = display.NewWindow(program, "Kiv Device Manager", {window});
    ASSERT_FALSE(box.empty()) << StopAndSay(program);
    display.Keys(box, {"Return"});
    EXPECT_EQ(velkor::platform::ReadRegularFile(list, 1 << 20).bytes, text)
        << "the list as the user wrote it";
    EXPECT_EQ(served_sense(), static_cast<double>(0.002f));

    // nxxx-devices save: the entry kept, and said.
    ChildProcess save(NXXX_DEVICES, {"save"}, setting.Env());
    EXPECT_EQ(save.Wait(), 0) << save.Output();
    EXPECT_NE(save.Output().find("nxxx-devices: SIM8 (type 14, serial 801) refuses the settings "
                                 "of its entry in " +
                                 list +
                                 " and runs on its own; the entry is left as it was, until it is "
                                 "mended: <FreqADC> 1500 Hz is none of the device's sampling "
                                 "frequencies"),
              std::string::npos)
        << save.Output();
    EXPECT_NE(save.Output().find("kept the entries of 1 devices that refuse them"),
              std::string::npos)
        << save.Output();
    const std::string after = velkor::platform::ReadRegularFile(list, 1 << 20).bytes;
    EXPECT_NE(after.find("<FreqADC>1500</FreqADC>"), std::string::npos) << after;
    EXPECT_NE(after.find("<Sense>0.002</Sense>"), std::string::npos) << after;
    ASSERT_TRUE(display.RequestClose(window));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
    client.reset();
    server.Stop(SIGTERM);
}

// SIM4 refuses the settings of its entry (a gain code beyond its ranges): the
// data server runs it on its own. Ctrl+S keeps the entry and the window says
// which device refuses which entry and why; a rate chosen on its Sampling
// frequency page is written into the entry, and the window says it will not
// take until the entry is mended.
TEST(DeviceManagerProgram, AnEntryItsDeviceRefusesIsSaidWithWhyAndSoIsAChangeToIt) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    ProgramSetting setting("dmrefused", kTwoDevices, display.Name());
    setting.Export();
    const std::string list = setting.Dir() / "devices.cfg";
    velkor::testing::WriteFile(list,
                               "<?xml version=\"1.0\"?>\n<Config version=\"1.2\">\n"
                               "    <Device name=\"SIM4\" type=\"9\" serial=\"3201\">\n"
                               "        <Channel>15</Channel>\n"
                               "        <KodAmplify>1,2,3,9</KodAmplify>\n"
                               "        <FreqADC>1000</FreqADC>\n"
                               "    </Device>\n</Config>\n");
    ChildProcess server(KIVSERVER, {}, setting.Env());
    ASSERT_TRUE(server.Started());
    std::unique_ptr<velkor::std::crawler> client;
    std::map<std::string, bool> channels;
    ASSERT_TRUE(ServerServes(12, client, channels)) << channels.size();
    ChildProcess program(KIVDEVICEMANAGER, {"--verbose"}, setting.Env());
    ASSERT_TRUE(program.Started());
    const std::string window = display.NewWindow(program, "Kiv Device Manager");
    ASSERT_FALSE(window.empty()) << StopAndSay(program);
    ASSERT_TRUE(Settled(program, "shown: 2 devices, 14 objects")) << StopAndSay(program);
    const std::string why = "<KodAmplify> code 9 for channel 3 (the device has gain codes 0 to 3)";
    const auto said = [&](const std::string& text) {
        return program.Output().find("message: Kiv Device Manager: " + text) != std::string::npos;
    };
    // A message box over the window, answered with Enter.
    const auto close_message = [&] {
        const std::string box = display.NewWindow(program, "Kiv Device Manager", {window});
        ASSERT_FALSE(box.empty()) << StopAndSay(program);
        display.Keys(box, {"Return"});
        ASSERT_TRUE(display.Until(program, [&] { return VisibleWindows(display) == 1; }));
    };

    // Ctrl+S: the entry stays as the user wrote it, and the window says why.
    const std::string refused = "SIM4 (type 9, serial 3201) refuses the settings of its entry in " +
                                list + ": " + why +
                                ". It runs on its own settings, and the entry is kept as it is "
                                "until it is mended.";
    ASSERT_TRUE(display.KeysUntil(program, window, {"ctrl+s"}, [&] { return said(refused); }))
        << program.Output();
    close_message();
    std::string text = velkor::platform::ReadRegularFile(list, 1 << 20).bytes;
    EXPECT_NE(
        text.find("        <KodAmplify>1,2,3,9</KodAmplify>\n        <FreqADC>1000</FreqADC>\n"
                  "    </Device>"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("serial=\"801\""), std::string::npos) << "the other device is saved";

    // SIM4's Sampling frequency page: 2000 Hz chosen from the keyboard, OK.
    const std::string properties = devicemanager_test::KeysUntilWindow(
        display, program, window, {"ctrl+1", "Home", "S", "I", "M", "4", "Return"},
        "Properties: SIM4");
    ASSERT_FALSE(properties.empty()) << StopAndSay(program);
    display.Keys(properties, {"ctrl+Tab", "Tab", "Tab", "Tab", "2"});
    display.Keys(properties, {"Return"});
    ASSERT_TRUE(display.Gone("Properties: ")) << StopAndSay(program);
    const std::string change =
        "The change to SIM4 (type 9, serial 3201) is written into its entry in " + list +
        ", but it will not take until the entry is mended: the device "
        "refuses the settings of that entry: " +
        why + ".";
    ASSERT_TRUE(display.Until(
        program, [&] { return said(change); }, std::chrono::minutes(1)))
        << program.Output();
    close_message();
    text = velkor::platform::ReadRegularFile(list, 1 << 20).bytes;
    EXPECT_NE(
        text.find("        <KodAmplify>1,2,3,9</KodAmplify>\n        <FreqADC>2000</FreqADC>\n"),
        std::string::npos)
        << text;

    ASSERT_TRUE(display.RequestClose(window));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
    client.reset();
    server.Stop(SIGTERM);
}

// A client plays a recording in place of the devices: the window shows no
// device (no nameless one with the recording's channels) and says that a
// playback is shown and the list is not saved meanwhile; Ctrl+S says so and
// leaves "devices.cfg" as it was. When the playback ends the devices and
// their channels come back and the note goes.
TEST(DeviceManagerProgram, APlaybackIsSaidInPlaceOfTheDevicesAndTheListIsNotSavedMeanwhile) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    ProgramSetting setting("dmplay", kTwoDevices, display.Name());
    setting.Export();
    const TempDir& dir = setting.Dir();
    const std::string recording = dir / "recording";
    std::filesystem::create_directories(recording);
    for (const char* name : {"CH1", "CH2"}) {
        const std::string base = recording + "/sig000" + std::string(name).substr(2) + ".";
        velkor::testing::WriteFile(base + "anp", std::string(name) + "\nFRQ 1000\nFORMAT i1\n");
        velkor::testing::WriteFile(base + "ana", std::string(200000, '\0'));
    }
    ChildProcess server(KIVSERVER, {}, setting.Env());
    ASSERT_TRUE(server.Started());
    std::unique_ptr<velkor::std::crawler> client;
    std::map<std::string, bool> channels;
    ASSERT_TRUE(ServerServes(12, client, channels)) << channels.size();
    ChildProcess program(KIVDEVICEMANAGER, {"--verbose"}, setting.Env());
    ASSERT_TRUE(program.Started());
    const std::string window = display.NewWindow(program, "Kiv Device Manager");
    ASSERT_FALSE(window.empty()) << StopAndSay(program);
    ASSERT_TRUE(Settled(program, "shown: 2 devices, 14 objects")) << StopAndSay(program);
    const std::string list = dir / "devices.cfg";
    const auto file = [&] {
        const auto read = velkor::platform::ReadRegularFile(list, 1 << 20);
        return read ? read.bytes : std::string();
    };
    const std::string before = file();

    // The playback, in real time for about half a minute.
    ChildProcess monitor(
        KIVSERVER_MONITOR,
        {"--play", recording, "--real-time", "--count", "30", "--interval", "1000"}, setting.Env());
    ASSERT_TRUE(monitor.Started());
    ASSERT_TRUE(Settled(program, "shown: 0 devices, 0 objects"))
        << StopAndSay(program) << monitor.Output();
    const std::string notice =
        "notice: The data server plays recorded signals in place of its devices: no device is "
        "shown, and the device list is not saved until the playback ends.";
    const std::string out = program.Output();
    EXPECT_NE(out.find("shown: 0 devices, 0 objects\n" + notice + "\n", out.rfind("shown: ")),
              std::string::npos)
        << out;
    EXPECT_TRUE(LastRows(out).empty()) << Joined(LastRows(out));

    const std::string said =
        "message: Kiv Device Manager: The device list was not saved: the data server plays "
        "recorded signals in place of its devices, and the list is not saved until the playback "
        "ends.";
    ASSERT_TRUE(display.KeysUntil(program, window, {"ctrl+s"}, [&] {
        return program.Output().find(said) != std::string::npos;
    })) << program.Output();
    EXPECT_EQ(program.Output().find("could not be read"), std::string::npos) << program.Output();
    EXPECT_EQ(file(), before);
    const std::string box = display.NewWindow(program, "Kiv Device Manager", {window});
    ASSERT_FALSE(box.empty()) << StopAndSay(program);
    display.Keys(box, {"Return"});
    ASSERT_TRUE(display.Until(program, [&] { return VisibleWindows(display) == 1; }));

    // The playback ends: the devices come back, the note goes.
    EXPECT_EQ(monitor.WaitFor(std::chrono::minutes(2)), 0) << monitor.Output();
    ASSERT_TRUE(Settled(program, "shown: 2 devices, 14 objects")) << StopAndSay(program);
    const std::string after = program.Output();
    EXPECT_EQ(after.find("notice: ", after.rfind("shown: ")), std::string::npos) << after;
    ASSERT_TRUE(display.RequestClose(window));
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
    client.reset();
    server.Stop(SIGTERM);
}

// Pixels of the left part of a picture's upper half in a colour (not a shade
// of grey): where the properties dialog's common page shows the device's
// picture.
int ColouredPixelsTopLeft(const QImage& image) {
    int coloured = 0;
    for (int y = 0; y < image.height() / 2; ++y)
        for (int x = 0; x < image.width() / 5; ++x)
            if (QColor(image.pixel(x, y)).hsvSaturation() > 100)
                ++coloured;
    return coloured;
}

// Names come from other processes: --verbose prints a bus sensor's name from
// the bus-sensor block with its control characters as escapes (as
// nxxx-devices does), so that none of them reaches the terminal.
TEST(DeviceManagerProgram, VerboseRowsShowControlCharactersOfNamesAsEscapes) {
    ProgramSetting setting("dmesc", "[Sim9.0]\nName=SIM4\nSerial=3201\nChannels=4\n");
    setting.Export();
    // ESC starting sequences, CR, BEL, a backslash and CP1251's 0x98 (U+0098).
    velkor::nxxxserver::ScriptedBackend backend(
        {velkor::nxxxserver::ScriptedBackend::AllTypesDevice("KivN128 \x1b[2J\r\x07\\\xc2\x98 один",
                                                             0x1001)});
    velkor::nxxxserver::NxxxServer sensors(backend);
    std::string error;
    ASSERT_EQ(sensors.Start(&error), 0) << error;
    std::string out;
    ASSERT_NO_FATAL_FAILURE(OffscreenRun(setting, 4, "shown: 2 devices", out));
    EXPECT_NE(out.find("tree\t0\tKIVN128 \\x1b[2J\\x0d\\x07\\\\\\u0098 один 1001"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    sensors.Stop();
}

// A FIFO in the settings file's place: the window starts without waiting on
// it, says so in one line, and leaves it as it was at the end.
TEST(DeviceManagerProgram, AFifoInTheSettingsFilesPlaceHoldsNothingAndStays) {
    ProgramSetting setting("dmfifo", "[Sim9.0]\nName=SIM4\nSerial=3201\nChannels=4\n");
    setting.Export();
    const std::string folder = setting.Config() / "velkor";
    std::filesystem::create_directories(folder);
    const std::string ini = folder + "/KivDeviceManager.ini";
    ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
    std::string out;
    ASSERT_NO_FATAL_FAILURE(OffscreenRun(setting, 4, "shown: 1 devices", out));
    EXPECT_NE(out.find("KivDeviceManager: settings file " + ini +
                       ": it is a FIFO, not a regular file; the window's settings last for "
                       "this run only"),
              std::string::npos)
        << out;
    struct stat st {};
    ASSERT_EQ(lstat(ini.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A data server that holds its shared memory but answers no request (stopped
// with SIGSTOP): the screenshot run asks it once, says that it did not answer,
// and ends with status 1, the pictures showing what could be read.
TEST(DeviceManagerProgram, AStoppedDataServerIsSaidToHaveGivenNoAnswer) {
    ProgramSetting setting("dmstop", "[Sim14.0]\nName=SIM8\nSerial=801\nChannels=8\n");
    setting.Export();
    ChildProcess server(KIVSERVER, {}, setting.Env());
    ASSERT_TRUE(server.Started());
    std::unique_ptr<velkor::std::crawler> client;
    std::map<std::string, bool> channels;
    ASSERT_TRUE(ServerServes(8, client, channels)) << channels.size();
    TempDir shots;
    const ScreenshotRun run =
        ScreenshotWhileStopped(server, KIVDEVICEMANAGER, setting, shots / "kdm");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("KivDeviceManager: the data server did not answer a request "
                              "within 3 s (stopped or hung?)"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("screenshot: " + (shots / "kdm") + "-properties.png"),
              std::string::npos)
        << run.output;
    client.reset();
    server.Stop(SIGTERM);
}

// A device made to blink from the window's menu pauses the data server; the
// program ended by a closed terminal (SIGHUP) gives the device back as its
// close does: the server goes on and every channel is on again.
TEST(DeviceManagerProgram, ABlinkEndsWithTheProgramWhenItsTerminalCloses) {
    velkor::testing::VirtualDisplay display;
    if (!display.Ok())
        GTEST_SKIP() << display.Why();
    ProgramSetting setting("dmblink", kTwoDevices, display.Name());
    setting.Export();
    const std::vector<std::string> env = setting.Env();
    ChildProcess server(KIVSERVER, {}, env);
    ASSERT_TRUE(server.Started());
    std::unique_ptr<velkor::std::crawler> client;
    std::map<std::string, bool> before;
    ASSERT_TRUE(ServerServes(12, client, before)) << before.size();
    const std::string log = setting.Dir() / "velkor.log";
    const auto logged = [&](const std::string& line) {
        return velkor::testing::ReadFile(log).find(line) != std::string::npos;
    };
    ChildProcess program(KIVDEVICEMANAGER, {"--verbose"}, env);
    ASSERT_TRUE(program.Started());
    const std::string window = display.NewWindow(program, "Kiv Device Manager");
    ASSERT_FALSE(window.empty()) << StopAndSay(program);
    ASSERT_TRUE(program.ReadUntil("shown: 2 devices, 14 objects", 120000)) << program.Output();

    // The first device's menu: its one item makes it blink. From the
    // keyboard the list's menu opens over the row under the mouse pointer,
    // which goes down the window until it is over a row.
    const auto before_menu = VisibleWindows(display);
    int y = 0;
    ASSERT_TRUE(display.InputUntil(
        program, window,
        [&] {
            y += 16;
            display.Tool({"mousemove", "--sync", "--window", window, "120", std::to_string(y)});
            // Home alone leaves the first row unselected where it is current already.
            display.Keys(window, {"ctrl+2", "Home", "Down", "Up", "shift+F10"});
        },
        [&] { return VisibleWindows(display) > before_menu; }, 16, std::chrono::seconds(3)))
        << "no context menu";
    ASSERT_TRUE(ChooseFromMenu(display, program, window, before_menu, {"Up", "Return"}))
        << "the menu stays";
    ASSERT_TRUE(WaitUntil([&] {
        return logged("KivServer: acquisition pauses at the request of KivDeviceManager");
    })) << velkor::testing::ReadFile(log);

    program.Signal(SIGHUP);
    EXPECT_EQ(program.WaitFor(std::chrono::minutes(1)), 0) << program.Output();
    EXPECT_TRUE(WaitUntil([&] { return logged("KivServer: acquisition goes on after the pause"); }))
        << velkor::testing::ReadFile(log);
    // Every channel on again, as before the blink (which lights one at a
    // time). The names are the server's, which it may give only after a
    // first crawl: the channels are compared by their state alone.
    std::map<std::string, bool> after;
    EXPECT_TRUE(WaitUntil([&] {
        after = ServerChannels();
        return after.size() == before.size() &&
               std::all_of(after.begin(), after.end(), [](const auto& c) { return c.second; });
    })) << "a channel stayed as the blink left it";
    client.reset();
    server.Stop(SIGTERM);
}

// The names in a folder.
std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    return names;
}

// The screenshot mode saves the tree, the list and the properties dialog of
// the tree's first device, opened as a user opens it, once its common page
// shows; offscreen and on a display alike. A picture that cannot be written
// makes the exit status 3; the others are written all the same.
TEST(DeviceManagerProgram, TheScreenshotModeSavesBothViewsAndTheFirstDevicesProperties) {
    velkor::testing::VirtualDisplay display;
    // Both kinds have a picture in colour: whichever comes first in the tree.
    ProgramSetting setting("dmshot",
                           "[Sim14.0]\nName=SIM8\nSerial=801\nChannels=8\n"
                           "[Sim16.0]\nName=USB4\nSerial=1601\nChannels=4\n");
    setting.Export();
    ChildProcess server(KIVSERVER, {}, setting.Env());
    ASSERT_TRUE(server.Started());
    // This process is a client while the programs run (the server closes
    // without clients).
    std::unique_ptr<velkor::std::crawler> client;
    std::map<std::string, bool> channels;
    ASSERT_TRUE(ServerServes(12, client, channels)) << channels.size();

    enum class Block { none, folder, fifo, size };
    struct Case {
        const char* what;
        bool onDisplay;
        Block blocked;  // what keeps a picture from being written
        int status;
    };
    const Case cases[] = {
        {"offscreen", false, Block::none, 0},
        {"on a display", true, Block::none, 0},
        {"the dialog's picture not writable", false, Block::folder, 3},
        // Neither holds the program up, nor leaves a picture cut short.
        {"a FIFO in the tree's place", false, Block::fifo, 3},
        {"files limited to 2 KiB", false, Block::size, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.onDisplay && !display.Ok()) {
            // As the other tests on a display: skipped with the reason.
            std::printf("skipped %s: %s\n", c.what, display.Why().c_str());
            continue;
        }
        TempDir shots;
        const std::string shot = shots / "kdm";
        if (c.blocked == Block::folder)
            std::filesystem::create_directory(shot + "-properties.png");
        if (c.blocked == Block::fifo) {
            ASSERT_EQ(mkfifo((shot + "-tree.png").c_str(), 0600), 0);
        }
        // The earlier pictures stay whole when the new ones cannot be.
        const std::string earlier = "an earlier picture";
        if (c.blocked == Block::size)
            for (const char* name : {"-tree.png", "-list.png", "-properties.png"})
                velkor::testing::WriteFile(shot + name, earlier);
        std::optional<velkor::testing::FileSizeLimit> limit;
        if (c.blocked == Block::size) {
            limit.emplace(2048, velkor::testing::FileSizeLimit::AsAShellLeavesIt{});  // ulimit -f 2
            ASSERT_TRUE(limit->Active());
        }
        ChildProcess program(
            KIVDEVICEMANAGER, {"--screenshot", shot, "--timeout", "120"},
            setting.Env({c.onDisplay ? "QT_QPA_PLATFORM=xcb" : "QT_QPA_PLATFORM=offscreen",
                         "DISPLAY=" + (c.onDisplay ? display.Name() : std::string()),
                         "WAYLAND_DISPLAY="}));
        limit.reset();
        ASSERT_TRUE(program.Started());
        EXPECT_EQ(program.Wait(), c.status) << program.Output();
        // The offscreen platform's notice is none of the user's business.
        EXPECT_EQ(program.Output().find("propagateSizeHints"), std::string::npos)
            << program.Output();
        if (c.blocked == Block::fifo) {
            EXPECT_NE(program.Output().find("cannot write " + shot +
                                            "-tree.png: it is a FIFO, not a regular file"),
                      std::string::npos)
                << program.Output();
            struct stat st {};
            ASSERT_EQ(lstat((shot + "-tree.png").c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            EXPECT_FALSE(QImage(QString::fromStdString(shot + "-list.png")).isNull());
            continue;
        }
        if (c.blocked == Block::size) {
            for (const char* name : {"-tree.png", "-list.png", "-properties.png"}) {
                SCOPED_TRACE(name);
                EXPECT_NE(program.Output().find("cannot write " + shot + name + ": "),
                          std::string::npos)
                    << program.Output();
                EXPECT_EQ(program.Output().find("screenshot: " + shot + name), std::string::npos)
                    << program.Output();
                EXPECT_EQ(velkor::testing::ReadFile(shot + name), earlier);
            }
            EXPECT_EQ(Files(shots.Path()).size(), 3u) << "no temporary is left";
            continue;
        }
        const QImage tree(QString::fromStdString(shot + "-tree.png"));
        const QImage list(QString::fromStdString(shot + "-list.png"));
        EXPECT_FALSE(tree.isNull()) << program.Output();
        EXPECT_FALSE(list.isNull()) << program.Output();
        if (c.blocked == Block::folder) {
            EXPECT_NE(program.Output().find("cannot write " + shot + "-properties.png"),
                      std::string::npos)
                << program.Output();
            continue;
        }
        EXPECT_NE(program.Output().find("screenshot: " + shot + "-properties.png"),
                  std::string::npos)
            << program.Output();
        // A dialog's picture: of a dialog's size, not the main window's, with
        // the device's drawing in colour where its common page shows it.
        const QImage properties(QString::fromStdString(shot + "-properties.png"));
        ASSERT_FALSE(properties.isNull()) << program.Output();
        EXPECT_NE(properties.size(), tree.size());
        EXPECT_GE(properties.width(), 300);
        EXPECT_LE(properties.width(), 1200);
        EXPECT_GE(properties.height(), 250);
        EXPECT_LE(properties.height(), 1000);
        EXPECT_GT(ColouredPixelsTopLeft(properties), 200);
    }
    client.reset();
    server.Stop(SIGTERM);
}

}  // namespace
