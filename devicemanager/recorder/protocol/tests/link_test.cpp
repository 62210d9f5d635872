// The recorder exchanges over a scripted KADC: the call frames with their
// pauses, every command's request and evaluation, and the faults — refusals,
// time-outs, broken and late replies, unsafe names, interrupted transfers, the
// command lock held elsewhere and the bounded waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fake_kadc.h"
#include "velkor/devicemanager/recorder/download_files.h"
#include "velkor/devicemanager/recorder/kadc_link.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/testing/FifoTrap.h"

namespace velkor::recorder {
namespace {

namespace fs = std::filesystem;
using testing::fake_kadc;
using testing::kLocked;
using testing::kTimeout;
using testing::logging_clock;
using testing::Reply;
using calls = std::vector<std::string>;

// The type and DSP index every link and exchange in this file is built with; fake_kadc records the
// calls whatever their values.
constexpr int kType = 14;
constexpr int kDsp = 0;
// The reply that ends a file's data: any code but 272 and 273.
constexpr std::uint16_t kEndOfFile = 274;

// Byte i is seed + 7i modulo 256, e.g. seed 1 gives 1, 8, 15, 22, ...; because 7 is odd the
// pattern repeats only every 256 bytes, and different seeds make old and new file contents tell
// apart.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// A missing file yields an empty vector, because the stream fails and the iterator starts at its
// end.
std::vector<std::uint8_t> ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    // The ofstream truncates, so a row that rewrites the old file starts from exactly these bytes.
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Everything in a folder, by name.
std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // Sorted, so the comparisons do not depend on the order in which the directory is iterated.
    std::sort(names.begin(), names.end());
    return names;
}

// Drops everything before the first command lock: the tests look at one
// exchange of an open link.
calls FromLock(const calls& all) {
    // With no lock call at all, find returns end and the result is empty, so such a call list
    // compares unequal to any expected frame.
    const auto it = std::find(all.begin(), all.end(), "KExclusive1Open");
    return calls(it, all.end());
}

// Logs each callback as text, with Step's byte count cumulative. stop_after counts Steps down and
// requests a stop on source when it reaches zero; 0 never stops because the && short-circuits.
// E.g. stop_after 2 stops during the second Step.
struct recording_progress final : ITransferProgress {
    void Begin() override { log.push_back("begin"); }
    void Step(const std::string& name, std::uint64_t bytes) override {
        log.push_back(name + " " + std::to_string(bytes));
        if (stop_after && --stop_after == 0)
            source.request_stop();
    }
    void End() override { log.push_back("end"); }
    std::vector<std::string> log;
    int stop_after = 0;
    std::stop_source source;
};

class Base : public ::testing::Test {
protected:
    // Each test gets a folder named after the pid and the test, so parallel runs and tests never
    // share files; remove_all first clears what a crashed earlier run left.
    void SetUp() override {
        velkor::strings::set_language(velkor::strings::language::neutral);
        folder_ = fs::temp_directory_path() /
                  ("recorder-link-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Sends every KADC call and every pause through the test's fake_kadc and logging_clock, so
    // pauses appear as "sleep N" in the same call log as the sends and receives.
    kadc_options Options() {
        kadc_options o;
        o.calls = &kadc_;
        o.clock = &clock_;
        return o;
    }

    // Declared before clock_ so it is built first; clock_ is constructed from it and logs its
    // pauses into it.
    fake_kadc kadc_;
    logging_clock clock_{kadc_};
    fs::path folder_;
};

// --- The dialogs' self-contained exchanges --------------------------------------------

class Exchanges : public Base {
protected:
    // Built from Options() in the member initializer, after Base's members exist, so it uses this
    // test's kadc_ and clock_.
    kadc_exchanges ex_{kType, kDsp, Options()};
};

// A dialog exchange is a whole frame on its own: KOpen, lock, one 5 ms pause, one request and one
// reply, then unlock and KClose. The request has length 0 and status 0, and every buffer handed to
// the fake is 512 bytes.
TEST_F(Exchanges, SettingsReadFrameAndBlock) {
    const auto settings = Pattern(kSettingsBlockSize);
    kadc_.Queue(Reply(SR_CMD_READ_SETTINGS, 0, 0, settings));
    settings_bytes out{};
    ASSERT_TRUE(ex_.ReadSettings(out));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), settings.begin()));
    EXPECT_EQ(kadc_.Calls(), (calls{"KOpen", "KExclusive1Open", "sleep 5", "send 305", "receive",
                                    "KExclusive1Close", "KClose"}));
    const auto sent = kadc_.Sent().at(0);
    EXPECT_EQ(sent.Length(), 0u);
    EXPECT_EQ(sent.Status(), 0);
    for (auto s : kadc_.sizes_seen)
        EXPECT_EQ(s, 512u);
}

// The settings block travels inside the request from byte 8; the byte right after it stays zero,
// so nothing is written past the block.
TEST_F(Exchanges, SettingsWritePutsTheBlockAtEight) {
    const auto settings = Pattern(kSettingsBlockSize, 9);
    settings_bytes in{};
    std::copy(settings.begin(), settings.end(), in.begin());
    kadc_.Queue(Reply(SR_CMD_WRITE_SETTINGS));
    ASSERT_TRUE(ex_.WriteSettings(in));
    const auto sent = kadc_.Sent().at(0);
    EXPECT_EQ(sent.Code(), SR_CMD_WRITE_SETTINGS);
    EXPECT_EQ(sent.Length(), 0u);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), sent.data() + 8));
    EXPECT_EQ(sent.bytes[8 + 72], 0);

    // A reply status of 1 turns the write into a failure.
    kadc_.Queue(Reply(SR_CMD_WRITE_SETTINGS, 1));
    EXPECT_FALSE(ex_.WriteSettings(in));
}

// Each row fails at a later stage, and the expected calls show what is closed: even a failed KOpen
// is followed by KClose, a refused lock by KExclusive1Close, and a failed send skips the receive.
TEST_F(Exchanges, FailuresEndTheFrameAndCloseWhatWasOpened) {
    struct row {
        const char* what;
        std::int32_t open_rc, lock_rc, send_rc;
        std::optional<SR_COMMAND_BLOCK> reply;
        calls expected;
    } rows[] = {
        {"open fails", 1, 0, 0, Reply(305), {"KOpen", "KClose"}},
        {"lock fails",
         0,
         kLocked,
         0,
         Reply(305),
         {"KOpen", "KExclusive1Open", "KExclusive1Close", "KClose"}},
        {"send fails",
         0,
         0,
         13,
         Reply(305),
         {"KOpen", "KExclusive1Open", "sleep 5", "send 305", "KExclusive1Close", "KClose"}},
        {"time-out",
         0,
         0,
         0,
         std::nullopt,
         {"KOpen", "KExclusive1Open", "sleep 5", "send 305", "receive", "KExclusive1Close",
          "KClose"}},
        {"refused",
         0,
         0,
         0,
         Reply(305, 1, 0, Pattern(72)),
         {"KOpen", "KExclusive1Open", "sleep 5", "send 305", "receive", "KExclusive1Close",
          "KClose"}},
    };
    for (const auto& r : rows) {
        fake_kadc k;
        logging_clock c{k};
        k.open_rc = r.open_rc;
        k.lock_rc = r.lock_rc;
        // The lambda holds r by reference; r outlives ex, which is destroyed at the end of this
        // iteration.
        k.send_rc = [&](const SR_COMMAND_BLOCK&, std::size_t) { return r.send_rc; };
        k.Queue(r.reply);
        kadc_exchanges ex(kType, kDsp, {&k, &c});
        settings_bytes out;
        // Filled with 0x55 so the check below proves a failed read clears the output instead of
        // leaving it as it was.
        out.fill(0x55);
        EXPECT_FALSE(ex.ReadSettings(out)) << r.what;
        EXPECT_EQ(out, settings_bytes{}) << r.what;
        EXPECT_EQ(k.Calls(), r.expected) << r.what;
    }
}

// Unlike the settings frame, a profile read pauses 5 ms after every step from KOpen to the
// receive. The request carries the two indices as 16-bit values at bytes 8 and 10.
TEST_F(Exchanges, ProfileReadWithItsPauses) {
    const auto profile = Pattern(kProfileSize, 3);
    kadc_.Queue(Reply(SR_CMD_READ_PROFILE, 0, 0, profile));
    profile_bytes out{};
    ASSERT_TRUE(ex_.ReadProfile(2, 4, out));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), profile.begin()));
    EXPECT_EQ(kadc_.Calls(),
              (calls{"KOpen", "sleep 5", "KExclusive1Open", "sleep 5", "send 313", "sleep 5",
                     "receive", "sleep 5", "KExclusive1Close", "KClose"}));
    const auto sent = kadc_.Sent().at(0);
    EXPECT_EQ(sent.U16(8), 2);
    EXPECT_EQ(sent.U16(10), 4);
}

