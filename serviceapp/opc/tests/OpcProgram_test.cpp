// KivNxxxServiceWork's OPC server mode as a user runs it: the built program on
// a virtual display over simulated lines on pseudo-terminals, started with
// --opc-server, its windows driven with the keyboard and the close box, its
// tags read with the client program from another process.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "buscore/config/ConfigFile.h"
#include "buscore/config/ImageBuilder.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/VirtualDisplay.h"
#include "velkor/testing/Wait.h"

namespace {

namespace fs = std::filesystem;
using velkor::testing::ChildProcess;
using velkor::testing::LineAttempt;
using velkor::testing::TempDir;
using velkor::testing::VirtualDisplay;

constexpr int kLongWaitMs = 120000;  // a search on a busy two-core machine
const char kTitle[] = "Сервисная работа с KivNxxx";
const char kTagWindow[] = "Работа с OPC-сервером";

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One simulated line and one KivNxxxServiceWork over it, each with folders of
// their own; the OPC runtime folder is shared by every program of the test.
struct Bench {
    Bench(const TempDir& tmp, const std::string& name) : root(tmp.Path() + "/" + name) {
        fs::create_directories(root + "/ports");
        fs::create_directories(Work());
    }
    ~Bench() {
        if (app && app->Running())
            app->Stop(SIGKILL);
        if (sim)
            sim->Stop(SIGTERM);
    }
    std::string Work() const { return root + "/data/velkor/KivNxxxServiceWork/"; }
    std::string Com() const { return "COM" + std::to_string(com); }
    // The line's branch: its name and its number in hexadecimal.
    std::string Branch() const {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", com);
        return Com() + "_" + hex;
    }
    // Serves the devices; the port keeps its number when served again.
    bool Serve(const std::string& devices) {
        if (sim)
            sim->Stop(SIGTERM);
        std::ofstream(root + "/line.xml")
            << "<line baud='19200' parity='odd'"
            << (com != 0 ? " com='" + std::to_string(com) + "'" : std::string()) << ">" << devices
            << "</line>";
        sim = std::make_unique<ChildProcess>(
            NXXX_LINE_SIM, std::vector<std::string>{"--config", root + "/line.xml", "--ports-dir",
                                                    root + "/ports"});
        const std::string published = sim->ReadLine(30000);
        return std::sscanf(published.c_str(), "COM%u ->", &com) == 1;
    }

