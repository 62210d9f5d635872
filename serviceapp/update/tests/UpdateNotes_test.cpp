/*
 * Tests the note text, the board-name mapping, the lookup cache, the notes' use of the update
 * source, and the name and host helpers. The cache tests use a fake search that counts its calls
 * and echoes the device, so only whether it ran matters. The last search test writes real firmware
 * files to check the notes against CFirmwareFile.
 */
#include "serviceapp/update/UpdateNotes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>

#include "TestVersions.h"
#include "serviceapp/update/UpdateSource.h"
#include "serviceapp/update/UpdateTransfer.h"
#include "sim/nxxx/FirmwareImage.h"
#include "velkor/testing/TempDir.h"

namespace {

using velkor::testing::TempDir;
using velkor::testing::WriteFile;

struct NoteCase {
    DeviceVersionInfo device;
    FirmwareSearchResult result;
    const char* note;
};

TEST(DescribeUpdate, Table) {
    const DeviceVersionInfo d = Version("N2", 2, 4);
    // A result written as {Version(...)} leaves all three flags false; the all-true row shows the
    // folder flag winning over the others.
    const NoteCase cases[] = {
        {d, {Version("N2", 2, 5)}, "Доступно обновление 2.5"},
        {d, {Version("N2", 2, 4)}, "Обновление не требуется"},
        {d, {Version("N2", 2, 3)}, "Доступно обновление 2.3 более старой версии"},
        {d, {Version("N2", 3, 0)}, "Доступно обновление 3.0 для другой версии платы"},
        {d, {{}, true, true, true}, "Нет доступа до директории обновлений"},
        {d, {{}, false, true, true}, "Файл обновления отсутствует"},
        {d, {{}, false, false, true}, "Файл обновления поврежден"},
        {d, {Version("N3", 2, 5)}, ""},
        // A search that settled on no image names no board, even for a device
        // whose own name is empty: its flags alone speak.
        {Version("", 1, 0), {}, ""},
        {Version("", 1, 0), {{}, true, false, false}, "Нет доступа до директории обновлений"},
        // The names compare as at most 16 characters.
        {Version("ABCDEFGHIJKLMNOP", 1, 0),
         {Version("ABCDEFGHIJKLMNOP", 1, 1)},
         "Доступно обновление 1.1"},
    };
    for (const NoteCase& c : cases)
        EXPECT_EQ(DescribeUpdate(c.device, c.result), c.note) << c.note;
}

// Only a device named exactly "KivN109" changes, and its major survives the mapping.
TEST(LookupVersionOf, DevicesOfBoardKivN109LookForKivN109i) {
    EXPECT_EQ(BoardNameOf(LookupVersionOf(Version("KivN109", 2, 4), true)), "KivN109i");
    EXPECT_EQ(LookupVersionOf(Version("KivN109", 2, 4), true).major, 2);
    EXPECT_EQ(BoardNameOf(LookupVersionOf(Version("KivN109", 2, 4), false)), "KivN109");
    EXPECT_EQ(BoardNameOf(LookupVersionOf(Version("KivN109i", 2, 4), true)), "KivN109i");
    EXPECT_EQ(BoardNameOf(LookupVersionOf(Version("KivN1090", 2, 4), true)), "KivN1090");
}

class FirmwareLookupTest : public ::testing::Test {
protected:
    // Reporting the folder as missing unless it is the test folder lets a result show which folder
    // the search was given.
    FirmwareLookupTest()
        : lookup_([this](const std::string& folder, const DeviceVersionInfo& d) {
              ++searches_;
              FirmwareSearchResult r;
              r.found = d;
              r.folderMissing = folder != dir_.Path() + "/";
              return r;
          }) {}

    std::string Folder() const { return dir_.Path() + "/"; }
    // utime sets both times to the given second, so a test can keep a stamp's time while changing
    // its size, or the reverse.
    void Touch(const std::string& name, const std::string& bytes, long mtime) {
        WriteFile(dir_ / name, bytes);
        utimbuf times{mtime, mtime};
        utime((dir_ / name).c_str(), &times);
    }
    // The number of searches one rebuild and lookup made: 1 means the cache missed, 0 that it hit.
    int Rebuild(const DeviceVersionInfo& device) {
        const int before = searches_;
        lookup_.BeginRebuild(Folder());
        lookup_.Find(device);
        return searches_ - before;
    }