// The indices sit at 8 and 10 as for a read, the profile follows from byte 12, and the byte after
// it stays zero.
TEST_F(Exchanges, ProfileWritePutsTheProfileAtTwelve) {
    const auto profile = Pattern(kProfileSize, 5);
    profile_bytes in{};
    std::copy(profile.begin(), profile.end(), in.begin());
    kadc_.Queue(Reply(SR_CMD_WRITE_PROFILE));
    ASSERT_TRUE(ex_.WriteProfile(1, 3, in));
    const auto sent = kadc_.Sent().at(0);
    EXPECT_EQ(sent.Code(), SR_CMD_WRITE_PROFILE);
    EXPECT_EQ(sent.U16(8), 1);
    EXPECT_EQ(sent.U16(10), 3);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), sent.data() + 12));
    EXPECT_EQ(sent.bytes[12 + 188], 0);
}

// Only rows 0 to 2 and columns 0 to 4 are accepted; 3, 5 and -1 fail before any KADC call, and a
// failed read still clears the output.
TEST_F(Exchanges, ProfileFaults) {
    profile_bytes out;
    out.fill(1);
    // Outside the 3 x 5 profiles: nothing is sent.
    EXPECT_FALSE(ex_.ReadProfile(3, 0, out));
    EXPECT_FALSE(ex_.ReadProfile(0, 5, out));
    EXPECT_FALSE(ex_.WriteProfile(-1, 0, out));
    EXPECT_TRUE(kadc_.Calls().empty());
    EXPECT_EQ(out, profile_bytes{});
    // A refusal is no profile.
    kadc_.Queue(Reply(SR_CMD_READ_PROFILE, 3, 0, Pattern(188)));
    EXPECT_FALSE(ex_.ReadProfile(0, 0, out));
    EXPECT_EQ(out, profile_bytes{});
    // An unanswered write fails.
    kadc_.Queue(std::nullopt);
    EXPECT_FALSE(ex_.WriteProfile(0, 0, out));
    // A refused write stored nothing.
    kadc_.Queue(Reply(SR_CMD_WRITE_PROFILE, 2));
    EXPECT_FALSE(ex_.WriteProfile(0, 0, out));
}

// Replies whose code is not the request's are skipped: here the late clock reply is passed over
// and the settings reply read.
TEST_F(Exchanges, LateRepliesAreNotTakenForTheAnswer) {
    // A clock reply that came too late for its own exchange, then ours.
    kadc_.Queue(Reply(SR_CMD_GET_TIME, 0, 0, Pattern(72, 0x40)));
    kadc_.Queue(Reply(SR_CMD_READ_SETTINGS, 0, 0, Pattern(72, 0x10)));
    settings_bytes out{};
    ASSERT_TRUE(ex_.ReadSettings(out));
    EXPECT_EQ(out[0], 0x10);
    // Only foreign replies, more than the bound: no answer.
    for (int i = 0; i < kMaxStrayReplies + 1; ++i)
        kadc_.Queue(Reply(SR_CMD_GET_TIME));
    kadc_.Queue(Reply(SR_CMD_READ_SETTINGS));
    EXPECT_FALSE(ex_.ReadSettings(out));
    EXPECT_EQ(kadc_.RepliesLeft(), 1u);
}

// --- The page's link -------------------------------------------------------------------