    std::string root;
    std::unique_ptr<ChildProcess> sim;
    std::unique_ptr<ChildProcess> app;
    unsigned com = 0;
};

class OpcModeOnADisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.Ok())
            GTEST_SKIP() << "no display for the program test: " << display_.Why();
    }

    std::vector<std::string> Environment(const Bench& bench) const {
        return {"DISPLAY=" + display_.Name(),
                "QT_QPA_PLATFORM=xcb",
                "VELKOR_PORTS_DIR=" + bench.root + "/ports",
                "VELKOR_RUNTIME_DIR=" + (tmp_ / "run"),
                "XDG_DATA_HOME=" + bench.root + "/data",
                "XDG_RUNTIME_DIR=" + tmp_.Path(),
                "ASAN_OPTIONS=detect_leaks=0"};
    }
    // A line served beside the bench's own, on its port folder.
    struct Served {
        unsigned com;
        ChildProcess* sim;
    };
    // KivNxxxServiceWork --opc-server over the bench's line (and `more`),
    // until the search of each found `devices` and the OPC server mode runs;
    // the line that said so. A search that missed a device while a simulator
    // says the host held it up is run again with a new program (killed, so
    // that it saves nothing).
    std::string StartOpcMode(Bench& bench, int devices, const std::vector<Served>& more = {}) {
        std::vector<Served> lines{{bench.com, bench.sim.get()}};
        lines.insert(lines.end(), more.begin(), more.end());
        std::string started;
        const bool ok = velkor::testing::UntilTheLineKeepsUp([&] {
            std::vector<std::size_t> simFrom;
            std::vector<std::string> args;
            for (const Served& line : lines) {
                simFrom.push_back(line.sim->Output().size());
                args.insert(args.end(), {"--connect", "1000:" + std::to_string(line.com)});
            }
            args.insert(args.end(), {"--opc-server", "--print-log", "-local"});
            bench.app =
                std::make_unique<ChildProcess>(KIVNXXX_SERVICE_WORK, args, Environment(bench));
            ChildProcess& app = *bench.app;
            std::vector<int> found(lines.size(), -1);
            const auto searched = [&] {
                bool all = true;
                for (std::size_t i = 0; i < lines.size(); ++i) {
                    const std::string end = "Мастер COM" + std::to_string(lines[i].com) +
                                            ": окончание поиска слейвов, найдено устройств: ";
                    if (const auto at = app.Output().find(end); at != std::string::npos)
                        found[i] = std::atoi(app.Output().c_str() + at + end.size());
                    all = all && found[i] >= 0;
                }
                return all;
            };
            if (!display_.Until(app, searched, std::chrono::milliseconds(kLongWaitMs)))
                return LineAttempt::Failed();
            if (std::all_of(found.begin(), found.end(), [&](int n) { return n == devices; })) {
                started = app.ReadLineWith("Режим OPC-сервера запущен", kLongWaitMs);
                return LineAttempt::Done();
            }
            std::string lag;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                std::istringstream said(lines[i].sim->Output().substr(simFrom[i]));
                for (std::string text; std::getline(said, text);) {
                    if (text.rfind("ran behind the line's timing", 0) == 0 ||
                        text.rfind("dropped frames that were no request", 0) == 0)
                        lag += text + "\n";
                }
            }
            app.Stop(SIGKILL);
            return LineAttempt::Lagged(lag);
        });
        EXPECT_TRUE(ok) << (bench.app ? bench.app->Output() : std::string());
        return ok ? started : std::string();
    }
    // What opc-client prints for `read NAME`, and its exit status.
    std::string Read(const std::string& name, int* status = nullptr) {
        ChildProcess client(OPC_CLIENT_PROGRAM, {"read", name},
                            {"VELKOR_RUNTIME_DIR=" + (tmp_ / "run")});
        const int rc = client.Wait();
        if (status != nullptr)
            *status = rc;
        return client.Output();
    }
    // Whether the program's output comes to hold `text` (its log is echoed a
    // moment after what it logs happened).
    bool Says(ChildProcess& app, const std::string& text) {
        return display_.Until(
            app, [&] { return app.Output().find(text) != std::string::npos; },
            std::chrono::seconds(30));
    }
    // The value and quality fields of a one-leaf read.
    static std::pair<std::string, std::string> ValueAndQuality(const std::string& read) {
        std::vector<std::string> f;
        std::istringstream fields(read.substr(0, read.find('\n')));
        for (std::string x; std::getline(fields, x, '\t');)
            f.push_back(x);
        return f.size() == 5 ? std::make_pair(f[1], f[3]) : std::make_pair(read, std::string());
    }

    VirtualDisplay display_;
    TempDir tmp_;
};

const char kTwoSensors[] =
    "<device address='5' type='13' serial='0x20c4' channels='1'>"
    "<live channel='1' kind='float-sine' period-ms='3000' amplitude='50'/></device>"
    "<device address='9' type='13' serial='0x20c5' channels='1'/>";
const char kTwoSensorsSwapped[] =
    "<device address='9' type='13' serial='0x20c4' channels='1'>"
    "<live channel='1' kind='float-sine' period-ms='3000' amplitude='50'/></device>"
    "<device address='5' type='13' serial='0x20c5' channels='1'/>";

