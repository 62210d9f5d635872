// KivNxxxServiceWork as a user runs it: the built program on a virtual display
// over a simulated line on a pseudo-terminal, its menus opened with the
// keyboard, its windows closed with the close box's message. The diagnostics
// and tag windows must take input while the main window is open.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SearchButton.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/VirtualDisplay.h"
#include "velkor/testing/Wait.h"

namespace {

namespace fs = std::filesystem;
using velkor::testing::ChildProcess;
using velkor::testing::LineAttempt;
using velkor::testing::TempDir;
using velkor::testing::UntilTheLineKeepsUp;
using velkor::testing::VirtualDisplay;

constexpr int kLongWaitMs = 120000;   // a search on a busy two-core machine
constexpr int kAnswerWaitMs = 30000;  // a window's answer to the user's input
const char kTitle[] = "Сервисная работа с KivNxxx";

class ServiceWorkOnADisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.Ok())
            GTEST_SKIP() << "no display for the program test: " << display_.Why();
        fs::create_directories(tmp_ / "ports");
        std::ofstream(tmp_ / "line.xml")
            << "<line baud='19200' parity='odd'>"
               "<device address='1' type='11' serial='0x1a2b' channels='2' name='Насос 1'>"
               "<live channel='1' kind='float-sine' period-ms='4000' amplitude='50'/></device>"
               "<device address='3' type='13' serial='0x20c4' channels='1'/></line>";
        sim_ = std::make_unique<ChildProcess>(
            NXXX_LINE_SIM,
            std::vector<std::string>{"--config", tmp_ / "line.xml", "--ports-dir", tmp_ / "ports"});
        const std::string published = sim_->ReadLine(30000);
        ASSERT_EQ(std::sscanf(published.c_str(), "COM%u ->", &com_), 1) << sim_->Output();
    }
    void TearDown() override {
        if (sim_) {
            EXPECT_EQ(sim_->Stop(SIGTERM), 0);
        }
    }

    std::vector<std::string> Environment() const {
        return {"DISPLAY=" + display_.Name(), "QT_QPA_PLATFORM=xcb",
                "VELKOR_PORTS_DIR=" + (tmp_ / "ports"), "VELKOR_RUNTIME_DIR=" + (tmp_ / "run"),
                "XDG_DATA_HOME=" + (tmp_ / "data"), "XDG_RUNTIME_DIR=" + tmp_.Path(),
                // The leak check would also report what the display's own
                // libraries keep until exit; the other tests check ours.
                "ASAN_OPTIONS=detect_leaks=0"};
    }
    // Types the menu's keys into the main window until the window they open
    // shows; whether it did.
    bool Opens(ChildProcess& app, const std::string& main, const std::vector<std::string>& keys,
               const std::string& title) {
        return display_.KeysUntil(app, main, keys,
                                  [&] { return !display_.Windows(title).empty(); });
    }
    // After the first search: "Инициализация устройств", the power-cycle
    // box's OK, until the line begins the initialisation (it then listens
    // 20 s for the power-cycled devices).
    bool BeginInitialisation(ChildProcess& app, const std::string& main) {
        const std::string master = "Мастер " + Com() + ": ";
        if (app.ReadLineWith(master + "окончание поиска слейвов", kLongWaitMs).empty())
            return false;
        std::string box;
        const bool shown = serviceapp_test::PressInitialisationUntil(display_, app, main, [&] {
            box = OtherWindow(app, main);
            return !box.empty();
        });
        if (!shown)
            return false;
        display_.Keys(box, {"Return"});
        return app.ReadUntil(master + "начало инициализации слейвов", kAnswerWaitMs);
    }
    // A window of the program's title besides `main` (a message box), once
    // one shows within 5 s; empty otherwise.
    std::string OtherWindow(ChildProcess& app, const std::string& main) {
        std::string other;
        display_.Until(
            app,
            [&] {
                for (const std::string& w : display_.Windows(kTitle))
                    if (w != main)
                        other = w;
                return !other.empty();
            },
            std::chrono::seconds(5));
        return other;
    }
    std::string Com() const { return "COM" + std::to_string(com_); }
    std::string Branch() const {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", com_);
        return Com() + "_" + hex;
    }

    VirtualDisplay display_;
    TempDir tmp_;
    std::unique_ptr<ChildProcess> sim_;
    unsigned com_ = 0;
};

