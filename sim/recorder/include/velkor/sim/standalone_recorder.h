// A simulated standalone recorder: a data-acquisition device that records on
// its own memory card and is driven by 512-byte command blocks. The card is a
// folder on disk; the clock is an offset to the PC's clock; the 72-byte
// settings block and the 15 sensor profiles live in a hidden state file on the
// card, so every process that serves the same card sees the same recorder.
//
// The card holds what a FAT card could: the folder's regular files with short
// names (8.3, no blank at the end), and of names equal without case (Latin and
// Cyrillic) only the first in byte order; each one left off is named once on
// stderr. A request's name finds the listed file of exactly that name, else
// the listed one equal to it without case; a name that is exactly that of a
// file left off finds nothing, so no other file's bytes answer for it.
//
// The model is toolkit-free and thread-safe. A transport hands it one request
// block at a time (Request) and takes the replies it owes (Reply); requests
// that the recorder refuses outright (a refused file chunk) make Request
// return false, which transports turn into a failed send.
//
// Replies, all 512 bytes: code at 0 (u16), status at 2 (u16, 0 success), length
// at 4 (u32), payload at 8.
//  0    poll: one reply, code 0; no reply while a format is running.
//  261  directory: a header (length = listing bytes, u32 card size in 512-byte
//       sectors at 8), then the listing in 504-byte chunks coded 261 of
//       24-byte entries; status 1 when the card holds no file.
//  264  clock: time word at 8 (hour << 11 | minute << 5 | second / 2), day at
//       12, month at 14, year - 1980 at 16; UTC, local time for device type 12.
//  265  sets the clock from hour << 12 | minute << 6 | second at 8 and the
//       same day, month, year fields; the reply is the new clock record.
//  272  download: a first reply coded 272 with status 0 and length 0, then the
//       data in replies coded 272 of up to 504 bytes, the last data reply
//       coded 273, then a closing reply coded 274 with status 0 and length 0,
//       so a reader stops at the first reply that is not 272 or 273. A file
//       that is not on the card gets one reply coded 272 with status 1.
//  276  delete: one reply, status 1 when the file was not there.
//  278  upload open: status 0 or 1; 279 data (length 1-504, no reply); 280
//       close: the file replaces the card's only now, status 0, or 1 when the
//       card is full, no file was open or a chunk was refused.
//  288  apply: one reply, status 0.
//  290  format: no reply; the card is emptied and the next FormatPolls polls
//       go unanswered.
//  304  write the settings block (72 bytes at 8); 305 read it (length 72).
//  312  write profile (u16 group at 8, u16 index at 10, 188 bytes at 12);
//  313  read it (188 bytes at 8, length 188). Group 0-2, index 0-4.
// Unknown codes get status 1; any command but a poll gets status 4 while a
// format is running.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim::recorder {

inline constexpr std::size_t kRecorderBlock = 512;
inline constexpr std::size_t kRecorderPayload = 504;
inline constexpr std::size_t kRecorderSettingsSize = 72;
inline constexpr std::size_t kRecorderProfileSize = 188;
inline constexpr int kRecorderProfileGroups = 3;
inline constexpr int kRecorderProfilesPerGroup = 5;
inline constexpr std::size_t kRecorderEntrySize = 24;

using RecorderBlock = std::array<std::uint8_t, kRecorderBlock>;

namespace recorder_code {
inline constexpr std::uint16_t kPoll = 0;
inline constexpr std::uint16_t kReadDirectory = 261;
inline constexpr std::uint16_t kGetTime = 264;
inline constexpr std::uint16_t kSetTime = 265;
inline constexpr std::uint16_t kReadFile = 272;
inline constexpr std::uint16_t kReadFileLast = 273;
inline constexpr std::uint16_t kReadFileEnd = 274;
inline constexpr std::uint16_t kDeleteFile = 276;
inline constexpr std::uint16_t kWriteFileOpen = 278;
inline constexpr std::uint16_t kWriteFileData = 279;
inline constexpr std::uint16_t kWriteFileClose = 280;
inline constexpr std::uint16_t kApplyConfig = 288;
inline constexpr std::uint16_t kFormat = 290;
inline constexpr std::uint16_t kWriteSettings = 304;
inline constexpr std::uint16_t kReadSettings = 305;
inline constexpr std::uint16_t kWriteProfile = 312;
inline constexpr std::uint16_t kReadProfile = 313;
}  // namespace recorder_code