class Link : public Base {
protected:
    // Every Link test starts with the link already open, so its call log begins with KOpen and
    // FromLock drops that.
    void SetUp() override {
        Base::SetUp();
        clock_.SetWall(std::chrono::system_clock::from_time_t(1'700'000'000));  // 22:13:20 UTC
        ASSERT_TRUE(link_.Open());
    }
    // The codes of the requests sent.
    std::vector<int> Codes() {
        std::vector<int> codes;
        for (const auto& b : kadc_.Sent())
            codes.push_back(b.Code());
        return codes;
    }
    kadc_link link_{kType, kDsp, Options()};
};

// Open on an open link succeeds without a second KOpen, and a second Close adds no KClose: one
// KOpen and one KClose in all. A failed KOpen leaves the link closed.
TEST_F(Link, OpenHoldsOneKOpenUntilClose) {
    EXPECT_TRUE(link_.IsOpen());
    EXPECT_TRUE(link_.Open());
    link_.Close();
    link_.Close();
    EXPECT_FALSE(link_.IsOpen());
    EXPECT_EQ(kadc_.Calls(), (calls{"KOpen", "KClose"}));
    kadc_.open_rc = 1;
    EXPECT_FALSE(link_.Open());
    EXPECT_FALSE(link_.IsOpen());
}

// A reply of the given code carrying clock fields at 8, 12, 14 and 16; ClockReadAndSet shows it
// reads as 2021-03-15 12:34:56 under TZ=UTC.
SR_COMMAND_BLOCK ClockReply(std::uint16_t code) {
    SR_COMMAND_BLOCK b = Reply(code);
    b.SetU16(8, 0x645C);  // 12:34:56
    b.SetU16(12, 15);
    b.SetU16(14, 3);
    b.SetU16(16, 41);
    return b;
}

// On an open link a clock read is only lock, request 264, one reply and unlock: no KOpen and no
// pauses, unlike the dialog exchanges.
TEST_F(Link, ClockReadAndSet) {
    kadc_.Queue(ClockReply(SR_CMD_GET_TIME));
    EXPECT_EQ(link_.ReadClock(), (recorder_time{2021, 3, 15, 12, 34, 56}));  // TZ=UTC
    EXPECT_EQ(FromLock(kadc_.Calls()),
              (calls{"KExclusive1Open", "send 264", "receive", "KExclusive1Close"}));

    clock_.SetWall(std::chrono::system_clock::from_time_t(1'765'670'398));  // 2025-12-13 23:59:58
    kadc_.Queue(ClockReply(SR_CMD_SET_TIME));
    // SetClockFromPc returns the time the reply carries, here ClockReply's, not the PC time it
    // sent.
    EXPECT_EQ(link_.SetClockFromPc(), (recorder_time{2021, 3, 15, 12, 34, 56}));
    // The request carries the PC wall time set above in the fields at 8 (32 bits), 12, 14 and 16,
    // checked against fixed values.
    const auto request = kadc_.Sent().back();
    EXPECT_EQ(request.Code(), SR_CMD_SET_TIME);
    EXPECT_EQ(request.U32(8), 98'042u);
    EXPECT_EQ(request.U16(12), 13);
    EXPECT_EQ(request.U16(14), 12);
    EXPECT_EQ(request.U16(16), 45);
}

// Each row runs on a fresh fake_kadc. The reply status is ignored when the record holds a valid
// date, a record with no valid time gives nothing, and a late 261 reply is skipped before the
// clock reply.
TEST_F(Link, ClockFaults) {
    struct row {
        const char* what;
        std::int32_t lock_rc;
        std::vector<std::optional<SR_COMMAND_BLOCK>> replies;
        std::optional<recorder_time> expected;
        int sends;
    } rows[] = {
        {"time-out", 0, {std::nullopt}, std::nullopt, 1},
        {"refused", 0, {Reply(264, 1)}, std::nullopt, 1},
        // The status is not evaluated: a record with a date is the clock.
        {"a status with a clock record",
         0,
         {[] {
             SR_COMMAND_BLOCK b = ClockReply(264);
             b.SetStatus(1);
             return b;
         }()},
         recorder_time{2021, 3, 15, 12, 34, 56},
         1},
        {"no valid time", 0, {Reply(264)}, std::nullopt, 1},
        {"late reply first",
         0,
         {Reply(261), ClockReply(264)},
         recorder_time{2021, 3, 15, 12, 34, 56},
         1},
        // A lock the device does not offer is no reason to stop; another
        // program holding it is.
        {"lock unsupported", 6, {ClockReply(264)}, recorder_time{2021, 3, 15, 12, 34, 56}, 1},
        {"lock held elsewhere", kLocked, {ClockReply(264)}, std::nullopt, 0},
    };
    for (const auto& r : rows) {
        fake_kadc k;
        logging_clock c{k};
        k.lock_rc = r.lock_rc;
        for (const auto& reply : r.replies)
            k.Queue(reply);
        kadc_link link(kType, kDsp, {&k, &c});
        ASSERT_TRUE(link.Open());
        EXPECT_EQ(link.ReadClock(), r.expected) << r.what;
        EXPECT_EQ(k.Sent().size(), static_cast<std::size_t>(r.sends)) << r.what;
        const auto all = k.Calls();
        // KExclusive1Close follows only a lock that was taken: once for lock code 0, never for the
        // unsupported or held lock.
        EXPECT_EQ(std::count(all.begin(), all.end(), "KExclusive1Close"), r.lock_rc == 0 ? 1 : 0)
            << r.what;
    }
}

// For type 10 the clock read returns the wall time set on the clock, 2023-11-14 22:13:20, not the
// 2021 date of the queued reply.
TEST_F(Link, ClockOfTypeTenIsThePcTime) {
    fake_kadc k;
    logging_clock c{k};
    c.SetWall(std::chrono::system_clock::from_time_t(1'700'000'000));
    k.Queue(ClockReply(SR_CMD_GET_TIME));
    kadc_link link(10, 1, {&k, &c});
    link.Open();
    EXPECT_EQ(link.ReadClock(), (recorder_time{2023, 11, 14, 22, 13, 20}));
}

// --- Directory

std::vector<std::uint8_t> Entries(const std::vector<std::string>& names) {
    // Each name fills one 24-byte entry, cut to 16 bytes; sizes run 100, 101, ... in order and all
    // entries share one time and date, so a listing's sizes show each entry's position.
    std::vector<std::uint8_t> bytes;
    std::uint32_t size = 100;
    for (const auto& name : names) {
        SR_DIRECTORY_ENTRY e;
        std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 16), e.name.begin());
        e.size = size++;
        e.time = 0x645C;
        e.date = 0x526F;
        std::vector<std::uint8_t> one(24);
        e.Encode(std::span<std::uint8_t, 24>(one.data(), 24));
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// The first reply of a directory read: the length field gives the listing's byte count, the sector
// count sits at byte 8, and status defaults to 0.
SR_COMMAND_BLOCK Header(std::int32_t length, std::uint32_t sectors, std::uint16_t status = 0) {
    SR_COMMAND_BLOCK b = Reply(SR_CMD_READ_DIRECTORY, status, static_cast<std::uint32_t>(length));
    b.SetU32(8, sectors);
    return b;
}

// The listing bytes as chunk replies of 504 bytes.
void QueueChunks(fake_kadc& k, const std::vector<std::uint8_t>& listing) {
    // Splits the listing into replies of at most 504 bytes, e.g. 528 bytes become 504 and 24.
    for (std::size_t at = 0; at < listing.size(); at += 504) {
        const std::size_t n = std::min<std::size_t>(504, listing.size() - at);
        k.Queue(Reply(
            SR_CMD_READ_DIRECTORY, 0, static_cast<std::uint32_t>(n),
            std::vector<std::uint8_t>(listing.begin() + static_cast<std::ptrdiff_t>(at),
                                      listing.begin() + static_cast<std::ptrdiff_t>(at + n))));
    }
}

// A header of length 24 needs one chunk, so two receives follow the request; the 200 ms pause
// comes between send and first receive. The request is zero after its first two bytes, and the
// header's 1000 sectors show as a capacity of 872.
TEST_F(Link, DirectoryOfOneEntryReadsOneMoreReply) {
    kadc_.Queue(Header(24, 1000));
    QueueChunks(kadc_, Entries({"REC1.DAT"}));
    const auto dir = link_.ReadDirectory();
    EXPECT_EQ(dir.status, directory_status::ok);
    EXPECT_EQ(dir.capacity_sectors, 872u);
    ASSERT_EQ(dir.files.size(), 1u);
    EXPECT_EQ(dir.files[0].name, "REC1.DAT");
    EXPECT_EQ(dir.files[0].size, 100u);
    EXPECT_EQ(dir.files[0].time, (recorder_time{2021, 3, 15, 12, 34, 56}));
    EXPECT_EQ(FromLock(kadc_.Calls()), (calls{"KExclusive1Open", "send 261", "sleep 200", "receive",
                                              "receive", "KExclusive1Close"}));
    const auto request = kadc_.Sent().at(0);
    EXPECT_TRUE(std::all_of(request.bytes.begin() + 2, request.bytes.end(),
                            [](std::uint8_t b) { return b == 0; }));
}

TEST_F(Link, DirectoryCases) {
    // 22 names of 24 bytes make 528 bytes, more than one 504-byte chunk.
    std::vector<std::string> many;
    for (int i = 0; i < 22; ++i)
        many.push_back("F" + std::to_string(i) + ".BIN");
    const auto many_bytes = Entries(many);  // 528 bytes: two chunks
    struct row {
        const char* what;
        std::int32_t send_rc;
        std::vector<std::optional<SR_COMMAND_BLOCK>> replies;
        directory_status status;
        std::uint64_t capacity;
        std::size_t files;
        int receives;
    } rows[] = {
        {"length 505 reads two more replies", 0,
         [&] {
             std::vector<std::optional<SR_COMMAND_BLOCK>> r{Header(505, 1000)};
             r.push_back(
                 Reply(261, 0, 504,
                       std::vector<std::uint8_t>(many_bytes.begin(), many_bytes.begin() + 504)));
             r.push_back(
                 Reply(261, 0, 24,
                       std::vector<std::uint8_t>(many_bytes.begin() + 504, many_bytes.end())));
             return r;
         }(),
         directory_status::ok, 872, 21, 3},
        {"capacity 9 and status 1: empty card",
         0,
         {Header(24, 137, 1)},
         directory_status::empty_card,
         0,
         0,
         1},
        {"status 2: unsupported format",
         0,
         {Header(0, 0, 2)},
         directory_status::unsupported_format,
         0,
         0,
         1},
        {"another refusal with nothing to list is no empty card",
         0,
         {Header(0, 0, 4)},
         directory_status::refused,
         0,
         0,
         1},
        {"capacity 0 still reads the listing", 0,
         [&] {
             std::vector<std::optional<SR_COMMAND_BLOCK>> r{Header(24, 137, 3)};
             r.push_back(Reply(261, 0, 24, Entries({"A.BIN"})));
             return r;
         }(),
         directory_status::ok, 0, 1, 2},
        {"status 1 with a valid capacity is no refusal", 0,
         [&] {
             std::vector<std::optional<SR_COMMAND_BLOCK>> r{Header(24, 1000, 1)};
             r.push_back(Reply(261, 0, 24, Entries({"A.BIN"})));
             return r;
         }(),
         directory_status::ok, 872, 1, 2},
        {"no listing", 0, {Header(0, 1000)}, directory_status::ok, 0, 0, 1},
        {"send fails", 13, {Header(24, 1000)}, directory_status::failed, 0, 0, 0},
        {"header time-out", 0, {std::nullopt}, directory_status::failed, 0, 0, 1},
        {"a late reply before the header", 0,
         [&] {
             std::vector<std::optional<SR_COMMAND_BLOCK>> r{ClockReply(264), Header(24, 1000)};
             r.push_back(Reply(261, 0, 24, Entries({"A.BIN"})));
             return r;
         }(),
         directory_status::ok, 872, 1, 3},
        {"listing larger than the buffer",
         0,
         {Header(static_cast<std::int32_t>(kMaxListingBytes) + 24, 1000), Reply(261)},
         directory_status::failed,
         0,
         0,
         3},  // the chunk is drained up to the first time-out
        {"chunk time-out keeps what arrived", 0,
         [&] {
             std::vector<std::optional<SR_COMMAND_BLOCK>> r{Header(528, 1000)};
             r.push_back(
                 Reply(261, 0, 504,
                       std::vector<std::uint8_t>(many_bytes.begin(), many_bytes.begin() + 504)));
             r.push_back(std::nullopt);
             return r;
         }(),
         directory_status::failed, 872, 21, 3},
        {"unsafe names are dropped", 0,
         [&] {
             const auto bytes = Entries({"../x", "", "/etc", "ABCDEFGHIJKLMNOP", "OK.DAT", ".."});
             std::vector<std::optional<SR_COMMAND_BLOCK>> r{
                 Header(static_cast<std::int32_t>(bytes.size()), 1000)};
             r.push_back(Reply(261, 0, 144, bytes));
             return r;
         }(),
         directory_status::ok, 872, 1, 2},
    };
    for (const auto& r : rows) {
        fake_kadc k;
        logging_clock c{k};
        k.send_rc = [&](const SR_COMMAND_BLOCK&, std::size_t) { return r.send_rc; };
        for (const auto& reply : r.replies)
            k.Queue(reply);
        kadc_link link(kType, kDsp, {&k, &c});
        link.Open();
        const auto dir = link.ReadDirectory();
        EXPECT_EQ(dir.status, r.status) << r.what;
        EXPECT_EQ(dir.capacity_sectors, r.capacity) << r.what;
        EXPECT_EQ(dir.files.size(), r.files) << r.what;
        const auto all = k.Calls();
        // The receive count shows how far each listing read before it ended.
        EXPECT_EQ(std::count(all.begin(), all.end(), "receive"), r.receives) << r.what;
        // The pause follows the request, sent or not.
        EXPECT_EQ(std::count(all.begin(), all.end(), "sleep 200"), 1) << r.what;
    }
}

// --- Download

// The card's listing that a download reads first: one entry per file, of
// the given size.
void QueueCard(fake_kadc& k, const std::vector<std::pair<std::string, std::uint32_t>>& files) {
    // Entries gives each file its place; its 24-byte entries then get the wanted size written at
    // offset 16. An empty card gets header status 1, which the directory rows read as an empty
    // card.
    std::vector<std::string> names;
    for (const auto& f : files)
        names.push_back(f.first);
    auto bytes = Entries(names);
    for (std::size_t i = 0; i < files.size(); ++i)
        le::Store32(bytes.data() + i * kDirectoryEntrySize + 16, files[i].second);
    k.Queue(Header(static_cast<std::int32_t>(bytes.size()), 1000, bytes.empty() ? 1 : 0));
    QueueChunks(k, bytes);
}

// The calls of a download's listing of one chunk.
const calls kListing = {"send 261", "sleep 200", "receive", "receive"};

// A download lists the card first (261) to learn the file's size, then asks for the file (272).
// Data arrives as one 272 reply and several 273 replies; a zero-length 273 still counts as a Step,
// and kEndOfFile ends the file.
TEST_F(Link, DownloadWritesTheWholeFile) {
    const auto data = Pattern(1100);
    QueueCard(kadc_, {{"OTHER.DAT", 7}, {"REC1.DAT", 1100}});
    kadc_.Queue(Reply(SR_CMD_READ_FILE, 0, 504, {data.begin(), data.begin() + 504}));
    kadc_.Queue(Reply(SR_CMD_READ_FILE_DATA, 0, 504, {data.begin() + 504, data.begin() + 1008}));
    kadc_.Queue(Reply(SR_CMD_READ_FILE_DATA, 0, 0));
    kadc_.Queue(Reply(SR_CMD_READ_FILE_DATA, 0, 92, {data.begin() + 1008, data.end()}));
    kadc_.Queue(Reply(kEndOfFile));
    // The PC copy is longer than the new file, so the equality check below also proves the old
    // tail is gone.
    WriteAll(folder_ / "REC1.DAT", Pattern(5000, 9));  // an older copy is replaced
    recording_progress progress;
    const auto r = link_.Download(folder_, "REC1.DAT", &progress);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_EQ(r.bytes, 1100u);
    EXPECT_EQ(ReadAll(folder_ / "REC1.DAT"), data);
    // Only REC1.DAT remains: no temporary download file is left beside it.
    EXPECT_EQ(Listing(folder_), (std::vector<std::string>{"REC1.DAT"}));
    EXPECT_EQ(progress.log, (std::vector<std::string>{"begin", "REC1.DAT 504", "REC1.DAT 1008",
                                                      "REC1.DAT 1008", "REC1.DAT 1100", "end"}));
    // The file request is the second one sent, after the listing, with the name as a terminated
    // string from byte 8.
    const auto request = kadc_.Sent().at(1);
    EXPECT_EQ(request.Code(), SR_CMD_READ_FILE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.data() + 8)), "REC1.DAT");
    calls expected{"KExclusive1Open"};
    expected.insert(expected.end(), kListing.begin(), kListing.end());
    for (const char* c :
         {"send 272", "receive", "receive", "receive", "receive", "receive", "KExclusive1Close"})
        expected.push_back(c);
    EXPECT_EQ(FromLock(kadc_.Calls()), expected);
}

// A PC file that is a symbolic link stays a link: the download replaces the
// file it names.
TEST_F(Link, ADownloadOverALinkKeepsTheLink) {
    // The link's target gets the new bytes, the link itself survives, and the target's folder
    // holds no leftover temporary file.
    const auto data = Pattern(600);
    QueueCard(kadc_, {{"REC1.DAT", 600}});
    kadc_.Queue(Reply(SR_CMD_READ_FILE, 0, 504, {data.begin(), data.begin() + 504}));
    kadc_.Queue(Reply(SR_CMD_READ_FILE_DATA, 0, 96, {data.begin() + 504, data.end()}));
    kadc_.Queue(Reply(kEndOfFile));
    fs::create_directories(folder_ / "kept");
    WriteAll(folder_ / "kept/rec1.dat", Pattern(5000, 9));
    fs::create_symlink("kept/rec1.dat", folder_ / "REC1.DAT");
    const auto r = link_.Download(folder_, "REC1.DAT", nullptr);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_TRUE(fs::is_symlink(folder_ / "REC1.DAT"));
    EXPECT_EQ(ReadAll(folder_ / "kept/rec1.dat"), data);
    EXPECT_EQ(Listing(folder_ / "kept"), (std::vector<std::string>{"rec1.dat"}));
}

// The protocol numbers no reply: replies lost on the way (a driver's reply
// queue that overflowed) show only as a file shorter than the listing said.
// Such a file never replaces the PC's; one of the listed size does.
TEST_F(Link, ADownloadShortOfItsListedSizeLeavesTheOldFile) {
    // The name is asked for as rec1.dat while the card lists REC1.DAT; the single entry answers
    // for it. The first 272 reply carries no data, and 60 bytes against 100 listed fail without
    // touching the PC file.
    const auto old = Pattern(3000, 5);
    WriteAll(folder_ / "REC1.DAT", old);
    const auto data = Pattern(100);
    QueueCard(kadc_, {{"REC1.DAT", 100}});
    kadc_.Queue(Reply(SR_CMD_READ_FILE));
    kadc_.Queue(Reply(SR_CMD_READ_FILE_DATA, 0, 60, {data.begin(), data.begin() + 60}));
    kadc_.Queue(Reply(kEndOfFile));
    const auto shorter = link_.Download(folder_, "rec1.dat", nullptr);
    EXPECT_EQ(shorter.status, transfer_status::failed);
    EXPECT_EQ(shorter.reason,
              "The file arrived incomplete (60 of 100 bytes), the file on the PC is unchanged");
    EXPECT_EQ(ReadAll(folder_ / "REC1.DAT"), old);
    EXPECT_EQ(Listing(folder_), (std::vector<std::string>{"REC1.DAT"}));

    // The same download with all 100 bytes replaces the old file.
    QueueCard(kadc_, {{"REC1.DAT", 100}});
    kadc_.Queue(Reply(SR_CMD_READ_FILE));
    kadc_.Queue(Reply(SR_CMD_READ_FILE_DATA, 0, 100, data));
    kadc_.Queue(Reply(kEndOfFile));
    const auto whole = link_.Download(folder_, "REC1.DAT", nullptr);
    ASSERT_TRUE(whole.ok()) << whole.reason;
    EXPECT_EQ(ReadAll(folder_ / "REC1.DAT"), data);
}

// The size a download is checked against is the card's when the download
// starts: a file the recorder wrote on after the page's listing comes over
// whole. More than the listing said (within the last chunk) is a file that
// changed while it was read; more than one chunk beyond it is a broken
// answer, stopped there. Neither replaces the PC's file.
TEST_F(Link, DownloadsAreCheckedAgainstTheCardsSizeAtTheirStart) {
    // The page's listing sees 100 bytes; each row then lists a different size when the download
    // itself starts.
    kadc_.Queue(Header(24, 1000));
    QueueChunks(kadc_, Entries({"REC1.DAT"}));  // 100 bytes when the page looked
    ASSERT_EQ(link_.ReadDirectory().files.at(0).size, 100u);
    const auto old = Pattern(50, 9);
    const auto data = Pattern(1600);
    struct row {
        const char* what;
        std::uint32_t listed;
        std::size_t sent;  // then an end of file, unless more than a chunk over
        transfer_status status;
        std::string reason;
        std::uint64_t bytes;
    } rows[] = {
        {"grown since the page's listing", 1600, 1600, transfer_status::ok, "", 1600},
        {"grown while read", 1200, 1300, transfer_status::failed,
         "The file on the card changed while it was copied (1300 bytes arrived, 1200 listed), "
         "the file on the PC is unchanged",
         1300},
        {"sent on past the listing", 500, 1600, transfer_status::failed,
         "The recorder sent more than the 500 bytes the card lists for the file: the answer is "
         "broken, the file on the PC is unchanged",
         504},
    };
    for (const auto& r : rows) {
        WriteAll(folder_ / "REC1.DAT", old);
        QueueCard(kadc_, {{"REC1.DAT", r.listed}});
        kadc_.Queue(Reply(SR_CMD_READ_FILE));
        // The data follows in replies of at most 504 bytes, e.g. 1300 becomes 504, 504 and 292.
        for (std::size_t at = 0; at < r.sent; at += 504) {
            const std::size_t n = std::min<std::size_t>(504, r.sent - at);
            kadc_.Queue(Reply(SR_CMD_READ_FILE_DATA, 0, static_cast<std::uint32_t>(n),
                              {data.begin() + static_cast<std::ptrdiff_t>(at),
                               data.begin() + static_cast<std::ptrdiff_t>(at + n)}));
        }
        kadc_.Queue(Reply(kEndOfFile));
        const auto result = link_.Download(folder_, "REC1.DAT", nullptr);
        EXPECT_EQ(result.status, r.status) << r.what;
        EXPECT_EQ(result.reason, r.reason) << r.what;
        EXPECT_EQ(result.bytes, r.bytes) << r.what;
        if (r.status == transfer_status::ok)
            EXPECT_EQ(ReadAll(folder_ / "REC1.DAT"), data) << r.what;
        else
            EXPECT_EQ(ReadAll(folder_ / "REC1.DAT"), old) << r.what;
        EXPECT_EQ(Listing(folder_), (std::vector<std::string>{"REC1.DAT"})) << r.what;
        // A stopped download leaves replies queued; they are drained here so the next row's
        // listing is not preceded by stale data.
        while (kadc_.RepliesLeft() > 0) {  // what a stopped download left unread
            SR_COMMAND_BLOCK b;
            std::uint32_t size = 512;
            kadc_.KReceiveCommand(kType, kDsp, b.data(), &size);
        }
    }
}

// Each row ends after the listing: only 261 is sent and no file appears. An unlisted name or an
// empty card is refused, while a listing that fails or is unsupported is a failure because the
// size is unknown.
TEST_F(Link, ADownloadOfAFileTheCardDoesNotListSendsNothing) {
    struct row {
        const char* what;
        std::vector<std::optional<SR_COMMAND_BLOCK>> listing;
        transfer_status status;
        std::string reason;
    } rows[] = {
        {"not listed",
         {Header(24, 1000), Reply(261, 0, 24, Entries({"REC2.DAT"}))},
         transfer_status::refused,
         "The file REC1.DAT is not on the card"},
        {"empty card",
         {Header(0, 1000, 1)},
         transfer_status::refused,
         "The file REC1.DAT is not on the card"},
        {"no listing",
         {std::nullopt},
         transfer_status::failed,
         "The card's list of files could not be read, so the file's size is unknown"},
        {"format not supported",
         {Header(0, 1000, 2)},
         transfer_status::failed,
         "The card's list of files could not be read, so the file's size is unknown"},
    };
    for (const auto& r : rows) {
        fake_kadc k;
        logging_clock c{k};
        for (const auto& reply : r.listing)
            k.Queue(reply);
        kadc_link link(kType, kDsp, {&k, &c});
        link.Open();
        const auto result = link.Download(folder_, "REC1.DAT", nullptr);
        EXPECT_EQ(result.status, r.status) << r.what;
        EXPECT_EQ(result.reason, r.reason) << r.what;
        std::vector<int> codes;
        for (const auto& b : k.Sent())
            codes.push_back(b.Code());
        EXPECT_EQ(codes, std::vector<int>{SR_CMD_READ_DIRECTORY}) << r.what;
        EXPECT_TRUE(Listing(folder_).empty()) << r.what;
    }
}

// Names that differ only in letter case (only a broken recorder lists both):
// a download is checked against the entry of exactly its name, and a name
// that fits several entries only without case is refused before any data.
TEST_F(Link, NamesThatDifferOnlyInCase) {
    // The card lists two names that differ only in letter case, with sizes 34 and 5.
    const std::vector<std::pair<std::string, std::uint32_t>> card = {{"KEEP.TXT", 34},
                                                                     {"keep.txt", 5}};
    const auto upper = Pattern(34, 3), lower = Pattern(5, 40);
    const auto old = Pattern(12, 9);
    struct row {
        const char* what;
        std::vector<std::pair<std::string, std::uint32_t>> card;
        std::string name;
        std::vector<std::uint8_t> sent;  // the recorder's answer, when asked
        bool asked;                      // whether the file is asked for at all
        transfer_status status;
        std::string reason;
    } rows[] = {
        {"the lower-case name gets its own 5 bytes", card, "keep.txt", lower, true,
         transfer_status::ok, ""},
        {"the upper-case name gets its own 34 bytes", card, "KEEP.TXT", upper, true,
         transfer_status::ok, ""},
        {"KEEP.TXT's bytes sent for keep.txt never replace the PC's file", card, "keep.txt", upper,
         true, transfer_status::failed,
         "The file on the card changed while it was copied (34 bytes arrived, 5 listed), the "
         "file on the PC is unchanged"},
        {"a name that fits both only without case",
         card,
         "Keep.Txt",
         {},
         false,
         transfer_status::refused,
         "The card lists more than one file named Keep.Txt (letter case aside): which one is "
         "meant is unclear, nothing was copied"},
        {"one name listed twice",
         {{"KEEP.TXT", 34}, {"KEEP.TXT", 5}},
         "KEEP.TXT",
         {},
         false,
         transfer_status::refused,
         "The card lists more than one file named KEEP.TXT (letter case aside): which one is "
         "meant is unclear, nothing was copied"},
        {"a single entry still answers for its name in another case",
         {{"KEEP.TXT", 34}},
         "keep.txt",
         upper,
         true,
         transfer_status::ok,
         ""},
    };
    for (const auto& r : rows) {
        fake_kadc k;
        logging_clock c{k};
        QueueCard(k, r.card);
        if (r.asked) {
            k.Queue(Reply(SR_CMD_READ_FILE));
            k.Queue(
                Reply(SR_CMD_READ_FILE_DATA, 0, static_cast<std::uint32_t>(r.sent.size()), r.sent));
            k.Queue(Reply(kEndOfFile));
        }
        // Each row starts from a fresh folder holding the old contents under the requested name,
        // so the checks below see only this row's result.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        WriteAll(folder_ / r.name, old);
        kadc_link link(kType, kDsp, {&k, &c});
        ASSERT_TRUE(link.Open());
        const auto result = link.Download(folder_, r.name, nullptr);
        EXPECT_EQ(result.status, r.status) << r.what;
        EXPECT_EQ(result.reason, r.reason) << r.what;
        EXPECT_EQ(ReadAll(folder_ / r.name), r.status == transfer_status::ok ? r.sent : old)
            << r.what;
        EXPECT_EQ(Listing(folder_), (std::vector<std::string>{r.name})) << r.what;
        std::vector<int> codes;
        for (const auto& b : k.Sent())
            codes.push_back(b.Code());
        const std::vector<int> asked = {SR_CMD_READ_DIRECTORY, SR_CMD_READ_FILE};
        const std::vector<int> listed = {SR_CMD_READ_DIRECTORY};
        EXPECT_EQ(codes, r.asked ? asked : listed) << r.what;
    }
    // The refusal in the page's other language.
    velkor::strings::set_language(velkor::strings::language::russian);
    QueueCard(kadc_, card);
    EXPECT_EQ(link_.Download(folder_, "Keep.Txt", nullptr).reason,
              "На карте больше одного файла с именем Keep.Txt (без учёта регистра букв): "
              "неясно, какой из них нужен, ничего не скопировано");
    velkor::strings::set_language(velkor::strings::language::neutral);
}

// A zero-length file still arrives as a 272 reply and an end of file, and creates an empty file.
// The request carries exactly the name bytes the card listed, while the PC file takes the name as
// given to Download.
TEST_F(Link, DownloadOfAnEmptyFileAndACyrillicName) {
    QueueCard(kadc_, {{"\xC4\xC0\xCD\xCD\xDB\xC5.DAT", 0}});
    kadc_.Queue(Reply(SR_CMD_READ_FILE));
    kadc_.Queue(Reply(kEndOfFile));
    const auto r = link_.Download(folder_, "ДАННЫЕ.DAT", nullptr);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_TRUE(fs::exists(folder_ / "ДАННЫЕ.DAT"));
    EXPECT_EQ(fs::file_size(folder_ / "ДАННЫЕ.DAT"), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kadc_.Sent().at(1).data() + 8)),
              "\xC4\xC0\xCD\xCD\xDB\xC5.DAT");
}

TEST_F(Link, FailedDownloadsLeaveTheOldFileByteForByte) {
    // The card lists 3 * 504 = 1512 bytes for REC1.DAT in every row; each row fails at its own
    // point, and the checks show the old file unchanged, no temporary file and progress still
    // begun and ended.
    const auto old = Pattern(3000, 77);
    const auto data = Pattern(504);
    struct row {
        const char* what;
        std::int32_t lock_rc;
        std::vector<std::optional<SR_COMMAND_BLOCK>> replies;
        transfer_status status;
        int stop_after = 0;
    } rows[] = {
        {"first reply status 3", 0, {Reply(272, 3)}, transfer_status::refused},
        {"no answer", 0, {std::nullopt}, transfer_status::failed},
        {"only foreign replies", 0,
         std::vector<std::optional<SR_COMMAND_BLOCK>>(kMaxStrayReplies + 1, Reply(264)),
         transfer_status::failed},
        {"interrupted",
         0,
         {Reply(272, 0, 504, data), Reply(273, 0, 504, data), std::nullopt},
         transfer_status::failed},
        {"refusal within the data",
         0,
         {Reply(272, 0, 504, data), Reply(273, 5, 504, data)},
         transfer_status::refused},
        {"refusal at the end",
         0,
         {Reply(272, 0, 504, data), Reply(kEndOfFile, 2)},
         transfer_status::refused},
        {"length beyond the payload",
         0,
         {Reply(272, 0, 504, data), Reply(273, 0, 505, data)},
         transfer_status::failed},
        {"cancelled",
         0,
         {Reply(272, 0, 504, data), Reply(273, 0, 504, data), Reply(273, 0, 504, data),
          Reply(kEndOfFile)},
         transfer_status::cancelled,
         2},
        {"command lock held by another program",
         kLocked,
         {Reply(272, 0, 504, data)},
         transfer_status::busy},
    };
    for (const auto& r : rows) {
        WriteAll(folder_ / "REC1.DAT", old);
        fake_kadc k;
        logging_clock c{k};
        k.lock_rc = r.lock_rc;
        QueueCard(k, {{"REC1.DAT", 3 * 504}});
        for (const auto& reply : r.replies)
            k.Queue(reply);
        kadc_link link(kType, kDsp, {&k, &c});
        link.Open();
        recording_progress progress;
        progress.stop_after = r.stop_after;
        const auto result =
            link.Download(folder_, "REC1.DAT", &progress, progress.source.get_token());
        EXPECT_EQ(result.status, r.status) << r.what;
        EXPECT_FALSE(result.reason.empty()) << r.what;
        EXPECT_EQ(ReadAll(folder_ / "REC1.DAT"), old) << r.what;
        EXPECT_EQ(Listing(folder_), (std::vector<std::string>{"REC1.DAT"})) << r.what;
        EXPECT_EQ(progress.log.front(), "begin") << r.what;
        EXPECT_EQ(progress.log.back(), "end") << r.what;
        if (r.lock_rc != 0) {
            EXPECT_TRUE(k.Sent().empty());
            EXPECT_EQ(result.reason, "The recorder is in use by another program");
        }
    }
}

// A 272 reply with status 3 is refused with that status in the reason, and no file, temporary or
// final, is created.
TEST_F(Link, RefusedDownloadCreatesNoFile) {
    QueueCard(kadc_, {{"REC1.DAT", 10}});
    kadc_.Queue(Reply(SR_CMD_READ_FILE, 3));
    const auto r = link_.Download(folder_, "REC1.DAT", nullptr);
    EXPECT_EQ(r.status, transfer_status::refused);
    EXPECT_EQ(r.reason, "The recorder refused (status 3)");
    EXPECT_TRUE(Listing(folder_).empty());
}

TEST_F(Link, EndlessChunkRepliesAreBounded) {
    fake_kadc k;
    logging_clock c{k};
    // Every request is answered: the listing gives the largest 32-bit size, and any other request
    // gets 50 full data chunks queued.
    k.responder = [](const SR_COMMAND_BLOCK& request, fake_kadc& self) {
        if (request.Code() == SR_CMD_READ_DIRECTORY) {
            QueueCard(self, {{"REC1.DAT", 0xFFFF'FFFFu}});  // listed at the largest size
            return;
        }
        for (int i = 0; i < 50; ++i)
            self.Queue(Reply(SR_CMD_READ_FILE_DATA, 0, 504, Pattern(504)));
    };
    kadc_options o{&k, &c};
    // With a 10,000-byte limit, 19 chunks make 9576 bytes and a 20th would reach 10,080, so the
    // download stops at 19 * 504; the reason text stays the same whatever the option's value.
    o.max_download_bytes = 10'000;
    kadc_link link(kType, kDsp, o);
    link.Open();
    const auto r = link.Download(folder_, "REC1.DAT", nullptr);
    EXPECT_EQ(r.status, transfer_status::failed);
    EXPECT_EQ(r.reason, "The file is larger than 4 GB");
    EXPECT_EQ(r.bytes, 19u * 504u);
    EXPECT_TRUE(Listing(folder_).empty());
}

TEST_F(Link, CardNamesNeverLeaveTheFolder) {
    fs::create_directories(folder_ / "in");
    // Each name is refused as a local error before anything is sent, even the listing; the reason
    // quotes the name and progress only begins and ends.
    for (const std::string name : {"../x", "../../etc/x", "/tmp/x", "a/b", "a\\b", ".", "..", "",
                                   "a\x01.b", "a:b", "a*b", "TOOLONGNAME.BIN", "日本.TXT"}) {
        kadc_.Queue(Reply(SR_CMD_READ_FILE, 0, 3, {1, 2, 3}));
        kadc_.Queue(Reply(kEndOfFile));
        recording_progress progress;
        const auto r = link_.Download(folder_ / "in", name, &progress);
        EXPECT_EQ(r.status, transfer_status::local_error) << name;
        EXPECT_NE(r.reason.find(name), std::string::npos) << r.reason;
        EXPECT_EQ(progress.log, (std::vector<std::string>{"begin", "end"})) << name;
    }
    EXPECT_TRUE(kadc_.Sent().empty());
    // Nothing was created under any name, in or beside the target folder.
    EXPECT_EQ(Listing(folder_), (std::vector<std::string>{"in"}));
    EXPECT_TRUE(Listing(folder_ / "in").empty());
    // Neither deleted nor written under such a name.
    EXPECT_EQ(link_.Delete("../x").status, transfer_status::local_error);
    const auto local = folder_ / "local.bin";
    WriteAll(local, Pattern(10));
    EXPECT_EQ(link_.Upload(local, "a/b", nullptr).status, transfer_status::local_error);
    EXPECT_TRUE(kadc_.Sent().empty());
}

// What a killed run left of its downloads goes; nothing else does: not a
// user's hidden file of a like name, a link, a folder, nor the file of a
// download still under way (it holds its lock).
TEST_F(Link, LeftDownloadsAreRemovedAndNothingElse) {
    // DownloadTempTemplate gives the template of a download's temporary name, and mkstemp makes a
    // file of exactly that form.
    std::string left = DownloadTempTemplate(folder_, "REC1.DAT");
    const int made = ::mkstemp(left.data());
    ASSERT_GE(made, 0);
    ::close(made);
    const std::vector<std::string> removed = {fs::path(left).filename().string(),
                                              ".KEEP (1).TXT.download-x9Y8z7"};
    // Each kept name differs in one way from a temporary name: a shorter or non-alphanumeric
    // suffix, no leading dot, no .download part, a name too long, or no suffix at all; .LIVE... is
    // well formed but locked below.
    const std::vector<std::string> kept = {".bashrc.backup",
                                           ".REC1.DAT.download-Ab12C",
                                           ".REC1.DAT.download-Ab12C!",
                                           "REC1.DAT.download-Ab12Cd",
                                           ".TOOLONGNAME.DAT.download-Ab12Cd",
                                           ".REC1.DAT.Ab12Cd",
                                           "target.txt",
                                           ".LIVE.DAT.download-Ab12Cd"};
    for (const auto& name : removed)
        WriteAll(folder_ / name, Pattern(10));
    for (const auto& name : kept)
        WriteAll(folder_ / name, Pattern(10));
    fs::create_directory(folder_ / ".DIR.download-Ab12Cd");
    fs::create_symlink("target.txt", folder_ / ".LINK.download-Ab12Cd");
    // An exclusive flock marks the file as a download still under way.
    const int live = ::open((folder_ / ".LIVE.DAT.download-Ab12Cd").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);

    EXPECT_EQ(RemoveLeftDownloads(folder_), removed.size());
    std::vector<std::string> expected = kept;
    expected.push_back(".DIR.download-Ab12Cd");
    expected.push_back(".LINK.download-Ab12Cd");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(folder_), expected);
    EXPECT_EQ(ReadAll(folder_ / "target.txt"), Pattern(10));
    ::close(live);
    // Once the descriptor is closed the lock is released, and the file goes on the next call; a
    // missing folder removes nothing.
    EXPECT_EQ(RemoveLeftDownloads(folder_), 1u);  // its run has let it go
    EXPECT_EQ(RemoveLeftDownloads(folder_ / "missing"), 0u);
}

// A missing target folder is a local error found before anything is sent.
TEST_F(Link, DownloadIntoAMissingFolderIsALocalError) {
    kadc_.Queue(Reply(SR_CMD_READ_FILE));
    EXPECT_EQ(link_.Download(folder_ / "missing", "A.BIN", nullptr).status,
              transfer_status::local_error);
    EXPECT_TRUE(kadc_.Sent().empty());
}

// --- Upload

TEST_F(Link, UploadSendsChunksOfAtMost504) {
    // Upload is 278 to open the card file, 279 for each chunk of at most 504 bytes and 280 to
    // close: 0 bytes send no 279, and 1000 bytes go as 504 and 496.
    struct row {
        std::size_t size;
        std::vector<int> codes;
        std::vector<std::uint32_t> lengths;  // of the 279 blocks
        std::vector<std::string> steps;
    } rows[] = {
        {0, {278, 280}, {}, {}},
        {504, {278, 279, 280}, {504}, {"local.bin 504"}},
        {1000, {278, 279, 279, 280}, {504, 496}, {"local.bin 504", "local.bin 1000"}},
    };
    for (const auto& r : rows) {
        fake_kadc k;
        logging_clock c{k};
        k.Queue(Reply(SR_CMD_WRITE_FILE_OPEN));
        k.Queue(Reply(SR_CMD_WRITE_FILE_CLOSE));
        const auto data = Pattern(r.size);
        WriteAll(folder_ / "local.bin", data);
        kadc_link link(kType, kDsp, {&k, &c});
        link.Open();
        recording_progress progress;
        const auto result = link.Upload(folder_ / "local.bin", "CARD.BIN", &progress);
        ASSERT_TRUE(result.ok()) << r.size << " " << result.reason;
        EXPECT_EQ(result.bytes, r.size);
        std::vector<int> codes;
        std::vector<std::uint32_t> lengths;
        std::vector<std::uint8_t> carried;
        for (const auto& b : k.Sent()) {
            codes.push_back(b.Code());
            if (b.Code() == SR_CMD_WRITE_FILE_DATA) {
                lengths.push_back(b.Length());
                // Each chunk's payload starts at byte 8; the carried bytes, joined, must equal the
                // PC file.
                carried.insert(carried.end(), b.data() + 8, b.data() + 8 + b.Length());
                EXPECT_TRUE(std::all_of(b.bytes.begin() + 8 + b.Length(), b.bytes.end(),
                                        [](std::uint8_t x) { return x == 0; }));
            }
        }
        EXPECT_EQ(codes, r.codes) << r.size;
        EXPECT_EQ(lengths, r.lengths) << r.size;
        EXPECT_EQ(carried, data) << r.size;
        auto steps = r.steps;
        steps.insert(steps.begin(), "begin");
        steps.push_back("end");
        EXPECT_EQ(progress.log, steps) << r.size;
        // The card file's name goes in the 278 request as a terminated string from byte 8.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(k.Sent().at(0).data() + 8)),
                  "CARD.BIN");
    }
}

// Only 278 and 280 read a reply; each 279 follows a 1 ms pause and is sent without reading one.
TEST_F(Link, UploadFramePausesBeforeEachChunkAndReadsNoReplyForIt) {
    WriteAll(folder_ / "local.bin", Pattern(504));
    kadc_.Queue(Reply(SR_CMD_WRITE_FILE_OPEN));
    kadc_.Queue(Reply(SR_CMD_WRITE_FILE_CLOSE));
    ASSERT_TRUE(link_.Upload(folder_ / "local.bin", "CARD.BIN", nullptr).ok());
    EXPECT_EQ(FromLock(kadc_.Calls()),
              (calls{"KExclusive1Open", "send 278", "receive", "sleep 1", "send 279", "send 280",
                     "receive", "KExclusive1Close"}));
}

TEST_F(Link, UploadFaults) {
    // 1500 bytes upload as chunks of 504, 504 and 492.
    WriteAll(folder_ / "local.bin", Pattern(1500));
    struct row {
        const char* what;
        std::int32_t lock_rc;
        std::vector<std::optional<SR_COMMAND_BLOCK>> replies;
        std::size_t failing_send;  // 0: none
        int stop_after;
        transfer_status status;
        std::vector<int> codes;
        std::uint64_t bytes;
    } rows[] = {
        {"278 refused", 0, {Reply(278, 4)}, 0, 0, transfer_status::refused, {278}, 0},
        {"278 not answered", 0, {std::nullopt}, 0, 0, transfer_status::failed, {278}, 0},
        {"second chunk refused",
         0,
         {Reply(278), Reply(280)},
         2,
         0,
         transfer_status::failed,
         {278, 279, 279},
         504},
        // Every byte went and the file was closed: only the answer is
        // missing, and the card may hold the whole file.
        {"280 not answered",
         0,
         {Reply(278), std::nullopt},
         0,
         0,
         transfer_status::unconfirmed,
         {278, 279, 279, 279, 280},
         1500},
        {"280 refused",
         0,
         {Reply(278), Reply(280, 1)},
         0,
         0,
         transfer_status::refused,
         {278, 279, 279, 279, 280},
         1500},
        {"cancelled closes the card file",
         0,
         {Reply(278), Reply(280)},
         0,
         1,
         transfer_status::cancelled,
         {278, 279, 280},
         504},
        {"command lock held by another program",
         kLocked,
         {Reply(278)},
         0,
         0,
         transfer_status::busy,
         {},
         0},
    };
    for (const auto& r : rows) {
        fake_kadc k;
        logging_clock c{k};
        k.lock_rc = r.lock_rc;
        for (const auto& reply : r.replies)
            k.Queue(reply);
        // The index i counts sends in this exchange from 0, so the 278 request is 0.
        k.send_rc = [&](const SR_COMMAND_BLOCK&, std::size_t i) {
            return r.failing_send != 0 && i == r.failing_send ? 13 : 0;
        };
        kadc_link link(kType, kDsp, {&k, &c});
        link.Open();
        recording_progress progress;
        progress.stop_after = r.stop_after;
        const auto result =
            link.Upload(folder_ / "local.bin", "CARD.BIN", &progress, progress.source.get_token());
        EXPECT_EQ(result.status, r.status) << r.what;
        EXPECT_FALSE(result.reason.empty()) << r.what;
        EXPECT_EQ(result.bytes, r.bytes) << r.what;
        std::vector<int> codes;
        for (const auto& b : k.Sent())
            codes.push_back(b.Code());
        EXPECT_EQ(codes, r.codes) << r.what;
    }
}

// A missing path, a folder and a FIFO are each refused as a local error naming the path, before
// anything is sent.
TEST_F(Link, UploadOfAnUnreadablePcFileSendsNothing) {
    fs::create_directories(folder_ / "dir");
    // A FIFO is refused without waiting for a writer.
    velkor::testing::FifoTrap fifo(folder_ / "fifo.bin");
    ASSERT_TRUE(fifo.Made());
    for (const auto& local : {folder_ / "missing.bin", folder_ / "dir", folder_ / "fifo.bin"}) {
        transfer_result r;
        EXPECT_TRUE(fifo.ReturnsByItself([&] { r = link_.Upload(local, "CARD.BIN", nullptr); }))
            << local;
        EXPECT_EQ(r.status, transfer_status::local_error) << local;
        EXPECT_NE(r.reason.find(local.string()), std::string::npos) << r.reason;
    }
    EXPECT_TRUE(kadc_.Sent().empty());
}

// --- Delete, format, apply

TEST_F(Link, DeleteSendsTheNameButNeverAProtectedFile) {
    // Delete sends the name as a terminated string from byte 8 and ignores the reply's status.
    kadc_.Queue(Reply(SR_CMD_DELETE_FILE, 7));  // the reply's status is not evaluated
    EXPECT_TRUE(link_.Delete("REC1.DAT").ok());
    const auto request = kadc_.Sent().at(0);
    EXPECT_EQ(request.Code(), SR_CMD_DELETE_FILE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.data() + 8)), "REC1.DAT");

    // Protected names are refused in any letter case: the lock is taken and released, but nothing
    // is sent.
    for (const char* name : {"CONFIG.PAR", "info.adc", "Calibr.Cfg"}) {
        fake_kadc k;
        kadc_link link(kType, kDsp, {&k, nullptr});
        link.Open();
        const auto r = link.Delete(name);
        EXPECT_EQ(r.status, transfer_status::refused) << name;
        EXPECT_EQ(k.Calls(), (calls{"KOpen", "KExclusive1Open", "KExclusive1Close"})) << name;
    }

    // Sent but not answered: the file may be gone.
    kadc_.Queue(std::nullopt);
    EXPECT_EQ(link_.Delete("REC1.DAT").status, transfer_status::unconfirmed);
    kadc_.send_rc = [](const SR_COMMAND_BLOCK&, std::size_t) { return 0x800; };
    EXPECT_EQ(link_.Delete("REC1.DAT").status, transfer_status::failed);
    kadc_.send_rc = nullptr;
    kadc_.lock_rc = kLocked;
    EXPECT_EQ(link_.Delete("REC1.DAT").status, transfer_status::busy);
}

// The format request goes after a 5 ms pause and reads no reply; then each poll is a 1000 ms
// pause, a poll request (code 0) and one receive. The poll's answer is queued at its send, so
// three silent polls and one answer make four.
TEST_F(Link, FormatPollsUntilTheRecorderAnswers) {
    int polls = 0;
    kadc_.send_rc = [&](const SR_COMMAND_BLOCK& b, std::size_t) {
        // Busy for three polls, then back.
        if (b.Code() == SR_CMD_POLL) {
            if (++polls > 3)
                kadc_.Queue(Reply(SR_CMD_POLL));
            else
                kadc_.Queue(std::nullopt);
        }
        return 0;
    };
    const auto r = link_.Format();
    ASSERT_TRUE(r.ok()) << r.reason;
    calls expected{"KExclusive1Open", "sleep 5", "send 290"};
    for (int i = 0; i < 4; ++i)
        for (const char* c : {"sleep 1000", "send 0", "receive"})
            expected.push_back(c);
    expected.push_back("KExclusive1Close");
    EXPECT_EQ(FromLock(kadc_.Calls()), expected);
}

// The format command went, so the card may be erased: the format is not
// confirmed rather than not done.
TEST_F(Link, FormatThatNeverAnswersIsUnconfirmedAfterSixtyPolls) {
    // With nothing queued every poll times out: after kFormatPolls polls the result is
    // unconfirmed, the lock is released and the next clock read works.
    const auto r = link_.Format();
    EXPECT_EQ(r.status, transfer_status::unconfirmed);
    EXPECT_EQ(r.reason,
              "The recorder answered none of its polls after the format command (no answer in "
              "time)");
    const auto all = kadc_.Calls();
    EXPECT_EQ(std::count(all.begin(), all.end(), "send 0"), kFormatPolls);
    EXPECT_EQ(all.back(), "KExclusive1Close");
    // The link is free again.
    kadc_.Queue(ClockReply(SR_CMD_GET_TIME));
    EXPECT_TRUE(link_.ReadClock().has_value());
}

// An unanswered poll takes a road's whole reply limit: the format's wait is
// bounded by its minute all the same, on a road that answers at once and on
// one that takes 11 s to say nothing.
TEST_F(Link, FormatWaitsAMinuteInAllWhateverAnUnansweredPollTakes) {
    // Each silent poll costs the 1 s pause plus the reply limit, so a minute holds 60 / 3 = 20
    // polls at a 2 s limit and 60 / 12 = 5 at 11 s.
    struct row {
        std::chrono::seconds reply_limit;
        int polls;
    } rows[] = {{std::chrono::seconds(0), kFormatPolls},
                {std::chrono::seconds(2), 20},
                {std::chrono::seconds(11), 5}};
    for (const auto& r : rows) {
        fake_kadc k;
        logging_clock c{k};
        c.quiet = true;
        // on_timeout advances the virtual clock by the reply limit on every receive that gets no
        // answer.
        k.on_timeout = [&] { c.SleepFor(r.reply_limit); };
        kadc_link link(kType, kDsp, {&k, &c});
        ASSERT_TRUE(link.Open());
        const auto before = c.SteadyNow();
        const auto result = link.Format();
        const auto waited = c.SteadyNow() - before;
        EXPECT_EQ(result.status, transfer_status::unconfirmed) << r.reply_limit.count();
        EXPECT_LE(waited, kFormatLimit + std::chrono::milliseconds(5)) << r.reply_limit.count();
        // The wait may end up to one reply limit plus one poll pause short of kFormatLimit,
        // because no new poll starts that would overrun it.
        EXPECT_GE(waited, kFormatLimit - r.reply_limit - kFormatPollPause) << r.reply_limit.count();
        const auto all = k.Calls();
        EXPECT_EQ(std::count(all.begin(), all.end(), "send 0"), r.polls) << r.reply_limit.count();
    }
}

// A stop (the page closing) ends the format's waiting after the poll under way.
TEST_F(Link, AStopEndsTheFormatBetweenPolls) {
    std::stop_source stop;
    int polls = 0;
    // The stop is requested while the third poll is being sent; that poll completes and no fourth
    // is sent.
    kadc_.send_rc = [&](const SR_COMMAND_BLOCK& b, std::size_t) {
        if (b.Code() == SR_CMD_POLL && ++polls == 3)
            stop.request_stop();
        return 0;
    };
    const auto r = link_.Format(stop.get_token());
    EXPECT_EQ(r.status, transfer_status::cancelled);
    EXPECT_EQ(r.reason,
              "The wait for the end of the format was given up: the recorder may still be "
              "formatting its card");
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(kadc_.Calls().back(), "KExclusive1Close");
    // A stop that came before the first pause sends no poll at all.
    std::stop_source early;
    // A stop already requested before the first pause means no poll is ever sent.
    early.request_stop();
    polls = 0;
    EXPECT_EQ(link_.Format(early.get_token()).status, transfer_status::cancelled);
    EXPECT_EQ(polls, 0);
}

TEST_F(Link, FormatFaults) {
    // A failed format request fails at once; with the lock held the next format sends nothing
    // more.
    kadc_.send_rc = [](const SR_COMMAND_BLOCK&, std::size_t) { return 13; };
    EXPECT_EQ(link_.Format().status, transfer_status::failed);
    EXPECT_EQ(Codes(), (std::vector<int>{290}));
    kadc_.lock_rc = kLocked;
    EXPECT_EQ(link_.Format().status, transfer_status::busy);
    EXPECT_EQ(Codes(), (std::vector<int>{290}));
}

// Apply is one request and one reply inside the lock; an unanswered apply is unconfirmed, and a
// held lock is busy with no request sent.
TEST_F(Link, ApplyTakesTheCommandLock) {
    kadc_.Queue(Reply(SR_CMD_APPLY_CONFIG));
    EXPECT_TRUE(link_.Apply().ok());
    EXPECT_EQ(FromLock(kadc_.Calls()),
              (calls{"KExclusive1Open", "send 288", "receive", "KExclusive1Close"}));
    kadc_.Queue(std::nullopt);
    EXPECT_EQ(link_.Apply().status, transfer_status::unconfirmed);
    kadc_.lock_rc = kLocked;
    const auto r = link_.Apply();
    EXPECT_EQ(r.status, transfer_status::busy);
    EXPECT_EQ(r.reason, "The recorder is in use by another program");
    EXPECT_EQ(Codes(), (std::vector<int>{288, 288}));
}

// The driver's result codes reach the user in words, never as a bare code
// ("error 0x800"); a listing that fails says why as well.
TEST_F(Link, DriverCodesAreToldInWords) {
    // Known driver codes and the time-out become words; any other code is shown in hex. A listing
    // whose request fails gives the same reason as a delete.
    struct row {
        std::int32_t rc;
        std::string words;
    } const rows[] = {
        {0x800, "the device is not open here or the connection to it was lost"},
        {0x801, "the module is being connected again and is not ready yet"},
        {0x802, "another program serves the modules of its family and has not opened this one"},
        {kTimeout, "no answer in time"},
        {13, "the device answered with an error"},
        {0x1234, "error 0x1234"},
    };
    for (const row& r : rows) {
        kadc_.send_rc = [&](const SR_COMMAND_BLOCK&, std::size_t) { return r.rc; };
        const std::string said = "The command could not be sent to the recorder (" + r.words + ")";
        EXPECT_EQ(link_.Delete("REC1.DAT").reason, said) << r.rc;
        const card_directory dir = link_.ReadDirectory();
        EXPECT_EQ(dir.status, directory_status::failed) << r.rc;
        EXPECT_EQ(dir.reason, said) << r.rc;
    }
    kadc_.send_rc = nullptr;
    kadc_.lock_rc = kLocked;
    // A held lock makes a listing fail with the in-use reason.
    const card_directory held = link_.ReadDirectory();
    EXPECT_EQ(held.status, directory_status::failed);
    EXPECT_EQ(held.reason, "The recorder is in use by another program");
    // The same code told in the Russian texts.
    velkor::strings::set_language(velkor::strings::language::russian);
    kadc_.lock_rc = 0;
    kadc_.send_rc = [](const SR_COMMAND_BLOCK&, std::size_t) { return 0x800; };
    EXPECT_EQ(link_.Delete("REC1.DAT").reason,
              "Не удалось отправить команду регистратору (устройство не открыто или связь с ним "
              "потеряна)");
    velkor::strings::set_language(velkor::strings::language::neutral);
}

TEST_F(Link, ReasonsInRussian) {
    velkor::strings::set_language(velkor::strings::language::russian);
    kadc_.lock_rc = kLocked;
    EXPECT_EQ(link_.Apply().reason, "Регистратор используется другой программой");
    velkor::strings::set_language(velkor::strings::language::neutral);
}

// A folder removed under the page: the system's reason in the window's
// language, whatever the process's locale says (one language per window).
TEST_F(Link, TheSystemsReasonIsInTheWindowsLanguage) {
    // The system's reason for a missing folder is given in the window's language, so each case
    // expects its own text.
    const fs::path gone = folder_ / "gone";
    const struct {
        velkor::strings::language language;
        std::string reason;
    } cases[] = {
        {velkor::strings::language::neutral,
         "The file " + gone.string() + " could not be written: No such file or directory"},
        {velkor::strings::language::russian,
         "Не удалось записать файл " + gone.string() + ": нет такой папки"},
    };
    for (const auto& c : cases) {
        velkor::strings::set_language(c.language);
        const auto r = link_.Download(gone, "REC1.DAT", nullptr);
        EXPECT_EQ(r.status, transfer_status::local_error);
        EXPECT_EQ(r.reason, c.reason);
    }
    velkor::strings::set_language(velkor::strings::language::neutral);
}

// --- The busy flag

TEST_F(Link, WaitingForTheBusyFlagEndsAfterItsLimit) {
    // An exchange that is still running when another one starts: the second
    // waits the limit (instantly on the virtual clock) and gives up.
    transfer_result inner;
    std::optional<recorder_time> inner_clock{recorder_time{}};
    clock_.quiet = true;
    kadc_.send_rc = [&](const SR_COMMAND_BLOCK& b, std::size_t) {
        if (b.Code() == SR_CMD_APPLY_CONFIG) {
            const auto before = clock_.SteadyNow();
            inner = link_.Delete("REC1.DAT");
            inner_clock = link_.ReadClock();
            EXPECT_GE(clock_.SteadyNow() - before, std::chrono::seconds(60));
        }
        return 0;
    };
    kadc_.Queue(Reply(SR_CMD_APPLY_CONFIG));
    EXPECT_TRUE(link_.Apply().ok());
    EXPECT_EQ(inner.status, transfer_status::busy);
    EXPECT_EQ(inner.reason, "The recorder is busy with another exchange");
    EXPECT_FALSE(inner_clock.has_value());
    EXPECT_EQ(Codes(), (std::vector<int>{288}));
    // Released afterwards.
    kadc_.Queue(Reply(SR_CMD_DELETE_FILE));
    EXPECT_TRUE(link_.Delete("REC1.DAT").ok());
}

}  // namespace
}  // namespace velkor::recorder