TEST_F(ServiceWorkOnADisplay, DiagnosticsAndTagWindowsAreUsedAndClosedWhileTheMainWindowRuns) {
    ChildProcess app(KIVNXXX_SERVICE_WORK,
                     {"--connect", "1000:" + std::to_string(com_), "--print-log", "-local"},
                     Environment());
    ASSERT_TRUE(app.Started());
    const std::string main = display_.NewWindow(app, "Сервисная работа с KivNxxx");
    ASSERT_FALSE(main.empty()) << app.Output();

    // The search the connection begins with finds both devices. A simulator
    // that the machine gives no time within the line's silence limit (some
    // 50 ms) misses a device's answer, as a device that falls silent would:
    // the window's search is then pressed again, when the simulator says it
    // ran behind the line's timing or read requests run together.
    const std::string master = "Мастер " + Com() + ": ";
    int found = -1;
    bool first = true;
    UntilTheLineKeepsUp([&] {
        // A press that starts no search, or a search that never ends, is no
        // lost answer: the tries end.
        found = -1;
        const std::size_t lineFrom = sim_->Output().size();
        if (!first &&
            !serviceapp_test::PressSearch(display_, app, main, master + "начало поиска слейвов"))
            return LineAttempt::Failed();
        first = false;
        const std::string end = master + "окончание поиска слейвов, найдено устройств: ";
        const std::string line = app.ReadLineWith(end, kLongWaitMs);
        if (line.empty())
            return LineAttempt::Failed();
        found = std::atoi(line.c_str() + line.find(end) + end.size());
        if (found == 2)
            return LineAttempt::Done();
        // The simulator tells what it recorded every tenth of a second.
        std::string lag;
        velkor::testing::WaitUntil(
            [&] {
                lag.clear();
                std::istringstream said(
                    sim_->Output().substr(std::min(lineFrom, sim_->Output().size())));
                for (std::string text; std::getline(said, text);) {
                    if (text.rfind("ran behind the line's timing", 0) == 0 ||
                        text.rfind("dropped frames that were no request", 0) == 0)
                        lag += text + "\n";
                }
                return !lag.empty();
            },
            std::chrono::seconds(2), std::chrono::milliseconds(20));
        return LineAttempt::Lagged(lag.empty() ? lag : lag + app.Output());
    });
    ASSERT_EQ(found, 2) << app.Output();

    // "Действия" > "Диагностика" > "Диагностика обмена данными".
    const std::string title = "Диагностика обмена данными в линии - " + Com() + " ";
    ASSERT_TRUE(Opens(app, main, {"alt+Cyrillic_de", "Right", "Return"}, title)) << app.Output();
    const std::string diagnostics = display_.Windows(title).front();
    ASSERT_TRUE(app.ReadUntil(Com() + ": начало процесса диагностики линии", kAnswerWaitMs))
        << app.Output();
    // Its own keys reach it while the main window is open: F5 restarts the run,
    // the rate goes down by the slider's keys.
    display_.Keys(diagnostics, {"F5", "Tab", "Tab", "Home"});
    // The close box ends the run, as the user's click does.
    ASSERT_TRUE(display_.RequestClose(diagnostics));
    ASSERT_TRUE(app.ReadUntil(Com() + ": окончание диагностики", kAnswerWaitMs)) << app.Output();
    EXPECT_TRUE(display_.Gone(title));

    // "Действия" > "Работа с OPC" > "Запуск OPC-сервера": the tag window, and
    // the tags read by a client of another process.
    ASSERT_TRUE(
        Opens(app, main, {"alt+Cyrillic_de", "Down", "Right", "Return"}, "Работа с OPC-сервером"))
        << app.Output();
    const std::string tags = display_.Windows("Работа с OPC-сервером").front();
    ASSERT_TRUE(app.ReadUntil(Com() + ": начало чтения регистров", kAnswerWaitMs)) << app.Output();
    const std::string tag = Branch() + ".Kiv N109i_1a2b.Канал 2";  // read at address 2
    std::string read;
    EXPECT_TRUE(display_.Until(
        app,
        [&] {
            ChildProcess client(OPC_CLIENT_PROGRAM, {"read", tag},
                                {"VELKOR_RUNTIME_DIR=" + (tmp_ / "run")});
            client.Wait();
            read = client.Output();
            return read.find("\tGOOD\t") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << read;
    // A click into its tree, then its close box ends the server mode.
    const auto [width, height] = display_.Size(tags);
    ASSERT_GT(width, 0);
    display_.Click(tags, width / 3, height / 3);
    ASSERT_TRUE(display_.RequestClose(tags));
    ASSERT_TRUE(app.ReadUntil(Com() + ": окончание чтения регистров", kAnswerWaitMs))
        << app.Output();
    EXPECT_TRUE(display_.Gone("Работа с OPC-сервером"));

    // The main window's close box ends the program, which writes its settings.
    ASSERT_TRUE(display_.RequestClose(main));
    EXPECT_EQ(app.WaitFor(std::chrono::minutes(1)), 0) << app.Output();
    const std::string settings = tmp_ / "data/velkor/KivNxxxServiceWork/KivNxxxServiceWork.cfg";
    ASSERT_TRUE(fs::is_regular_file(settings));
    std::ifstream in(settings);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("serial=\"" + std::to_string(com_) + "\" connect=\"true\""),
              std::string::npos)
        << text;
}

// A line the user disconnected, with the OPC server mode starting with the
// program over a tag file that names the line's device: the mode's passes
// leave the line closed, the initialisation finds no RS-485 line and says so
// without asking anything, and the line's setting stays as the user left it.
// The user's notes in both files, and what the program does not know, stay.
TEST_F(ServiceWorkOnADisplay, ADisconnectedLineStaysClosedAndKeepsItsSetting) {
    const fs::path work = tmp_ / "data/velkor/KivNxxxServiceWork";
    fs::create_directories(work);
    const std::string com = std::to_string(com_);
    // Read every second; not connected once its 2 s have passed without a value.
    const std::string tagFile =
        "<Config><!-- насосная --><node fullName=\"L\" name=\"L\"><tag fullName=\"L.T\" "
        "name=\"T\" fullParentName=\"L\" parentName=\"L\" lifeTime=\"2\" masterType=\"1000\" "
        "masterSerial=\"" +
        com +
        "\" address=\"0x3\" register=\"20\" type=\"4\" size=\"1\" unit=\"бар\"/></node></Config>";
    std::ofstream(work / "tags.kopc") << tagFile;
    const std::string settingsFile = work / "KivNxxxServiceWork.cfg";
    std::ofstream(settingsFile)
        << "<?xml version=\"1.0\"?><!-- стенд 3 --><Config><OpcConfiguration>"
        << (work / "tags.kopc").string()
        << "</OpcConfiguration><StartAsOpcServer> 01 </StartAsOpcServer>"
           "<MasterWorks><UsbRs485Work>0</UsbRs485Work>"
           "<UsbCanWork>0</UsbCanWork><EthernetRs485Work>0"
           "</EthernetRs485Work><EthernetCanWork>0</EthernetCanWork>"
           "</MasterWorks><Masters><Master type=\"1000\" serial=\""
        << com
        << "\" connect=\"false\" note=\"не трогать\"/></Masters>"
           "<WindowPlacement x=\"10\" y=\"20\"/></Config>";

    ChildProcess app(KIVNXXX_SERVICE_WORK, {"--print-log", "-local"}, Environment());
    ASSERT_TRUE(app.Started());
    const std::string main = display_.NewWindow(app, "Сервисная работа с KivNxxx");
    ASSERT_FALSE(main.empty()) << app.Output();
    const std::string tags = display_.NewWindow(app, "Работа с OPC-сервером");
    ASSERT_FALSE(tags.empty()) << app.Output();

    // The passes ran on the closed line for longer than the tag's life.
    std::string read;
    EXPECT_TRUE(display_.Until(
        app,
        [&] {
            ChildProcess client(OPC_CLIENT_PROGRAM, {"read", "L.T"},
                                {"VELKOR_RUNTIME_DIR=" + (tmp_ / "run")});
            client.Wait();
            read = client.Output();
            return read.find("\tNOT CONNECTED\t") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << read;
    EXPECT_EQ(app.Output().find("Мастер " + Com() + ": активирован"), std::string::npos)
        << app.Output();
    ASSERT_TRUE(display_.RequestClose(tags));
    ASSERT_TRUE(display_.Gone("Работа с OPC-сервером"));

    EXPECT_TRUE(serviceapp_test::PressInitialisation(
        display_, app, main, "Инициализация устройств не начата: нет подключённой линии RS-485"))
        << app.Output();
    EXPECT_EQ(display_.Windows("Сервисная работа с KivNxxx").size(), 1u) << "no power-cycle box";

    ASSERT_TRUE(display_.RequestClose(main));
    EXPECT_EQ(app.WaitFor(std::chrono::minutes(1)), 0) << app.Output();
    EXPECT_EQ(app.Output().find("Мастер " + Com() + ": активирован"), std::string::npos)
        << app.Output();
    std::ifstream in(settingsFile);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("serial=\"" + com + "\" connect=\"false\" note=\"не трогать\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<StartAsOpcServer> 01 </StartAsOpcServer>"), std::string::npos) << text;
    EXPECT_NE(text.find("<!-- стенд 3 -->"), std::string::npos) << text;
    EXPECT_NE(text.find("<WindowPlacement x=\"10\" y=\"20\" />"), std::string::npos) << text;
    // The mode saved the tags it read: the file says what it said.
    std::ifstream tagsIn(work / "tags.kopc");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(tagsIn), {}), tagFile);
}

// A termination signal is no user's close: while the initialisation writes
// addresses (it listens 20 s for the power-cycled devices), where the close
// box asks whether to break it off, the program asks nothing, ends the
// initialisation as "Прервать инициализацию" does, saves its settings and
// ends with status 0.
TEST_F(ServiceWorkOnADisplay, ATerminationSignalDuringAnInitialisationEndsItWithoutAQuestion) {
    const std::string title = kTitle;
    ChildProcess app(KIVNXXX_SERVICE_WORK,
                     {"--connect", "1000:" + std::to_string(com_), "--print-log", "-local"},
                     Environment());
    ASSERT_TRUE(app.Started());
    const std::string main = display_.NewWindow(app, title);
    ASSERT_FALSE(main.empty()) << app.Output();
    const std::string master = "Мастер " + Com() + ": ";
    ASSERT_TRUE(BeginInitialisation(app, main)) << app.Output();

    app.Signal(SIGTERM);
    EXPECT_EQ(app.WaitFor(std::chrono::minutes(1)), 0) << app.Output();
    EXPECT_NE(app.Output().find(master + "прерывание процесса инициализации устройств"),
              std::string::npos)
        << app.Output();
    std::ifstream in(tmp_ / "data/velkor/KivNxxxServiceWork/KivNxxxServiceWork.cfg");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<Masters>"), std::string::npos) << text;
}

// Escape while the initialisation writes addresses asks whether to break it
// off. The line is pulled (the simulator ends) while the question shows: the
// initialisation ends, the pause after it is asked about anew, and once the
// search that follows runs, which a close does not break off, the question
// goes and the program ends as the Escape asked, nobody having answered a
// question about what no longer ran.
TEST_F(ServiceWorkOnADisplay, TheCloseQuestionGoesWithTheOperationItAskedAbout) {
    ChildProcess app(KIVNXXX_SERVICE_WORK,
                     {"--connect", "1000:" + std::to_string(com_), "--print-log", "-local"},
                     Environment());
    ASSERT_TRUE(app.Started());
    const std::string main = display_.NewWindow(app, kTitle);
    ASSERT_FALSE(main.empty()) << app.Output();
    ASSERT_TRUE(BeginInitialisation(app, main)) << app.Output();

    std::string question;
    ASSERT_TRUE(display_.Until(
        app,
        [&] {
            display_.Keys(main, {"Escape"});
            question = OtherWindow(app, main);
            return !question.empty();
        },
        std::chrono::seconds(30)))
        << app.Output();
    EXPECT_TRUE(app.Running());

    EXPECT_EQ(sim_->Stop(SIGTERM), 0);
    sim_.reset();
    const std::string master = "Мастер " + Com() + ": ";
    EXPECT_EQ(app.WaitFor(std::chrono::minutes(1)), 0) << app.Output();
    EXPECT_NE(app.Output().find(master + "порт пропал"), std::string::npos) << app.Output();
}

}  // namespace
