#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DialogTestDialog.h"
#include "DialogTestSupport.h"
#include "FakeDataServerControl.h"
#include "controls/ControlRegistry.h"
#include "controls/LogControl.h"
#include "dialogbase/WindowMessages.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/FileSizeLimit.h"

namespace {

using namespace dialogbase;
using test::BlockBytes;
using test::TestBlock;
using test::TestDialog;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velkor::controls::ScopedLogCapture;
using velkor::testing::ReadFile;
using velkor::testing::WriteFile;
using namespace std::chrono_literals;

class DialogBase : public ::testing::Test {
protected:
    test::DialogEnvironment env_;
    test::FakeView view_;
    ScopedLogCapture log_;
    // A file another program may be writing is read again after a while on
    // this clock, which moves only when a test moves it.
    velkor::platform::VirtualClock clock_{velkor::platform::VirtualClock::Mode::Manual};
    velkor::platform::ScopedClock scopedClock_{clock_};

    std::string ConfigFile() { return env_.Folder("DirConfig") + "testprog00.cfg"; }
    // A standalone run that takes the file's block numbered 9 and closes with
    // it numbered 10.
    void RunChangingNineToTen() {
        TestDialog dlg(view_);
        ASSERT_TRUE(dlg.OnInitDialog());
        dlg.LogStartMessage();
        dlg.OnTimer(CDialog_Kiv::kTimerApply);
        ASSERT_EQ(dlg.block.number, 9);
        dlg.block.number = 10;
        dlg.OnDestroy();
    }
    bool Logged(const std::string& part) {
        for (const auto& t : log_.Texts())
            if (t.find(part) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(DialogBase, FirstStandaloneStartWritesDefaultsAndAppliesThemOnceReady) {
    TestDialog dlg(view_);
    dlg.SetCommandLine("");
    ASSERT_TRUE(dlg.OnInitDialog());
    EXPECT_TRUE(dlg.IsInitialised());
    EXPECT_TRUE(dlg.IsStandalone());
    EXPECT_EQ(dlg.ProgramName(), "testprog");
    EXPECT_EQ(dlg.NameWithInstance(), "testprog00");
    EXPECT_EQ(dlg.ConfigPath(), ConfigFile());
    EXPECT_EQ(ReadFile(ConfigFile()), BlockBytes(TestBlock{u"default", 1}));
    EXPECT_TRUE(dlg.WatcherRunning());
    EXPECT_EQ(dlg.HostSocketPath(), env_.RuntimeDir() + "testprog00.sock");
    EXPECT_TRUE(std::filesystem::exists(dlg.HostSocketPath()));
    EXPECT_TRUE(dlg.ConfigurationAccepted());

    // Timer 8 keeps firing until the start line is logged.
    ASSERT_TRUE(view_.TimerActive(CDialog_Kiv::kTimerApply));
    dlg.OnTimer(CDialog_Kiv::kTimerApply);
    EXPECT_EQ(dlg.applied, 0);
    EXPECT_TRUE(view_.TimerActive(CDialog_Kiv::kTimerApply));
    dlg.LogStartMessage();
    EXPECT_TRUE(dlg.IsReady());
    dlg.OnTimer(CDialog_Kiv::kTimerApply);
    EXPECT_EQ(dlg.applied, 1);
    EXPECT_FALSE(view_.TimerActive(CDialog_Kiv::kTimerApply));

    const auto lines = log_.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "Тест: Программа запущена.");
    EXPECT_EQ(lines.back().category, 4);
    EXPECT_EQ(lines.back().code, 0x200D8u);

    // Closing a standalone program saves its block.
    dlg.block.number = 42;
    dlg.OnDestroy();
    EXPECT_FALSE(dlg.WatcherRunning());
    EXPECT_FALSE(std::filesystem::exists(env_.RuntimeDir() + "testprog00.sock"));
    EXPECT_EQ(ReadFile(ConfigFile()).substr(16), BlockBytes(dlg.block).substr(16));
    EXPECT_EQ(dlg.destroyHook, 1);
    EXPECT_EQ(log_.Texts().back(), "Тест: Программа завершена.");
    dlg.OnDestroy();  // once only
    EXPECT_EQ(dlg.destroyHook, 1);
}

// A parameter file of another length is not read, and nothing is done to it
// at once: it may be half of what another program is writing. Read again
// (timer 10), it is damaged once it has stayed as it is for 5 s: one line
// names it and says why, a copy is kept aside with the user's bytes, the
// file itself stays where it is (a writer that only paused goes on writing
// that one), and the end writes the block in its place.
TEST_F(DialogBase, AParameterFileOfAnotherLengthIsCopiedAsideOnceItStaysSo) {
    const TestBlock fromFile{u"file", 9};
    struct Case {
        int sizeChange;
        bool accepted;
        const char* says;
    };
    for (const Case c :
         {Case{-1, false, "его длина 19 байт, а должна быть 20, и он не менялся 5 с."},
          Case{+7, false, "его длина 27 байт, а должна быть 20, и он не менялся 5 с."},
          Case{0, true, ""}}) {
        SCOPED_TRACE(c.sizeChange);
        std::string bytes = BlockBytes(fromFile);
        bytes.resize(bytes.size() + c.sizeChange, 'x');
        WriteFile(ConfigFile(), bytes);
        const std::size_t linesBefore = log_.Lines().size();
        TestDialog dlg(view_);
        dlg.OnInitDialog();
        dlg.LogStartMessage();
        EXPECT_EQ(dlg.ConfigurationAccepted(), c.accepted);
        EXPECT_EQ(view_.TimerActive(CDialog_Kiv::kTimerApply), c.accepted);
        EXPECT_EQ(view_.TimerActive(CDialog_Kiv::kTimerConfigSettle), !c.accepted);
        dlg.OnTimer(CDialog_Kiv::kTimerApply);
        EXPECT_EQ(dlg.block.number, c.accepted ? 9 : 1);
        const auto told = [&] {
            const auto lines = log_.Lines();
            return std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore),
                                 lines.end(), [](const auto& line) {
                                     return line.text.find("Файл параметров") != std::string::npos;
                                 });
        };
        if (!c.accepted) {
            clock_.Advance(4900ms);
            dlg.OnTimer(CDialog_Kiv::kTimerConfigSettle);
            EXPECT_EQ(told(), 0) << "still within the settle time";
            EXPECT_THAT(test::DamagedNames(env_.Folder("DirConfig")), ::testing::IsEmpty());
            clock_.Advance(100ms);
            dlg.OnTimer(CDialog_Kiv::kTimerConfigSettle);
            EXPECT_FALSE(view_.TimerActive(CDialog_Kiv::kTimerConfigSettle));
            EXPECT_THAT(log_.Texts(), Contains("Тест: Файл параметров «" + ConfigFile() +
                                               "» не используется: " + c.says +
                                               " Его копия сохранена под "
                                               "именем «" +
                                               ConfigFile() +
                                               ".damaged», используются значения "
                                               "по умолчанию; при закрытии программы её параметры "
                                               "записываются на его место."));
            EXPECT_EQ(ReadFile(ConfigFile() + ".damaged"), bytes);
            EXPECT_EQ(ReadFile(ConfigFile()), bytes) << "the file stays where it is";
        }
        EXPECT_EQ(told(), c.accepted ? 0 : 1);
        view_.timers.clear();
        dlg.OnDestroy();
        EXPECT_EQ(ReadFile(ConfigFile()),
                  BlockBytes(c.accepted ? fromFile : TestBlock{u"default", 1}));
        std::filesystem::remove(ConfigFile() + ".damaged");
    }
}

// A parameter file found half written at the start (a copy that pauses, 0.5
// or 2 s or longer, before the rest) is taken once whole, with nothing kept
// aside or written over: read again by the timer or on the watcher's word,
// and a file that keeps changing is never judged, however long it takes.
TEST_F(DialogBase, AHalfWrittenParameterFileIsTakenOnceWhole) {
    const TestBlock fromFile{u"file", 9};
    const std::string whole = BlockBytes(fromFile);
    for (const bool byWatcher : {false, true}) {
        SCOPED_TRACE(byWatcher ? "the watcher's word" : "the timer");
        WriteFile(ConfigFile(), whole.substr(0, 7));
        test::FakeView view;
        TestDialog dlg(view);
        dlg.OnInitDialog();
        dlg.LogStartMessage();
        EXPECT_FALSE(dlg.ConfigurationAccepted());
        for (const std::size_t more : {12u, 18u}) {  // a pause of nearly 5 s each time
            clock_.Advance(4900ms);
            dlg.OnTimer(CDialog_Kiv::kTimerConfigSettle);
            WriteFile(ConfigFile(), whole.substr(0, more));
        }
        clock_.Advance(4900ms);
        dlg.OnTimer(CDialog_Kiv::kTimerConfigSettle);
        EXPECT_EQ(dlg.block.number, 1) << "nothing taken yet";
        WriteFile(ConfigFile(), whole);
        if (byWatcher)
            dlg.OnMessage(WM_RELOAD_CONFIG, 0, 0);
        else
            dlg.OnTimer(CDialog_Kiv::kTimerConfigSettle);
        EXPECT_EQ(dlg.block.number, 9);
        EXPECT_TRUE(dlg.ConfigurationAccepted());
        EXPECT_FALSE(view.TimerActive(CDialog_Kiv::kTimerConfigSettle));
        EXPECT_TRUE(view.messages.empty());
        EXPECT_FALSE(Logged("Файл параметров"));
        EXPECT_THAT(test::DamagedNames(env_.Folder("DirConfig")), ::testing::IsEmpty());
        dlg.block.number = 10;
        dlg.OnDestroy();
        EXPECT_EQ(ReadFile(ConfigFile()), BlockBytes(TestBlock{u"file", 10}));
    }
}

// A file made unusable while the program runs is not read then. It is judged
// as at the start: an end within the settle time leaves it as it is and says
// why the parameters were not saved; once it has stayed so, a copy is kept
// aside and the end writes the block in its place.
TEST_F(DialogBase, AParameterFileDamagedDuringTheRunIsCopiedAsideOnceItStaysSo) {
    for (const bool stayed : {false, true}) {
        SCOPED_TRACE(stayed ? "stayed 5 s" : "ended at once");
        WriteFile(ConfigFile(), BlockBytes(TestBlock{u"file", 9}));
        test::FakeView view;
        TestDialog dlg(view);
        dlg.OnInitDialog();
        dlg.LogStartMessage();
        dlg.OnTimer(CDialog_Kiv::kTimerApply);
        ASSERT_EQ(dlg.block.number, 9);
        WriteFile(ConfigFile(), "MY NOTE");
        dlg.OnMessage(WM_RELOAD_CONFIG, 0, 0);
        EXPECT_EQ(dlg.block.number, 9);
        EXPECT_TRUE(view.TimerActive(CDialog_Kiv::kTimerConfigSettle));
        if (stayed) {
            clock_.Advance(5s);
            dlg.OnTimer(CDialog_Kiv::kTimerConfigSettle);
            EXPECT_EQ(ReadFile(ConfigFile() + ".damaged"), "MY NOTE");
            EXPECT_TRUE(
                Logged("» не используется: его длина 7 байт, а должна быть 20, и он не "
                       "менялся 5 с. Его копия сохранена под именем"));
        }
        EXPECT_EQ(ReadFile(ConfigFile()), "MY NOTE");
        dlg.OnDestroy();
        if (stayed) {
            EXPECT_EQ(ReadFile(ConfigFile()), BlockBytes(TestBlock{u"file", 9}));
        } else {
            EXPECT_EQ(ReadFile(ConfigFile()), "MY NOTE");
            EXPECT_THAT(test::DamagedNames(env_.Folder("DirConfig")), ::testing::IsEmpty());
            EXPECT_TRUE(Logged("Тест: Параметры не сохранены в файле «" + ConfigFile() +
                               "»: его длина 7 байт, а должна быть 20, и он менялся в последние "
                               "5 с: возможно, его сейчас записывает другая программа, поэтому "
                               "он оставлен как есть."));
        }
        EXPECT_TRUE(view.messages.empty());
        std::filesystem::remove(ConfigFile() + ".damaged");
    }
}

// A file that cannot be moved aside (its links go round) stays as it is: the
// defaults last for the run and are never written in its place.
TEST_F(DialogBase, AParameterFileThatCannotBeMovedIsLeftAndNotWrittenOver) {
    std::filesystem::create_symlink("testprog00.cfg", ConfigFile());
    TestDialog dlg(view_);
    dlg.OnInitDialog();
    dlg.LogStartMessage();
    EXPECT_FALSE(dlg.ConfigurationAccepted());
    EXPECT_EQ(dlg.block.number, 1);
    dlg.OnDestroy();
    EXPECT_TRUE(std::filesystem::is_symlink(ConfigFile()));
    EXPECT_EQ(std::filesystem::read_symlink(ConfigFile()), "testprog00.cfg");
    const auto texts = log_.Texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) {
                                return t.find(
                                           "Переименовать его не удалось, поэтому он оставлен "
                                           "как есть") != std::string::npos;
                            }),
              1);
}

