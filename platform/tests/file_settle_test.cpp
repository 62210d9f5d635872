#include "velkor/platform/file_settle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <string>

#include "velkor/platform/atomic_file.h"
#include "velkor/testing/TempDir.h"

namespace velkor::platform {
namespace {

using namespace std::chrono_literals;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

const std::string kWhole = "<list><entry name=\"a\"/><entry name=\"b\"/></list>";

bool Whole(const std::string& bytes) {
    return bytes.ends_with("</list>");
}

// Another program writes the file in place in two pieces with a pause: the
// reader gets the whole text, whatever the pause within the settle time; a
// file that stays cut is damaged only once it has stayed so for the settle
// time; one that keeps changing is neither.
TEST(FileSettle, AFileWrittenInTwoPiecesIsReadWholeAndOnlyAStillOneIsDamaged) {
    struct Case {
        Nanoseconds pause;  // before the second piece; none: it never comes
        Settling expected;
    };
    for (const Case c :
         {Case{200ms, Settling::Read}, Case{500ms, Settling::Read}, Case{1s, Settling::Read},
          Case{3s, Settling::Read}, Case{Nanoseconds::max(), Settling::Damaged}}) {
        SCOPED_TRACE(std::to_string(c.pause.count()));
        VirtualClock clock;
        ScopedClock use(clock);
        TempDir dir;
        const std::string file = dir / "list.xml";
        WriteFile(file, kWhole.substr(0, 20));
        const Nanoseconds start = clock.SteadyNow();
        // The writer goes on in place when its pause is over (the clock moves
        // with the reader's waits).
        const auto usable = [&](const std::string& bytes) {
            if (clock.SteadyNow() - start >= c.pause && !Whole(bytes))
                WriteFile(file, kWhole);
            return Whole(bytes);
        };
        const SettledRead read = ReadSettledFile(file, 1 << 20, usable);
        EXPECT_EQ(read.State, c.expected);
        if (c.expected == Settling::Read) {
            EXPECT_EQ(read.File.bytes, kWhole);
        } else {
            EXPECT_EQ(read.File.bytes, kWhole.substr(0, 20));
            EXPECT_GE(clock.SteadyNow() - start, kFileSettleTime);
            EXPECT_LT(clock.SteadyNow() - start, kFileSettleTime + 1s);
        }
    }
}

TEST(FileSettle, AFileThatKeepsChangingIsNeitherReadNorDamagedAndTheWaitIsBounded) {
    VirtualClock clock;
    ScopedClock use(clock);
    TempDir dir;
    const std::string file = dir / "list.xml";
    std::string text = "<list>";
    WriteFile(file, text);
    const Nanoseconds start = clock.SteadyNow();
    const SettledRead read = ReadSettledFile(file, 1 << 20, [&](const std::string&) {
        text += "<entry/>";  // a slow writer, never done
        WriteFile(file, text);
        return false;
    });
    EXPECT_EQ(read.State, Settling::Changing);
    EXPECT_GE(clock.SteadyNow() - start, kFileSettleLimit);
    EXPECT_LT(clock.SteadyNow() - start, kFileSettleLimit + 1s);
}

TEST(FileSettle, AnEarlierReadingCountsAndAFileTooLargeSettlesToo) {
    VirtualClock clock;
    ScopedClock use(clock);
    TempDir dir;
    const std::string file = dir / "list.xml";
    WriteFile(file, "<list>");
    // Found unusable when a dialog opened, the settle time ago: damaged at
    // once when it is still the same.
    FileSettle settle;
    EXPECT_FALSE(settle.Settled(StampFile(file), "<list>"));
    clock.Advance(kFileSettleTime);
    const Nanoseconds before = clock.SteadyNow();
    const auto never = [](const std::string&) { return false; };
    EXPECT_EQ(ReadSettledFile(file, 1 << 20, never, settle).State, Settling::Damaged);
    EXPECT_EQ(clock.SteadyNow(), before);
    // Changed since: the settle time starts again.
    WriteFile(file, "<list><");
    EXPECT_EQ(ReadSettledFile(file, 1 << 20, never, settle).State, Settling::Damaged);
    EXPECT_GE(clock.SteadyNow() - before, kFileSettleTime);
    // Larger than the reader takes: not read, judged by its stamp alone.
    const SettledRead large = ReadSettledFile(file, 4, never);
    EXPECT_EQ(large.State, Settling::Damaged);
    EXPECT_EQ(large.File.status, FileReadStatus::TooLarge);
    // Missing, or not a file: nothing to wait for.
    const Nanoseconds now = clock.SteadyNow();
    EXPECT_EQ(ReadSettledFile(dir / "none", 1 << 20, never).State, Settling::Read);
    EXPECT_EQ(ReadSettledFile(dir.Path(), 1 << 20, never).State, Settling::Read);
    EXPECT_EQ(clock.SteadyNow(), now);
}

TEST(FileSettle, ACopyIsKeptAsideUnderAFreeNameAndTheFileStays) {
    TempDir dir;
    const std::string file = dir / "list.xml";
    WriteFile(file, "being written");
    WriteFile(dir / "list.xml.aside", "earlier");
    const std::string copy = CopyToFreeName(file, ".aside", "<list>", 0640);
    EXPECT_EQ(copy, dir / "list.xml.aside-2");
    EXPECT_EQ(ReadFile(copy), "<list>");
    EXPECT_EQ(ReadFile(dir / "list.xml.aside"), "earlier");
    EXPECT_EQ(ReadFile(file), "being written");
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Where nothing can be written, nothing is left.
    EXPECT_EQ(CopyToFreeName(dir / "none/list.xml", ".aside", "x"), "");
    EXPECT_EQ(errno, ENOENT);
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path()))
        ++files;
    EXPECT_EQ(files, 3);
}

}  // namespace
}  // namespace velkor::platform