// Two sensors in the saved tags swap their addresses: each tag named by a
// sensor's serial reads that sensor where it now answers, and the log says
// so. The first run ends with the main window's close box, the second with a
// termination signal: each saves the tags, a tag file that could not be read
// kept aside first. Escape hides the tag window and "Окна" shows it again.
TEST_F(OpcModeOnADisplay, ATagFollowsItsSensorWhenTheSensorsSwapAddresses) {
    Bench bench(tmp_, "a");
    ASSERT_TRUE(bench.Serve(kTwoSensors));
    const std::string tags = bench.Work() + "tags.kopc";
    std::ofstream(tags) << "\x01\x02 этот файл испорчен";
    std::ofstream(bench.Work() + "KivNxxxServiceWork.cfg")
        << "<Config><OpcConfiguration>" << tags << "</OpcConfiguration></Config>";

    ASSERT_FALSE(StartOpcMode(bench, 2).empty());
    ChildProcess& first = *bench.app;
    EXPECT_TRUE(Says(first, "Файл тегов OPC " + tags + " не прочитан")) << first.Output();
    const std::string moving = bench.Branch() + ".Kiv N110_20c4.Канал 1";
    const std::string still = bench.Branch() + ".Kiv N110_20c5.Канал 1";
    EXPECT_TRUE(display_.Until(
        first, [&] { return ValueAndQuality(Read(still)).second == "GOOD"; },
        std::chrono::seconds(60)))
        << Read(still);

    // Escape hides the tag window while the server runs on; "Окна" shows it.
    const std::string main = display_.NewWindow(first, kTitle);
    const std::string window = display_.NewWindow(first, kTagWindow);
    ASSERT_FALSE(window.empty()) << first.Output();
    EXPECT_TRUE(display_.KeysUntil(first, window, {"Escape"},
                                   [&] { return display_.Windows(kTagWindow).empty(); }));
    EXPECT_EQ(ValueAndQuality(Read(still)).second, "GOOD") << "the server runs on";
    EXPECT_TRUE(display_.KeysUntil(first, main, {"alt+Cyrillic_o", "Return"}, [&] {
        return !display_.Windows(kTagWindow).empty();
    })) << first.Output();

    // The close box ends the program, which saves the tags over the file it
    // could not read only after keeping that file aside.
    ASSERT_TRUE(display_.RequestClose(main));
    EXPECT_EQ(first.WaitFor(std::chrono::minutes(1)), 0) << first.Output();
    EXPECT_EQ(ReadText(tags + ".bak"), "\x01\x02 этот файл испорчен");
    EXPECT_NE(first.Output().find("Непрочитанный файл тегов OPC сохранён как " + tags + ".bak"),
              std::string::npos)
        << first.Output();
    const std::string saved = ReadText(tags);
    EXPECT_NE(saved.find("deviceSerial=\"8388\""), std::string::npos) << saved;

    // The sensors swap their addresses; the tags follow them.
    ASSERT_TRUE(bench.Serve(kTwoSensorsSwapped));
    ASSERT_FALSE(StartOpcMode(bench, 2).empty());
    ChildProcess& second = *bench.app;
    for (const char* line : {"Теги OPC устройства Kiv N110 № 20c4 читаются там, где оно теперь "
                             "отвечает: по адресу 9 линии ",
                             "Теги OPC устройства Kiv N110 № 20c5 читаются там, где оно теперь "
                             "отвечает: по адресу 5 линии "})
        EXPECT_TRUE(Says(second, line)) << line << second.Output();
    // 0x20c4's value moves, 0x20c5's stays at its channel's 1.
    std::string before;
    int stillReads = 0;
    EXPECT_TRUE(display_.Until(
        second,
        [&] {
            const auto [value, quality] = ValueAndQuality(Read(moving));
            const auto other = ValueAndQuality(Read(still));
            if (other.second == "GOOD") {
                EXPECT_EQ(other.first, "1") << "0x20c5's own value, not 0x20c4's";
                ++stillReads;
            }
            if (quality != "GOOD")
                return false;
            const bool moved = !before.empty() && value != before;
            before = value;
            return moved && stillReads >= 3;
        },
        std::chrono::seconds(90)))
        << Read(bench.Branch()) << second.Output();

    second.Signal(SIGTERM);
    EXPECT_EQ(second.WaitFor(std::chrono::minutes(1)), 0) << second.Output();
    const std::string resaved = ReadText(tags);
    const std::size_t tag = resaved.find("fullName=\"" + moving + "\"");
    ASSERT_NE(tag, std::string::npos) << resaved;
    EXPECT_NE(resaved.substr(tag, resaved.find('\n', tag) - tag).find(" address=\"9\""),
              std::string::npos)
        << resaved;
}