// A parameter file that is a symbolic link stays a link: the end writes the
// block into the file it names.
TEST_F(DialogBase, AParameterFileThatIsALinkStaysALink) {
    std::filesystem::create_directory(env_.tmp / "elsewhere");
    const std::string target = env_.tmp / "elsewhere/testprog00.cfg";
    WriteFile(target, BlockBytes(TestBlock{u"file", 9}));
    std::filesystem::create_symlink(target, ConfigFile());
    ASSERT_NO_FATAL_FAILURE(RunChangingNineToTen());
    EXPECT_TRUE(std::filesystem::is_symlink(ConfigFile()));
    EXPECT_EQ(ReadFile(target), BlockBytes(TestBlock{u"file", 10}));
}

// What is not a regular file in the parameter file's place (a FIFO, a
// folder, a device or a socket, or a link to one) is not read (the start never
// waits on it), not moved and not written over: the log names it, the
// defaults last for the run, and the end leaves it as it was.
TEST_F(DialogBase, WhatIsNotARegularFileInTheParameterFilesPlaceIsLeftAsItIs) {
    for (const std::string kind :
         {"FIFO", "folder", "link to device", "link to socket", "link to FIFO"}) {
        SCOPED_TRACE(kind);
        if (!test::MakeNotRegularFile(kind, ConfigFile())) {
            std::printf("[ SKIPPED  ] %s: cannot be made here\n", kind.c_str());
            continue;
        }
        const auto types = test::TypesAt(ConfigFile());
        TestDialog dlg(view_);
        velkor::testing::FifoTrap trap(ConfigFile());  // frees a start held by a FIFO
        EXPECT_TRUE(trap.ReturnsByItself([&] {
            dlg.OnInitDialog();
            dlg.LogStartMessage();
        }));
        EXPECT_FALSE(dlg.ConfigurationAccepted());
        EXPECT_EQ(dlg.block.number, 1);
        dlg.OnDestroy();
        EXPECT_EQ(test::TypesAt(ConfigFile()), types);
        EXPECT_THAT(test::DamagedNames(env_.Folder("DirConfig")), ::testing::IsEmpty());
        EXPECT_TRUE(Logged("Тест: Файл параметров «" + ConfigFile() + "» не используется: "));
        EXPECT_TRUE(
            Logged(". Это не обычный файл, поэтому он оставлен как есть; значения по "
                   "умолчанию действуют до закрытия программы и не записываются на его "
                   "место."));
        std::error_code ec;
        std::filesystem::remove_all(ConfigFile(), ec);
        std::filesystem::remove_all(ConfigFile() + ".target", ec);
    }
}

