// KivNxxxServiceWork as a user runs it on two lines: the built program on a
// virtual display over two simulated lines on pseudo-terminals, driven with
// the keyboard. Two lines that hold devices of one type and serial (the same
// set-up on two cables) keep them apart; a port another program holds is
// said, naming the program.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "SearchButton.h"
#include "buscore/config/ConfigFile.h"
#include "buscore/config/ConfigurationImage.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/VirtualDisplay.h"

namespace twolines_test {
namespace {

namespace fs = std::filesystem;
using velkor::testing::ChildProcess;
using velkor::testing::TempDir;
using velkor::testing::VirtualDisplay;

constexpr int kLongWaitMs = 120000;   // a search on a busy two-core machine
constexpr int kAnswerWaitMs = 30000;  // a window's answer to the user's input
const char kTitle[] = "Сервисная работа с KivNxxx";

class ServiceWorkOnTwoLines : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.Ok())
            GTEST_SKIP() << "no display for the program test: " << display_.Why();
        fs::create_directories(tmp_ / "ports");
        // The same devices on both lines.
        std::ofstream(tmp_ / "line.xml")
            << "<line baud='19200' parity='odd'>"
               "<device address='1' type='11' serial='0x1a2b' channels='2'/>"
               "<device address='3' type='13' serial='0x20c4' channels='1'/></line>";
        for (int i = 0; i < 2; ++i) {
            sims_.push_back(std::make_unique<ChildProcess>(
                NXXX_LINE_SIM, std::vector<std::string>{"--config", tmp_ / "line.xml",
                                                        "--ports-dir", tmp_ / "ports"}));
            const std::string published = sims_.back()->ReadLine(30000);
            unsigned com = 0;
            ASSERT_EQ(std::sscanf(published.c_str(), "COM%u ->", &com), 1)
                << sims_.back()->Output();
            coms_.push_back(com);
        }
    }
    void TearDown() override {
        for (auto& sim : sims_)
            EXPECT_EQ(sim->Stop(SIGTERM), 0);
    }

    std::vector<std::string> Environment(const std::string& data = "data") const {
        return {"DISPLAY=" + display_.Name(), "QT_QPA_PLATFORM=xcb",
                "VELKOR_PORTS_DIR=" + (tmp_ / "ports"), "VELKOR_RUNTIME_DIR=" + (tmp_ / "run"),
                "XDG_DATA_HOME=" + (tmp_ / data), "XDG_RUNTIME_DIR=" + tmp_.Path(),
                // The leak check would also report what the display's own
                // libraries keep until exit; the other tests check ours.
                "ASAN_OPTIONS=detect_leaks=0"};
    }
    std::string Com(int i) const { return "COM" + std::to_string(coms_[i]); }
    std::string Master(int i) const { return "Мастер " + Com(i) + ": "; }
    std::string Work() const { return tmp_ / "data/velkor/KivNxxxServiceWork/"; }

    // Waits for the searches of both lines to end and says whether each found
    // both devices; a search that a loaded machine kept from hearing a device
    // is begun again with "Поиск устройств", twice at most.
    bool BothLinesSearched(ChildProcess& app, const std::string& main) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::size_t from = app.Output().size();
            if (attempt > 0 && !serviceapp_test::PressSearch(display_, app, main,
                                                             Master(0) + "начало поиска слейвов"))
                return false;
            int found[2] = {-1, -1};
            display_.Until(
                app,
                [&] {
                    const std::string said =
                        app.Output().substr(std::min(from, app.Output().size()));
                    for (int i = 0; i < 2; ++i) {
                        const std::string end =
                            Master(i) + "окончание поиска слейвов, найдено устройств: ";
                        if (const auto at = said.find(end); at != std::string::npos)
                            found[i] = std::atoi(said.c_str() + at + end.size());
                    }
                    return found[0] >= 0 && found[1] >= 0;
                },
                std::chrono::milliseconds(kLongWaitMs));
            if (found[0] == 2 && found[1] == 2)
                return true;
        }
        return false;
    }
    // The tree gets the keyboard (a click into it), and the menu key opens the
    // menu of the row `row` rows below the first; `items` chooses in it.
    void RowMenu(const std::string& main, int row, int item) {
        const auto [width, height] = display_.Size(main);
        const int client = height - 25;
        // The tree: x 7, y 27, 469 x 97 of the dialog's 483 x 351 units.
        display_.Click(main, width * (7 + 469 / 2) / 483,
                       height - client * ((351 - 27) * 2 - 97) / (351 * 2));
        std::vector<std::string> keys{"Home"};
        for (int i = 0; i < row; ++i)
            keys.push_back("Down");
        keys.push_back("Menu");
        display_.Keys(main, keys);
        std::vector<std::string> choose;
        for (int i = 0; i < item; ++i)
            choose.push_back("Down");
        choose.push_back("Return");
        display_.Keys(main, choose);
    }
    // "Восстановить конфигурацию" (the menu's third item) of the row, with
    // `file` typed into the file dialog.
    bool Restore(ChildProcess& app, const std::string& main, int row, const std::string& file) {
        // A loaded machine may map the menu after the keys that choose in it
        // came: the menu is opened again until the file dialog shows.
        if (!display_.InputUntil(
                app, main, [&] { RowMenu(main, row, 3); },
                [&] { return !display_.Windows("Open|Открыть").empty(); }, 3,
                std::chrono::seconds(30)))
            return false;
        const std::string dialog = display_.NewWindow(app, "Open|Открыть", {main});
        if (dialog.empty())
            return false;
        display_.Keys(dialog, {"ctrl+a"});
        display_.Tool({"type", "--delay", "20", file});
        display_.Keys(dialog, {"Return"});
        return display_.Gone("Open|Открыть");
    }

    VirtualDisplay display_;
    TempDir tmp_;
    std::vector<std::unique_ptr<ChildProcess>> sims_;
    std::vector<unsigned> coms_;
};

