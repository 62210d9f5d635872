// The simulated recorder through KADC's C interface: behind a simulated local
// device, and behind the real module driver library talking to the module
// simulator program.
#include <gtest/gtest.h>
#include <knet/AdcInfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "recorder_paths.h"
#include "recorder_test_client.h"
#include "velkor/kadc/KadcLibrary.h"
#include "velkor/kadc/kadc.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"

namespace sim::recorder::testing {
namespace {

namespace fs = std::filesystem;
using velkor::testing::ChildProcess;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// Runs once per Path: declares the recorder, opens the device, then drives the clock, listing,
// download, upload, delete, settings, profile, apply and format through one RecorderClient, and
// closes the device at the end.
TEST_P(RecorderKadcTest, MainRoad) {
    // FormatPolls=1 goes into the ini section on the simulated device and becomes a --recorder-key
    // argument on the module driver; with one unanswered poll, the Format call at the end finishes
    // inside its five polls.
    ASSERT_NO_FATAL_FAILURE(Declare(GetParam(), {"FormatPolls=1"}));
    ASSERT_EQ(KOpen(type_, number_), KADC_OK);
    KadcInfo info{};
    ASSERT_EQ(KGetData(type_, number_, &info), KADC_OK);
    EXPECT_NE(info.Features & 0x08, 0) << "declared a recorder";
    RecorderClient rec(type_, number_);

    ASSERT_TRUE(rec.SetClock(2030, 7, 14, 9, 30, 0));
    const auto clock = rec.ReadClock();
    ASSERT_TRUE(clock);
    // Year, month, day and hour must match exactly; the last element, the minute, is left out here
    // because the recorder's clock keeps running after the set.
    EXPECT_EQ((std::vector<int>{2030, 7, 14, 9}),
              std::vector<int>(clock->begin(), clock->end() - 1));
    // The clock was set to 9:30:00, so a minute boundary may pass before the read; one minute of
    // slack covers that.
    EXPECT_NEAR((*clock)[4], 30, 1);

    std::uint16_t status = 0;
    std::uint32_t sectors = 0;
    auto listed = rec.List(&status, &sectors);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    // List takes this status from byte 2 of the listing header and the sector count from bytes 8
    // to 11.
    EXPECT_EQ(status, 1) << "an empty card";
    EXPECT_GT(sectors, 128u);

    // Sizes around the 504-byte payload: nothing, 24 bytes, exactly one chunk (EDGE.BIN), and
    // 20000 bytes, which a download carries in 40 chunks.
    const std::vector<std::pair<std::string, std::size_t>> files = {{"INFO.ADC", 24},
                                                                    {"CONFIG.PAR", 80},
                                                                    {"EMPTY.BIN", 0},
                                                                    {"EDGE.BIN", 504},
                                                                    {"REC0001.ANA", 20000}};
    // The files go straight into the card folder, not through the recorder, so the listing below
    // shows what the recorder finds on disk; each file's seed is its index.
    for (std::size_t i = 0; i < files.size(); ++i)
        WriteFile(card_ + "/" + files[i].first, Pattern(files[i].second, static_cast<int>(i)));
    listed = rec.List(&status);
    ASSERT_TRUE(listed);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(listed->size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].first);
        // The listing's order is not relied on, so each file is looked up by name.
        const auto it = std::find_if(listed->begin(), listed->end(),
                                     [&](const CardEntry& e) { return e.name == files[i].first; });
        ASSERT_NE(it, listed->end());
        EXPECT_EQ(it->size, files[i].second);
        const auto bytes = rec.Download(files[i].first);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), files[i].second);
        EXPECT_TRUE(*bytes == Pattern(files[i].second, static_cast<int>(i)));
    }

    // 1300 bytes go up as three data blocks of 504, 504 and 292 bytes.
    const std::string upload = Pattern(1300, 42);
    EXPECT_EQ(rec.Upload("CALIBR.CFG", upload), std::optional<std::uint16_t>(0));
    EXPECT_TRUE(ReadFile(card_ + "/CALIBR.CFG") == upload);
    // The lower-case name still finds CALIBR.CFG because card names match without case.
    const auto readBack = rec.Download("calibr.cfg");
    ASSERT_TRUE(readBack);
    EXPECT_EQ(readBack->size(), upload.size());
    EXPECT_TRUE(*readBack == upload);

    const auto deleted = rec.Ask(Command(kDeleteFile, "EDGE.BIN"));
    ASSERT_TRUE(deleted);
    // Byte 2 of a reply is its status, and 0 means the command was carried out.
    EXPECT_EQ(Field<std::uint16_t>(*deleted, 2), 0);
    EXPECT_FALSE(fs::exists(card_ + "/EDGE.BIN"));
    // Download gives nothing here because the recorder's first reply carries a nonzero status.
    EXPECT_FALSE(rec.Download("EDGE.BIN"));

    // The settings take kRecorderSettingsSize bytes after the 8-byte header; 3*i+1 wraps past 255,
    // which still gives a usable byte pattern.
    RecorderBlock settings = Command(kWriteSettings);
    for (std::size_t i = 0; i < kRecorderSettingsSize; ++i)
        settings[8 + i] = static_cast<std::uint8_t>(3 * i + 1);
    const auto written = rec.Ask(settings);
    ASSERT_TRUE(written);
    EXPECT_EQ(Field<std::uint16_t>(*written, 2), 0);
    const auto read = rec.Ask(Command(kReadSettings));
    ASSERT_TRUE(read);
    EXPECT_EQ(std::memcmp(read->data() + 8, settings.data() + 8, kRecorderSettingsSize), 0);

    // The two 16-bit fields at 8 and 10 choose the profile, and on a write the profile bytes start
    // at 12.
    RecorderBlock profile = Command(kWriteProfile);
    SetField<std::uint16_t>(profile, 8, 1);
    SetField<std::uint16_t>(profile, 10, 3);
    for (std::size_t i = 0; i < kRecorderProfileSize; ++i)
        profile[12 + i] = static_cast<std::uint8_t>(i ^ 0x5A);
    ASSERT_TRUE(rec.Ask(profile));
    RecorderBlock ask = Command(kReadProfile);
    SetField<std::uint16_t>(ask, 8, 1);
    SetField<std::uint16_t>(ask, 10, 3);
    const auto back = rec.Ask(ask);
    ASSERT_TRUE(back);
    // The read reply carries the profile at offset 8, four bytes earlier than the write placed it.
    EXPECT_EQ(std::memcmp(back->data() + 8, profile.data() + 12, kRecorderProfileSize), 0);

    const auto applied = rec.Ask(Command(kApplyConfig));
    ASSERT_TRUE(applied);
    EXPECT_EQ(Field<std::uint16_t>(*applied, 2), 0);

    // With an empty pause the polls run back to back, so the format ends after a set number of
    // unanswered polls, not after some time.
    EXPECT_TRUE(rec.Format(5, [] {}));
    listed = rec.List(&status);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(KClose(type_, number_), KADC_OK);
}