// A folder or a file that cannot be read in the parameter file's place is
// named once, with its cause, where the start reads it; a host's program,
// which does not read it at the start, says only that it has no access.
TEST_F(DialogBase, AParameterFileThatCannotBeUsedIsNamedOnceWithItsCause) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* commandLine;
        std::string line;  // the one line about the parameter file
    };
    const auto folder = [](const std::string& path) { std::filesystem::create_directory(path); };
    std::vector<Case> cases = {
        {"a folder", folder, "",
         "Тест: Файл параметров «" + ConfigFile() +
             "» не используется: это папка. Это не обычный файл, поэтому он оставлен как "
             "есть"},
        {"a folder, host's program", folder, "-z",
         "Тест: Нет доступа к файлу параметров. Код ошибки: 5."},
    };
    // Permissions hold nobody back who runs as root.
    if (geteuid() != 0)
        cases.push_back(
            {"unreadable",
             [](const std::string& path) {
                 WriteFile(path, BlockBytes(TestBlock{u"file", 9}));
                 chmod(path.c_str(), 0);
             },
             "",
             "Тест: Файл параметров «" + ConfigFile() + "» не используется: файл не читается: "});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(ConfigFile());
        const std::size_t before = log_.Texts().size();
        {
            TestDialog dlg(view_);
            dlg.SetCommandLine(c.commandLine);
            dlg.OnInitDialog();
            dlg.LogStartMessage();
            const auto texts = log_.Texts();
            std::vector<std::string> told;
            for (std::size_t i = before; i < texts.size(); ++i)
                if (texts[i].find("файл") != std::string::npos ||
                    texts[i].find("Файл") != std::string::npos)
                    told.push_back(texts[i]);
            ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
            EXPECT_EQ(told[0].substr(0, c.line.size()), c.line);
            dlg.OnDestroy();
        }
        std::error_code ec;
        std::filesystem::remove_all(ConfigFile(), ec);
        std::filesystem::remove_all(ConfigFile() + ".damaged", ec);
    }
}