std::string Today() {
    char day[16];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(day, sizeof day, "%Y_%m_%d", &local);
    return day;
}

// "Восстановить конфигурацию" on the second line's Kiv N109i writes that
// line's device, not the first line's of the same type and serial; the
// backups of the two are two files; a file cut at a structure's end is
// refused before anything is written.
TEST_F(ServiceWorkOnTwoLines, ARowsOperationReachesTheDeviceOnItsOwnLine) {
    ChildProcess app(KIVNXXX_SERVICE_WORK,
                     {"--connect", "1000:" + std::to_string(coms_[0]), "--connect",
                      "1000:" + std::to_string(coms_[1]), "--print-log", "-local"},
                     Environment());
    ASSERT_TRUE(app.Started());
    const std::string main = display_.NewWindow(app, kTitle);
    ASSERT_FALSE(main.empty()) << app.Output();
    ASSERT_TRUE(BothLinesSearched(app, main)) << app.Output();

    // The search's backup: a folder per line, each with its own devices.
    const std::string day = Work() + "ConfigurationBackup/" + Today() + "/";
    std::string files[2];
    for (int i = 0; i < 2; ++i) {
        files[i] = day + Com(i) + "/Kiv N109i № 0x1a2b.dat";
        EXPECT_TRUE(display_.Until(app, [&] { return fs::is_regular_file(files[i]); }))
            << files[i] << "\n"
            << app.Output();
    }
    for (const auto& entry : fs::directory_iterator(day))
        EXPECT_TRUE(entry.is_directory()) << entry.path() << ": a file of no line";

    // The second line's file, under a name the keyboard types; and the same
    // cut at the end of its first structure.
    ConfigurationImage image;
    ASSERT_EQ(LoadConfigImage(files[1], image), ConfigFileResult::Ok);
    const StructureHeader first = ReadStructureHeader(image, 0);
    ASSERT_GT(first.length, 0);
    ASSERT_LT(first.length, image.size());
    ASSERT_EQ(SaveConfigImage("whole", image, tmp_.Path()), ConfigFileResult::Ok);
    ASSERT_EQ(
        SaveConfigImage("cut", ConfigurationImage(image.begin(), image.begin() + first.length),
                        tmp_.Path()),
        ConfigFileResult::Ok);

    // Rows: every serial port of the machine in number order, the two
    // searched ones with their devices (0x1a2b first, at address 1): the
    // second line's 0x1a2b comes after the ports below it, the first line's
    // two devices and its own row.
    int row = 3;
    const std::string output = app.Output();
    const std::string started = ": начало работы";
    for (std::size_t at = output.find("Мастер COM"); at != std::string::npos;
         at = output.find("Мастер COM", at + 1)) {
        unsigned com = 0;
        if (std::sscanf(output.c_str() + at + std::string("Мастер COM").size(), "%u", &com) == 1 &&
            com < coms_[1] && output.compare(output.find(':', at), started.size(), started) == 0)
            ++row;
    }
    const std::size_t from = app.Output().size();
    ASSERT_TRUE(Restore(app, main, row, tmp_ / "whole.dat")) << app.Output();
    ASSERT_TRUE(app.ReadUntil(Master(1) + "окончание изменения конфигурации", kAnswerWaitMs))
        << app.Output();
    ASSERT_TRUE(app.ReadUntil(Master(1) + "окончание поиска слейвов", kLongWaitMs)) << app.Output();
    std::string said = app.Output().substr(from);
    EXPECT_NE(said.find(Master(1) + "устройство Kiv N109i № 0x1a2b (1): изменение конфигурации"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find(Master(0) + "начало изменения конфигурации"), std::string::npos) << said;
    EXPECT_EQ(said.find(Master(0) + "устройство Kiv N109i"), std::string::npos) << said;

    const std::size_t cutFrom = app.Output().size();
    ASSERT_TRUE(Restore(app, main, row, tmp_ / "cut.dat")) << app.Output();
    ASSERT_TRUE(app.ReadUntil(
        "не записана в Kiv N109i № 1a2b (линия " + Com(1) + "): файл не полный образ конфигурации",
        kAnswerWaitMs))
        << app.Output();
    said = app.Output().substr(cutFrom);
    EXPECT_EQ(said.find("начало изменения конфигурации"), std::string::npos) << said;

    ASSERT_TRUE(display_.RequestClose(main));
    EXPECT_EQ(app.WaitFor(std::chrono::minutes(1)), 0) << app.Output();
}

// A port another program holds: the line is said to be busy, naming the
// holder, at the start and at the user's "Поиск устройств".
TEST_F(ServiceWorkOnTwoLines, APortAnotherProgramHoldsIsSaidNamingIt) {
    const std::string port = "1000:" + std::to_string(coms_[0]);
    // Another copy of the program holds the first line (no display of its own).
    std::vector<std::string> holderEnvironment = Environment("holder");
    holderEnvironment[1] = "QT_QPA_PLATFORM=offscreen";
    ChildProcess holder(KIVNXXX_SERVICE_WORK, {"--connect", port, "--print-log", "-local"},
                        holderEnvironment);
    ASSERT_TRUE(holder.ReadUntil(Master(0) + "активирован", kLongWaitMs)) << holder.Output();

    ChildProcess app(KIVNXXX_SERVICE_WORK, {"--connect", port, "--print-log", "-local"},
                     Environment());
    ASSERT_TRUE(app.Started());
    const std::string main = display_.NewWindow(app, kTitle);
    ASSERT_FALSE(main.empty()) << app.Output();
    const std::string busy =
        "занят другой программой: KivNxxxServiceWork (pid " + std::to_string(holder.Pid()) + ")";
    ASSERT_TRUE(app.ReadUntil(Master(0) + "порт " + Com(0), kLongWaitMs)) << app.Output();
    EXPECT_NE(app.Output().find(busy + ", линия не подключена"), std::string::npos) << app.Output();
    // Said once, not at every second's try to open it again.
    EXPECT_TRUE(serviceapp_test::PressSearch(
        display_, app, main, "Поиск устройств: линия " + Com(0) + " не подключена: порт " + Com(0)))
        << app.Output();
    EXPECT_NE(
        app.Output().find("Поиск устройств: линия " + Com(0) + " не подключена: порт " + Com(0)),
        std::string::npos);
    std::size_t said = 0;
    for (std::size_t at = app.Output().find(Master(0) + "порт "); at != std::string::npos;
         at = app.Output().find(Master(0) + "порт ", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << app.Output();

    ASSERT_TRUE(display_.RequestClose(main));
    EXPECT_EQ(app.WaitFor(std::chrono::minutes(1)), 0) << app.Output();
    EXPECT_EQ(holder.Stop(SIGTERM), 0) << holder.Output();
}

}  // namespace
}  // namespace twolines_test
