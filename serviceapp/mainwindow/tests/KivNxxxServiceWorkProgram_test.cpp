// KivNxxxServiceWork as a process: its command line and its end on a
// termination signal, offscreen, in its own work and port folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/PtyLineServer.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/TempDir.h"

namespace {

class Program : public velkor::testing::ChildProcess {
public:
    Program(const velkor::testing::TempDir& dir, std::vector<std::string> args)
        : ChildProcess(KIVNXXX_SERVICE_WORK, std::move(args),
                       {"QT_QPA_PLATFORM=offscreen", "XDG_DATA_HOME=" + dir.Path() + "/data",
                        "XDG_RUNTIME_DIR=" + dir.Path(), "VELKOR_PORTS_DIR=" + dir.Path()}) {}
};

TEST(KivNxxxServiceWorkProgram, AnswersItsOptions) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Использование: KivNxxxServiceWork"},
        {{"--connect", "1000"}, 2, "KivNxxxServiceWork: --connect 1000: ждёт ТИП:СЕРИЙНЫЙ"},
        {{"--connect", "1000:zz"}, 2, "--connect 1000:zz: ждёт ТИП:СЕРИЙНЫЙ"},
        {{"--connect", "7:1"}, 2, "KivNxxxServiceWork: --connect 7:1: тип 7 не тип линии (8 "},
        {{"--connect", "-localhost"}, 2, "параметр --connect ждёт значение"},
        {{"--connect=-localhost"}, 2, "--connect -localhost: ждёт ТИП:СЕРИЙНЫЙ"},
        {{"--connect"}, 2, "KivNxxxServiceWork: параметр --connect ждёт значение"},
        {{"--screenshot"}, 2, "параметр --screenshot ждёт значение"},
        {{"--timeout", "0"}, 2, "--timeout 0: ждёт число секунд"},
        {{"--timeout", "5s"}, 2, "--timeout 5s: ждёт число секунд"},
        {{"--colour"}, 2, "KivNxxxServiceWork: неизвестный параметр --colour"},
        {{"-x"}, 2, "KivNxxxServiceWork: неизвестный параметр -x"},
        {{"stray"}, 2, "KivNxxxServiceWork: лишний аргумент stray"},
        {{"--print-log=yes"}, 2, "параметр --print-log не принимает значения"},
        {{"--opc-server", "--screenshot", "x.png"}, 2, "не задаются вместе"},
        {{"-platform"}, 2, "KivNxxxServiceWork: параметр -platform ждёт значение"},
    };
    for (const Case& c : cases) {
        velkor::testing::TempDir dir;
        Program program(dir, c.args);
        ASSERT_TRUE(program.Started());
        EXPECT_EQ(program.Wait(), c.status) << c.args[0];
        EXPECT_NE(program.Output().find(c.says), std::string::npos) << program.Output();
        if (c.status == 2) {  // one line that names the mistake, in Russian, and where to look
            EXPECT_EQ(std::count(program.Output().begin(), program.Output().end(), '\n'), 1)
                << program.Output();
            EXPECT_TRUE(program.Output().ends_with(" (см. KivNxxxServiceWork --help)\n"))
                << program.Output();
        }
    }
}

// A platform the toolkit does not have: the program's own Russian line alone,
// naming it and the platforms there are, none of the toolkit's English
// notices before it.
TEST(KivNxxxServiceWorkProgram, AnUnknownPlatformGivesOnlyTheProgramsLine) {
    velkor::testing::TempDir dir;
    Program program(dir, {"-platform", "nosuch"});
    ASSERT_TRUE(program.Started());
    EXPECT_EQ(program.Wait(), 1) << program.Output();
    EXPECT_TRUE(program.Output().starts_with(
        "KivNxxxServiceWork: у оконной системы нет платформы \"nosuch\"; её платформы: "))
        << program.Output();
    EXPECT_NE(program.Output().find("offscreen"), std::string::npos) << program.Output();
    EXPECT_EQ(std::count(program.Output().begin(), program.Output().end(), '\n'), 1)
        << program.Output();
    EXPECT_EQ(program.Output().find("qt.qpa"), std::string::npos) << program.Output();
}