// A link to a file that cannot be used stays a link: a copy of the file it
// names is kept beside that file, and the block is written where the link
// points.
TEST_F(DialogBase, ALinkToAParameterFileThatCannotBeUsedStays) {
    std::filesystem::create_directory(env_.tmp / "elsewhere");
    const std::string target = env_.tmp / "elsewhere/testprog00.cfg";
    WriteFile(target, "MY NOTE");
    std::filesystem::create_symlink(target, ConfigFile());
    TestDialog dlg(view_);
    dlg.OnInitDialog();
    dlg.LogStartMessage();
    clock_.Advance(5s);
    dlg.OnTimer(CDialog_Kiv::kTimerConfigSettle);
    dlg.OnDestroy();
    EXPECT_TRUE(std::filesystem::is_symlink(ConfigFile()));
    EXPECT_EQ(ReadFile(target + ".damaged"), "MY NOTE");
    EXPECT_EQ(ReadFile(target), BlockBytes(TestBlock{u"default", 1}));
    EXPECT_TRUE(Logged("Его копия сохранена под именем «" + target + ".damaged»"));
}

// A dialog closed before it took the file's block (a signal while a message
// of its start is open) leaves the file as it was; once the block is taken,
// the end saves it with what changed since.
TEST_F(DialogBase, ClosedBeforeItTookTheFileItLeavesTheFileAsItWas) {
    const TestBlock fromFile{u"file", 9};
    WriteFile(ConfigFile(), BlockBytes(fromFile));
    {
        TestDialog dlg(view_);
        ASSERT_TRUE(dlg.OnInitDialog());
        ASSERT_TRUE(dlg.ConfigurationAccepted());
        dlg.OnTimer(CDialog_Kiv::kTimerApply);  // not ready yet: nothing taken
        dlg.OnDestroy();
        EXPECT_EQ(ReadFile(ConfigFile()), BlockBytes(fromFile));
    }
    view_.timers.clear();
    ASSERT_NO_FATAL_FAILURE(RunChangingNineToTen());
    EXPECT_EQ(ReadFile(ConfigFile()), BlockBytes(TestBlock{u"file", 10}));
}

// A window closed after its start but before the timer that takes the file
// fired takes it then: the close saves what the file held, on a full disk
// asks as ever, whenever the user closed.
TEST_F(DialogBase, ClosedBeforeTheFileIsTakenItIsTakenThenAndSaved) {
    const TestBlock fromFile{u"file", 9};
    WriteFile(ConfigFile(), BlockBytes(fromFile));
    test::FakeView view;
    TestDialog dlg(view);
    ASSERT_TRUE(dlg.OnInitDialog());
    dlg.LogStartMessage();
    view.answers = {false};
    {
        velkor::testing::FileSizeLimit limit(sizeof(TestBlock) / 2);
        ASSERT_TRUE(limit.Active());
        dlg.OnClose();
    }
    EXPECT_EQ(dlg.applied, 1);
    EXPECT_EQ(view.questions.size(), 1u);
    EXPECT_EQ(view.ended, 0);
    dlg.OnClose();
    EXPECT_EQ(view.ended, 1);
    EXPECT_EQ(dlg.applied, 1);
    EXPECT_EQ(ReadFile(ConfigFile()), BlockBytes(fromFile));
}

