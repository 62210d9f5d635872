#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controls/AnpRecorderControl.h"
#include "controls/ControlRegistry.h"
#include "controls/IDataServerControl.h"
#include "controls/LogControl.h"
#include "controls/PathControl.h"
#include "controls/UnitControl.h"
#include "controls/UnitServerControl.h"
#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/TempDir.h"

namespace velkor::controls {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

bool IsFolder(const std::string& path) {
    return std::filesystem::is_directory(path);
}

// The file holds a decoy for each rule: a DirConfig outside [Paths], blanks and a CR around key
// and value, a repeated key, a ~ path, a key that is not a folder and a commented-out key.
TEST(PathControl, AnswersConfiguredFoldersAndValuesByKey) {
    TempDir tmp;
    const std::string ini = tmp / "paths.ini";
    WriteFile(ini,
              "; suite folders\n"
              "[Other]\nDirConfig=/wrong\n"
              "[Paths]\n"
              "  DirConfig = /srv/velkor/config  \r\n"
              "DirSignal=/srv/signal/\n"
              "DirResult=/first\nDirResult=/second\n"
              "DirHelp=~/help\n"
              "dirwatchdogtimer=1\n"
              "# DirCorrect=/commented\n");
    PathControl path(ini);
    struct Case {
        const char* key;
        std::string folder;
    };
    // DirHelp=~/help becomes $HOME followed by "/help/". With HOME unset the expectation is
    // "/help/", which is also what ExpandHome gives with an empty home.
    const Case cases[] = {
        {"DirConfig", "/srv/velkor/config/"},
        {"dirconfig", "/srv/velkor/config/"},  // keys are not case-sensitive
        {"DirSignal", "/srv/signal/"},
        {"DirResult", "/second/"},  // the last entry counts
        {"DirHelp", std::string(getenv("HOME") ? getenv("HOME") : "") + "/help/"},
        {"NoSuchKey", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path.GetPath(c.key), c.folder) << c.key;
    // GetValue answers any key of [Paths] as written, with no slash added and no ~ expanded. The
    // commented DirCorrect line counts for nothing, so its value is empty.
    EXPECT_EQ(path.GetValue("dirwatchdogtimer"), "1");
    EXPECT_EQ(path.GetValue("DirCorrect"), "");

    // The file is read at every call.
    WriteFile(ini, "[Paths]\nDirConfig=/moved\n");
    // The same object sees the rewritten file, because Lookup reads the file again at every call.
    EXPECT_EQ(path.GetPath("DirConfig"), "/moved/");
}

TEST(PathControl, UnconfiguredFolderKeysGetCreatedDefaults) {
    TempDir tmp;
    setenv("XDG_DATA_HOME", tmp.Path().c_str(), 1);
    // The settings file never exists. A file that is not found is not told, and every folder key
    // falls back to a folder below $XDG_DATA_HOME/velkor.
    PathControl path(tmp / "missing.ini");
    for (const char* key :
         {"DirConfig", "DirSignal", "DirCompressed", "DirResult", "DirCorrect", "DirHelp"}) {
        const std::string folder = path.GetPath(key);
        // rfind starting at position 0 tests for a prefix: it answers 0 only when the folder
        // begins with the data root.
        EXPECT_EQ(folder.rfind(tmp.Path() + "/velkor/", 0), 0u) << key << " " << folder;
        EXPECT_EQ(folder.back(), '/') << key;
        // GetPath creates the default folder, so it exists as soon as its name is answered.
        EXPECT_TRUE(IsFolder(folder)) << folder;
    }
    // InstallLocation is the folder of the running test binary, taken from /proc/self/exe, so it
    // exists without being created.
    const std::string install = path.GetPath("InstallLocation");
    EXPECT_TRUE(IsFolder(install)) << install;
    EXPECT_EQ(install.back(), '/');
    unsetenv("XDG_DATA_HOME");
}

// The file's name comes from the environment: what is not a regular file is
// refused at once, told once on standard error, and the defaults stand. A
// FIFO there never holds the program.
TEST(PathControl, WhatIsNotAPathsFileIsRefusedWithoutWaitingAndToldOnce) {
    TempDir tmp;
    // Opening a FIFO that has no writer for reading would block. The control must refuse it from
    // its file type instead.
    velkor::testing::FifoTrap fifo(tmp / "fifo.ini");
    ASSERT_TRUE(fifo.Made());
    std::filesystem::create_directory(tmp / "folder.ini");
    setenv("XDG_DATA_HOME", tmp.Path().c_str(), 1);
    // The folder case uses the same loop and the same ReturnsByItself check, with the trap left
    // unused.
    for (const std::string& file : {fifo.Path(), tmp / "folder.ini"}) {
        PathControl path(file);
        std::string config, value;
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(fifo.ReturnsByItself([&] {
            config = path.GetPath("DirConfig");
            value = path.GetValue("DirConfig");
        })) << file;
        const std::string told = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(config, tmp.Path() + "/velkor/config/") << file;
        EXPECT_EQ(value, "") << file;
        EXPECT_THAT(told, HasSubstr(file + ": it is a ")) << told;
        EXPECT_THAT(told, HasSubstr("; the default folders are used\n")) << told;
        // GetPath and GetValue each read the file, yet only one line is told, because ReportOnce
        // drops the repeated identical text.
        EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    }
    unsetenv("XDG_DATA_HOME");
}

// A paths file of binary junk, or one of another kind without a [Paths]
// section, is named once with why, and the defaults stand: none of its
// "keys" is taken.
TEST(PathControl, AFileOfJunkIsNamedWithWhyAndTheDefaultsStand) {
    TempDir tmp;
    setenv("XDG_DATA_HOME", tmp.Path().c_str(), 1);
    struct Case {
        std::string bytes;
        std::string why;  // empty: taken
    };
    // In the first case the NUL is byte 24, because "[Paths]\n" is 8 bytes and "DirConfig=/junk\n"
    // is 16. The scan refuses the file there, before any key is taken. In the second case the
    // literal is split so that the hex escape does not take the letters after it. Byte 0 (0x7F) is
    // not below 0x20, so byte 4 is the first control character. The third case has text but no
    // [Paths] section. The fourth has only a comment and is not told. The fifth shows that the
    // section name is matched regardless of case.
    const Case cases[] = {
        {std::string("[Paths]\nDirConfig=/junk\n") + std::string(1, '\0') + "\x01\xff",
         "not a settings file of paths: byte 24 is a control character, not text"},
        {"\x7f"
         "ELF\x02\x01\x01 DirConfig=/junk",
         "not a settings file of paths: byte 4 is a control character"},
        {"<paths><DirConfig>/junk</DirConfig></paths>\n",
         "not a settings file of paths: it has no [Paths] section"},
        {"; only a comment\n\n", ""},
        {"[paths]\nDirConfig=/taken\n", ""},
    };
    for (const Case& c : cases) {
        const std::string file = tmp / "paths.ini";
        WriteFile(file, c.bytes);
        PathControl path(file);
        ::testing::internal::CaptureStderr();
        const std::string config = path.GetPath("DirConfig");
        path.GetPath("DirSignal");
        const std::string told = ::testing::internal::GetCapturedStderr();
        // A file that is taken tells nothing. Its DirConfig must not be the junk value; the fifth
        // case gives /taken/.
        if (c.why.empty()) {
            EXPECT_EQ(told, "") << c.bytes;
            EXPECT_NE(config, "/junk/");
            continue;
        }
        EXPECT_EQ(config, tmp.Path() + "/velkor/config/") << c.bytes;
        EXPECT_THAT(told, HasSubstr(file + ": " + c.why)) << told;
        EXPECT_THAT(told, HasSubstr("; the default folders are used\n")) << told;
        // Two lookups are made, DirConfig and DirSignal, but the text names only the file and the
        // reason, so ReportOnce tells it once.
        EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    }
    unsetenv("XDG_DATA_HOME");
}

TEST(PathControl, SettingsFileFollowsTheEnvironment) {
    setenv("VELKOR_PATHS_INI", "/somewhere/p.ini", 1);
    EXPECT_EQ(PathControl().SettingsFile(), "/somewhere/p.ini");
    // VELKOR_PATHS_INI is checked before XDG_CONFIG_HOME, so it is unset first for the XDG path to
    // be reached.
    unsetenv("VELKOR_PATHS_INI");
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(PathControl().SettingsFile(), "/cfg/velkor/paths.ini");
    unsetenv("XDG_CONFIG_HOME");
}

TEST(LogControl, AppendsOneLinePerMessageAndFeedsCaptures) {
    TempDir tmp;
    const std::string file = tmp / "logs/velkor.log";
    LogControl log(file);
    ScopedLogCapture capture;
    // The newline and the tab in the text become blanks. The line stays one line, and the capture
    // holds the same cleaned text.
    log.WriteMessage(1, 0xC0020018u, "Нет доступа\nк папке\tсигналов");
    log.WriteMessage(4, 0x200D8u, "Программа запущена.");

    const std::string text = ReadFile(file);
    const auto firstEnd = text.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    const std::string first = text.substr(0, firstEnd);
    // The category and the code follow the time and the pid, each separated by a tab.
    EXPECT_THAT(first, HasSubstr("\t1\t0xC0020018\tНет доступа к папке сигналов"));
    EXPECT_THAT(first, HasSubstr("\tpid "));
    // The code is printed as 0x and eight upper-case hex digits, so 0x200D8 becomes 0x000200D8.
    EXPECT_THAT(text.substr(firstEnd + 1), HasSubstr("\t4\t0x000200D8\tПрограмма запущена.\n"));
    // Exactly two newlines are expected: one ending each message and none from the texts.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].category, 1);
    EXPECT_EQ(lines[0].code, 0xC0020018u);
    EXPECT_THAT(capture.Texts(),
                ElementsAre("Нет доступа к папке сигналов", "Программа запущена."));
}

TEST(LogControl, AnUnwritableLogFileIsNotAnError) {
    TempDir tmp;
    WriteFile(tmp / "file", "x");
    // The log's folder would lie below a regular file, so making the folder and opening the file
    // both fail with "Not a directory". The message is captured anyway, because WriteMessage feeds
    // the captures before it opens the file.
    LogControl log(tmp / "file/velkor.log");  // below a file: cannot exist
    ScopedLogCapture capture;
    ::testing::internal::CaptureStderr();
    log.WriteMessage(1, 1, "still captured");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(capture.Texts(), ElementsAre("still captured"));
    EXPECT_THAT(err, HasSubstr(": the log " + tmp / "file/velkor.log" +
                               " is not written: Not a directory\n"));
}

// A FIFO or a folder in the log file's place: a message is not held until a
// reader comes (the open would wait for ever) and nothing is written into
// it; the message is only captured, and the program says once why its log
// stays empty.
TEST(LogControl, WhatIsNotARegularFileIsSaidOnceAndHoldsNothing) {
    struct Case {
        const char* kind;
        const char* said;
    };
    for (const Case& c :
         {Case{"fifo", "it is a FIFO, not a regular file"}, Case{"folder", "it is a folder"}}) {
        SCOPED_TRACE(c.kind);
        TempDir tmp;
        const std::string path = tmp / "velkor.log";
        // A trap is made in both cases for its ReturnsByItself check. In the folder case it sits
        // at an unused name.
        velkor::testing::FifoTrap fifo(std::string(c.kind) == "fifo" ? path : tmp / "unused");
        ASSERT_TRUE(fifo.Made());
        if (std::string(c.kind) == "folder")
            std::filesystem::create_directory(path);
        LogControl log(path);
        ScopedLogCapture capture;
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(fifo.ReturnsByItself([&] {
            log.WriteMessage(4, 1, "not held");
            // A second control on the same path is refused again. SayNotWritten keys its once-only
            // set on the file name, so standard error still holds one line. Each case uses a new
            // TempDir, so each case's path is told once.
            LogControl(path).WriteMessage(4, 2, "again");
        }));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(capture.Texts(), ElementsAre("not held", "again"));
        // Exact equality also checks the program name in front and that nothing else was told.
        EXPECT_EQ(err, std::string(program_invocation_short_name) + ": the log " + path +
                           " is not written: " + c.said + "\n");
    }
}

// A log at the size limit (as on a full disk) keeps whole lines only: what
// got through of a line is cut off again, and the next program's line starts
// a line of its own, after a line another writer left cut too.
TEST(LogControl, ALineIsWrittenWholeOrNotAtAll) {
    TempDir tmp;
    const std::string path = tmp / "velkor.log";
    LogControl log(path);
    // Long enough that the line on standard error (a file of its own while
    // it is captured) fits within the limit.
    log.WriteMessage(4, 1, "first " + std::string(300, 'f'));
    const std::string first = ReadFile(path);
    ASSERT_EQ(first.back(), '\n');
    ::testing::internal::CaptureStderr();
    {
        // The limit leaves 40 bytes past the first line, far less than the new line with its 400
        // x's. The write fails part-way with "File too large", and AppendWholeLine truncates the
        // file back to its size before the write.
        velkor::testing::FileSizeLimit limit(first.size() + 40);
        ASSERT_TRUE(limit.Active());
        log.WriteMessage(4, 2, std::string(400, 'x'));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("is not written: File too large"));
    // The file is back to exactly the first line, with no part of the refused one.
    EXPECT_EQ(ReadFile(path), first);

    // Another writer's cut line: the next line does not join it.
    {
        std::ofstream cut(path, std::ios::app | std::ios::binary);
        // No newline is written, leaving the file the way a writer stopped in mid-line would.
        cut << "2024-05-06 14:03:12.345\tpid 1\t4\t0x00000001\tcut he";
    }
    // A new control reads the last byte of the file, finds it is not a newline and writes one
    // before its own line. That gives three newlines in all.
    LogControl(path).WriteMessage(4, 3, "next");
    const std::string text = ReadFile(path);
    EXPECT_THAT(text, HasSubstr("\tcut he\n"));
    EXPECT_THAT(text, HasSubstr("\t0x00000003\tnext\n"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST(LogControl, SharedStringsByNumber) {
    // GetString needs no file, and WriteMessage is never called here.
    LogControl log("/dev/null");
    for (int i : {1, 2, 3, 6, 7, 11, 12, 13, 14, 15, 16, 17, 18, 19, 22, 23})
        EXPECT_FALSE(log.GetString(i).empty()) << i;
    EXPECT_EQ(log.GetString(0), "");
    // The table holds entries 0 to 23. Index 0 is refused by the index > 0 test, and 24 and -1
    // fall outside the range, so all three give an empty string.
    EXPECT_EQ(log.GetString(24), "");
    EXPECT_EQ(log.GetString(-1), "");
    // Entries 15 and 16 are format strings that the caller fills in.
    EXPECT_THAT(log.GetString(16), HasSubstr("%d"));
    EXPECT_THAT(log.GetString(15), HasSubstr("%.3f"));
}

TEST(LogControl, LogFileFollowsTheEnvironment) {
    setenv("VELKOR_LOG_DIR", "/var/tmp/x", 1);
    // Only the folder comes from VELKOR_LOG_DIR; velkor.log is always added to it.
    EXPECT_EQ(LogControl().LogFile(), "/var/tmp/x/velkor.log");
    unsetenv("VELKOR_LOG_DIR");
}

TEST(UnitControl, InsideAUnitOnlyWhenTheUnitIsNamed) {
    UnitControl none("");
    // With no unit name nothing can be attached, so detaching 77 finds nothing and also answers 1.
    EXPECT_EQ(none.AttachWindow(77), 1);
    EXPECT_EQ(none.DetachWindow(77), 1);

    UnitControl unit("Блок 1");
    EXPECT_EQ(unit.AttachWindow(77), 0);
    // Detaching a window that is not the attached one answers 1 and leaves 77 attached.
    EXPECT_EQ(unit.DetachWindow(78), 1);
    EXPECT_EQ(unit.DetachWindow(77), 0);
    // The first detach cleared the attachment, so detaching 77 a second time answers 1.
    EXPECT_EQ(unit.DetachWindow(77), 1);

    int seen = 0;
    unit.SetEventHandler([&](std::int32_t v) { seen = v; });
    // RaiseEvent calls the handler that was set, with the value unchanged.
    unit.RaiseEvent(5);
    EXPECT_EQ(seen, 5);

    setenv("VELKOR_UNIT", "panel-3", 1);
    EXPECT_EQ(UnitControl().Unit(), "panel-3");
    unsetenv("VELKOR_UNIT");
}

TEST(UnitServerControl, HandsTheDataFileToTheRecord) {
    TempDir tmp;
    const std::string file = tmp / "unit.dat";
    WriteFile(file, "unit-data");
    UnitServerControl server(file);
    std::uint32_t size = 0;
    // Before OpenUnitServer every call answers kNotOpen, and size is left as it was.
    EXPECT_EQ(server.GetUnitDataSize(&size), UnitServerControl::kNotOpen);
    ASSERT_EQ(server.OpenUnitServer(), 0);
    ASSERT_EQ(server.GetUnitDataSize(&size), 0);
    // "unit-data" is 9 bytes, taken from the file's size without reading it.
    EXPECT_EQ(size, 9u);

    std::byte small[4];
    UnitDataRecord record;
    record.buffer = small;
    record.size = sizeof small;
    // 9 bytes do not fit in 4, so nothing is copied and kBufferTooSmall is answered.
    EXPECT_EQ(server.ReadUnitData(&record), UnitServerControl::kBufferTooSmall);
    std::byte big[16] = {};
    record.buffer = big;
    record.size = sizeof big;
    ASSERT_EQ(server.ReadUnitData(&record), 0);
    EXPECT_EQ(std::memcmp(big, "unit-data", 9), 0);
    EXPECT_EQ(server.CloseUnitServer(), 0);
    // After CloseUnitServer a read answers kNotOpen, though the file is still there.
    EXPECT_EQ(server.ReadUnitData(&record), UnitServerControl::kNotOpen);

    EXPECT_EQ(UnitServerControl(tmp / "missing").OpenUnitServer(), UnitServerControl::kNoData);
    // An empty name is refused before the file system is touched.
    EXPECT_EQ(UnitServerControl("").OpenUnitServer(), UnitServerControl::kNoData);
    velkor::testing::FifoTrap fifo(tmp / "fifo.dat");
    ASSERT_TRUE(fifo.Made());
    std::int32_t opened = 0;
    // OpenUnitServer refuses the FIFO from its type instead of waiting for a writer.
    EXPECT_TRUE(
        fifo.ReturnsByItself([&] { opened = UnitServerControl(fifo.Path()).OpenUnitServer(); }));
    EXPECT_EQ(opened, UnitServerControl::kNoData);
}

// ru_maxrss is the peak resident size in KiB on Linux. It never falls, so a difference between two
// readings shows growth in between.
long MaxResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Unit data is a program's parameters: a file larger than any such block is
// refused from its size alone (never read, however large), also when it
// grows after the unit server opened, and said once naming the file.
TEST(UnitServerControl, AFileLargerThanUnitDataIsRefusedUnreadAndToldOnce) {
    TempDir tmp;
    constexpr std::uintmax_t kMax = UnitServerControl::kMaxUnitDataBytes;
    constexpr std::uintmax_t kHuge = 3ull << 30;  // sparse: takes no room on the disk
    struct Case {
        std::uintmax_t size;
        bool taken;
    };
    const long before = MaxResidentKiB();
    // Exactly the limit is taken, one byte more is refused, and 3 GiB is refused from its size
    // alone.
    for (const Case c : {Case{kMax, true}, Case{kMax + 1, false}, Case{kHuge, false}}) {
        const std::string file = tmp / ("unit" + std::to_string(c.size) + ".dat");
        WriteFile(file, "");
        std::filesystem::resize_file(file, c.size);
        ::testing::internal::CaptureStderr();
        UnitServerControl server(file);
        EXPECT_EQ(server.OpenUnitServer(), c.taken ? 0 : UnitServerControl::kNoData) << c.size;
        // The second open of a refused file repeats the same line, which ReportOnce drops, so one
        // newline is expected.
        EXPECT_EQ(server.OpenUnitServer(), c.taken ? 0 : UnitServerControl::kNoData) << c.size;
        const std::string told = ::testing::internal::GetCapturedStderr();
        if (c.taken) {
            EXPECT_EQ(told, "");
        } else {
            EXPECT_THAT(told, HasSubstr(file + ": it is too large (" + std::to_string(c.size) +
                                        " bytes), unit data is at most 1048576 bytes; the unit "
                                        "data is not used\n"));
            EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
        }
    }

    // Grown after the unit server opened it.
    const std::string grown = tmp / "grown.dat";
    WriteFile(grown, "unit-data");
    UnitServerControl server(grown);
    ASSERT_EQ(server.OpenUnitServer(), 0);
    // The server is already open, but each later call checks the file again, so the grown file is
    // refused from then on.
    std::filesystem::resize_file(grown, kHuge);
    std::uint32_t size = 0;
    std::byte buffer[16];
    UnitDataRecord record;
    record.buffer = buffer;
    record.size = sizeof buffer;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(server.GetUnitDataSize(&size), UnitServerControl::kNoData);
    EXPECT_EQ(server.ReadUnitData(&record), UnitServerControl::kNoData);
    const std::string told = ::testing::internal::GetCapturedStderr();
    // GetUnitDataSize and ReadUnitData both refuse the file with the same text, so it is told
    // once.
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    // A peak growth under 64 MiB (64 * 1024 KiB) shows that the 3 GiB file was never read into
    // memory.
    EXPECT_LT(MaxResidentKiB() - before, 64 * 1024) << "the data was read";
}

// Fills the leading fields in order, each cut to kAnpFieldBytes - 1 bytes so that the zeroed last
// byte stays its NUL. The fields not given stay all zero, which reads as empty.
AnpFieldBlock Fields(std::initializer_list<const char*> values) {
    AnpFieldBlock block{};
    std::size_t i = 0;
    for (const char* v : values)
        std::strncpy(block[i++].data(), v, kAnpFieldBytes - 1);
    return block;
}

TEST(AnpRecorderControl, WritesTheCommentLineThenEveryKeyInOrder) {
    TempDir tmp;
    AnpFieldBlock fields =
        Fields({"PNT_1-1X",   "1", "2.5", "100", "t",   "0",  "50", "f2", "11:55:00.000",
                "01-01-2013", "1", "14",  "0",   "123", "10", "1",  "1",  "1",
                "0",          "",  "0"});
    // Six bytes are copied, the NUL included. HeaderText turns the tab and the newline into
    // blanks, giving "A B C".
    std::memcpy(fields[19].data(), "A\tB\nC", 6);  // control characters stay on the line
    AnpRecorderControl recorder;
    // With no output path set, nothing is written and kNoPath is answered.
    EXPECT_EQ(recorder.WriteHeader(fields), AnpRecorderControl::kNoPath);
    recorder.SetOutputPath(tmp / "sig0001.anp");
    ASSERT_EQ(recorder.WriteHeader(fields), 0);
    const std::string text = ReadFile(tmp / "sig0001.anp");
    EXPECT_EQ(text, AnpRecorderControl::HeaderText(fields));
    // The header starts with field 0 alone on a line. Then comes each key, padded with blanks to
    // at least 10 characters and at least one blank more than the key: "COMMENT" (7) gets 3 blanks
    // and "NumberAdc" (9) gets 1.
    EXPECT_EQ(text.rfind("PNT_1-1X\r\nCOMMENT   PNT_1-1X\r\nGAIN      1\r\nABSVOLT   2.5\r\n", 0),
              0u);
    EXPECT_THAT(text, HasSubstr("\r\nNumberAdc 0\r\n"));
    EXPECT_THAT(text, HasSubstr("\r\nAFCH      A B C\r\nDC        0\r\n"));
    // 22 lines: the first line plus one line per key for 21 keys.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);

    recorder.SetOutputPath(tmp / "no/such/folder/x.anp");
    // A path whose folder does not exist is answered with kWriteFailed.
    EXPECT_EQ(recorder.WriteHeader(fields), AnpRecorderControl::kWriteFailed);
}

TEST(AnpRecorderControl, AFieldWithoutItsNulIsReadToNineteenBytes) {
    AnpFieldBlock fields{};
    fields[0].fill('x');
    const std::string text = AnpRecorderControl::HeaderText(fields);
    // Field 0 has no NUL, so strnlen stops at 19 bytes and the line is 19 x's and CRLF.
    EXPECT_EQ(text.substr(0, 21), std::string(19, 'x') + "\r\n");
}

// A header is written only as a regular file, opened without waiting: a FIFO
// or a folder in its place is refused and left as it is.
TEST(AnpRecorderControl, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
    TempDir tmp;
    velkor::testing::FifoTrap fifo(tmp / "sig0001.anp");
    ASSERT_TRUE(fifo.Made());
    std::filesystem::create_directory(tmp / "sig0002.anp");
    AnpRecorderControl recorder;
    for (const std::string& path : {fifo.Path(), tmp / "sig0002.anp"}) {
        recorder.SetOutputPath(path);
        std::int32_t result = 0;
        EXPECT_TRUE(fifo.ReturnsByItself([&] { result = recorder.WriteHeader(Fields({"x"})); }))
            << path;
        EXPECT_EQ(result, AnpRecorderControl::kWriteFailed) << path;
    }
    struct stat st {};
    // lstat looks at the name itself, so this shows the FIFO is still in place after the refused
    // write.
    ASSERT_EQ(lstat(fifo.Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(ControlRegistry, CreatesTheSuiteControlsByClassAndNothingElse) {
    auto& registry = ControlRegistry::Instance();
    EXPECT_NE(dynamic_cast<IPathControl*>(registry.Create(kPathControlClass).get()), nullptr);
    EXPECT_NE(dynamic_cast<ILogControl*>(registry.Create(kLogControlClass).get()), nullptr);
    EXPECT_NE(dynamic_cast<IUnitControl*>(registry.Create(kUnitControlClass).get()), nullptr);
    EXPECT_NE(dynamic_cast<IUnitServerControl*>(registry.Create(kUnitServerControlClass).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<IRecorderControl*>(registry.Create(kRecorderControlClass).get()),
              nullptr);
    // The registry's constructor registers no factory for the data-server class, so this check
    // needs one registered through Register before the test runs.
    EXPECT_NE(dynamic_cast<IDataServerControl*>(registry.Create(kDataServerControlClass).get()),
              nullptr);
    EXPECT_EQ(registry.Create("NO.SuchCtrl.1"), nullptr);

    {
        // The fake factory replaces the path control for this block only. The created object shows
        // that it came from the fake by its settings file.
        ScopedControlFactory fake(kPathControlClass, [] {
            return std::unique_ptr<IControl>(new PathControl("/dev/null"));
        });
        auto made = registry.Create(kPathControlClass);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(static_cast<PathControl*>(made.get())->SettingsFile(), "/dev/null");
        // The null factory removes the log class for the block. Destructors run in reverse order,
        // so this scope puts back the log factory before the fake puts back the path factory.
        ScopedControlFactory none(kLogControlClass, nullptr);
        EXPECT_EQ(registry.Create(kLogControlClass), nullptr);
    }
    // Outside the block both saved factories are back, so the log control is created again.
    EXPECT_NE(registry.Create(kLogControlClass), nullptr);  // put back
}

}  // namespace
}  // namespace velkor::controls