// Names the instances after the path, so results show SimulatedDevice or ModuleDriver.
INSTANTIATE_TEST_SUITE_P(BothPaths, RecorderKadcTest,
                         ::testing::Values(Path::SimulatedDevice, Path::ModuleDriver),
                         [](const auto& param) {
                             return param.param == Path::SimulatedDevice ? "SimulatedDevice"
                                                                         : "ModuleDriver";
                         });

// Plain fixture tests that run only on the simulated device; they pass the path to Declare
// themselves and never call GetParam.
class RecorderSimDeviceTest : public RecorderKadcTest {};

// Faults set in the configuration reach the client as the recorder sends them.
TEST_F(RecorderSimDeviceTest, FaultsFromTheConfiguration) {
    // Requests are counted in the order the recorder gets them: StatusFor answers one command code
    // with status 3, request 3 comes 50 ms late (the 30000 reply wait covers that), the listing
    // gains an injected ../x entry, and the second upload chunk is refused.
    ASSERT_NO_FATAL_FAILURE(
        Declare(Path::SimulatedDevice, {"StatusFor=272:3", "RefuseChunk=2", "LateRequest=3",
                                        "LateMs=50", "ReplyWait=30000", "BadEntry=dotdot"}));
    WriteFile(card_ + "/A.BIN", "abc");
    ASSERT_EQ(KOpen(type_, number_), KADC_OK);
    RecorderClient rec(type_, number_);
    // Request 1: the refused download.
    const auto refused = rec.Ask(Command(kReadFile, "A.BIN"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(Field<std::uint16_t>(*refused, 2), 3);
    // Requests 2 and 3: the listing's reply comes late but within the wait,
    // and names the hostile entry.
    ASSERT_TRUE(rec.Ask(Command(kGetTime)));
    const auto listed = rec.List();
    ASSERT_TRUE(listed);
    // The real A.BIN plus the injected entry make two entries; if the count is wrong, the first
    // name is printed.
    ASSERT_EQ(listed->size(), 2u) << listed->front().name;
    EXPECT_EQ(listed->back().name, "../x");
    // The second chunk of an upload is refused as a failed send.
    EXPECT_EQ(rec.Upload("U.BIN", Pattern(1200, 1)), std::nullopt);
    EXPECT_FALSE(fs::exists(card_ + "/U.BIN"));
}

// A forked child shares the environment that SetUp wrote, so it reaches the same recorder; it sets
// the clock and one settings byte, then holds the command lock while the parent tries to take it.
TEST_F(RecorderSimDeviceTest, AnotherProcessSharesTheRecorderAndHoldsItsLock) {
    ASSERT_NO_FATAL_FAILURE(Declare(Path::SimulatedDevice));
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Type 16, number 0 is the device that Declare sets up for SimulatedDevice.
        RecorderClient other(16, 0);
        RecorderBlock settings = Command(kWriteSettings);
        settings[8 + 70] = 77;
        // Each step runs only if the one before it succeeded; SetClock and Ask take and drop the
        // lock themselves, and the final KExclusive1Open keeps the lock until the child ends.
        const bool ok = KOpen(16, 0) == KADC_OK && other.SetClock(2031, 1, 2, 3, 4, 5) &&
                        other.Ask(settings) && KExclusive1Open(16, 0) == KADC_OK;
        const char c = ok ? 'y' : 'n';
        (void)!write(toParent[1], &c, 1);
        // Blocks until the parent has seen its own lock attempt refused.
        char go = 0;
        (void)!read(toChild[0], &go, 1);
        // _exit ends the forked copy without running the test framework's exit handlers.
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(toParent[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    ASSERT_EQ(KOpen(16, 0), KADC_OK);
    // The child still holds the lock, so this attempt is refused.
    EXPECT_EQ(KExclusive1Open(16, 0), KADC_E_LOCKED);
    const char go = 1;
    ASSERT_EQ(write(toChild[1], &go, 1), 1);
    int status = 0;
    // Each RecorderClient call takes the lock, so the reads below can only run once the child has
    // exited.
    waitpid(child, &status, 0);
    RecorderClient rec(16, 0);
    const auto clock = rec.ReadClock();
    ASSERT_TRUE(clock);
    // The year and month are the ones the child set, seen from this process.
    EXPECT_EQ((*clock)[0], 2031);
    EXPECT_EQ((*clock)[1], 1);
    const auto read = rec.Ask(Command(kReadSettings));
    ASSERT_TRUE(read);
    // The byte the child wrote at settings offset 70 is read back here.
    EXPECT_EQ((*read)[8 + 70], 77);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        close(fd);
}

}  // namespace
}  // namespace sim::recorder::testing