// A parameter file that cannot be written when the user closes the window (a
// full disk) stays as it was; the log and the user learn why, and the user
// chooses: No keeps the window, and the change, for another try; Yes closes
// without it, and the end does not try again.
TEST_F(DialogBase, AParameterFileNotSavedAtCloseIsSaidAndTheUserChooses) {
    const TestBlock fromFile{u"file", 9};
    const std::string said =
        "Параметры не сохранены в файле «" + ConfigFile() + "»: файл слишком велик.";
    for (const bool closeAnyway : {false, true}) {
        SCOPED_TRACE(closeAnyway ? "closed without it" : "kept open");
        WriteFile(ConfigFile(), BlockBytes(fromFile));
        test::FakeView view;
        TestDialog dlg(view);
        ASSERT_TRUE(dlg.OnInitDialog());
        dlg.LogStartMessage();
        dlg.OnTimer(CDialog_Kiv::kTimerApply);
        dlg.block.number = 10;
        view.answers = {closeAnyway};
        {
            velkor::testing::FileSizeLimit limit(sizeof(TestBlock) / 2);
            ASSERT_TRUE(limit.Active());
            dlg.OnClose();
        }
        EXPECT_EQ(ReadFile(ConfigFile()), BlockBytes(fromFile));
        EXPECT_TRUE(Logged("Тест: " + said));
        ASSERT_EQ(view.questions.size(), 1u);
        EXPECT_EQ(view.questions[0].first, "Тест");
        EXPECT_EQ(view.questions[0].second,
                  said + "\n\nЗакрыть программу без сохранения параметров?");
        EXPECT_EQ(view.ended, closeAnyway ? 1 : 0);
        if (!closeAnyway) {
            dlg.OnClose();  // room again: saved, and the window closes
            EXPECT_EQ(view.ended, 1);
            EXPECT_EQ(view.questions.size(), 1u);
            EXPECT_EQ(ReadFile(ConfigFile()), BlockBytes(dlg.block));
            dlg.block.number = 11;  // nothing changes after the close
        }
        dlg.OnDestroy();
        EXPECT_EQ(ReadFile(ConfigFile()),
                  BlockBytes(closeAnyway ? fromFile : TestBlock{u"file", 10}));
    }
}

// A termination signal is no user's close: the window ends without a
// question, even when the parameter file cannot be written, and the end saves
// it or logs why not; with the question of a close already open too.
TEST_F(DialogBase, ATerminationSignalEndsWithoutAskingThoughTheParametersCannotBeSaved) {
    const TestBlock fromFile{u"file", 9};
    const std::string said =
        "Тест: Параметры не сохранены в файле «" + ConfigFile() + "»: файл слишком велик.";
    for (const bool asking : {false, true}) {
        SCOPED_TRACE(asking ? "during the close's question" : "alone");
        const auto saidLines = [&] {
            const auto texts = log_.Texts();
            return std::count(texts.begin(), texts.end(), said);
        };
        const auto before = saidLines();
        WriteFile(ConfigFile(), BlockBytes(fromFile));
        test::FakeView view;
        TestDialog dlg(view);
        ASSERT_TRUE(dlg.OnInitDialog());
        dlg.LogStartMessage();
        dlg.block.number = 10;
        view.answers = {false};
        {
            velkor::testing::FileSizeLimit limit(sizeof(TestBlock) / 2);
            ASSERT_TRUE(limit.Active());
            if (asking)
                dlg.OnClose();
            dlg.OnTerminate();
            EXPECT_EQ(view.ended, 1);
            dlg.OnDestroy();
        }
        EXPECT_EQ(dlg.applied, 1);  // the file's values were taken first
        EXPECT_EQ(view.questions.size(), asking ? 1u : 0u);
        EXPECT_EQ(ReadFile(ConfigFile()), BlockBytes(fromFile));
        EXPECT_EQ(saidLines() - before, asking ? 2 : 1);
    }
}

TEST_F(DialogBase, CommandLineSelectsTheMode) {
    struct Case {
        const char* line;
        bool host, unitServer, standalone, hidden;
    };
    const Case cases[] = {
        {"", false, false, true, false},
        {"-z", true, false, false, false},
        {"-u -z", true, false, false, false},              // "-u" does not count with "-z"
        {"/opt/my-zone/file", true, false, false, false},  // anywhere, even in a path
        {"-u", false, true, false, false},
        {"-hide", false, false, true, true},
        {"-hide -z", true, false, false, false},
        {"-Z -U", false, false, true, false},  // case-sensitive
    };
    for (const auto& c : cases) {
        TestDialog dlg(view_);
        dlg.SetCommandLine(c.line);
        dlg.OnInitDialog();
        EXPECT_EQ(dlg.IsHostMode(), c.host) << c.line;
        EXPECT_EQ(dlg.IsUnitServerMode(), c.unitServer) << c.line;
        EXPECT_EQ(dlg.IsStandalone(), c.standalone) << c.line;
        EXPECT_EQ(dlg.IsHidden(), c.hidden) << c.line;
        EXPECT_EQ(dlg.MayShow(), !c.hidden && !c.unitServer) << c.line;
        // Only a standalone program reads its file at start.
        EXPECT_EQ(view_.TimerActive(CDialog_Kiv::kTimerApply), c.standalone) << c.line;
        view_.timers.clear();
    }
}

TEST_F(DialogBase, UnitServerModeReadsTheUnitDataIntoAGrownBuffer) {
    WriteFile(env_.tmp / "unit.dat", "0123456789");
    env_.env.Set("VELKOR_UNIT_DATA", env_.tmp / "unit.dat");
    TestDialog dlg(view_);
    dlg.SetCommandLine("-u");
    dlg.OnInitDialog();
    EXPECT_FALSE(Logged("Не создан элемент управления блоком."));
    EXPECT_EQ(dlg.OnMessage(WM_UNIT_SERVER_DATA, 0, 0), 0);
    EXPECT_EQ(dlg.unitData, 1);

    // Without data the unit server cannot be opened: reported, and nothing read.
    env_.env.Unset("VELKOR_UNIT_DATA");
    TestDialog without(view_);
    without.SetCommandLine("-u");
    without.OnInitDialog();
    EXPECT_TRUE(Logged("Тест: Не создан элемент управления блоком."));
    without.OnMessage(WM_UNIT_SERVER_DATA, 0, 0);
    EXPECT_EQ(without.unitData, 0);
}

