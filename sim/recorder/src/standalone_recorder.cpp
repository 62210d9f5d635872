/*
 * Simulates a recorder that answers fixed-size request blocks, backed by a folder standing in for
 * its card. Request decodes one block under the mutex, runs the command against the card folder or
 * the saved state, and collects immediate replies plus an optional generator for multi-block
 * answers. It then applies the drop and delay faults and queues the result. Reply hands out queued
 * blocks first, then pulls from the generator until it is exhausted, and NextReplyDue says when
 * that may happen. Uploads go to a temporary file that is renamed over the target on close. A
 * format leaves a count of polls unanswered, and other commands get a busy status meanwhile.
 */
#include "velkor/sim/standalone_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include "velkor/platform/atomic_file.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/text.h"

namespace sim::recorder {

namespace fs = std::filesystem;
using namespace recorder_code;

namespace {

// The settings block followed by every profile of every group. The state file is loaded only when
// its size is exactly this.
constexpr std::size_t kStateSize = kRecorderSettingsSize + kRecorderProfileGroups *
                                                               kRecorderProfilesPerGroup *
                                                               kRecorderProfileSize;
// Queue cap: once it is reached, the oldest queued reply is discarded before the next is pushed.
constexpr std::size_t kMaxQueued = 64;
// Listing stops after this many accepted files, before duplicates without case are removed.
constexpr std::size_t kMaxEntries = 65536;
// Sectors kept back from file data; Usable subtracts them from Sectors.
constexpr std::uint64_t kReservedSectors = 128;

// memcpy works at any offset without alignment concerns and writes the value in host byte order.
// Get below mirrors it.
template <class T>
void Put(std::uint8_t* block, std::size_t offset, T value) {
    std::memcpy(block + offset, &value, sizeof value);
}

template <class T>
T Get(const std::uint8_t* block, std::size_t offset) {
    T value{};
    std::memcpy(&value, block + offset, sizeof value);
    return value;
}

// Header layout shared by every reply: code at 0, status at 2, length at 4, payload from 8.
// Everything else is zero.
RecorderBlock MakeReply(std::uint16_t code, std::uint16_t status = 0, std::uint32_t length = 0) {
    RecorderBlock r{};
    Put(r.data(), 0, code);
    Put(r.data(), 2, status);
    Put(r.data(), 4, length);
    return r;
}

// The device clock is this value plus clockOffset, so a set clock keeps advancing with the host's
// wall clock.
std::int64_t WallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               velkor::platform::Clock().WallNow().time_since_epoch())
        .count();
}

// A card name as the recorder keeps it: up to 8 characters, a dot and up to 3,
// none of them a control character or one a FAT volume refuses, not starting
// with a dot. `ansi` is in the recorder's code page.
bool SafeShortName(std::string_view ansi) {
    // FAT drops a blank at the end of a name: the card would hold another one.
    if (ansi.empty() || ansi.front() == '.' || ansi.front() == ' ' || ansi.back() == ' ')
        return false;
    // The first dot splits base from extension. "ABC.D.E" gives extension "D.E", which holds a dot
    // and is refused; "READMEFILE" has a 10-character base and is refused.
    const std::size_t dot = ansi.find('.');
    const std::string_view base = ansi.substr(0, dot);
    if (base.empty() || base.size() > 8)
        return false;
    if (dot != std::string_view::npos) {
        const std::string_view ext = ansi.substr(dot + 1);
        if (ext.empty() || ext.size() > 3 || ext.find('.') != std::string_view::npos)
            return false;
    }
    // Every byte is checked, including extension bytes. Bytes 0x80 and above pass, so code-page
    // letters are allowed.
    for (const char ch : ansi) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || std::strchr("\\/:*?\"<>|", ch) != nullptr)
            return false;
    }
    return true;
}

// A name in the recorder's code page (CP1251) in upper case, as a FAT folder
// compares names: Latin and Cyrillic letters alike.
std::string Folded(std::string s) {
    // Each byte is mapped on its own. a..z and bytes 0xE0 and above drop by 32; for example 'q'
    // (0x71) becomes 'Q' (0x51). The remaining lower-case letters map pairwise, and every other
    // byte is kept.
    for (char& ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned char up = c;
        if ((c >= 'a' && c <= 'z') || c >= 0xE0)
            up = static_cast<unsigned char>(c - 32);
        else if (c == 0xB8)
            up = 0xA8;  // ё
        else if (c == 0x90)
            up = 0x80;  // ђ
        else if (c == 0x83)
            up = 0x81;  // ѓ
        else if (c >= 0x9A && c <= 0x9F && c != 0x9B)
            up = static_cast<unsigned char>(c - 16);  // љ њ ќ ћ џ
        else if (c == 0xA2)
            up = 0xA1;  // ў
        else if (c == 0xBC)
            up = 0xA3;  // ј
        else if (c == 0xB4)
            up = 0xA5;  // ґ
        else if (c == 0xBA)
            up = 0xAA;  // є
        else if (c == 0xBF)
            up = 0xAF;  // ї
        else if (c == 0xB3)
            up = 0xB2;  // і
        else if (c == 0xBE)
            up = 0xBD;  // ѕ
        ch = static_cast<char>(up);
    }
    return s;
}