// The demo line on two links, its pump (Kiv N109i 0x1a2b) set up otherwise
// on the second: without a name there, so its channels lie at other
// registers, and its second channel moving instead of its first. Each line's
// tags are read from that line's own pump, never from the other line's
// device of the same type and serial.
TEST_F(OpcModeOnADisplay, EachLinesTagsReadItsOwnDeviceOfOneTypeAndSerial) {
    Bench bench(tmp_, "demo");
    std::ifstream demo(SIM_EXAMPLES_DIR "/demo-line.xml");
    std::string first((std::istreambuf_iterator<char>(demo)), {});
    ASSERT_FALSE(first.empty());
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // Both on free port numbers of the test's folder.
    first = replaced(first, "com=\"21\"", "com=\"0\"");
    std::string second = replaced(first, "\n          name=\"Насос 1\"", "");
    second = replaced(second, "<live channel=\"1\"", "<live channel=\"2\"");
    std::ofstream(bench.root + "/first.xml") << first;
    std::ofstream(bench.root + "/second.xml") << second;
    const auto serve = [&](const std::string& xml, unsigned& com) {
        auto sim = std::make_unique<ChildProcess>(
            NXXX_LINE_SIM, std::vector<std::string>{"--config", bench.root + "/" + xml,
                                                    "--ports-dir", bench.root + "/ports"});
        const std::string published = sim->ReadLine(30000);
        EXPECT_EQ(std::sscanf(published.c_str(), "COM%u ->", &com), 1) << sim->Output();
        return sim;
    };
    bench.sim = serve("first.xml", bench.com);
    unsigned otherCom = 0;
    std::unique_ptr<ChildProcess> other = serve("second.xml", otherCom);
    ASSERT_NE(bench.com, 0u);
    ASSERT_NE(otherCom, 0u);
    ASSERT_FALSE(StartOpcMode(bench, 4, {{otherCom, other.get()}}).empty());
    ChildProcess& app = *bench.app;

    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", otherCom);
    const std::string pumps[2] = {
        bench.Branch() + ".Kiv N109i_1a2b.",
        "COM" + std::to_string(otherCom) + "_" + hex + ".Kiv N109i_1a2b."};
    // On each line one channel keeps its number (1 or 2) and the other moves.
    const std::string still[2] = {pumps[0] + "Канал 2", pumps[1] + "Канал 1"};
    const std::string moving[2] = {pumps[0] + "Канал 1", pumps[1] + "Канал 2"};
    const std::string number[2] = {"2", "1"};
    std::string before[2];
    bool moved[2] = {false, false};
    int stillReads[2] = {0, 0};
    EXPECT_TRUE(display_.Until(
        app,
        [&] {
            for (int i = 0; i < 2; ++i) {
                const auto [value, quality] = ValueAndQuality(Read(still[i]));
                if (quality == "GOOD") {
                    EXPECT_EQ(value, number[i]) << still[i] << ": its own line's value";
                    ++stillReads[i];
                }
                const auto [now, good] = ValueAndQuality(Read(moving[i]));
                if (good != "GOOD")
                    continue;
                EXPECT_NE(now, number[i]) << moving[i] << ": its own line's moving value";
                moved[i] = moved[i] || (!before[i].empty() && now != before[i]);
                before[i] = now;
            }
            return moved[0] && moved[1] && stillReads[0] >= 3 && stillReads[1] >= 3;
        },
        std::chrono::seconds(120)))
        << Read(bench.Branch()) << "\n"
        << Read("COM" + std::to_string(otherCom) + "_" + hex) << app.Output();

    app.Signal(SIGTERM);
    EXPECT_EQ(app.WaitFor(std::chrono::minutes(1)), 0) << app.Output();
    EXPECT_EQ(other->Stop(SIGTERM), 0);
}