TEST_F(DialogBase, InsideAUnitTheWindowWaitsForTheThirdShowMessage) {
    env_.env.Set("VELKOR_UNIT", "Блок 2");
    WriteFile(ConfigFile(), BlockBytes(TestBlock{u"file", 5}));
    TestDialog dlg(view_);
    dlg.SetCommandLine("-z -hide");  // not evaluated inside a unit
    dlg.OnInitDialog();
    EXPECT_TRUE(dlg.IsInsideUnit());
    EXPECT_FALSE(dlg.IsStandalone());
    EXPECT_FALSE(dlg.IsHostMode());
    EXPECT_FALSE(view_.TimerActive(CDialog_Kiv::kTimerApply));  // the file is not read
    EXPECT_FALSE(dlg.MayShow());
    const int before = CDialog_Kiv::ShowMessagesSeen();
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(dlg.OnShowWindow(true), before + i > 2) << i;
    EXPECT_FALSE(dlg.OnShowWindow(false));
    EXPECT_TRUE(dlg.OnShowWindow(true));
    dlg.block.number = 77;
    dlg.OnDestroy();
    EXPECT_EQ(ReadFile(ConfigFile()), BlockBytes(TestBlock{u"file", 5}));  // not written
}

TEST_F(DialogBase, CopyDataOfTheBlockLengthIsAppliedAtOnceOrOnTheFirstTickWhenReady) {
    TestDialog dlg(view_);
    dlg.SetCommandLine("-z");
    dlg.OnInitDialog();
    const TestBlock sent{u"host", 3};
    const std::string bytes = BlockBytes(sent);
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());

    EXPECT_EQ(dlg.OnMessage(WM_COPYDATA, 0, 0, std::vector<std::uint8_t>(19)), 0);
    EXPECT_FALSE(dlg.ConfigurationAccepted());
    EXPECT_EQ(dlg.OnMessage(WM_COPYDATA, 0, 0, data), 1);  // before the start line
    EXPECT_TRUE(dlg.ConfigurationAccepted());
    EXPECT_EQ(dlg.applied, 0);
    EXPECT_TRUE(view_.TimerActive(CDialog_Kiv::kTimerApply));
    dlg.LogStartMessage();
    EXPECT_EQ(log_.Texts().back(), "Тест: Программа запущена под управлением основной программы.");
    dlg.OnTimer(CDialog_Kiv::kTimerApply);
    EXPECT_EQ(dlg.applied, 1);
    EXPECT_EQ(dlg.block.number, 3);

    EXPECT_EQ(dlg.OnMessage(WM_COPYDATA, 0, 0, data), 1);  // ready: at once
    EXPECT_EQ(dlg.applied, 2);
    // Without a host, the block cannot be sent.
    EXPECT_EQ(dlg.OnMessage(WM_SEND_PARAMETERS, 0, 0), 0);
}

TEST_F(DialogBase, MessagesOfTheSuite) {
    TestDialog dlg(view_);
    dlg.OnInitDialog();
    dlg.LogStartMessage();
    EXPECT_EQ(dlg.OnMessage(WM_SET_HOST_WINDOW, 0x1234, 0), 1);
    EXPECT_TRUE(dlg.HostKnown());
    EXPECT_EQ(dlg.HostWindow(), 0x1234u);
    dlg.OnMessage(WM_SUITE_COMMAND, 3, 4);
    dlg.OnMessage(WM_SUITE_COMMAND2, 10, 0);
    EXPECT_EQ(dlg.suite, 17u);

    WriteFile(ConfigFile(), BlockBytes(TestBlock{u"reload", 8}));
    EXPECT_EQ(dlg.OnMessage(WM_RELOAD_CONFIG, 0, 0), 0);
    EXPECT_EQ(dlg.block.number, 8);

    dlg.OnMessage(WM_MEMORY_PING, 0, 1);
    ASSERT_NE(dlg.MemoryMonitor(), nullptr);
    EXPECT_TRUE(dlg.MemoryMonitor()->Active());
    EXPECT_EQ(dlg.MemoryMonitor()->HostWindow(), 0x1234u);
    EXPECT_EQ(dlg.MemoryMonitor()->OwnWindow(), static_cast<std::uint64_t>(getpid()));
    dlg.OnMessage(WM_MEMORY_PING, 0, 0);
    EXPECT_FALSE(dlg.MemoryMonitor()->Active());

    dlg.OnMessage(WM_CLOSE_REQUEST, 0, 0);
    EXPECT_EQ(view_.ended, 1);
    const auto last = log_.Lines().back();
    EXPECT_EQ(last.text, "Тест: Получена команда на закрытие программы. Программа будет закрыта.");
    EXPECT_EQ(last.category, 1);
    EXPECT_EQ(last.code, 0xC0020014u);
    dlg.OnMessage(WM_CLOSE, 0, 0);
    EXPECT_EQ(view_.ended, 2);
}

