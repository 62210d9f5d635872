/*
 * Tests the StandaloneRecorder in-process: a block goes in through Request, which reports whether
 * the block was accepted, and Reply returns one due reply at a time until none is left. The
 * fixture points each recorder's card at a temporary folder and decodes the block layout shared by
 * all the helpers: code at byte 0, status at 2, length at 4 and payload from 8. Download, Upload
 * and List carry out the exchanges that span several blocks and check each reply code on the way.
 * Recorders created on the same folder share its files and its state file, which the persistence
 * and concurrency tests rely on.
 */
#include "velkor/sim/standalone_recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "velkor/platform/clock.h"
#include "velkor/platform/text.h"
#include "velkor/testing/TempDir.h"

namespace sim::recorder {
namespace {

namespace fs = std::filesystem;
using namespace recorder_code;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// Reads a T at byte offset `at` with memcpy, in host byte order.
template <class T>
T Get(const RecorderBlock& b, std::size_t at) {
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

std::uint16_t Code(const RecorderBlock& b) {
    return Get<std::uint16_t>(b, 0);
}
std::uint16_t Status(const RecorderBlock& b) {
    return Get<std::uint16_t>(b, 2);
}
std::uint32_t Length(const RecorderBlock& b) {
    return Get<std::uint32_t>(b, 4);
}

// A zeroed block with the code at 0 and the name copied to offset 8.
RecorderBlock Block(std::uint16_t code, const std::string& name = {}) {
    RecorderBlock b{};
    std::memcpy(b.data(), &code, 2);
    std::memcpy(b.data() + 8, name.data(), name.size());
    return b;
}

template <class T>
void Set(RecorderBlock& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

class RecorderTest : public ::testing::Test {
public:
    // Every recorder's card is dir_/card; FormatPolls = 2 makes a format leave two polls
    // unanswered, which the format test counts.
    RecorderConfig Config(int type = 16) {
        RecorderConfig c;
        c.DeviceType = type;
        c.Card = dir_ / "card";
        c.FormatPolls = 2;
        return c;
    }
    // Sends one block and takes every reply that is due (at most `limit`).
    std::vector<RecorderBlock> Ask(StandaloneRecorder& r, const RecorderBlock& b,
                                   std::size_t limit = 100000, bool* accepted = nullptr) {
        // Reply is then drained until nothing is due; `limit` stops a stream that never ends, and
        // `accepted` passes on Request's own result, the only answer a data chunk gets.
        const bool ok = r.Request(b.data(), b.size());
        if (accepted != nullptr)
            *accepted = ok;
        std::vector<RecorderBlock> out;
        while (out.size() < limit) {
            auto reply = r.Reply();
            if (!reply)
                break;
            out.push_back(*reply);
        }
        return out;
    }
    // The file's bytes as a download delivers them, checking the reply codes.
    std::string Download(StandaloneRecorder& r, const std::string& name) {
        // For example, a 505-byte file gives four replies: the acknowledgement (kReadFile, status
        // 0, length 0), 504 bytes under kReadFile, 1 byte under kReadFileLast, then kReadFileEnd.
        // An empty file gives only the first and the last.
        const auto replies = Ask(r, Block(kReadFile, name));
        EXPECT_GE(replies.size(), 2u);
        if (replies.size() < 2)
            return "<none>";
        EXPECT_EQ(Code(replies.front()), kReadFile);
        EXPECT_EQ(Status(replies.front()), 0);
        EXPECT_EQ(Length(replies.front()), 0u);
        EXPECT_EQ(Code(replies.back()), kReadFileEnd);
        std::string bytes;
        for (std::size_t i = 1; i + 1 < replies.size(); ++i) {
            EXPECT_EQ(Code(replies[i]), i + 2 == replies.size() ? kReadFileLast : kReadFile);
            EXPECT_LE(Length(replies[i]), kRecorderPayload);
            bytes.append(reinterpret_cast<const char*>(replies[i].data() + 8), Length(replies[i]));
        }
        return bytes;
    }
    bool Upload(StandaloneRecorder& r, const std::string& name, const std::string& bytes) {
        auto open = Ask(r, Block(kWriteFileOpen, name));
        if (open.size() != 1 || Status(open[0]) != 0)
            return false;
        for (std::size_t at = 0; at < bytes.size(); at += kRecorderPayload) {
            RecorderBlock b = Block(kWriteFileData);
            const auto n =
                static_cast<std::uint32_t>(std::min(kRecorderPayload, bytes.size() - at));
            Set(b, 4, n);
            std::memcpy(b.data() + 8, bytes.data() + at, n);
            bool accepted = false;
            // A data chunk should draw no reply; only its acceptance shows whether the recorder
            // took it.
            EXPECT_TRUE(Ask(r, b, 10, &accepted).empty());
            if (!accepted)
                return false;
        }
        auto close = Ask(r, Block(kWriteFileClose));
        return close.size() == 1 && Status(close[0]) == 0;
    }
    struct Entry {
        std::string name;
        std::uint32_t size;
        std::uint16_t time, date;
    };
    std::vector<Entry> List(StandaloneRecorder& r, std::uint16_t* status = nullptr,
                            std::uint32_t* sectors = nullptr) {
        // The header's status, sector count and total length come from the first reply; the chunks
        // follow it.
        const auto replies = Ask(r, Block(kReadDirectory));
        EXPECT_FALSE(replies.empty());
        if (replies.empty())
            return {};
        if (status != nullptr)
            *status = Status(replies[0]);
        if (sectors != nullptr)
            *sectors = Get<std::uint32_t>(replies[0], 8);
        const std::uint32_t l = Length(replies[0]);
        // One chunk follows the header for each started payload: a 528-byte listing expects 1 + 2
        // = 3 replies, and an empty listing only the header.
        EXPECT_EQ(replies.size(), l == 0 ? 1u : 1 + (l - 1) / kRecorderPayload + 1);
        std::vector<std::uint8_t> listing;
        // Only the length each chunk declares is taken, so padding never reaches the parse.
        for (std::size_t i = 1; i < replies.size(); ++i)
            listing.insert(listing.end(), replies[i].begin() + 8,
                           replies[i].begin() + 8 + Length(replies[i]));
        std::vector<Entry> out;
        for (std::size_t at = 0; at + kRecorderEntrySize <= listing.size();
             at += kRecorderEntrySize) {
            Entry e;
            e.name.assign(reinterpret_cast<const char*>(&listing[at]),
                          strnlen(reinterpret_cast<const char*>(&listing[at]), 16));
            std::memcpy(&e.size, &listing[at + 16], 4);
            std::memcpy(&e.time, &listing[at + 20], 2);
            std::memcpy(&e.date, &listing[at + 22], 2);
            out.push_back(e);
        }
        return out;
    }

    TempDir dir_;
};

// Byte i is (131*i + 7*seed) mod 256; because 131 is odd, the pattern repeats only every 256
// bytes, and each seed shifts it.
std::string Pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
    return s;
}

TEST_F(RecorderTest, ClockIsUtcExceptForTypeTwelveWhichKeepsLocalTime) {
    setenv("TZ", "UTC-3", 1);  // three hours east of UTC, no summer time
    tzset();
    // The virtual clock starts at 1'700'000'000 s and advances on its own; the offsets checked
    // below are measured from that start.
    velkor::platform::VirtualClock clock(
        velkor::platform::VirtualClock::Mode::AutoAdvance,
        velkor::platform::WallTime(std::chrono::seconds(1'700'000'000)));
    velkor::platform::ScopedClock scoped(clock);
    struct Case {
        int type;
        int hourRead;  // what a read right after the set shows
    };
    // Every kind reads back hour 23 right after the set, whatever base it keeps internally.
    for (const Case c : {Case{16, 23}, Case{12, 23}, Case{10, 23}}) {
        SCOPED_TRACE(c.type);
        StandaloneRecorder r(Config(c.type));
        // 2024-02-29 23:59:58 in the recorder's own time.
        RecorderBlock set = Block(kSetTime);
        // The set form packs hour<<12 | minute<<6 | second.
        Set<std::uint32_t>(set, 8, 23u << 12 | 59u << 6 | 58u);
        Set<std::uint16_t>(set, 12, 29);
        Set<std::uint16_t>(set, 14, 2);
        Set<std::uint16_t>(set, 16, 2024 - 1980);
        const auto setReply = Ask(r, set);
        ASSERT_EQ(setReply.size(), 1u);
        EXPECT_EQ(Status(setReply[0]), 0);
        // The reply repacks as hour<<11 | minute<<5 | second/2, so 58 seconds come back as 29.
        EXPECT_EQ(Get<std::uint32_t>(setReply[0], 8), 23u << 11 | 59u << 5 | 29u);
        const auto read = Ask(r, Block(kGetTime));
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(Code(read[0]), kGetTime);
        EXPECT_EQ(Get<std::uint32_t>(read[0], 8) >> 11, static_cast<std::uint32_t>(c.hourRead));
        EXPECT_EQ(Get<std::uint16_t>(read[0], 12), 29);
        EXPECT_EQ(Get<std::uint16_t>(read[0], 14), 2);
        // Read as 32 bits, the field at 16 equals 44 (2024 - 1980) only if the two bytes after the
        // year are zero.
        EXPECT_EQ(Get<std::int32_t>(read[0], 16), 44);
        // UTC kinds keep the offset to UTC; type 12 to the local clock.
        const std::int64_t utc = 1709251198;  // 2024-02-29 23:59:58 UTC
        // Type 12 took 23:59:58 as local time, three hours ahead of UTC, so its moment is 3*3600 s
        // earlier: 1709251198 - 10800 = 1709240398.
        const std::int64_t expected = c.type == 12 ? utc - 3 * 3600 : utc;
        EXPECT_EQ(r.ClockOffset(), expected - 1'700'000'000);
    }
    RecorderBlock bad = Block(kSetTime);
    // Hour 24 is out of range, so the set is refused.
    Set<std::uint32_t>(bad, 8, 24u << 12);
    Set<std::uint16_t>(bad, 12, 1);
    Set<std::uint16_t>(bad, 14, 1);
    StandaloneRecorder r(Config());
    EXPECT_EQ(Status(Ask(r, bad).at(0)), kRecorderRefused);
    // Resets the time zone so that later tests run under the default.
    unsetenv("TZ");
    tzset();
}

TEST_F(RecorderTest, CardRoundTripListDownloadUploadDelete) {
    StandaloneRecorder r(Config());
    std::uint16_t status = 0;
    std::uint32_t sectors = 0;
    // A fresh card lists nothing and reports status 1; the sector count is the recorder's default,
    // because Config leaves Sectors unset.
    EXPECT_TRUE(List(r, &status, &sectors).empty());
    EXPECT_EQ(status, 1) << "an empty card says so";
    EXPECT_EQ(sectors, 4'194'304u);

    // Sizes around the 504-byte chunk: empty, one byte, exactly one chunk, one more.
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"EMPTY.DAT", 0}, {"ONE.BIN", 1}, {"CHUNK.BIN", 504}, {"TWO.BIN", 505}, {"BIG.ANA", 70000}};
    // Each file's seed is its index, which is why BIG.ANA is downloaded with seed 4 below.
    for (std::size_t i = 0; i < files.size(); ++i)
        WriteFile(dir_ / ("card/" + files[i].first), Pattern(files[i].second, static_cast<int>(i)));
    const auto listed = List(r, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(listed.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].first);
        const auto it = std::find_if(listed.begin(), listed.end(),
                                     [&](const Entry& e) { return e.name == files[i].first; });
        ASSERT_NE(it, listed.end());
        EXPECT_EQ(it->size, files[i].second);
        EXPECT_NE(it->date & 0xFE00, 0) << "a dated entry";
        EXPECT_EQ(Download(r, files[i].first), Pattern(files[i].second, static_cast<int>(i)));
    }
    // FAT names match without case.
    EXPECT_EQ(Download(r, "big.ana"), Pattern(70000, 4));

    // An upload replaces the file only when it is closed.
    const std::string fresh = Pattern(1009, 9);
    // A new file keeps the case the client sent, so it appears on disk as new.txt.
    ASSERT_TRUE(Upload(r, "new.txt", fresh));
    EXPECT_EQ(ReadFile(dir_ / "card/new.txt"), fresh);
    EXPECT_EQ(Download(r, "NEW.TXT"), fresh);
    // Another case of an existing name rewrites that file, ONE.BIN, and does not create a second
    // one.
    ASSERT_TRUE(Upload(r, "one.bin", "x"));
    EXPECT_EQ(ReadFile(dir_ / "card/ONE.BIN"), "x") << "the existing name is kept";
    // An empty upload sends no chunk; the close alone creates the empty file.
    ASSERT_TRUE(Upload(r, "ZERO", ""));
    EXPECT_TRUE(fs::exists(dir_ / "card/ZERO"));

    EXPECT_EQ(Status(Ask(r, Block(kDeleteFile, "two.bin")).at(0)), 0);
    EXPECT_FALSE(fs::exists(dir_ / "card/TWO.BIN"));
    // Deleting a name that no longer exists is refused.
    EXPECT_EQ(Status(Ask(r, Block(kDeleteFile, "two.bin")).at(0)), kRecorderRefused);
    const auto missing = Ask(r, Block(kReadFile, "NONE.BIN"));
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(Status(missing[0]), kRecorderRefused);

    // No stray temporary files stay on the card.
    for (const auto& e : fs::directory_iterator(dir_ / "card"))
        EXPECT_NE(e.path().filename().string().rfind(".upload", 0), 0u) << e.path();
}

TEST_F(RecorderTest, ListingShowsOnlyRegularFilesWithSafeShortNamesInChunks) {
    StandaloneRecorder r(Config());
    // 22 entries make a 528-byte listing, which needs two chunks.
    for (int i = 0; i < 22; ++i)  // 22 entries: one more than a 504-byte chunk holds
        WriteFile(dir_ / ("card/F" + std::to_string(i) + ".DAT"), "abc");
    // Each of these must stay out of the listing: a base name longer than eight characters, an
    // extension longer than three, a leading dot, a folder and a symbolic link.
    WriteFile(dir_ / "card/LONGNAME12.DAT", "no");
    WriteFile(dir_ / "card/NAME.LONG", "no");
    WriteFile(dir_ / "card/.hidden", "no");
    fs::create_directory(dir_ / "card/SUB");
    fs::create_symlink("/etc/passwd", dir_ / "card/LINK.TXT");
    const auto listed = List(r);
    EXPECT_EQ(listed.size(), 22u);
    for (const Entry& e : listed)
        EXPECT_EQ(e.name.front(), 'F') << e.name;
    // Names a client sends are checked the same way.
    for (const std::string bad : {"../x", "/etc/passwd", "SUB", "LINK.TXT", "a:b.c"}) {
        SCOPED_TRACE(bad);
        // The same names are refused both for an upload and for a download.
        EXPECT_EQ(Status(Ask(r, Block(kWriteFileOpen, bad)).at(0)), kRecorderRefused);
        EXPECT_EQ(Status(Ask(r, Block(kReadFile, bad)).at(0)), kRecorderRefused);
    }
    // A name that fills the whole payload with no zero byte is refused.
    RecorderBlock noNul = Block(kWriteFileOpen);
    std::memset(noNul.data() + 8, 'A', kRecorderPayload);
    EXPECT_EQ(Status(Ask(r, noNul).at(0)), kRecorderRefused);
}

// A FAT folder holds one of names equal without case: the card lists the
// first in byte order, names the others once on stderr, and a request never
// gets one file's bytes for another's name.
TEST_F(RecorderTest, NamesEqualWithoutCaseAreOneFileOnTheCard) {
    // listed is the twin that comes first in byte order and stays on the card; leftOut is the one
    // the card drops.
    struct Twin {
        std::string listed, leftOut;  // UTF-8 on disk
        std::size_t listedSize, leftOutSize;
    };
    // The Cyrillic pairs test case folding beyond ASCII; on the wire they travel as Windows-1251,
    // which is why ansi converts them below.
    const Twin twins[] = {
        {"DATA.TXT", "data.txt", 5000, 5000},
        {"REC1.DAT", "rec1.dat", 5000, 3000},
        {"ЗАПИСЬ.DAT", "запись.dat", 700, 900},
        {"ЁЛКА.ЇЇ", "ёлка.її", 10, 20},
    };
    StandaloneRecorder r(Config());
    const fs::path card = fs::path(dir_ / "card");
    for (std::size_t i = 0; i < std::size(twins); ++i) {
        WriteFile(card / twins[i].listed, Pattern(twins[i].listedSize, static_cast<int>(2 * i)));
        WriteFile(card / twins[i].leftOut,
                  Pattern(twins[i].leftOutSize, static_cast<int>(2 * i + 1)));
    }
    // A name ending in a blank cannot exist on a FAT card, so it is neither listed nor found.
    WriteFile(dir_ / "card/BLANK ", "a blank FAT drops");
    const auto ansi = [](const std::string& utf8) { return velkor::platform::Utf8ToCp1251(utf8); };

    ::testing::internal::CaptureStderr();
    const auto listed = List(r);
    // The second listing checks that each message is printed only once across listings.
    List(r);
    const std::string said = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> names;
    for (const Entry& e : listed)
        names.push_back(e.name);
    std::vector<std::string> want;
    for (const Twin& t : twins)
        want.push_back(ansi(t.listed));
    // The card lists its entries in byte order of the names as they go on the wire.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    for (const Twin& t : twins) {
        SCOPED_TRACE(t.leftOut);
        // The message names the on-disk path and the listed twin, both in UTF-8.
        const std::string line = (card / t.leftOut).string() +
                                 " is left off the card: a FAT folder cannot hold it beside " +
                                 t.listed + "\n";
        const std::size_t at = said.find(line);
        EXPECT_NE(at, std::string::npos) << said;
        EXPECT_EQ(said.find(line, at + 1), std::string::npos) << "said once: " << said;
    }

    for (std::size_t i = 0; i < std::size(twins); ++i) {
        const Twin& t = twins[i];
        SCOPED_TRACE(t.leftOut);
        EXPECT_TRUE(Download(r, ansi(t.listed)) == Pattern(t.listedSize, static_cast<int>(2 * i)));
        // The name of a file left off finds nothing: not the listed file's bytes.
        const auto refused = Ask(r, Block(kReadFile, ansi(t.leftOut)));
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(Status(refused[0]), kRecorderRefused);
        EXPECT_EQ(Status(Ask(r, Block(kDeleteFile, ansi(t.leftOut))).at(0)), kRecorderRefused);
        EXPECT_EQ(Status(Ask(r, Block(kWriteFileOpen, ansi(t.leftOut))).at(0)), kRecorderRefused);
        // The refused requests leave the dropped twin's bytes untouched.
        EXPECT_TRUE(ReadFile(card / t.leftOut) ==
                    Pattern(t.leftOutSize, static_cast<int>(2 * i + 1)));
    }
    // Another case of a listed name is that file, as on a FAT card.
    EXPECT_TRUE(Download(r, "Data.Txt") == Pattern(5000, 0));
    // Rec1.Dat resolves to the listed REC1.DAT, while the dropped rec1.dat keeps its 3000 bytes.
    ASSERT_TRUE(Upload(r, "Rec1.Dat", "new"));
    EXPECT_EQ(ReadFile(dir_ / "card/REC1.DAT"), "new");
    EXPECT_TRUE(ReadFile(dir_ / "card/rec1.dat") == Pattern(3000, 3));
    const auto blank = Ask(r, Block(kReadFile, "BLANK "));
    ASSERT_EQ(blank.size(), 1u);
    EXPECT_EQ(Status(blank[0]), kRecorderRefused);

    // A formatted card lists nothing: the names left off go too.
    EXPECT_TRUE(Ask(r, Block(kFormat)).empty());
    // The format itself drew no reply and no poll has been sent, yet every twin is already gone.
    for (const Twin& t : twins) {
        EXPECT_FALSE(fs::exists(card / t.listed)) << t.listed;
        EXPECT_FALSE(fs::exists(card / t.leftOut)) << t.leftOut;
    }
}

TEST_F(RecorderTest, FullCardRefusesTheUploadAndKeepsTheOldFile) {
    RecorderConfig c = Config();
    // The 6000-byte upload does not fit in the 5120 usable bytes, while the 5000-byte one does.
    c.Sectors = 128 + 10;  // 5120 bytes usable
    StandaloneRecorder r(c);
    WriteFile(dir_ / "card/KEEP.BIN", "old");
    // The refused upload leaves the old bytes in place, since a file is replaced only at the
    // close.
    EXPECT_FALSE(Upload(r, "KEEP.BIN", Pattern(6000, 1)));
    EXPECT_EQ(ReadFile(dir_ / "card/KEEP.BIN"), "old");
    EXPECT_TRUE(Upload(r, "KEEP.BIN", Pattern(5000, 1)));
    // A chunk with no upload open, or of a length out of range, is refused.
    RecorderBlock chunk = Block(kWriteFileData);
    Set<std::uint32_t>(chunk, 4, 10);
    // No upload is open yet, so Request refuses the chunk and returns false.
    EXPECT_FALSE(r.Request(chunk.data(), chunk.size()));
    ASSERT_EQ(Status(Ask(r, Block(kWriteFileOpen, "A.B")).at(0)), 0);
    // 505 is one byte more than the payload holds.
    Set<std::uint32_t>(chunk, 4, 505);
    EXPECT_FALSE(r.Request(chunk.data(), chunk.size()));
    // After the refused chunk the close is refused as well, and A.B is never created.
    EXPECT_EQ(Status(Ask(r, Block(kWriteFileClose)).at(0)), kRecorderRefused);
    EXPECT_FALSE(fs::exists(dir_ / "card/A.B"));
}

TEST_F(RecorderTest, FormatEmptiesTheCardAndLeavesPollsUnansweredForAWhile) {
    StandaloneRecorder r(Config());
    WriteFile(dir_ / "card/A.DAT", "a");
    WriteFile(dir_ / "card/CONFIG.PAR", std::string(80, '\1'));
    // Before the format, a poll gets one reply.
    EXPECT_EQ(Ask(r, Block(kPoll)).size(), 1u);
    EXPECT_TRUE(Ask(r, Block(kFormat)).empty());
    EXPECT_TRUE(r.Busy());
    // While the format is busy, other commands are answered with kRecorderBusy.
    EXPECT_EQ(Status(Ask(r, Block(kGetTime)).at(0)), kRecorderBusy);
    // With FormatPolls = 2 the first two polls go unanswered, and the third one ends the format.
    EXPECT_TRUE(Ask(r, Block(kPoll)).empty());
    EXPECT_TRUE(Ask(r, Block(kPoll)).empty());
    const auto answered = Ask(r, Block(kPoll));
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(Status(answered[0]), 0);
    EXPECT_FALSE(r.Busy());
    std::uint16_t status = 0;
    EXPECT_TRUE(List(r, &status).empty());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(Status(Ask(r, Block(kApplyConfig)).at(0)), 0);
    // An unknown code is refused.
    EXPECT_EQ(Status(Ask(r, Block(0x777)).at(0)), kRecorderRefused);
}

TEST_F(RecorderTest, SettingsAndProfilesPersistOnTheCard) {
    RecorderBlock settings = Block(kWriteSettings);
    for (std::size_t i = 0; i < kRecorderSettingsSize; ++i)
        settings[8 + i] = static_cast<std::uint8_t>(i + 1);
    RecorderBlock profile = Block(kWriteProfile);
    // The fields at 8 and 10 choose the profile; its bytes follow from offset 12.
    Set<std::uint16_t>(profile, 8, 2);
    Set<std::uint16_t>(profile, 10, 4);
    for (std::size_t i = 0; i < kRecorderProfileSize; ++i)
        profile[12 + i] = static_cast<std::uint8_t>(200 - i);
    {
        // This recorder is destroyed at the end of the block, and the next one, on the same card,
        // must find what this one wrote.
        StandaloneRecorder r(Config(12));
        const auto fresh = Ask(r, Block(kReadSettings));
        ASSERT_EQ(fresh.size(), 1u);
        // A card with no saved state still answers with a full settings block.
        EXPECT_EQ(Length(fresh[0]), kRecorderSettingsSize);
        EXPECT_EQ(Status(Ask(r, settings).at(0)), 0);
        EXPECT_EQ(Status(Ask(r, profile).at(0)), 0);
    }
    StandaloneRecorder again(Config(12));
    const auto read = Ask(again, Block(kReadSettings));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(std::memcmp(read[0].data() + 8, settings.data() + 8, kRecorderSettingsSize), 0);
    RecorderBlock ask = Block(kReadProfile);
    Set<std::uint16_t>(ask, 8, 2);
    Set<std::uint16_t>(ask, 10, 4);
    const auto p = Ask(again, ask);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(Length(p[0]), kRecorderProfileSize);
    EXPECT_EQ(std::memcmp(p[0].data() + 8, profile.data() + 12, kRecorderProfileSize), 0);
    // Every other profile is a default one.
    Set<std::uint16_t>(ask, 10, 3);
    const auto other = Ask(again, ask);
    // A default profile starts with its own size as a 32-bit value, and its name follows at
    // payload offset 4.
    EXPECT_EQ(Get<std::uint32_t>(other.at(0), 8), kRecorderProfileSize);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(other[0].data() + 12)), "CALIBR");
    // Group 3 and index 5 fall outside the profiles the recorder keeps, so both requests are
    // refused.
    for (const auto& [group, index] : {std::pair{3, 0}, std::pair{0, 5}}) {
        Set<std::uint16_t>(ask, 8, static_cast<std::uint16_t>(group));
        Set<std::uint16_t>(ask, 10, static_cast<std::uint16_t>(index));
        EXPECT_EQ(Status(Ask(again, ask).at(0)), kRecorderRefused);
    }
    // The state file is not a card file.
    EXPECT_TRUE(List(again).empty());
}

TEST_F(RecorderTest, DamagedStateFileIsKeptAsideAndDefaultsAreUsed) {
    fs::create_directories(dir_ / "card");
    // Five bytes are too short for a state file.
    WriteFile(dir_ / ("card/" + std::string(StandaloneRecorder::StateFileName())), "short");
    StandaloneRecorder r(Config());
    const auto read = Ask(r, Block(kReadSettings));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(Status(read[0]), 0);
    // The default settings hold 3600 at payload offset 66.
    EXPECT_EQ(Get<std::uint32_t>(read[0], 8 + 66), 3600u);
    // The damaged file is kept under a .damaged name, not deleted.
    EXPECT_EQ(
        ReadFile(dir_ / ("card/" + std::string(StandaloneRecorder::StateFileName()) + ".damaged")),
        "short");
}

TEST_F(RecorderTest, DeviceWithoutCardAnswersTheClockOnly) {
    RecorderConfig c;
    // With Recorder off the device has no card, and only the clock answers.
    c.Recorder = false;
    c.DeviceType = 8;
    StandaloneRecorder r(c);
    EXPECT_EQ(Status(Ask(r, Block(kGetTime)).at(0)), 0);
    for (const std::uint16_t code : {kReadDirectory, kReadFile, kReadSettings, kFormat})
        EXPECT_EQ(Status(Ask(r, Block(code)).at(0)), kRecorderRefused) << code;
}

TEST_F(RecorderTest, FaultsOnRequest) {
    // In manual mode time moves only through Advance, so the late reply below becomes due exactly
    // when the test says.
    velkor::platform::VirtualClock clock(velkor::platform::VirtualClock::Mode::Manual);
    velkor::platform::ScopedClock scoped(clock);
    WriteFile(dir_ / "seed", "");
    struct Case {
        const char* name;
        std::function<void(RecorderFaults&)> set;
        std::function<void(RecorderTest&, StandaloneRecorder&)> check;
    };
    // Each case sets one fault and checks how it shows, once through the configuration and once
    // through SetFaults.
    const std::vector<Case> cases = {
        {"status for a code", [](RecorderFaults& f) { f.Status[kReadFile] = 3; },
         [](RecorderTest& t, StandaloneRecorder& r) {
             const auto replies = t.Ask(r, Block(kReadFile, "A.BIN"));
             ASSERT_EQ(replies.size(), 1u);
             EXPECT_EQ(Status(replies[0]), 3);
         }},
        {"directory empty", [](RecorderFaults& f) { f.DirectoryStatus = 1; },
         [](RecorderTest& t, StandaloneRecorder& r) {
             std::uint16_t status = 0;
             EXPECT_TRUE(t.List(r, &status).empty());
             EXPECT_EQ(status, 1);
         }},
        {"directory unsupported", [](RecorderFaults& f) { f.DirectoryStatus = 2; },
         [](RecorderTest& t, StandaloneRecorder& r) {
             std::uint16_t status = 0;
             t.List(r, &status);
             EXPECT_EQ(status, 2);
         }},
        {"oversized chunk length", [](RecorderFaults& f) { f.ChunkLength = 4000; },
         [](RecorderTest& t, StandaloneRecorder& r) {
             const auto replies = t.Ask(r, Block(kReadFile, "A.BIN"));
             ASSERT_GE(replies.size(), 2u);
             // The fault puts 4000 in the first data chunk's length, more than a chunk's payload
             // can hold.
             EXPECT_EQ(Length(replies[1]), 4000u);
         }},
        {"oversized listing", [](RecorderFaults& f) { f.ListingLength = 504 * 100; },
         [](RecorderTest& t, StandaloneRecorder& r) {
             const auto replies = t.Ask(r, Block(kReadDirectory));
             // A 50400-byte listing announces 100 chunks, which follow the header, for 101
             // replies.
             ASSERT_EQ(replies.size(), 101u);
             EXPECT_EQ(Length(replies[0]), 504u * 100);
         }},
        {"entry ../x", [](RecorderFaults& f) { f.BadEntry = RecorderFaults::Entry::DotDot; },
         [](RecorderTest& t, StandaloneRecorder& r) {
             const auto listed = t.List(r);
             ASSERT_EQ(listed.size(), 2u);
             EXPECT_EQ(listed.back().name, "../x");
         }},
        {"entry without NUL", [](RecorderFaults& f) { f.BadEntry = RecorderFaults::Entry::NoNul; },
         [](RecorderTest& t, StandaloneRecorder& r) {
             const auto replies = t.Ask(r, Block(kReadDirectory));
             ASSERT_EQ(replies.size(), 2u);
             // The second entry, at payload offset 24, has no zero byte in its 16 name bytes.
             EXPECT_EQ(std::memchr(replies[1].data() + 8 + 24, 0, 16), nullptr);
         }},
        {"endless download", [](RecorderFaults& f) { f.EndlessDownload = true; },
         [](RecorderTest& t, StandaloneRecorder& r) {
             // The limit stops the drain at 5000 replies, and all of them are still kReadFile.
             const auto replies = t.Ask(r, Block(kReadFile, "A.BIN"), 5000);
             ASSERT_EQ(replies.size(), 5000u);
             EXPECT_EQ(Code(replies.back()), kReadFile);
             // The next command ends the stream.
             EXPECT_EQ(t.Ask(r, Block(kGetTime)).size(), 1u);
         }},
        {"dropped reply", [](RecorderFaults& f) { f.DropRequest = 2; },
         [](RecorderTest& t, StandaloneRecorder& r) {
             // DropRequest = 2 means the second request gets no reply, while the first and third
             // do.
             EXPECT_EQ(t.Ask(r, Block(kGetTime)).size(), 1u);
             EXPECT_TRUE(t.Ask(r, Block(kGetTime)).empty());
             EXPECT_EQ(t.Ask(r, Block(kGetTime)).size(), 1u);
         }},
        {"refused chunk", [](RecorderFaults& f) { f.RefuseChunk = 2; },
         [](RecorderTest& t, StandaloneRecorder& r) {
             // 2000 bytes make four chunks; refusing the second one ends the upload and no file is
             // created.
             EXPECT_FALSE(t.Upload(r, "U.BIN", Pattern(2000, 3)));
             EXPECT_FALSE(fs::exists(t.dir_ / "card/U.BIN"));
         }},
        {"format never ends", [](RecorderFaults& f) { f.FormatNeverEnds = true; },
         [](RecorderTest& t, StandaloneRecorder& r) {
             EXPECT_TRUE(t.Ask(r, Block(kFormat)).empty());
             // The polls stay unanswered however many are sent.
             for (int i = 0; i < 100; ++i)
                 EXPECT_TRUE(t.Ask(r, Block(kPoll)).empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh card holding A.BIN.
        fs::remove_all(dir_ / "card");
        fs::create_directories(dir_ / "card");
        WriteFile(dir_ / "card/A.BIN", Pattern(1000, 1));
        RecorderConfig config = Config();
        c.set(config.Faults);
        StandaloneRecorder fromConfig(config);
        c.check(*this, fromConfig);
        // The same through the programmatic switch.
        WriteFile(dir_ / "card/A.BIN", Pattern(1000, 1));
        // A.BIN was written again above because the first run may have changed the card, for
        // example by formatting it.
        StandaloneRecorder r(Config());
        RecorderFaults f;
        c.set(f);
        r.SetFaults(f);
        c.check(*this, r);
    }

    // Late replies come when their time has come.
    StandaloneRecorder r(Config());
    RecorderFaults late;
    late.LateRequest = 1;
    late.LateBy = std::chrono::milliseconds(300);
    r.SetFaults(late);
    ASSERT_TRUE(r.Request(Block(kGetTime).data(), kRecorderBlock));
    // Nothing is due until 300 ms have passed on the virtual clock.
    EXPECT_FALSE(r.Reply());
    ASSERT_TRUE(r.NextReplyDue());
    // The clock has not moved yet, so the reply is due exactly 300 ms ahead.
    EXPECT_EQ(*r.NextReplyDue() - clock.SteadyNow(), std::chrono::milliseconds(300));
    clock.Advance(std::chrono::milliseconds(300));
    EXPECT_TRUE(r.Reply());
    EXPECT_EQ(Ask(r, Block(kGetTime)).size(), 1u) << "only the first request is late";
}

// Two recorders on one card (two processes serving it) write and read the
// settings block at once: every read sees one whole block, never a mix.
TEST_F(RecorderTest, SettingsWrittenConcurrentlyAreNeverTorn) {
    StandaloneRecorder a(Config(12));
    StandaloneRecorder b(Config(12));
    // Each thread writes settings filled with its own byte and reads them back; a read that mixes
    // both threads' bytes marks a torn block.
    auto writer = [](StandaloneRecorder& r, std::uint8_t fill, std::atomic<bool>& failed) {
        for (int i = 0; i < 200; ++i) {
            RecorderBlock w = Block(kWriteSettings);
            std::memset(w.data() + 8, fill, kRecorderSettingsSize);
            r.Request(w.data(), w.size());
            RecorderBlock q = Block(kReadSettings);
            r.Request(q.data(), q.size());
            // Write acknowledgements are skipped, and only read replies are checked.
            while (auto reply = r.Reply()) {
                if (Code(*reply) != kReadSettings)
                    continue;
                const std::uint8_t first = (*reply)[8];
                for (std::size_t k = 0; k < kRecorderSettingsSize; ++k)
                    if ((*reply)[8 + k] != first)
                        failed = true;
            }
        }
    };
    std::atomic<bool> failed{false};
    // Two recorders on the same card folder, driven from two threads at once.
    std::thread t1(writer, std::ref(a), std::uint8_t{0x11}, std::ref(failed));
    std::thread t2(writer, std::ref(b), std::uint8_t{0x22}, std::ref(failed));
    t1.join();
    t2.join();
    EXPECT_FALSE(failed);
}

TEST(RecorderKeys, ParseAndRefuse) {
    RecorderConfig c;
    std::string error;
    // StatusFor takes comma-separated code:status pairs.
    EXPECT_TRUE(ApplyRecorderKey(c, "StatusFor", "272:3,261:2", &error));
    EXPECT_EQ(c.Faults.Status.at(272), 3);
    EXPECT_EQ(c.Faults.Status.at(261), 2);
    EXPECT_TRUE(ApplyRecorderKey(c, "BadEntry", "nonul", &error));
    EXPECT_EQ(c.Faults.BadEntry, RecorderFaults::Entry::NoNul);
    EXPECT_TRUE(ApplyRecorderKey(c, "LateMs", "250", &error));
    EXPECT_EQ(c.Faults.LateBy, std::chrono::milliseconds(250));
    EXPECT_TRUE(ApplyRecorderKey(c, "Sectors", "1000", &error));
    EXPECT_EQ(c.Sectors, 1000u);
    // Each of these values must be refused with a message in error.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"StatusFor", "272"},
                                                          {"StatusFor", "272:0"},
                                                          {"Sectors", "100"},
                                                          {"DirectoryStatus", "3"},
                                                          {"BadEntry", "weird"},
                                                          {"FormatPolls", "-1"},
                                                          {"Recorder", "maybe"}}) {
        error.clear();
        EXPECT_FALSE(ApplyRecorderKey(c, key, value, &error)) << key << "=" << value;
        EXPECT_FALSE(error.empty()) << key;
    }
    error.clear();
    // An unknown key returns false but leaves error empty, which tells a key that is not a
    // recorder key apart from a bad value.
    EXPECT_FALSE(ApplyRecorderKey(c, "Channels", "8", &error));
    EXPECT_TRUE(error.empty()) << "not a recorder key";
}

}  // namespace
}  // namespace sim::recorder