    TempDir dir_;
    int searches_ = 0;
    CFirmwareLookup lookup_;
};

TEST_F(FirmwareLookupTest, SearchesAgainOnlyWhenAFileOfTheBoardChanges) {
    const DeviceVersionInfo n2 = Version("N2", 2, 4);
    Touch("N2_v2.upd", "a", 1000);
    Touch("other.upd", "b", 1000);
    EXPECT_EQ(Rebuild(n2), 1);
    EXPECT_EQ(Rebuild(n2), 0);

    // Neither another board's file nor a file that is not ".upd" is in N2's run, so the cached
    // entry still matches.
    Touch("other.upd", "bb", 2000);  // another board's file
    Touch("N2.txt", "c", 2000);      // not a firmware file
    EXPECT_EQ(Rebuild(n2), 0);

    Touch("N2_v2.upd", "a", 3000);  // same size, newer
    EXPECT_EQ(Rebuild(n2), 1);
    Touch("N2_v2.upd", "aa", 3000);  // same time, other size
    EXPECT_EQ(Rebuild(n2), 1);
    // The listing lowers names, so "n2_V3.UPD" joins N2's run. Removing it changes the run again,
    // and the rebuild after that finds it unchanged.
    Touch("n2_V3.UPD", "x", 3000);  // a new file of the board, any case
    EXPECT_EQ(Rebuild(n2), 1);
    std::remove((dir_ / "n2_V3.UPD").c_str());
    EXPECT_EQ(Rebuild(n2), 1);
    EXPECT_EQ(Rebuild(n2), 0);

    // Each board line has its own entry; the minor version plays no part.
    EXPECT_EQ(Rebuild(Version("N2", 3, 0)), 1);
    EXPECT_EQ(Rebuild(n2), 0);
    EXPECT_EQ(Rebuild(Version("N2", 2, 9)), 0);
}

TEST_F(FirmwareLookupTest, AFolderThatComesAndGoesIsSearchedAgain) {
    const DeviceVersionInfo n2 = Version("N2", 2, 4);
    // The folder string stays the same throughout, so the cache is kept; only the change in the
    // folder's presence forces the second search.
    lookup_.BeginRebuild(Folder() + "sub/");
    EXPECT_TRUE(lookup_.Find(n2).folderMissing);
    lookup_.BeginRebuild(Folder() + "sub/");
    lookup_.Find(n2);
    EXPECT_EQ(searches_, 1);
    mkdir((dir_ / "sub").c_str(), 0700);
    lookup_.BeginRebuild(Folder() + "sub/");
    lookup_.Find(n2);
    EXPECT_EQ(searches_, 2);
}

TEST(UpdateNotes, ReadTheEffectiveFolderAndDownloadNothingOutsideTheWebState) {
    TempDir dir;
    // Deciding with local true fixes the Local state without a probe, so the server address is
    // never contacted; Show then makes the given folder effective.
    CUpdateSource source(UpdateSourceOptions{.serverUrl = "http://127.0.0.1:1/"});
    ASSERT_EQ(source.Decide(true, ""), UpdateSourceStates::Local);
    source.Show(dir.Path() + "/");
    std::string searchedIn;
    CUpdateNotes notes(source, [&](const std::string& folder, const DeviceVersionInfo& d) {
        searchedIn = folder;
        FirmwareSearchResult r;
        r.found = Version("KivN109i", 2, 5);
        EXPECT_EQ(BoardNameOf(d), "KivN109i");
        return r;
    });
    notes.BeginRebuild();
    // The fake search checks that the mapped name "KivN109i" is the one searched, and the note
    // compares the found 2.5 with the mapped 2.4.
    EXPECT_EQ(notes.NoteFor(Version("KivN109", 2, 4), true), "Доступно обновление 2.5");
    EXPECT_EQ(searchedIn, dir.Path() + "/");
    // Outside the web state RequestDownload returns at once, so nothing is queued or finished.
    EXPECT_EQ(source.PendingDownloads(), 0u);
    EXPECT_EQ(source.CompletedDownloads(), 0u);
}

TEST(SearchFirmwareFile, NotesFromRealFirmwareFiles) {
    using velkor::sim::FirmwareImageSpec;
    TempDir dir;
    const std::string folder = dir.Path() + "/";
    ASSERT_TRUE(velkor::sim::WriteFirmwareFile(folder + "KivN109i.upd", {"KivN109i", 2, 5}));
    // The N2 file carries the DescriptorCrc flaw, which the N2 case below expects to be reported
    // as damaged.
    ASSERT_TRUE(velkor::sim::WriteFirmwareFile(
        folder + "N2.upd", {"N2", 1, 0, 0x30000, 1, FirmwareImageSpec::Flaw::DescriptorCrc}));
    struct Case {
        DeviceVersionInfo device;
        bool isDevice;
        std::string folder;
        const char* note;
    };
    // N3 has no file and "missing/" does not exist, which gives the no-file and no-folder notes;
    // KivN109i 1.7 meets a major of 2 and is told the update is for another board version.
    const Case cases[] = {
        {Version("KivN109", 2, 4), true, folder, "Доступно обновление 2.5"},
        {Version("KivN109i", 2, 5), true, folder, "Обновление не требуется"},
        {Version("KivN109i", 1, 7), true, folder,
         "Доступно обновление 2.5 для другой версии платы"},
        {Version("N2", 1, 0), true, folder, "Файл обновления поврежден"},
        {Version("N3", 1, 0), true, folder, "Файл обновления отсутствует"},
        {Version("N3", 1, 0), true, folder + "missing/", "Нет доступа до директории обновлений"},
    };
    for (const Case& c : cases) {
        const DeviceVersionInfo lookup = LookupVersionOf(c.device, c.isDevice);
        EXPECT_EQ(DescribeUpdate(lookup, SearchFirmwareFile(c.folder, lookup)), c.note)
            << BoardNameOf(c.device);
    }
}

TEST(BoardNames, OnlyLettersDigitsUnderscoreAndDash) {
    // "ABCDEFGHIJKLMNOP" is 16 characters, the most allowed; the bad list's 17-character name
    // fails.
    for (const char* ok : {"KivN109i", "N2", "board_2-a", "ABCDEFGHIJKLMNOP"})
        EXPECT_TRUE(IsSafeBoardName(ok)) << ok;
    for (const char* bad : {"", "..", "a/b", "a b", "a.b", "a%2f", "a\\b", "ABCDEFGHIJKLMNOPQ"})
        EXPECT_FALSE(IsSafeBoardName(bad)) << bad;
    EXPECT_FALSE(IsSafeBoardName("Плата"));
}

TEST(HostOfUrl, TakesHostAndPort) {
    EXPECT_EQ(HostOfUrl("https://update.example.org/"), "update.example.org");
    EXPECT_EQ(HostOfUrl("http://127.0.0.1:8080/base/"), "127.0.0.1:8080");
}

}  // namespace