TEST_F(DialogBase, FoldersThatCannotBeUsedAreReportedWithTheirCause) {
    env_.SetFolder("DirSignal", env_.tmp / "missing/signal/");
    env_.SetFolder("DirResult", env_.tmp / "missing/result/");
    env_.SetFolder("DirConfig", env_.tmp / "missing/config/");
    TestDialog dlg(view_);
    dlg.OnInitDialog();
    // Cause 3: the folder of the file does not exist.
    EXPECT_THAT(log_.Texts(),
                Contains("Тест: Нет доступа на запись к папке сигналов. Код ошибки: 3."));
    EXPECT_THAT(log_.Texts(),
                Contains("Тест: Нет доступа на запись к папке результатов. Код ошибки: 3."));
    EXPECT_THAT(log_.Texts(), Contains("Тест: Нет доступа к файлу параметров. Код ошибки: 3."));
    EXPECT_FALSE(dlg.WatcherRunning());
    EXPECT_EQ(log_.Lines()[0].code, 0xC0020018u);
    EXPECT_EQ(dlg.CheckFileAccess(env_.Folder("DirCompressed") + "x", false), 2);  // not found
    EXPECT_EQ(dlg.CheckFileAccess(env_.Folder("DirCompressed") + "x", true), 0);
    EXPECT_FALSE(std::filesystem::exists(env_.Folder("DirCompressed") + "x"));  // removed again
    EXPECT_EQ(dlg.CheckFileAccess(env_.Folder("DirCompressed"), false), 5);     // a folder
}

TEST_F(DialogBase, WithoutThePathControlThereIsNoParameterFile) {
    velkor::controls::ScopedControlFactory none(velkor::controls::kPathControlClass, nullptr);
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(env_.tmp.Path());
    {
        TestDialog dlg(view_);
        dlg.OnInitDialog();
        EXPECT_THAT(log_.Texts(), Contains("Тест: Не создан элемент управления путями."));
        EXPECT_EQ(dlg.ConfigPath(), "");
        EXPECT_FALSE(dlg.ConfigurationAccepted());
    }
    EXPECT_FALSE(std::filesystem::exists(env_.tmp / "testprog00.cfg"));
    std::filesystem::current_path(cwd);
}

TEST_F(DialogBase, HelpFileAndItsViewer) {
    struct Case {
        const char* own;     // file in the help folder, or null
        const char* common;  // likewise
        bool present;
        const char* ends;
    };
    const Case cases[] = {
        {"testprog.chm", "HELP_VELKOR.chm", true, "/DirHelp/testprog.chm"},
        {nullptr, "HELP_VELKOR.chm", true, "/DirHelp/HELP_VELKOR.chm::testprog.htm"},
        {nullptr, nullptr, false, ""},
    };
    env_.env.Set("VELKOR_HELP_VIEWER", "true");
    for (const auto& c : cases) {
        std::filesystem::remove_all(env_.Folder("DirHelp"));
        std::filesystem::create_directories(env_.Folder("DirHelp"));
        for (const char* f : {c.own, c.common})
            if (f)
                WriteFile(env_.Folder("DirHelp") + f, "chm");
        TestDialog dlg(view_);
        dlg.OnInitDialog();
        EXPECT_EQ(dlg.HelpPresent(), c.present) << c.ends;
        if (c.present) {
            EXPECT_THAT(dlg.HelpPath(), ::testing::EndsWith(c.ends));
        }
        dlg.OnMessage(WM_COMMAND, ID_HELP, 0);
        EXPECT_EQ(dlg.HelpViewers().size(), c.present ? 1u : 0u) << c.ends;
        dlg.OnDestroy();
        EXPECT_TRUE(dlg.HelpViewers().empty());
    }

    env_.env.Set("VELKOR_HELP_VIEWER", env_.tmp / "no-such-viewer");
    WriteFile(env_.Folder("DirHelp") + "testprog.chm", "chm");
    TestDialog dlg(view_);
    dlg.OnInitDialog();
    dlg.OnHelp();
    const auto last = log_.Lines().back();
    EXPECT_EQ(last.text, "Тест: Не удалось запустить просмотр справки.");
    EXPECT_EQ(last.category, 2);
}

class FakeServerDialog : public DialogBase {
protected:
    FakeDataServerControl* control_ = nullptr;
    FakeDataServerControl settings_;
    std::vector<std::string> calls_;
    velkor::controls::ScopedControlFactory factory_{
        velkor::controls::kDataServerControlClass, [this] {
            auto c = std::make_unique<FakeDataServerControl>();
            c->connectResult = settings_.connectResult;
            c->channelCount = settings_.channelCount;
            c->instanceNumber = settings_.instanceNumber;
            c->frequency = settings_.frequency;
            c->callLog = &calls_;
            control_ = c.get();
            return c;
        }};
};

TEST_F(FakeServerDialog, ConnectionByChannelIdOrPlainAndItsDisconnect) {
    struct Case {
        std::int32_t channel;
        bool withId;
        const char* connect;
        const char* disconnect;
    };
    const Case cases[] = {
        {0, false, "Connect", "Disconnect"},
        {4, false, "ConnectNumbered", "DisconnectNumbered"},
        {0, true, "ConnectWithId", "DisconnectWithId"},
        {4, true, "ConnectNumbered", "DisconnectNumbered"},  // both set: the number counts
    };
    for (const auto& c : cases) {
        calls_.clear();
        TestDialog dlg(view_, true, c.channel, c.withId, 12);
        dlg.OnInitDialog();
        dlg.OnDestroy();
        ASSERT_FALSE(calls_.empty());
        EXPECT_EQ(calls_.front(), c.connect);
        EXPECT_THAT(calls_, Contains(c.disconnect)) << c.connect;
        for (const char* other : {"Disconnect", "DisconnectNumbered", "DisconnectWithId"})
            if (std::string(other) != c.disconnect) {
                EXPECT_THAT(calls_, ::testing::Not(Contains(other))) << c.connect;
            }
    }
}

