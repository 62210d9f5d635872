// The recorder link and exchanges over both of KADC's roads to a simulated
// recorder (a simulated local device, and the real module driver library with
// the module simulator program): the whole front end end to end, then the
// recorder's faults as the link meets them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "recorder_paths.h"
#include "velkor/devicemanager/recorder/kadc_link.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/platform/clock.h"

namespace velkor::recorder {
namespace {

namespace fs = std::filesystem;
using ::sim::recorder::testing::Path;
using ::sim::recorder::testing::Pattern;
using ::sim::recorder::testing::RecorderKadcTest;

std::string Bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> Names(const card_directory& d) {
    std::vector<std::string> names;
    for (const auto& f : d.files)
        names.push_back(f.name);
    std::sort(names.begin(), names.end());
    return names;
}

class LinkRoads : public RecorderKadcTest {
protected:
    void SetUp() override {
        RecorderKadcTest::SetUp();
        velkor::strings::set_language(velkor::strings::language::neutral);
        pc_ = fs::path(card_).parent_path() / "pc";
        fs::create_directories(pc_);
    }
    fs::path pc_;
};

TEST_P(LinkRoads, TheWholeFrontEnd) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"REC00001.ANA", Pattern(50'000, 1)},
        {"CONFIG.PAR", Pattern(80, 2)},
        {"CALIBR.CFG", "ch1\r\nV\r\n1\r\n0\r\n1\r\n"},
        {"EDGE.BIN", Pattern(504, 3)},
        {"EMPTY.BIN", ""},
    };
    for (const auto& [name, bytes] : files)
        ::velkor::testing::WriteFile(fs::path(card_) / name, bytes);
    ASSERT_NO_FATAL_FAILURE(Declare(GetParam(), {"FormatPolls=1"}));

    kadc_link link(type_, number_);
    ASSERT_TRUE(link.Open());
    const auto set = link.SetClockFromPc();
    ASSERT_TRUE(set.has_value());
    EXPECT_GE(set->year, 2024);
    const auto read = link.ReadClock();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->year, set->year);

    const card_directory listed = link.ReadDirectory();
    ASSERT_EQ(listed.status, directory_status::ok);
    EXPECT_GT(listed.capacity_sectors, 0u);
    std::vector<std::string> want;
    for (const auto& f : files)
        want.push_back(f.first);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(listed), want);

    // Every file comes over byte for byte, over an older copy too.
    ::velkor::testing::WriteFile(pc_ / "REC00001.ANA", "an older copy");
    for (const auto& [name, bytes] : files) {
        const transfer_result r = link.Download(pc_, name, nullptr);
        ASSERT_TRUE(r.ok()) << name << ": " << r.reason;
        EXPECT_EQ(r.bytes, bytes.size()) << name;
        EXPECT_TRUE(Bytes(pc_ / name) == bytes) << name;
    }

    const std::string upload = Pattern(504 * 3 + 11, 4);
    ::velkor::testing::WriteFile(pc_ / "measurement.txt", upload);
    const transfer_result sent = link.Upload(pc_ / "measurement.txt", "MEASURE~.TXT", nullptr);
    ASSERT_TRUE(sent.ok()) << sent.reason;
    EXPECT_TRUE(Bytes(fs::path(card_) / "MEASURE~.TXT") == upload);

    EXPECT_TRUE(link.Delete("MEASURE~.TXT").ok());
    EXPECT_FALSE(fs::exists(fs::path(card_) / "MEASURE~.TXT"));
    link.Delete("config.par");  // protected: never sent
    EXPECT_TRUE(fs::exists(fs::path(card_) / "CONFIG.PAR"));
    EXPECT_TRUE(link.Apply().ok());

    kadc_exchanges exchanges(type_, number_);
    settings_bytes block{};
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 3 + 1);
    profile_bytes profile{};
    for (std::size_t i = 0; i < profile.size(); ++i)
        profile[i] = static_cast<std::uint8_t>(i * 5 + 2);
    link.Close();  // the dialogs open the device themselves
    ASSERT_TRUE(exchanges.WriteSettings(block));
    settings_bytes block_back{};
    ASSERT_TRUE(exchanges.ReadSettings(block_back));
    EXPECT_EQ(block_back, block);
    ASSERT_TRUE(exchanges.WriteProfile(2, 4, profile));
    profile_bytes profile_back{};
    ASSERT_TRUE(exchanges.ReadProfile(2, 4, profile_back));
    EXPECT_EQ(profile_back, profile);
    ASSERT_TRUE(link.Open());

    ASSERT_TRUE(link.Format().ok());
    const card_directory after = link.ReadDirectory();
    EXPECT_TRUE(after.files.empty());
    link.Close();
}