// Channels named with a dot or a tab are served under names that keep them,
// and a float register holding NaN or the largest single is read by the
// client with every other one, also once the line is gone.
TEST_F(OpcModeOnADisplay, EveryChannelIsServedAndEveryValueRead) {
    Bench bench(tmp_, "b");
    const ConfigurationImage image =
        ImageBuilder()
            .Identification(13, 0x31f7, 1'700'000'000, 7)
            .Rs485Interface(19200, 1)
            .Channel("Темп.вход", 20.5f)
            .Channel("Давл\tвход", std::numeric_limits<float>::quiet_NaN())
            .Channel("Предел", std::numeric_limits<float>::max())
            .Status({50.0f, 50.0f, 1, 1, 1, 0, 25.0f})
            .Configuration();
    ASSERT_EQ(SaveConfigImage("n7.dat", image, bench.root), ConfigFileResult::Ok);
    ASSERT_TRUE(bench.Serve("<device address='7' image='n7.dat'/>"));
    ASSERT_FALSE(StartOpcMode(bench, 1).empty());
    ChildProcess& app = *bench.app;
    const std::string device = bench.Branch() + ".Kiv N110_31f7";

    ChildProcess tree(OPC_CLIENT_PROGRAM, {"tree", device},
                      {"VELKOR_RUNTIME_DIR=" + (tmp_ / "run")});
    EXPECT_EQ(tree.Wait(), 0);
    EXPECT_EQ(tree.Output(), "Темп\\.вход\nДавл\\tвход\nПредел\n");
    std::string read;
    EXPECT_TRUE(display_.Until(
        app,
        [&] {
            int status = -1;
            read = Read(device, &status);
            EXPECT_EQ(status, 0) << read;
            return read.find("\tUNCERTAIN\t") == std::string::npos &&
                   read.find("\tBAD\t") == std::string::npos;
        },
        std::chrono::seconds(60)));
    for (const std::string& line :
         {device + ".Темп\\.вход\t20.5\tVT_R4\tGOOD\t", device + ".Давл\\tвход\tnan\tVT_R4\tGOOD\t",
          device + ".Предел\t3.4028235e+38\tVT_R4\tGOOD\t"})
        EXPECT_NE(read.find(line), std::string::npos) << line << "\n" << read;

    // The line goes: every leaf is read, bad, with its last value.
    bench.sim->Stop(SIGTERM);
    bench.sim.reset();
    EXPECT_TRUE(display_.Until(
        app,
        [&] {
            int status = -1;
            read = Read(device, &status);
            EXPECT_EQ(status, 0) << read;
            return read.find("\tGOOD\t") == std::string::npos;
        },
        std::chrono::seconds(60)));
    EXPECT_NE(read.find(device + ".Давл\\tвход\tnan\tVT_R4\tBAD\t"), std::string::npos) << read;
    app.Signal(SIGTERM);
    EXPECT_EQ(app.WaitFor(std::chrono::minutes(1)), 0) << app.Output();
}

// A second program in the OPC server mode whose server's name is taken says
// so, naming the holder, in its log, its start line and its windows, and
// serves the name once the first program has ended.
TEST_F(OpcModeOnADisplay, ASecondProgramServesTheNameOnceTheFirstHasEnded) {
    Bench one(tmp_, "one");
    Bench two(tmp_, "two");
    ASSERT_TRUE(one.Serve("<device address='5' type='13' serial='0x20c4' channels='1'/>"));
    ASSERT_TRUE(two.Serve("<device address='5' type='13' serial='0x20c6' channels='1'/>"));
    ASSERT_FALSE(StartOpcMode(one, 1).empty());
    const std::string taken =
        "OPC-сервер недоступен другим программам: имя Kiv.NxxxOPC занято "
        "другим OPC-сервером (KivNxxxServiceWork, процесс " +
        std::to_string(one.app->Pid()) + ")";
    const std::string started = StartOpcMode(two, 1);
    EXPECT_NE(started.find("Режим OPC-сервера запущен; " + taken), std::string::npos) << started;
    ChildProcess& second = *two.app;
    EXPECT_TRUE(Says(second, taken + "; он займёт имя, как только оно освободится"))
        << second.Output();
    EXPECT_FALSE(display_
                     .NewWindow(second, std::string(kTagWindow) +
                                            " - недоступен другим программам: имя "
                                            "Kiv.NxxxOPC занято")
                     .empty());

    one.app->Signal(SIGTERM);
    EXPECT_EQ(one.app->WaitFor(std::chrono::minutes(1)), 0) << one.app->Output();
    EXPECT_TRUE(second.ReadUntil("OPC-сервер Kiv.NxxxOPC доступен другим программам", 60000))
        << second.Output();
    const std::string tag = two.Branch() + ".Kiv N110_20c6.Канал 1";
    EXPECT_TRUE(display_.Until(
        second, [&] { return ValueAndQuality(Read(tag)).second == "GOOD"; },
        std::chrono::seconds(60)))
        << Read(tag);
    EXPECT_TRUE(display_.Until(second, [&] {
        for (const std::string& w : display_.Windows(kTagWindow)) {
            if (display_.Tool({"getwindowname", w}) == std::string(kTagWindow) + "\n")
                return true;
        }
        return false;
    }));
    second.Signal(SIGTERM);
    EXPECT_EQ(second.WaitFor(std::chrono::minutes(1)), 0) << second.Output();
}

}  // namespace