inline constexpr std::uint16_t kRecorderRefused = 1;
inline constexpr std::uint16_t kRecorderBusy = 4;

// Misbehaviour on request, to try how clients cope.
struct RecorderFaults {
    std::map<std::uint16_t, std::uint16_t> Status;  // command code -> refusal status
    std::uint16_t DirectoryStatus = 0;              // 1 "empty", 2 "format not supported"
    std::uint32_t ChunkLength = 0;    // download data replies announce this length (> 504)
    std::int64_t ListingLength = -1;  // directory header announces this many bytes (>= 0)
    enum class Entry { None, DotDot, NoNul };
    Entry BadEntry = Entry::None;         // one more entry named "../x" or 16 bytes without NUL
    bool EndlessDownload = false;         // data replies coded 272 never end
    std::uint64_t DropRequest = 0;        // the N-th request from now (1-based) gets no reply
    std::uint64_t LateRequest = 0;        // the N-th request from now is answered late; 0: every
    std::chrono::milliseconds LateBy{0};  // how late (0: not late)
    std::uint32_t RefuseChunk = 0;        // the N-th 279 of every upload is refused (1-based)
    bool FormatNeverEnds = false;         // polls after a format are never answered
};

struct RecorderConfig {
    int DeviceType = 16;
    // false: a device without a card that answers the clock commands only.
    bool Recorder = true;
    std::filesystem::path Card;         // created when missing
    std::uint64_t Sectors = 4'194'304;  // card size in 512-byte sectors (2 GiB)
    int FormatPolls = 3;                // polls a format leaves unanswered
    RecorderFaults Faults;
};

// Parses the fault and recorder keys shared by the transports' configurations
// ("StatusFor=272:3,261:2", "BadEntry=dotdot", ...). False and `error` for a bad
// value; unknown keys are not this function's and return false with no error.
bool ApplyRecorderKey(RecorderConfig& config, const std::string& key, const std::string& value,
                      std::string* error);

class StandaloneRecorder {
public:
    explicit StandaloneRecorder(RecorderConfig config);
    ~StandaloneRecorder();
    StandaloneRecorder(const StandaloneRecorder&) = delete;
    StandaloneRecorder& operator=(const StandaloneRecorder&) = delete;

    // Takes one request of kRecorderBlock bytes (shorter input is refused).
    // False when the recorder refuses it outright (a refused chunk).
    bool Request(const std::uint8_t* block, std::size_t size);

    // The next reply when one is due now.
    std::optional<RecorderBlock> Reply();
    // When the next owed reply falls due (steady clock of velkor::platform::Clock());
    // nothing when no reply is owed.
    std::optional<std::chrono::nanoseconds> NextReplyDue() const;

    // The clock as an offset in seconds to the PC's UTC clock; transports
    // that share it between processes read and restore it around requests.
    std::int64_t ClockOffset() const;
    void SetClockOffset(std::int64_t seconds);

    void SetFaults(const RecorderFaults& faults);
    RecorderFaults Faults() const;
    const RecorderConfig& Config() const { return config_; }

    // Whether a format is still running (polls unanswered).
    bool Busy() const;

    // Forgets the replies still owed (the client went away).
    void DropReplies();

    // Name of the hidden state file on the card (settings block and profiles).
    static const char* StateFileName();

private:
    struct Impl;
    RecorderConfig config_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim::recorder
