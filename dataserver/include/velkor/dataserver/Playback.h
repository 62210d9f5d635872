// Playback of recorded signals in place of the devices: a client switches the
// server into playback, names a folder of recorded-signal pairs and steers it
// (open, play, pause, seek, continue) through the shared block; the reader
// thread fills the channels' rings from the files at their rate, or five times
// faster, no faster than every participating client takes the blocks, and
// passes the folder's GPS log on to the clients at the recording's pace.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "velkor/dataserver/ServerContext.h"
#include "velkor/platform/clock.h"

namespace velkor::dataserver {

// Values of FileMode and FileCommand.
inline constexpr std::int32_t kFileModeDevices = 0;
inline constexpr std::int32_t kFileModeEnter = 1;
inline constexpr std::int32_t kFileModePlaying = 2;
inline constexpr std::int32_t kFileModeLeave = -1;
inline constexpr std::int32_t kFileIdle = 0;
inline constexpr std::int32_t kFileOpen = 1;
inline constexpr std::int32_t kFilePlaying = 2;
inline constexpr std::int32_t kFileSeek = 3;
inline constexpr std::int32_t kFileContinue = 4;
inline constexpr std::int32_t kFileClose = -1;

// What the reader is to do after a playback step.
inline constexpr int kRestartAfterPlayback = 4;

class CPlayback {
public:
    explicit CPlayback(ServerContext& ctx);
    ~CPlayback();
    CPlayback(const CPlayback&) = delete;
    CPlayback& operator=(const CPlayback&) = delete;

    // Opens the recorded pairs of `folder` (a path ending in '/') into the
    // file-channel slots. Returns the number of slots the table takes for
    // them (0: none could be opened). A pair that is missing its data, or
    // whose header or data is damaged, is left out with a log line.
    std::int32_t OpenRecordedFiles(const std::string& folder);
    // The same for the folder a client wrote into the block, checked first.
    std::int32_t OpenFolderOfBlock();
    // Moves the playback `seconds` on: every file channel due is read up to
    // the sample of the position reached, into its level-0 ring; `seek` reads
    // every channel. The recording ends once no channel has a sample left.
    void ReadFileBlock(double seconds, bool seek);
    void CloseRecordedFiles();
    // One step of the state machine; returns nonzero when the reader is to
    // rebuild its table and restart acquisition (playback ended).
    int PlaybackStep();

    // Seconds read since FilePosition.
    double SeekOffset() const { return seek_; }
    // File channels open now.
    int OpenChannels() const;

private:
    struct Channel {
        int Fd = -1;
        dev_t Device = 0;
        ino_t Inode = 0;
        double Rate = 0;
        std::int32_t Format = 0;
        std::int32_t Bytes = 2;      // per sample
        std::int64_t Offset = 0;     // of the first sample in the data file
        std::int64_t Samples = 0;    // in the data file
        std::int64_t Position = -1;  // next sample to read
        float Scale = 1;
        float DcOffset = 0;
        float MaxLevel = 1;
        double Duration = 0;
        std::string Path;
    };

    void Enter();
    int Leave();
    void Open();
    void Continue();
    void Play();
    void Seek();
    void PositionChannel(int slot, Channel& ch);
    std::int64_t ReadChannel(int slot, Channel& ch, std::int64_t count);
    void ForwardGps(std::int64_t before, std::int64_t after, bool seek);
    void CloseChannel(Channel& ch);
    void Notify(std::int32_t kind, std::int32_t value);
    // The position shown to the clients, written over nothing a client wrote
    // since the server last looked: a client's open or seek target is taken
    // with its command (TakeTarget), never lost to a step.
    void StoreTarget(double seconds);
    double TakeTarget();
    // The device channels' slots before a playback, each absent with its
    // parameters in a kept record, for its end.
    void NoteDeviceSlots();
    // Whether a module answers at its place with another serial than its
    // record holds (said in the log).
    bool DevicesMoved();
    // The pace is counted from here: the position reached and the time.
    void Anchor(platform::Nanoseconds now);

    ServerContext& ctx_;
    std::array<Channel, kSrvMaxChannels> channels_{};
    int gps_ = -1;
    std::int64_t gpsLength_ = 0;
    std::int64_t gpsPos_ = 0;
    double seek_ = 0;
    // Time of the latest block (or of the latest moment without play).
    platform::Nanoseconds lastStep_{0};
    // Where the position stood (in seek_'s terms) at anchorTime_, and the
    // pace since then; a step moves to where the clock says it is now, so
    // uneven steps never add up to a drift.
    double anchorSeek_ = 0;
    platform::Nanoseconds anchorTime_{0};
    double anchorFactor_ = 0;
    int opened_ = 0;
    double targetSeen_ = 0;  // FileTarget as the server last read or wrote it
    std::vector<SrvChannel> deviceSlots_;
    // The whole serials of their devices, slot by slot.
    std::vector<std::int64_t> deviceSerials_;
    bool playing_ = false;  // entered and not left
    std::string refused_;   // the folder text last refused, logged once
    std::string complainedFolder_;
    std::set<std::string> complaints_;  // of that folder, logged once each
    std::vector<std::uint8_t> raw_;
    std::vector<float> floats_;
};

// Plugs client requests, playback and the time-marker codec into the reader.
void AttachServerParts(ServerContext& ctx, CPlayback& playback);

}  // namespace velkor::dataserver