// The signal closes the window as its close box would: the bus core is stopped
// and the program ends normally, leaving its work folder behind.
TEST(KivNxxxServiceWorkProgram, ATerminationSignalClosesTheWindow) {
    for (const int signal : {SIGTERM, SIGINT}) {
        velkor::testing::TempDir dir;
        Program program(dir, {"--print-log"});
        ASSERT_TRUE(program.Started());
        ASSERT_TRUE(program.ReadUntil("Начало работы с мастерами COM", 60000)) << program.Output();
        EXPECT_EQ(program.Stop(signal), 0) << program.Output();
        EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "/data/velkor/KivNxxxServiceWork"));
    }
}

// The settings file written at the end stays a link when it is one: the
// file it names gets the settings, the link is not replaced by a copy.
TEST(KivNxxxServiceWorkProgram, ASettingsFileThatIsALinkStaysALinkAtTheEnd) {
    velkor::testing::TempDir dir;
    const std::string work = dir.Path() + "/data/velkor/KivNxxxServiceWork";
    std::filesystem::create_directories(work);
    std::filesystem::create_directory(dir.Path() + "/elsewhere");
    const std::string target = dir.Path() + "/elsewhere/settings.cfg";
    velkor::testing::WriteFile(target,
                               "<Config><HiddenProtocolBaudRate>57600</HiddenProtocolBaudRate>"
                               "</Config>");
    const std::string link = work + "/KivNxxxServiceWork.cfg";
    std::filesystem::create_symlink(target, link);
    Program program(dir, {"--print-log"});
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(program.ReadUntil("Начало работы с мастерами COM", 60000)) << program.Output();
    EXPECT_EQ(program.Stop(SIGTERM), 0) << program.Output();
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    const std::string saved = velkor::testing::ReadFile(target);
    EXPECT_NE(saved.find("<HiddenProtocolBaudRate>57600</HiddenProtocolBaudRate>"),
              std::string::npos)
        << saved;
    EXPECT_NE(saved.find("<MasterWorks>"), std::string::npos) << saved;
}

// --connect connects its line in this run although the settings file keeps
// it disconnected, and the file still says so at the end.
TEST(KivNxxxServiceWorkProgram, TheCommandLineConnectsALineTheFileKeepsDisconnected) {
    velkor::testing::TempDir dir;
    velkor::sim::LineDescription description;
    std::string error;
    ASSERT_EQ(velkor::sim::ParseLineDescription(
                  "<line><device address=\"5\" type=\"11\" serial=\"0x1a2b\"/></line>", dir.Path(),
                  description, error),
              0)
        << error;
    velkor::sim::SimLine line(description.settings);
    ASSERT_EQ(velkor::sim::BuildLine(description, line, error), 0) << error;
    velkor::sim::PtyLineServer server(line);
    ASSERT_EQ(server.Start(41, dir.Path()), 0) << server.Error();
    const std::string work = dir.Path() + "/data/velkor/KivNxxxServiceWork";
    std::filesystem::create_directories(work);
    const std::string file = work + "/KivNxxxServiceWork.cfg";
    // Only the serial ports are served: no converter search stands in the way.
    velkor::testing::WriteFile(
        file,
        "<?xml version=\"1.0\"?><Config><MasterWorks><UsbRs485Work>0</UsbRs485Work>"
        "<UsbCanWork>0</UsbCanWork><EthernetRs485Work>0</EthernetRs485Work>"
        "<EthernetCanWork>0</EthernetCanWork></MasterWorks><Masters>"
        "<Master type=\"1000\" serial=\"41\" connect=\"false\"/></Masters></Config>");

    Program program(
        dir, {"--connect", "1000:41", "--print-log", "--screenshot", dir.Path() + "/window.png"});
    ASSERT_TRUE(program.Started());
    EXPECT_EQ(program.Wait(), 0) << program.Output();
    // Opened and searched (a device a loaded machine may cost the search is
    // no matter here).
    EXPECT_NE(program.Output().find("Мастер COM41: активирован"), std::string::npos)
        << program.Output();
    EXPECT_NE(program.Output().find("Мастер COM41: окончание поиска слейвов"), std::string::npos)
        << program.Output();
    const std::string saved = velkor::testing::ReadFile(file);
    EXPECT_NE(saved.find("<Master type=\"1000\" serial=\"41\" connect=\"false\""),
              std::string::npos)
        << saved;
}