// The KADC calls of the process, counting the polls sent.
class counting_calls final : public IKadcCalls {
public:
    std::int32_t KOpen(std::int32_t t, std::int32_t d) override { return real_.KOpen(t, d); }
    std::int32_t KClose(std::int32_t t, std::int32_t d) override { return real_.KClose(t, d); }
    std::int32_t KExclusive1Open(std::int32_t t, std::int32_t d) override {
        return real_.KExclusive1Open(t, d);
    }
    std::int32_t KExclusive1Close(std::int32_t t, std::int32_t d) override {
        return real_.KExclusive1Close(t, d);
    }
    std::int32_t KSendCommand(std::int32_t t, std::int32_t d, void* block,
                              std::uint32_t* size) override {
        std::uint16_t code = 0;
        std::memcpy(&code, block, sizeof code);
        if (code == SR_CMD_POLL)
            ++polls;
        return real_.KSendCommand(t, d, block, size);
    }
    std::int32_t KReceiveCommand(std::int32_t t, std::int32_t d, void* block,
                                 std::uint32_t* size) override {
        return real_.KReceiveCommand(t, d, block, size);
    }
    int polls = 0;

private:
    IKadcCalls& real_ = RealKadcCalls();
};

// A format the recorder never confirms ends within the format's limit on
// both roads. The simulated device says at once that no reply is there (the
// minute passes on a virtual clock); on the modules' road every unanswered
// poll takes the reply limit (3 s here), in real time, so a shorter limit
// keeps the test short: 720 s were spent there for a minute's 60 polls.
TEST_P(LinkRoads, AFormatNeverConfirmedEndsWithinItsLimit) {
    ASSERT_NO_FATAL_FAILURE(Declare(GetParam(), {"FormatNeverEnds=1"}, {"ReplyTimeout=2000"}));
    velkor::platform::VirtualClock virtual_clock;
    counting_calls calls;
    kadc_options options;
    options.calls = &calls;
    int most_polls = kFormatPolls;
    if (GetParam() == Path::SimulatedDevice) {
        options.clock = &virtual_clock;
    } else {
        options.format_limit = std::chrono::seconds(10);
        most_polls = 2;  // each round: 1 s pause and at least 3 s without an answer
    }
    kadc_link link(type_, number_, options);
    ASSERT_TRUE(link.Open());
    const transfer_result r = link.Format();
    EXPECT_EQ(r.status, transfer_status::unconfirmed) << r.reason;
    EXPECT_GE(calls.polls, 1);
    EXPECT_LE(calls.polls, most_polls);
    link.Close();
}

// The recorder wrote on after the page listed the card: the file comes over
// whole, as the card has it when the copy starts (and so does one that
// shrank).
TEST_P(LinkRoads, AFileThatChangedAfterTheListingIsCopiedWhole) {
    const fs::path card_file = fs::path(card_) / "REC.ANA";
    ::velkor::testing::WriteFile(card_file, Pattern(5000, 7));
    ASSERT_NO_FATAL_FAILURE(Declare(GetParam()));
    kadc_link link(type_, number_);
    ASSERT_TRUE(link.Open());
    const card_directory shown = link.ReadDirectory();
    ASSERT_EQ(shown.files.size(), 1u);
    EXPECT_EQ(shown.files[0].size, 5000u);
    for (const std::size_t now : {5700u, 3000u}) {
        const std::string bytes = Pattern(now, 8);
        ::velkor::testing::WriteFile(card_file, bytes);
        const transfer_result r = link.Download(pc_, "REC.ANA", nullptr);
        ASSERT_TRUE(r.ok()) << now << ": " << r.reason;
        EXPECT_EQ(r.bytes, now);
        EXPECT_TRUE(Bytes(pc_ / "REC.ANA") == bytes) << now;
    }
    link.Close();
}