TEST_F(FakeServerDialog, InstanceNumberFrequencyAndStartLines) {
    settings_.instanceNumber = 3;
    settings_.frequency = 2500.f;
    TestDialog dlg(view_, true);
    dlg.OnInitDialog();
    EXPECT_EQ(dlg.LogPrefix(), "Тест №03. ");
    EXPECT_EQ(dlg.NameWithInstance(), "testprog03");
    EXPECT_EQ(dlg.Frequency(), 2500.f);
    dlg.LogStartMessage();
    const auto texts = log_.Texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], "Тест №03. Программа запущена.");
    EXPECT_EQ(texts.back(), "Тест №03. Частота дискретизации канала 0: 2500.000 Гц.");
}

TEST_F(FakeServerDialog, AFailedConnectionIsLoggedAndANegativeInstanceCountsAsZero) {
    settings_.connectResult = -5;
    {
        TestDialog dlg(view_, true);
        dlg.OnInitDialog();
        EXPECT_THAT(log_.Texts(),
                    Contains("Тест №00. Ошибка подключения к серверу данных. Код ошибки: -5."));
        EXPECT_TRUE(dlg.KeepRunning());
    }
    settings_.connectResult = 0;
    settings_.instanceNumber = -2;
    TestDialog dlg(view_, true);
    dlg.OnInitDialog();
    EXPECT_EQ(dlg.LogPrefix(), "Тест №00. ");
}

TEST_F(FakeServerDialog, AServerWithoutChannelsClosesTheProgramWithoutSavingItsBlock) {
    settings_.channelCount = 0;
    TestDialog dlg(view_, true);
    dlg.OnInitDialog();
    EXPECT_FALSE(dlg.KeepRunning());
    EXPECT_THAT(log_.Texts(), Contains("Тест №00. На сервере данных нет ни одного канала."));
    EXPECT_FALSE(dlg.ConfigurationAccepted());  // the file is not read
    view_.RunPosted();
    EXPECT_EQ(view_.ended, 1);  // WM_CLOSE
    std::filesystem::remove(ConfigFile());
    dlg.OnDestroy();
    EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

TEST_F(FakeServerDialog, EventsAreGatedUntilReadyAndQuietAfterTheLastStart) {
    TestDialog dlg(view_, true);
    dlg.OnInitDialog();
    ASSERT_NE(control_->sink, nullptr);
    control_->sink->OnServerEvent1(1);
    control_->sink->OnServerEvent2(5);
    EXPECT_EQ(dlg.active, 0);
    EXPECT_EQ(dlg.event2, 0);
    dlg.LogStartMessage();
    control_->sink->OnServerEvent1(1);
    control_->sink->OnServerEvent1(1);
    control_->sink->OnServerEvent2(5);
    EXPECT_EQ(dlg.active, 1);  // the first of a burst
    EXPECT_TRUE(dlg.ServerActive());
    EXPECT_EQ(view_.timers[CDialog_Kiv::kTimerServerQuiet], 300);
    EXPECT_EQ(dlg.event2, 5);
    dlg.OnTimer(CDialog_Kiv::kTimerServerQuiet);
    EXPECT_FALSE(dlg.ServerActive());
    EXPECT_EQ(dlg.quiet, 1);
    control_->sink->OnServerEvent1(1);
    EXPECT_EQ(dlg.active, 2);
}

TEST(DialogBaseWithoutServer, NoDataServerControlMeansNoConnectionAndNoError) {
    // The data-server control cannot be created on this machine.
    velkor::controls::ScopedControlFactory none(velkor::controls::kDataServerControlClass, {});
    test::DialogEnvironment env;
    test::FakeView view;
    ScopedLogCapture log;
    TestDialog dlg(view, true);
    dlg.OnInitDialog();
    EXPECT_EQ(dlg.LogPrefix(), "Тест");  // the title alone
    EXPECT_TRUE(dlg.KeepRunning());
    for (const auto& t : log.Texts())
        EXPECT_THAT(t, ::testing::Not(HasSubstr("серверу данных")));
}

TEST(MemoryLeak, TheCellIsReleasedOnceForAnActiveWatch) {
    int freed = 0;
    const auto count = [&](int pid) {
        EXPECT_EQ(pid, getpid());
        ++freed;
        return 0;
    };
    {
        CMemoryLeak monitor(count);
        EXPECT_EQ(monitor.Marker(), -1);
    }
    EXPECT_EQ(freed, 0);  // never active
    {
        CMemoryLeak monitor(count);
        monitor.OnPing(true, 5, 6);
        EXPECT_EQ(freed, 1);
    }
    EXPECT_EQ(freed, 2);  // released at the end
    {
        CMemoryLeak monitor(count);
        monitor.OnPing(true, 5, 6);
        monitor.OnPing(false, 0, 0);
    }
    EXPECT_EQ(freed, 4);  // each ping releases; no release at the end
}

}  // namespace