// The NUL-terminated name at offset 8, or nothing when the payload holds no NUL.
std::optional<std::string> NameAt8(const std::uint8_t* block) {
    // The search is bounded to kRecorderPayload bytes from offset 8, so an unterminated name
    // yields nothing instead of reading past the payload.
    const auto* begin = reinterpret_cast<const char*>(block + 8);
    const void* nul = std::memchr(begin, 0, kRecorderPayload);
    if (nul == nullptr)
        return std::nullopt;
    return std::string(begin, static_cast<const char*>(nul));
}

// The reentrant _r forms avoid the static buffer shared by localtime and gmtime, since requests
// run from any thread holding the lock.
std::tm Broken(std::int64_t seconds, bool local) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (local)
        localtime_r(&t, &tm);
    else
        gmtime_r(&t, &tm);
    return tm;
}

// Hour in bits 11-15, minute in bits 5-10, and seconds halved in bits 0-4. Example: 13:45:31 gives
// (13<<11)|(45<<5)|15 = 28079.
std::uint16_t FatTime(const std::tm& tm) {
    return static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

std::uint16_t FatDate(const std::tm& tm) {
    // The year is stored as an offset from 1980 in 7 bits, so it is clamped to 0..127. Earlier
    // years show as 1980 and later ones as 2107; the month is 1-based in bits 5-8 and the day is
    // in bits 0-4.
    const int year = std::clamp(tm.tm_year + 1900 - 1980, 0, 127);
    return static_cast<std::uint16_t>((year << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Builds a zeroed state with the settings and profile records filled in. Each profile starts with
// its own size, a "CALIBR" tag and a name "Profile G.I" from its group and index. It also gets 'V'
// at 156 and 1.0 in three float slots.
void DefaultState(std::vector<std::uint8_t>& state) {
    state.assign(kStateSize, 0);
    std::uint8_t* settings = state.data();
    Put<std::uint32_t>(settings, 66, 3600);  // recording duration, seconds
    for (int p = 0; p < kRecorderProfileGroups * kRecorderProfilesPerGroup; ++p) {
        std::uint8_t* r = state.data() + kRecorderSettingsSize + p * kRecorderProfileSize;
        Put<std::uint32_t>(r, 0, kRecorderProfileSize);
        std::memcpy(r + 4, "CALIBR", 6);
        const std::string name = "Profile " + std::to_string(p / kRecorderProfilesPerGroup) + "." +
                                 std::to_string(p % kRecorderProfilesPerGroup);
        std::memcpy(r + 28, name.data(), name.size());
        r[156] = 'V';
        Put<float>(r, 172, 1.0f);
        Put<float>(r, 180, 1.0f);
        Put<float>(r, 184, 1.0f);
    }
}

// One regular file of the card folder. Ansi is its name in the recorder's code page, Path the host
// path, Size is in bytes, and Mtime is in seconds from lstat.
struct CardFile {
    std::string Ansi;  // as listed
    fs::path Path;
    std::uint64_t Size = 0;
    std::int64_t Mtime = 0;
};

// What the card holds: the files of the folder that a FAT folder could hold
// together, and those it could not, each beside a listed name equal to it
// without case.
struct CardListing {
    std::vector<CardFile> Files;
    std::vector<CardFile> LeftOut;
};

// A name as a request gives it, looked up on the card.
struct CardLookup {
    std::optional<CardFile> File;
    bool LeftOut = false;  // the name is exactly that of a file the card does not hold
};

}  // namespace

// Every field is guarded by m, and each public method locks it for its whole body.
struct StandaloneRecorder::Impl {
    mutable std::mutex m;
    RecorderFaults faults;
    // Reset by SetFaults, so DropRequest and LateRequest count from the latest fault set. Poll and
    // refused requests count too.
    std::uint64_t requests = 0;  // since the faults were set
    std::int64_t clockOffset = 0;
    // Complete replies waiting for Reply; they are always drained before stream is asked.
    std::deque<RecorderBlock> ready;
    // Produces the blocks of a multi-block answer, one per call, and returns nothing once done.
    // Any new request clears it.
    std::function<std::optional<RecorderBlock>()> stream;
    // A steady-clock time; before it, Reply hands out nothing.
    std::chrono::nanoseconds holdUntil{0};
    long pollsLeft = 0;  // unanswered polls left after a format; -1: never answered
    // Used when there is no card folder, so settings then last only as long as this object.
    std::vector<std::uint8_t> memoryState;
    std::set<fs::path> reportedLeftOut;  // said once on stderr

    // An upload in progress: a mkstemp file in the card folder, open on fd until close. Once
    // failed is set, every later chunk and the close are refused.
    struct Upload {
        std::string ansi;
        fs::path target;
        fs::path temp;
        int fd = -1;
        std::uint32_t chunks = 0;
        std::uint64_t bytes = 0;
        bool failed = false;
    };
    std::optional<Upload> upload;

    ~Impl() { DropUpload(); }

    // Closes the descriptor if still open and removes the temporary file. After a successful
    // rename the temporary no longer exists, and the error from remove is ignored.
    void DropUpload() {
        if (!upload)
            return;
        if (upload->fd >= 0)
            ::close(upload->fd);
        std::error_code ec;
        fs::remove(upload->temp, ec);
        upload.reset();
    }
};

// Faults are copied out of the config so SetFaults can replace them later. A missing card folder
// is created, with errors ignored. memoryState is filled even when a card exists, though it is
// used only without one.
StandaloneRecorder::StandaloneRecorder(RecorderConfig config)
    : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
    impl_->faults = config_.Faults;
    if (config_.Recorder && !config_.Card.empty()) {
        std::error_code ec;
        fs::create_directories(config_.Card, ec);
    }
    DefaultState(impl_->memoryState);
}

StandaloneRecorder::~StandaloneRecorder() = default;

const char* StandaloneRecorder::StateFileName() {
    return ".recorder-state";
}

std::int64_t StandaloneRecorder::ClockOffset() const {
    std::lock_guard lock(impl_->m);
    return impl_->clockOffset;
}

void StandaloneRecorder::SetClockOffset(std::int64_t seconds) {
    std::lock_guard lock(impl_->m);
    impl_->clockOffset = seconds;
}

void StandaloneRecorder::SetFaults(const RecorderFaults& faults) {
    std::lock_guard lock(impl_->m);
    impl_->faults = faults;
    impl_->requests = 0;
}

RecorderFaults StandaloneRecorder::Faults() const {
    std::lock_guard lock(impl_->m);
    return impl_->faults;
}

// True while a format's polls are pending, including the -1 case that never ends.
bool StandaloneRecorder::Busy() const {
    std::lock_guard lock(impl_->m);
    return impl_->pollsLeft != 0;
}

// Clears queued replies and any stream. holdUntil and an open upload are left as they are.
void StandaloneRecorder::DropReplies() {
    std::lock_guard lock(impl_->m);
    impl_->ready.clear();
    impl_->stream = nullptr;
}

namespace {

// What one request produced.
struct Outcome {
    std::vector<RecorderBlock> replies;
    std::function<std::optional<RecorderBlock>()> stream;
    // Set when a request gets no reply and signals refusal only through Request returning false;
    // only write-data requests set it.
    bool refused = false;
};

class Card {
public:
    // Holds references only; it is built inside Request under the lock and lives for that call.
    // List adds to the shared reported set even though it is const.
    Card(const RecorderConfig& config, std::set<fs::path>& reported)
        : config_(config), reported_(reported) {}

    bool Present() const { return config_.Recorder && !config_.Card.empty(); }

    // Of names equal without case only the first in byte order (upper case
    // first) is on the card, so what the card lists is what a request finds.
    CardListing List() const {
        CardListing out;
        if (!Present())
            return out;
        std::vector<CardFile> files;
        std::error_code ec;
        // An iteration error ends the loop and keeps what was gathered so far.
        for (fs::directory_iterator it(config_.Card, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            struct stat st {};
            // lstat rather than stat, so symlinks and other non-regular entries are skipped
            // instead of followed.
            if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            const std::string utf8 = p.filename().string();
            // Characters with no code-page form become NUL, so a NUL in the result marks a name
            // the card cannot hold. The state and temporary files start with a dot and are never
            // listed.
            const std::string ansi = velkor::platform::Utf8ToCp1251(utf8, '\0');
            if (ansi.find('\0') != std::string::npos || !SafeShortName(ansi))
                continue;
            files.push_back({ansi, p, static_cast<std::uint64_t>(st.st_size), st.st_mtime});
            if (files.size() >= kMaxEntries)
                break;
        }
        // Names equal without case side by side, the first in byte order first.
        std::vector<std::pair<std::string, CardFile>> byName;
        for (CardFile& f : files)
            byName.emplace_back(Folded(f.Ansi), std::move(f));
        // Sorting by folded name, then by raw bytes, puts upper case first. Example: "ABC" and
        // "abc" both fold to "ABC"; "ABC" sorts first and is kept, and "abc" is left out.
        std::sort(byName.begin(), byName.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : a.second.Ansi < b.second.Ansi;
        });
        std::string previous;
        for (auto& [folded, f] : byName) {
            // previous starts empty, but the out.Files.empty() test keeps the first file from
            // being compared with it.
            if (!out.Files.empty() && folded == previous) {
                // Reported once per path for the life of this Impl, since List runs on every
                // lookup.
                if (reported_.insert(f.Path).second)
                    std::fprintf(stderr,
                                 "recorder simulator: %s is left off the card: a FAT folder "
                                 "cannot hold it beside %s\n",
                                 f.Path.c_str(), out.Files.back().Path.filename().c_str());
                out.LeftOut.push_back(std::move(f));
                continue;
            }
            previous = folded;
            out.Files.push_back(std::move(f));
        }
        // Files go back into raw byte order, which is the order the directory listing sends.
        std::sort(out.Files.begin(), out.Files.end(),
                  [](const CardFile& a, const CardFile& b) { return a.Ansi < b.Ansi; });
        return out;
    }

    // The listed file of exactly that name, else the one equal to it without
    // case, as a FAT folder finds it; never another file for a name that is
    // exactly that of one the card does not hold.
    CardLookup Find(const std::string& ansi) const {
        // Works in three passes. An exact listed name wins; an exact left-out name returns nothing
        // with LeftOut set; otherwise the first listed name equal without case is taken. With
        // "ABC" listed and "abc" left out, "abc" finds nothing and "Abc" finds "ABC". Every call
        // lists the folder again.
        CardLookup found;
        if (!SafeShortName(ansi))
            return found;
        CardListing listing = List();
        for (CardFile& f : listing.Files) {
            if (f.Ansi == ansi) {
                found.File = std::move(f);
                return found;
            }
        }
        for (const CardFile& f : listing.LeftOut) {
            if (f.Ansi == ansi) {
                found.LeftOut = true;
                return found;
            }
        }
        const std::string folded = Folded(ansi);
        for (CardFile& f : listing.Files) {
            if (Folded(f.Ansi) == folded) {
                found.File = std::move(f);
                return found;
            }
        }
        return found;
    }

    // Counts 512-byte sectors, rounded up per file, for every listed file except the one equal
    // without case to except, which an upload would replace. Example: 1000 bytes is 2 sectors, and
    // an empty file is 0.
    std::uint64_t UsedSectors(const std::string& except) const {
        const std::string folded = Folded(except);
        std::uint64_t used = 0;
        for (const CardFile& f : List().Files)
            if (Folded(f.Ansi) != folded)
                used += (f.Size + 511) / 512;
        return used;
    }

    // Zero when Sectors does not exceed the reserve, so any upload with data then fails the space
    // check.
    std::uint64_t Usable() const {
        return config_.Sectors > kReservedSectors ? config_.Sectors - kReservedSectors : 0;
    }

    fs::path StatePath() const { return config_.Card / StandaloneRecorder::StateFileName(); }

private:
    const RecorderConfig& config_;
    std::set<fs::path>& reported_;
};

}  // namespace

// A null or short block returns false without touching any state. Otherwise this returns false
// only when the outcome was refused.
bool StandaloneRecorder::Request(const std::uint8_t* block, std::size_t size) {
    if (block == nullptr || size < kRecorderBlock)
        return false;
    Impl& s = *impl_;
    std::lock_guard lock(s.m);
    const Card card(config_, s.reportedLeftOut);
    // For DeviceType 10 or 12, listing times are in local time; otherwise they are in UTC.
    const bool dosTimes = config_.DeviceType == 10 || config_.DeviceType == 12;
    const std::uint16_t code = Get<std::uint16_t>(block, 0);
    // The counter advances before any branch, so polls, busy and refused requests all take a
    // number.
    const std::uint64_t index = ++s.requests;
    const RecorderFaults& f = s.faults;
    // A new command ends whatever the recorder was still sending.
    s.stream = nullptr;

    // The settings block and profiles: on the card for every process, else in memory.
    auto loadState = [&]() -> std::vector<std::uint8_t> {
        // Reads the state file only when it has exactly kStateSize bytes. Any other result except
        // NotFound renames the file aside and starts from defaults, which are not saved until a
        // write.
        if (!card.Present())
            return s.memoryState;
        const std::string path = card.StatePath().string();
        auto read = velkor::platform::ReadRegularFile(path, kStateSize * 2);
        if (read && read.bytes.size() == kStateSize)
            return {read.bytes.begin(), read.bytes.end()};
        if (read.status != velkor::platform::FileReadStatus::NotFound) {
            // Damaged: kept aside for a look, the recorder starts from defaults.
            std::error_code ec;
            fs::rename(path, path + ".damaged", ec);
            std::fprintf(stderr, "recorder simulator: %s is damaged, kept as %s.damaged\n",
                         path.c_str(), path.c_str());
        }
        std::vector<std::uint8_t> state;
        DefaultState(state);
        return state;
    };
    // Replaces the file atomically and returns whether that worked; without a card, the state goes
    // to memory and always succeeds.
    auto saveState = [&](const std::vector<std::uint8_t>& state) {
        if (!card.Present()) {
            s.memoryState = state;
            return true;
        }
        return velkor::platform::WriteFileAtomically(
            card.StatePath().string(),
            std::string_view(reinterpret_cast<const char*>(state.data()), state.size()));
    };
    // Length 12: time bits at 8, day at 12, month at 14, and the year offset from 1980 at 16. Only
    // DeviceType 12 reports local time.
    auto clockReply = [&](std::uint16_t replyCode) {
        RecorderBlock r = MakeReply(replyCode, 0, 12);
        const std::tm tm = Broken(WallSeconds() + s.clockOffset, config_.DeviceType == 12);
        Put<std::uint32_t>(r.data(), 8, FatTime(tm));
        Put<std::uint16_t>(r.data(), 12, static_cast<std::uint16_t>(tm.tm_mday));
        Put<std::uint16_t>(r.data(), 14, static_cast<std::uint16_t>(tm.tm_mon + 1));
        Put<std::int32_t>(r.data(), 16, tm.tm_year + 1900 - 1980);
        return r;
    };

    Outcome out;
    const auto fault = f.Status.find(code);
    // The order matters. Poll and busy come first, then injected status, then the clock commands,
    // which work even when the recorder is off, and finally the card commands.
    if (code == kPoll) {
        // During a format, polls are swallowed until pollsLeft reaches 0. Example: FormatPolls 3
        // leaves three polls unanswered and answers the fourth; -1 never answers.
        if (s.pollsLeft > 0)
            --s.pollsLeft;
        else if (s.pollsLeft == 0)
            out.replies.push_back(MakeReply(kPoll));
    } else if (s.pollsLeft != 0) {
        // Write data has no reply, so busy is signalled only by refusal.
        if (code == kWriteFileData)
            out.refused = true;
        else
            out.replies.push_back(MakeReply(code, kRecorderBusy));
    } else if (fault != f.Status.end() && fault->second != 0) {
        // An injected status on write data also fails the upload, so the following close is
        // refused.
        if (code == kWriteFileData) {
            out.refused = true;
            if (s.upload)
                s.upload->failed = true;
        } else {
            out.replies.push_back(MakeReply(code, fault->second));
        }
    } else if (code == kGetTime) {
        out.replies.push_back(clockReply(kGetTime));
    } else if (code == kSetTime) {
        // The packed time puts seconds in the low 6 bits, minutes in the next 6 and the hour from
        // bit 12. Example: 13*4096 + 45*64 + 31 = 56159 decodes to 13:45:31.
        const auto hms = Get<std::uint32_t>(block, 8);
        std::tm tm{};
        tm.tm_sec = static_cast<int>(hms % 64);
        tm.tm_min = static_cast<int>((hms / 64) % 64);
        tm.tm_hour = static_cast<int>(hms / 4096);
        tm.tm_mday = Get<std::uint16_t>(block, 12);
        tm.tm_mon = Get<std::uint16_t>(block, 14) - 1;
        tm.tm_year = Get<std::uint16_t>(block, 16) + 1980 - 1900;
        tm.tm_isdst = -1;
        if (tm.tm_sec > 59 || tm.tm_min > 59 || tm.tm_hour > 23 || tm.tm_mday < 1 ||
            tm.tm_mday > 31 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_year > 1980 + 127 - 1900) {
            out.replies.push_back(MakeReply(kSetTime, kRecorderRefused));
        } else {
            // mktime with tm_isdst -1 lets the library pick daylight saving for local time. timegm
            // reads the fields as UTC.
            const std::time_t t = config_.DeviceType == 12 ? std::mktime(&tm) : timegm(&tm);
            // Stored as an offset from the host wall clock, so the device clock keeps running
            // after being set.
            s.clockOffset = static_cast<std::int64_t>(t) - WallSeconds();
            out.replies.push_back(clockReply(kSetTime));
        }
    } else if (!config_.Recorder) {
        out.replies.push_back(MakeReply(code, kRecorderRefused));
    } else if (code == kReadDirectory) {
        // Entries are kRecorderEntrySize bytes each: up to 15 name bytes at 0, NUL-padded by the
        // zeroed array; size at 16, capped to 32 bits; time at 20; date at 22.
        const std::vector<CardFile> files = card.List().Files;
        auto listing = std::make_shared<std::vector<std::uint8_t>>();
        for (const CardFile& file : files) {
            std::array<std::uint8_t, kRecorderEntrySize> e{};
            std::memcpy(e.data(), file.Ansi.data(), std::min<std::size_t>(15, file.Ansi.size()));
            Put<std::uint32_t>(
                e.data(), 16,
                static_cast<std::uint32_t>(std::min<std::uint64_t>(file.Size, 0xFFFFFFFFu)));
            const std::tm tm = Broken(file.Mtime, dosTimes);
            Put<std::uint16_t>(e.data(), 20, FatTime(tm));
            Put<std::uint16_t>(e.data(), 22, FatDate(tm));
            listing->insert(listing->end(), e.begin(), e.end());
        }
        // The injected entry goes after the real ones with size 10. DotDot gives a name with a
        // path separator, and NoNul fills 16 name bytes with no terminator.
        if (f.BadEntry != RecorderFaults::Entry::None) {
            std::array<std::uint8_t, kRecorderEntrySize> e{};
            if (f.BadEntry == RecorderFaults::Entry::DotDot)
                std::memcpy(e.data(), "../x", 4);
            else
                std::memset(e.data(), 'N', 16);
            Put<std::uint32_t>(e.data(), 16, 10);
            listing->insert(listing->end(), e.begin(), e.end());
        }
        // An empty card with no injected entry reports status 1. Any nonzero status sends no
        // entries, though the header may still announce a length.
        std::uint16_t status = f.DirectoryStatus;
        if (status == 0 && files.empty() && f.BadEntry == RecorderFaults::Entry::None)
            status = 1;
        if (status != 0)
            listing->clear();
        // A non-negative ListingLength replaces the true size in the header and sets how many
        // bytes are streamed.
        const std::uint64_t announced =
            f.ListingLength >= 0 ? static_cast<std::uint64_t>(f.ListingLength) : listing->size();
        RecorderBlock header =
            MakeReply(kReadDirectory, status, static_cast<std::uint32_t>(announced));
        // The card's total sectors go at offset 8 of the header, capped to 32 bits.
        Put<std::uint32_t>(
            header.data(), 8,
            static_cast<std::uint32_t>(std::min<std::uint64_t>(config_.Sectors, 0xFFFFFFFFu)));
        out.replies.push_back(header);
        // Sends announced bytes in payload-sized blocks. Bytes beyond the real listing are
        // zero-filled, and a shorter announced length cuts the listing off. The counter is shared
        // so the copyable closure keeps its place between calls.
        if (announced > 0) {
            auto next = std::make_shared<std::uint64_t>(0);
            out.stream = [listing, announced, next]() -> std::optional<RecorderBlock> {
                const std::uint64_t at = *next * kRecorderPayload;
                if (at >= announced)
                    return std::nullopt;
                ++*next;
                const auto n = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(kRecorderPayload, announced - at));
                RecorderBlock r = MakeReply(kReadDirectory, 0, n);
                if (at < listing->size())
                    std::memcpy(r.data() + 8, listing->data() + at,
                                std::min<std::size_t>(n, listing->size() - at));
                return r;
            };
        }
    } else if (code == kReadFile) {
        // The file is opened now, so a file deleted after this is still read. A missing name, a
        // left-out name or a failed open is refused.
        const auto name = NameAt8(block);
        const auto file = name ? card.Find(*name).File : std::nullopt;
        auto in = file ? std::make_shared<std::ifstream>(file->Path, std::ios::binary)
                       : std::shared_ptr<std::ifstream>();
        if (!file || !*in) {
            out.replies.push_back(MakeReply(kReadFile, kRecorderRefused));
        } else {
            out.replies.push_back(MakeReply(kReadFile));
            struct Progress {
                std::uint64_t left;
                bool ended = false;
            };
            // left starts at the size seen when listing, so growth after that is not sent.
            auto p = std::make_shared<Progress>(Progress{file->Size});
            const bool endless = f.EndlessDownload;
            const std::uint32_t chunkLength = f.ChunkLength;
            // Normal order: data blocks, the last one tagged kReadFileLast, then one kReadFileEnd,
            // then nothing. An empty file sends kReadFileEnd straight away. When endless, no block
            // is tagged last and empty full-length kReadFile blocks follow forever. A nonzero
            // chunkLength only changes the length field; the data sent is unchanged.
            out.stream = [in, p, endless, chunkLength]() -> std::optional<RecorderBlock> {
                if (p->ended)
                    return std::nullopt;
                if (p->left == 0) {
                    if (endless)
                        return MakeReply(kReadFile, 0,
                                         static_cast<std::uint32_t>(kRecorderPayload));
                    p->ended = true;
                    return MakeReply(kReadFileEnd);
                }
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(kRecorderPayload, p->left));
                RecorderBlock r{};
                in->read(reinterpret_cast<char*>(r.data() + 8), static_cast<std::streamsize>(n));
                const auto got =
                    static_cast<std::size_t>(std::max<std::streamsize>(0, in->gcount()));
                // A file that shrank under the recorder ends early, with what was there.
                p->left = got < n ? 0 : p->left - n;
                const bool last = p->left == 0 && !endless;
                Put<std::uint16_t>(r.data(), 0, last ? kReadFileLast : kReadFile);
                Put<std::uint32_t>(
                    r.data(), 4, chunkLength != 0 ? chunkLength : static_cast<std::uint32_t>(got));
                return r;
            };
        }
    } else if (code == kDeleteFile) {
        const auto name = NameAt8(block);
        const auto file = name ? card.Find(*name).File : std::nullopt;
        std::error_code ec;
        // Refused when the name is missing, unsafe, matches only a left-out file, or the removal
        // fails.
        const bool removed = file && fs::remove(file->Path, ec);
        out.replies.push_back(MakeReply(kDeleteFile, removed ? 0 : kRecorderRefused));
    } else if (code == kWriteFileOpen) {
        // Opening always drops a previous upload first, so an unfinished one is discarded.
        s.DropUpload();
        const auto name = NameAt8(block);
        std::string utf8;
        if (name && SafeShortName(*name) && card.Present()) {
            utf8 = velkor::platform::Cp1251ToUtf8(*name);
            // An existing file of that name (in any case) is the one replaced;
            // a file the card does not hold is neither replaced nor stands in.
            const CardLookup existing = card.Find(*name);
            // Reusing the existing file's host name means "abc" replaces "ABC" in place rather
            // than creating a second file equal without case.
            if (existing.File)
                utf8 = existing.File->Path.filename().string();
            else if (existing.LeftOut)
                utf8.clear();
            // Never over a folder, a link or anything else that is not a card file.
            struct stat st {};
            if (::lstat((config_.Card / utf8).c_str(), &st) == 0 && !S_ISREG(st.st_mode))
                utf8.clear();
        }
        Impl::Upload u;
        if (!utf8.empty()) {
            // The temporary file sits in the card folder, so the rename at close stays within one
            // filesystem.
            std::string temp = (config_.Card / ".upload-XXXXXX").string();
            u.fd = ::mkstemp(temp.data());
            u.temp = temp;
            u.target = config_.Card / utf8;
            u.ansi = *name;
        }
        // Refused when the name was rejected, there is no card, or mkstemp failed.
        if (u.fd < 0) {
            out.replies.push_back(MakeReply(kWriteFileOpen, kRecorderRefused));
        } else {
            s.upload = std::move(u);
            out.replies.push_back(MakeReply(kWriteFileOpen));
        }
    } else if (code == kWriteFileData) {
        const auto length = Get<std::uint32_t>(block, 4);
        if (!s.upload || s.upload->failed) {
            out.refused = true;
        } else if (f.RefuseChunk != 0 && s.upload->chunks + 1 == f.RefuseChunk) {
            ++s.upload->chunks;
            s.upload->failed = true;
            out.refused = true;
        } else if (length < 1 || length > kRecorderPayload ||
                   ::write(s.upload->fd, block + 8, length) != static_cast<ssize_t>(length)) {
            s.upload->failed = true;
            out.refused = true;
        } else {
            ++s.upload->chunks;
            s.upload->bytes += length;
        }
    } else if (code == kWriteFileClose) {
        std::uint16_t status = kRecorderRefused;
        if (s.upload && !s.upload->failed) {
            // Space check: the listed files, except the name being replaced, plus the new file's
            // sectors must fit in Usable. Example: with Sectors 1128, Usable is 1000; 990 used
            // plus a 6000-byte upload (12 sectors) gives 1002, which is refused.
            const std::uint64_t need = (s.upload->bytes + 511) / 512;
            const bool fits = card.UsedSectors(s.upload->ansi) + need <= card.Usable();
            // fsync comes before rename, so the name never appears over data that is not yet on
            // disk.
            if (fits && ::fsync(s.upload->fd) == 0 && ::close(s.upload->fd) == 0) {
                s.upload->fd = -1;
                std::error_code ec;
                fs::rename(s.upload->temp, s.upload->target, ec);
                if (!ec)
                    status = 0;
            }
        }
        // Dropped in every case; after success it only clears the optional, because the temporary
        // file has already been renamed.
        s.DropUpload();
        out.replies.push_back(MakeReply(kWriteFileClose, status));
    } else if (code == kApplyConfig) {
        out.replies.push_back(MakeReply(kApplyConfig));
    } else if (code == kFormat) {
        // No reply is queued; the following polls report the end of the format. The state file
        // starts with a dot, is never listed, and so survives a format.
        s.DropUpload();
        // The names the card could not hold go too: a formatted card lists nothing.
        std::error_code ec;
        const CardListing listing = card.List();
        for (const auto* files : {&listing.Files, &listing.LeftOut})
            for (const CardFile& file : *files)
                fs::remove(file.Path, ec);
        // A negative FormatPolls counts as 0, so the first poll is answered.
        s.pollsLeft = f.FormatNeverEnds ? -1 : std::max(0, config_.FormatPolls);
    } else if (code == kReadSettings || code == kWriteSettings) {
        std::vector<std::uint8_t> state = loadState();
        std::uint16_t status = 0;
        if (code == kWriteSettings) {
            // Only the settings part is replaced from the payload at 8; the profiles stay as
            // loaded.
            std::memcpy(state.data(), block + 8, kRecorderSettingsSize);
            status = saveState(state) ? 0 : kRecorderRefused;
        }
        RecorderBlock r =
            MakeReply(code, status, code == kReadSettings ? kRecorderSettingsSize : 0);
        if (code == kReadSettings)
            std::memcpy(r.data() + 8, state.data(), kRecorderSettingsSize);
        out.replies.push_back(r);
    } else if (code == kReadProfile || code == kWriteProfile) {
        const auto group = Get<std::uint16_t>(block, 8);
        const auto item = Get<std::uint16_t>(block, 10);
        // A group or index out of range is refused before any state is loaded.
        if (group >= kRecorderProfileGroups || item >= kRecorderProfilesPerGroup) {
            out.replies.push_back(MakeReply(code, kRecorderRefused));
        } else {
            std::vector<std::uint8_t> state = loadState();
            std::uint8_t* profile =
                state.data() + kRecorderSettingsSize +
                (group * kRecorderProfilesPerGroup + item) * kRecorderProfileSize;
            std::uint16_t status = 0;
            if (code == kWriteProfile) {
                // The profile data starts at 12, after the group at 8 and the index at 10.
                std::memcpy(profile, block + 12, kRecorderProfileSize);
                status = saveState(state) ? 0 : kRecorderRefused;
            }
            RecorderBlock r =
                MakeReply(code, status, code == kReadProfile ? kRecorderProfileSize : 0);
            if (code == kReadProfile)
                std::memcpy(r.data() + 8, profile, kRecorderProfileSize);
            out.replies.push_back(r);
        }
    } else {
        out.replies.push_back(MakeReply(code, kRecorderRefused));
    }

    // A dropped request loses its replies and stream, but what it did, such as deleting or
    // uploading, still stands, and its return value is unchanged.
    const bool dropped = f.DropRequest != 0 && index == f.DropRequest;
    if (!dropped) {
        // The hold is set only when something would be queued, and it delays the whole queue,
        // including replies queued earlier.
        if (f.LateBy.count() > 0 && (f.LateRequest == 0 || index == f.LateRequest) &&
            (!out.replies.empty() || out.stream))
            s.holdUntil = velkor::platform::Clock().SteadyNow() + f.LateBy;
        for (const RecorderBlock& r : out.replies) {
            if (s.ready.size() >= kMaxQueued)
                s.ready.pop_front();
            s.ready.push_back(r);
        }
        // Replaces the stream cleared at the start of Request; a dropped request leaves it empty.
        s.stream = std::move(out.stream);
    }
    return !out.refused;
}

// Nothing comes out before holdUntil. Queued replies come before the stream, and an exhausted
// stream is cleared.
std::optional<RecorderBlock> StandaloneRecorder::Reply() {
    Impl& s = *impl_;
    std::lock_guard lock(s.m);
    if (velkor::platform::Clock().SteadyNow() < s.holdUntil)
        return std::nullopt;
    if (!s.ready.empty()) {
        RecorderBlock r = s.ready.front();
        s.ready.pop_front();
        return r;
    }
    if (s.stream) {
        auto r = s.stream();
        if (!r)
            s.stream = nullptr;
        return r;
    }
    return std::nullopt;
}

// Nothing when no reply is pending. Otherwise it is the later of the hold and now, as a
// steady-clock time.
std::optional<std::chrono::nanoseconds> StandaloneRecorder::NextReplyDue() const {
    const Impl& s = *impl_;
    std::lock_guard lock(s.m);
    if (s.ready.empty() && !s.stream)
        return std::nullopt;
    return std::max(s.holdUntil, velkor::platform::Clock().SteadyNow());
}

}  // namespace sim::recorder