// A card folder with names equal without case: the card lists one of each,
// a download of a listed name brings that file's bytes, and the name of the
// one left off is refused without a byte of the other reaching the PC.
TEST_P(LinkRoads, NamesEqualWithoutCaseBringOnlyTheNamedFilesBytes) {
    const fs::path card(card_);
    struct Twin {
        std::string listed, leftOut;
        std::string listedBytes, leftOutBytes;
    };
    const Twin twins[] = {
        {"DATA.TXT", "data.txt", Pattern(5000, 11), Pattern(5000, 12)},
        {"REC1.DAT", "rec1.dat", Pattern(5000, 13), Pattern(3000, 14)},
    };
    for (const Twin& t : twins) {
        ::velkor::testing::WriteFile(card / t.listed, t.listedBytes);
        ::velkor::testing::WriteFile(card / t.leftOut, t.leftOutBytes);
    }
    ASSERT_NO_FATAL_FAILURE(Declare(GetParam()));
    kadc_link link(type_, number_);
    ASSERT_TRUE(link.Open());
    EXPECT_EQ(Names(link.ReadDirectory()), (std::vector<std::string>{"DATA.TXT", "REC1.DAT"}));
    for (const Twin& t : twins) {
        SCOPED_TRACE(t.leftOut);
        const transfer_result got = link.Download(pc_, t.listed, nullptr);
        ASSERT_TRUE(got.ok()) << got.reason;
        EXPECT_TRUE(Bytes(pc_ / t.listed) == t.listedBytes);
        const transfer_result refused = link.Download(pc_, t.leftOut, nullptr);
        EXPECT_EQ(refused.status, transfer_status::refused) << refused.reason;
        EXPECT_FALSE(fs::exists(pc_ / t.leftOut));
        EXPECT_TRUE(Bytes(card / t.leftOut) == t.leftOutBytes);
    }
    link.Close();
}

// A recorder that sends on without end is stopped one chunk past the size
// the card lists for the file, not at 4 GB; the PC keeps its older copy and
// no temporary file is left beside it.
TEST_P(LinkRoads, ADownloadPastItsListedSizeIsStoppedAsBroken) {
    ::velkor::testing::WriteFile(fs::path(card_) / "REC.ANA", Pattern(3000, 5));
    ::velkor::testing::WriteFile(pc_ / "REC.ANA", "the PC's older copy");
    ASSERT_NO_FATAL_FAILURE(Declare(GetParam(), {"EndlessDownload=1"}));
    kadc_options options;
    options.max_download_bytes = 16 << 20;  // a bound to stop at should the listing not be one
    kadc_link link(type_, number_, options);
    ASSERT_TRUE(link.Open());
    const transfer_result r = link.Download(pc_, "REC.ANA", nullptr);
    EXPECT_EQ(r.status, transfer_status::failed);
    EXPECT_LE(r.bytes, 3000u + 504u);
    EXPECT_EQ(r.reason,
              "The recorder sent more than the 3000 bytes the card lists for the file: the answer "
              "is broken, the file on the PC is unchanged");
    EXPECT_EQ(Bytes(pc_ / "REC.ANA"), "the PC's older copy");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(pc_))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"REC.ANA"});
    link.Close();
}