// The window's image is put in place whole or not at all: a FIFO or a folder
// at the path is refused at once (nothing waits for a reader), and a file
// that does not fit leaves no cut image behind; each names the file and why.
TEST(KivNxxxServiceWorkProgram, AScreenshotIsWrittenWholeOrNamedAsNotWritten) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        rlim_t sizeLimit;  // 0: none
        const char* why;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, 0, "FIFO"},
        {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }, 0,
         "папка"},
        {"a size limit", [](const std::string&) {}, 2048, "файл слишком велик"},
    };
    for (const Case& c : cases) {
        velkor::testing::TempDir dir;
        const std::string work = dir.Path() + "/data/velkor/KivNxxxServiceWork";
        std::filesystem::create_directories(work);
        // No line at all: the first search ends at once.
        velkor::testing::WriteFile(
            work + "/KivNxxxServiceWork.cfg",
            "<?xml version=\"1.0\"?><Config><MasterWorks><UsbRs485Work>0</UsbRs485Work>"
            "<UsbCanWork>0</UsbCanWork><EthernetRs485Work>0</EthernetRs485Work>"
            "<EthernetCanWork>0</EthernetCanWork></MasterWorks></Config>");
        const std::string file = dir.Path() + "/window.png";
        c.make(file);
        std::optional<velkor::testing::FileSizeLimit> limit;
        if (c.sizeLimit != 0) {
            limit.emplace(c.sizeLimit, velkor::testing::FileSizeLimit::AsAShellLeavesIt{});
            ASSERT_TRUE(limit->Active());
        }
        Program program(dir, {"--screenshot", file});
        limit.reset();
        ASSERT_TRUE(program.Started());
        EXPECT_EQ(program.Wait(), 3) << c.name << "\n" << program.Output();
        EXPECT_NE(
            program.Output().find("KivNxxxServiceWork: снимок окна не записан в " + file + ": "),
            std::string::npos)
            << program.Output();
        EXPECT_NE(program.Output().find(c.why), std::string::npos) << program.Output();
        EXPECT_EQ(program.Output().find("Снимок окна:"), std::string::npos) << program.Output();
        if (c.sizeLimit != 0) {
            EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
        }
        // Nothing of the image is left beside it.
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            EXPECT_EQ(entry.path().filename().string().find("window.png."), std::string::npos)
                << entry.path();
    }
}

// A value that holds "-local" is the value it is; with no line to search the window is taken once
// the lines present at start are known, and the program says why no search began instead of waiting
// for its --timeout.
TEST(KivNxxxServiceWorkProgram, AScreenshotWithoutALineSaysNoSearchBegan) {
    for (const bool joined : {false, true}) {
        velkor::testing::TempDir dir;
        const std::string work = dir.Path() + "/data/velkor/KivNxxxServiceWork";
        std::filesystem::create_directories(work);
        velkor::testing::WriteFile(
            work + "/KivNxxxServiceWork.cfg",
            "<?xml version=\"1.0\"?><Config><MasterWorks><UsbRs485Work>0</UsbRs485Work>"
            "<UsbCanWork>0</UsbCanWork><EthernetRs485Work>0</EthernetRs485Work>"
            "<EthernetCanWork>0</EthernetCanWork><ComPortWork>0</ComPortWork></MasterWorks>"
            "</Config>");
        const std::string file = dir.Path() + "/x-local.png";
        Program program(dir, joined ? std::vector<std::string>{"--screenshot=" + file,
                                                               "--print-log", "--timeout", "600"}
                                    : std::vector<std::string>{"--screenshot", file, "--print-log",
                                                               "--timeout", "600"});
        ASSERT_TRUE(program.Started());
        EXPECT_EQ(program.Wait(), 5) << program.Output();
        EXPECT_TRUE(std::filesystem::is_regular_file(file)) << program.Output();
        EXPECT_NE(program.Output().find("Снимок окна: " + file), std::string::npos)
            << program.Output();
        EXPECT_NE(program.Output().find(
                      "KivNxxxServiceWork: поиск устройств не начат: нет ни одной линии (в "
                      "настройках отключена работа с мастерами: USB-RS485 (KivN106), USB-CAN "
                      "(KivN104), Ethernet-RS485 (KivN130), Ethernet-CAN (KivN119), COM порт)"),
                  std::string::npos)
            << program.Output();
        EXPECT_EQ(program.Output().find("не закончился"), std::string::npos) << program.Output();
    }
}

}  // namespace