INSTANTIATE_TEST_SUITE_P(BothRoads, LinkRoads,
                         ::testing::Values(Path::SimulatedDevice, Path::ModuleDriver),
                         [](const auto& p) {
                             return p.param == Path::SimulatedDevice ? "SimulatedDevice"
                                                                     : "ModuleDriver";
                         });

// The recorder's faults as the link meets them: each is refused or reported,
// the PC's older file stays, and nothing unsafe reaches the PC folder.
TEST_F(LinkRoads, TheRecordersFaultsAreRefusedOrReported) {
    const std::string recording = Pattern(3000, 5);
    const std::string older = "the PC's older copy";
    struct Case {
        const char* key;
        const char* what;
    };
    const Case cases[] = {
        {"ChunkLength=600", "a data reply longer than its payload"},
        {"EndlessDownload=1", "chunk replies without end"},
        {"StatusFor=272:3", "a download refused"},
        {"DropRequest=2", "a listing never answered"},
        {"DropRequest=3", "a download never answered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::velkor::testing::WriteFile(fs::path(card_) / "REC.ANA", recording);
        ::velkor::testing::WriteFile(pc_ / "REC.ANA", older);
        ASSERT_NO_FATAL_FAILURE(Declare(Path::SimulatedDevice, {c.key}));
        kadc_options options;
        options.max_download_bytes = 1 << 20;
        kadc_link link(type_, number_, options);
        ASSERT_TRUE(link.Open());
        link.ReadClock();  // request 1
        const transfer_result r = link.Download(pc_, "REC.ANA", nullptr);
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.reason.empty());
        EXPECT_EQ(Bytes(pc_ / "REC.ANA"), older);
        link.Close();
        for (const auto& e : fs::directory_iterator(pc_))
            EXPECT_EQ(e.path().filename(), "REC.ANA") << "nothing else is left behind";
    }

    // A listing that names a file outside the card lists the rest only.
    ASSERT_NO_FATAL_FAILURE(Declare(Path::SimulatedDevice, {"BadEntry=dotdot"}));
    {
        kadc_link link(type_, number_);
        ASSERT_TRUE(link.Open());
        const card_directory d = link.ReadDirectory();
        EXPECT_EQ(Names(d), (std::vector<std::string>{"REC.ANA"}));
        link.Close();
    }

    // Refusals of the directory reach the page as such.
    for (const auto& [key, status] :
         {std::pair{"DirectoryStatus=1", directory_status::empty_card},
          std::pair{"DirectoryStatus=2", directory_status::unsupported_format}}) {
        ASSERT_NO_FATAL_FAILURE(Declare(Path::SimulatedDevice, {key}));
        kadc_link link(type_, number_);
        ASSERT_TRUE(link.Open());
        EXPECT_EQ(link.ReadDirectory().status, status) << key;
        link.Close();
    }

    // An upload stops at the refused chunk; the card keeps no part of it.
    ASSERT_NO_FATAL_FAILURE(Declare(Path::SimulatedDevice, {"RefuseChunk=2"}));
    {
        ::velkor::testing::WriteFile(pc_ / "UP.BIN", Pattern(504 * 4, 6));
        kadc_link link(type_, number_);
        ASSERT_TRUE(link.Open());
        const transfer_result r = link.Upload(pc_ / "UP.BIN", "UP.BIN", nullptr);
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(fs::exists(fs::path(card_) / "UP.BIN"));
        link.Close();
    }

    // A format that never ends is not confirmed, never a success (on a clock
    // that runs the minute of polls at once): the card may be erased.
    ASSERT_NO_FATAL_FAILURE(Declare(Path::SimulatedDevice, {"FormatNeverEnds=1"}));
    {
        velkor::platform::VirtualClock clock;
        kadc_options options;
        options.clock = &clock;
        kadc_link link(type_, number_, options);
        ASSERT_TRUE(link.Open());
        const transfer_result r = link.Format();
        EXPECT_EQ(r.status, transfer_status::unconfirmed);
        link.Close();
    }
}

}  // namespace
}  // namespace velkor::recorder
