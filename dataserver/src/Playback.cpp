#include "velkor/dataserver/Playback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kivipp/kivipp.h"
#include "velkor/controls/SrvInfoLookups.h"
#include "velkor/dataserver/AcquisitionControl.h"
#include "velkor/dataserver/ChannelRings.h"
#include "velkor/dataserver/ChannelTable.h"
#include "velkor/dataserver/ClientRequests.h"
#include "velkor/dataserver/RecordedFiles.h"
#include "velkor/dataserver/TimeMarkers.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/text.h"

namespace velkor::dataserver {

namespace {

constexpr int kHeaderNumbers = 1000;
constexpr std::int64_t kWavHeader = 44;
constexpr double kFastFactor = 5;
constexpr double kMaxStepRate = kMaxRecordedRate;
constexpr double kSeekSpan = 10;
constexpr double kSeekSamples = 10'000'000;
constexpr std::int32_t kSeekMargin = 1000;
// Seconds a client can ask for: beyond any recording, and safe to count in
// samples.
constexpr double kMaxPosition = 1e9;
// GPS bytes passed on in one step at most.
constexpr std::int64_t kMaxGpsStep = 4096;

std::int64_t SampleCount(double rate, double seconds) {
    // Bounded well inside int64: positions are sums of two such counts.
    return static_cast<std::int64_t>(std::clamp(rate * seconds + 0.5, 0.0, 1.0e18));
}

// A position a client wrote: finite, within [0, kMaxPosition].
double CheckedSeconds(double value) {
    return std::isfinite(value) ? std::clamp(value, 0.0, kMaxPosition) : 0.0;
}

// A byte of the GPS log as the text the control takes: one character of
// that code, empty for 0.
std::string GpsCharacter(std::uint8_t byte) {
    if (byte == 0)
        return {};
    if (byte < 0x80)
        return std::string(1, static_cast<char>(byte));
    return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

std::int64_t ReadAt(int fd, std::uint8_t* out, std::int64_t bytes, std::int64_t offset) {
    std::int64_t got = 0;
    while (got < bytes) {
        const ssize_t n = pread(fd, out + got, static_cast<std::size_t>(bytes - got), offset + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

// FileTarget: clients write it before an open or a seek, the server writes
// the position there after every step.
double LoadTarget(SrvInfo& info) {
    return std::atomic_ref<double>(info.FileTarget).load(std::memory_order_relaxed);
}

// A command word changed from what the step acted on: one a client wrote
// meanwhile stands, to be taken on the next pass.
void SetCommand(SrvInfo& info, std::int32_t from, std::int32_t to) {
    std::atomic_ref<std::int32_t>(info.FileCommand)
        .compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

// Integer samples to floats; returns their largest magnitude.
template <class T, class Extreme, class Convert>
double ConvertIntegers(const T* in, int n, float* out, Extreme max, Extreme min, Convert convert) {
    T hi = 0, lo = 0;
    max(in, n, &hi);
    min(in, n, &lo);
    convert(in, out, n);
    return std::max(std::fabs(static_cast<double>(hi)), std::fabs(static_cast<double>(lo)));
}

std::string HeaderName(int n) {
    char name[16];
    std::snprintf(name, sizeof name, "sig%04d.anp", n);
    return name;
}

}  // namespace

CPlayback::CPlayback(ServerContext& ctx)
    : ctx_(ctx),
      raw_(static_cast<std::size_t>(kLevelLength[0]) * 4),
      floats_(static_cast<std::size_t>(kLevelLength[0])) {}

CPlayback::~CPlayback() {
    for (Channel& ch : channels_)
        CloseChannel(ch);
    if (gps_ >= 0)
        close(gps_);
}

int CPlayback::OpenChannels() const {
    return static_cast<int>(std::count_if(channels_.begin(), channels_.end(),
                                          [](const Channel& c) { return c.Fd >= 0; }));
}

void CPlayback::Notify(std::int32_t kind, std::int32_t value) {
    if (ctx_.Hooks.Notify)
        ctx_.Hooks.Notify(kind, value);
}

void CPlayback::CloseChannel(Channel& ch) {
    if (ch.Fd >= 0)
        close(ch.Fd);
    ch.Fd = -1;
}

void CPlayback::CloseRecordedFiles() {
    SrvInfo& info = *ctx_.Info;
    for (int s = 0; s < kSrvMaxChannels; ++s) {
        Channel& ch = channels_[static_cast<std::size_t>(s)];
        if (ch.Fd < 0)
            continue;
        CloseChannel(ch);
        info.FileChan[s].Open = 0;
        info.FileChan[s].File = 0;
    }
    if (gps_ >= 0)
        close(gps_);
    gps_ = -1;
    info.GpsFile = 0;
}

std::int32_t CPlayback::OpenFolderOfBlock() {
    SrvInfo& info = *ctx_.Info;
    char field[sizeof info.FileFolder];
    std::memcpy(field, info.FileFolder, sizeof field);
    std::string why;
    const std::string folder = CheckPlaybackFolder(field, sizeof field, &why);
    if (folder.empty()) {
        CloseRecordedFiles();
        opened_ = 0;
        const std::string text(field, strnlen(field, sizeof field));
        if (text != refused_)
            ctx_.Log(kCategoryFault, kCodeFault, "KivServer: no playback: " + why);
        refused_ = text;
        return 0;
    }
    refused_.clear();
    return OpenRecordedFiles(folder);
}

std::int32_t CPlayback::OpenRecordedFiles(const std::string& folder) {
    SrvInfo& info = *ctx_.Info;
    // What was open, so that a file that stays in its slot keeps its place;
    // the old descriptors are closed once the new ones are open.
    std::array<Channel, kSrvMaxChannels> before = channels_;
    channels_ = {};
    if (gps_ >= 0)
        close(gps_);
    gps_ = -1;
    for (SrvFileChan& f : info.FileChan) {
        f.Open = 0;
        f.File = 0;
    }
    const bool continuing = SrvLoad(info.FileCommand, std::memory_order_relaxed) == kFileContinue;
    // Each fault of a folder is said once, however often it is opened again.
    if (folder != complainedFolder_)
        complaints_.clear();
    complainedFolder_ = folder;
    auto say = [&](const std::string& line) {
        if (complaints_.insert(line).second)
            ctx_.Log(kCategoryFault, kCodeFault, line);
    };
    auto complain = [&](const std::string& path, const std::string& what) {
        say("KivServer: recorded channel " + path + " " + what);
    };

    std::array<bool, kSrvMaxChannels> taken{};
    int count = 0;
    int previous = -1;
    int highest = -1;
    for (int n = 1; n <= kHeaderNumbers && count < kSrvMaxChannels; ++n) {
        const std::string path = folder + HeaderName(n);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;  // no header of that number
        const std::string text = ReadHeaderText(path);
        if (text.empty()) {
            complain(path, "left out: its header cannot be read or is empty");
            continue;
        }
        const RecordedHeader h = ParseRecordedHeader(text);
        if (!h.Usable) {
            complain(path, "left out: " + (h.Refusal.empty()
                                               ? std::string("its header gives no sampling rate")
                                               : h.Refusal));
            continue;
        }
        // The samples: ".ana", else ".wav" after its header record.
        const std::string base = path.substr(0, path.size() - 3);
        Channel ch;
        std::int64_t length = 0;
        std::int32_t records = 0;
        // Only regular files, opened without waiting.
        platform::OpenedFile samples = platform::OpenRegularFile(base + "ana");
        ch.Path = base + "ana";
        if (!samples) {
            samples = platform::OpenRegularFile(base + "wav");
            ch.Path = base + "wav";
            records = 1;
        }
        ch.Fd = samples.fd;
        length = static_cast<std::int64_t>(samples.size);
        if (ch.Fd < 0) {
            complain(path, "left out: it has no data file");
            continue;
        }
        ch.Format = h.Format;
        ch.Bytes = h.Format == kFormatInt16 ? 2 : 4;
        ch.Offset = records * kWavHeader;
        ch.Samples = std::max<std::int64_t>(length - ch.Offset, 0) / ch.Bytes;
        ch.Rate = h.Freq;
        ch.Duration = static_cast<double>(ch.Samples) / ch.Rate;
        if (ch.Samples <= 0) {
            complain(ch.Path, "left out: it holds no samples");
            CloseChannel(ch);
            continue;
        }
        struct stat data {};
        if (fstat(ch.Fd, &data) == 0) {
            ch.Device = data.st_dev;
            ch.Inode = data.st_ino;
        }

        // The slot: the channel of that name, else the one after the last.
        const std::u16string name = platform::Utf8ToUtf16(h.Name);
        int slot = -1;
        for (int i = 0; i < kSrvMaxChannels && slot < 0 && !name.empty(); ++i) {
            const char16_t* field = info.ChanParam[i].Name;
            const std::size_t len = std::find(field, field + 400, u'\0') - field;
            if (!taken[static_cast<std::size_t>(i)] && std::u16string_view(field, len) == name)
                slot = i;
        }
        for (int i = previous + 1; slot < 0 && i < kSrvMaxChannels; ++i)
            if (!taken[static_cast<std::size_t>(i)])
                slot = i;
        if (slot < 0) {
            complain(path, "left out: no channel slot is free");
            CloseChannel(ch);
            continue;
        }
        taken[static_cast<std::size_t>(slot)] = true;

        SrvChanParam& param = info.ChanParam[slot];
        platform::Utf8ToUtf16Field(h.Name, param.Name, 400);
        const std::string& units = h.Convert.empty() ? ctx_.MilliVoltText : h.Convert;
        platform::Utf8ToUtf16Field(units, param.Units, 200);
        SrvChannel& c = info.Chan[slot];
        c.Param = slot;
        c.Kind = 0;
        c.ModuleIndex = -1;
        c.ChannelIndex = n - 1;
        c.Freq = ch.Rate;
        const SrvGuid identity = MakeGuid(slot + 1);
        std::memcpy(c.Guid, h.HasId ? h.Id : identity.Bytes, 16);
        ch.Scale = h.AbsVolt / h.Gain / h.Sense / h.Ampl;
        ch.DcOffset = h.DC;
        ch.MaxLevel = h.MaxLevel;
        c.Scale = ch.Scale;
        c.FullScale = h.MaxLevel;
        c.Offset = h.DC;

        SrvFileChan& f = info.FileChan[slot];
        f.Open = 1;
        f.File = 1;
        f.Duration = ch.Duration;
        f.Gain = h.Gain;
        f.AbsVolt = h.AbsVolt;
        f.Freq = h.Freq;
        f.Sense = h.Sense;
        f.Ampl = h.Ampl;
        f.Refer = h.Refer;
        f.DC = h.DC;
        f.MaxLevel = h.MaxLevel;
        platform::Utf8ToUtf16Field(units, f.Convert, 200);
        std::memset(f.Text, 0, sizeof f.Text);
        f.HeaderRecords = records;
        f.Format = h.Format;
        f.Start = h.Start;
        f.TypeAdc = h.TypeAdc;
        f.Serial = h.Serial;
        if (slot == 0 && !continuing && h.Start.Seconds != 0)
            info.StartTimeFirst = h.Start;

        // The same data file in the same slot reads on where it was.
        const Channel& old = before[static_cast<std::size_t>(slot)];
        if (old.Fd >= 0 && old.Device == ch.Device && old.Inode == ch.Inode && old.Position >= 0 &&
            old.Format == ch.Format && old.Offset == ch.Offset) {
            ch.Position = old.Position;
        } else {
            SrvStore(info.FilePositioned[slot], 0, std::memory_order_relaxed);
        }
        channels_[static_cast<std::size_t>(slot)] = ch;
        ++count;
        previous = slot;
        highest = std::max(highest, slot);
    }
    for (Channel& ch : before)
        CloseChannel(ch);

    // Slots between the files that no file took: absent channels.
    for (int s = 0; s < highest; ++s) {
        if (taken[static_cast<std::size_t>(s)])
            continue;
        SrvChannel& c = info.Chan[s];
        c.Kind = 5;
        c.Param = s;
        c.ModuleIndex = -1;
        const SrvGuid identity = MakeGuid(s + 1);
        std::memcpy(c.Guid, identity.Bytes, 16);
    }

    gpsLength_ = 0;
    gpsPos_ = 0;
    const platform::OpenedFile gps = platform::OpenRegularFile(folder + "GPSData.log");
    gps_ = gps.fd;
    gpsLength_ = gps ? static_cast<std::int64_t>(gps.size) : 0;
    SrvStore(info.GpsLength,
             static_cast<std::int32_t>(std::min<std::int64_t>(gpsLength_, INT32_MAX)),
             std::memory_order_relaxed);
    SrvStore(info.GpsPos, 0, std::memory_order_relaxed);
    info.GpsFile = gps_ >= 0 ? 1 : 0;

    opened_ = count;
    if (count == 0)
        say("KivServer: no recorded channel in " + folder);
    return count > 0 ? highest + 1 : 0;
}

void CPlayback::PositionChannel(int slot, Channel& ch) {
    SrvInfo& info = *ctx_.Info;
    SrvPhysChan& p = info.PhysChan[slot];
    std::int64_t s = SampleCount(ch.Rate, seek_);
    if (ch.Format == kFormatInt32)
        s &= ~std::int64_t{1};
    const std::int64_t base = SampleCount(ch.Rate, CheckedSeconds(info.FilePosition));
    const std::int64_t total = s + base;
    // The recording's own sample number: the file is read from there.
    ch.Position = total;
    p.Total = total;
    std::int64_t scaled = total;
    for (int k = 0; k < kLevels; ++k) {
        p.Pending[k] = 0;
        p.PointFile[k] = Wrap(scaled, kLevelLength[k]);
        p.ReadPos[k] = p.PointFile[k];
        scaled /= 10;
    }
    p.OldPointFile = p.PointFile[0];
    EmptyLevel0(p);
    SrvStore(info.FilePositioned[slot], 1, std::memory_order_relaxed);
}

std::int64_t CPlayback::ReadChannel(int slot, Channel& ch, std::int64_t count) {
    SrvInfo& info = *ctx_.Info;
    const std::int64_t take = std::min(count, std::max<std::int64_t>(ch.Samples - ch.Position, 0));
    if (take <= 0)
        return 0;
    // Only the newest ring's worth of a longer span reaches the ring.
    const std::int64_t keep = std::min<std::int64_t>(take, kLevelLength[0]);
    const std::int64_t skipped = take - keep;
    const std::int64_t bytes =
        ReadAt(ch.Fd, raw_.data(), keep * ch.Bytes, ch.Offset + (ch.Position + skipped) * ch.Bytes);
    const auto got = static_cast<std::int32_t>(bytes / ch.Bytes);
    if (got < keep) {
        ctx_.Log(kCategoryFault, kCodeFault,
                 "KivServer: recorded channel " + ch.Path + " ends early: it cannot be read on");
        CloseChannel(ch);
        info.FileChan[slot].Open = 0;
        info.FileChan[slot].File = 0;
    }
    const std::int64_t advanced = skipped + got;
    if (advanced <= 0)
        return 0;
    ch.Position += advanced;

    Level0Write write;
    if (!BeginLevel0(ctx_, slot,
                     static_cast<std::int32_t>(std::min<std::int64_t>(advanced, INT32_MAX)),
                     &write))
        return advanced;
    // What reaches the ring ends with the samples read; a short read leaves
    // silence in front of them.
    const std::int32_t kept = write.Len[0] + write.Len[1];
    float* out = floats_.data();
    const std::int32_t silent = std::max(kept - got, 0);
    std::fill(out, out + silent, 0.0f);
    float* conv = out + silent;
    const std::int32_t n = kept - silent;
    const std::uint8_t* src = raw_.data() + static_cast<std::int64_t>(got - n) * ch.Bytes;
    double peak = 0;
    if (n > 0) {
        if (ch.Format == kFormatInt16) {
            peak = ConvertIntegers(reinterpret_cast<const Ipp16s*>(src), n, conv, ippsMax_16s,
                                   ippsMin_16s, ippsConvert_16s32f) /
                   32768.0;
        } else if (ch.Format == kFormatInt32) {
            peak = ConvertIntegers(reinterpret_cast<const Ipp32s*>(src), n, conv, ippsMax_32s,
                                   ippsMin_32s, ippsConvert_32s32f) /
                   8388608.0;
        } else {
            std::memcpy(conv, src, static_cast<std::size_t>(n) * sizeof(float));
            float most = 0;
            for (std::int32_t i = 0; i < n; ++i)
                if (std::isfinite(conv[i]))
                    most = std::max(most, std::fabs(conv[i]));
            peak = most / (ch.MaxLevel > 0 ? ch.MaxLevel : 1.0f);
        }
        if (ch.Format != kFormatFloat) {
            ippsMulC_32f_I(ch.Scale, conv, n);
            ippsSubC_32f_I(ch.DcOffset, conv, n);
        }
    }
    ippsCopy_32f(out, write.Part[0], write.Len[0]);
    if (write.Len[1] > 0)
        ippsCopy_32f(out + write.Len[0], write.Part[1], write.Len[1]);
    CommitLevel0(ctx_, slot,
                 static_cast<std::int32_t>(std::min<std::int64_t>(advanced, INT32_MAX)));
    SrvChannel& c = info.Chan[slot];
    c.Level = std::max(0.9 * (std::isfinite(c.Level) ? c.Level : 0.0), peak);
    return advanced;
}

void CPlayback::StoreTarget(double seconds) {
    SrvInfo& info = *ctx_.Info;
    // Only over what the server itself last read or wrote there: a target a
    // client wrote meanwhile waits for its command.
    double seen = targetSeen_;
    if (std::atomic_ref<double>(info.FileTarget)
            .compare_exchange_strong(seen, seconds, std::memory_order_relaxed) ||
        seen == seconds)
        targetSeen_ = seconds;
}

double CPlayback::TakeTarget() {
    targetSeen_ = LoadTarget(*ctx_.Info);
    return targetSeen_;
}

void CPlayback::ReadFileBlock(double seconds, bool seek) {
    SrvInfo& info = *ctx_.Info;
    const std::int32_t command = SrvLoad(info.FileCommand);
    SrvStore(info.FileBusy, 1);
    // Every participating client is to take this block.
    for (int k = 1; k < kSrvClients; ++k) {
        SrvClient& c = info.Client[k];
        if (SrvLoad(c.InUse) != 1 || SrvLoad(c.NoFileSync, std::memory_order_relaxed) == 1)
            continue;
        std::int32_t acked = 1;
        std::atomic_ref<std::int32_t>(c.FileAck).compare_exchange_strong(acked, 0);
    }
    const int count = ChannelCount(info);
    const double base = CheckedSeconds(info.FilePosition);
    // The position to reach. Each channel is read up to its sample of that
    // position, whatever it reached before: channels of different rates stay
    // together and no rounding is lost between steps.
    const double reach = seek_ + std::max(seconds, 0.0);
    double end = -1;         // of the longest channel open, in the recording
    bool left = false;       // a channel open still had samples to give
    bool remaining = false;  // and still has some after this block
    std::int64_t firstFrom = -1;
    std::int64_t firstTo = -1;
    for (int s = 0; s < count; ++s) {
        if (info.Chan[s].Kind != 0)
            continue;
        Channel& ch = channels_[static_cast<std::size_t>(s)];
        if (ch.Fd >= 0)
            end = std::max(end, ch.Duration);
        const std::int32_t steps = SrvLoad(info.FileSteps[s], std::memory_order_relaxed);
        if (steps <= 0 && !seek) {
            SrvStore(info.FilePositioned[s], 0, std::memory_order_relaxed);
            // Not read now: it stands where the position says.
            left = left || (ch.Fd >= 0 && SampleCount(ch.Rate, base + seek_) < ch.Samples);
            remaining =
                remaining || (ch.Fd >= 0 && SampleCount(ch.Rate, base + reach) < ch.Samples);
            continue;
        }
        SrvStore(info.FileSteps[s], std::max(steps - 1, 0), std::memory_order_relaxed);
        if (ch.Fd < 0)
            continue;  // left out or damaged: it does not hold the recording open
        if (SrvLoad(info.FilePositioned[s], std::memory_order_relaxed) == 0 || ch.Position < 0)
            PositionChannel(s, ch);
        const std::int64_t from = ch.Position;
        left = left || from < ch.Samples;
        const std::int64_t due = std::min(SampleCount(ch.Rate, base + reach), ch.Samples);
        if (from < due)
            ReadChannel(s, ch, due - from);
        remaining = remaining || (ch.Fd >= 0 && ch.Position < ch.Samples);
        if (s == 0) {
            firstFrom = from;
            firstTo = ch.Position;
        }
    }
    if (firstFrom >= 0)
        ForwardGps(firstFrom, firstTo, seek);
    // The position shown stops at the end of the longest channel, and stands
    // there once every channel has given its last sample (a step that took
    // the last samples by rounding may fall short of it by a millisecond).
    seek_ = end < 0 ? reach : std::max(seek_, std::min(reach, end - base));
    if (!remaining && end >= 0)
        seek_ = std::max(seek_, end - base);
    StoreTarget(base + seek_);
    // Every channel has given its last sample: said with the position at
    // the end. The files close on the step after, which finds nothing left.
    if (!remaining)
        SrvStore(info.PlaybackEnded, 1);
    if (!left)
        SetCommand(info, command, kFileClose);
    SrvStore(info.FileBusy, 0);
}

void CPlayback::ForwardGps(std::int64_t before, std::int64_t after, bool seek) {
    SrvInfo& info = *ctx_.Info;
    const std::int64_t samples = channels_[0].Samples;
    if (gps_ < 0 || gpsLength_ <= 0 || samples <= 0)
        return;
    // The log spans the recording of the first channel: its byte for a
    // sample position, counted in whole samples so that no step loses or
    // repeats a byte.
    auto at = [&](std::int64_t position) {
        const long double share =
            static_cast<long double>(std::clamp<std::int64_t>(position, 0, samples)) *
            static_cast<long double>(gpsLength_) / static_cast<long double>(samples);
        return std::min(static_cast<std::int64_t>(share), gpsLength_);
    };
    const std::int64_t from = at(before);
    const std::int64_t to = at(after);
    if (from != gpsPos_)
        gpsPos_ = from;
    if (seek) {
        // A seek fills the rings with the span before the target; the log
        // goes on from the target, at the recording's pace.
        gpsPos_ = to;
    } else if (to > gpsPos_) {
        std::uint8_t bytes[kMaxGpsStep];
        const std::int64_t want = std::min(to - gpsPos_, kMaxGpsStep);
        const std::int64_t got = ReadAt(gps_, bytes, want, gpsPos_);
        for (std::int64_t i = 0; i < got && ctx_.Hooks.PutGpsData; ++i)
            ctx_.Hooks.PutGpsData(GpsCharacter(bytes[i]), 1);
        gpsPos_ += want;
    }
    SrvStore(info.GpsPos, static_cast<std::int32_t>(std::min<std::int64_t>(gpsPos_, INT32_MAX)),
             std::memory_order_relaxed);
}

void CPlayback::Anchor(platform::Nanoseconds now) {
    lastStep_ = now;
    anchorTime_ = now;
    anchorSeek_ = seek_;
}

void CPlayback::NoteDeviceSlots() {
    SrvInfo& info = *ctx_.Info;
    deviceSlots_.clear();
    deviceSerials_.clear();
    if (SrvLoad(info.Demo) != 0)
        return;
    const int phys =
        std::min(Quantity(info.QuantityChannelPhys, kSrvMaxChannels), ChannelCount(info));
    for (int s = 0; s < phys; ++s) {
        SrvChannel c = info.Chan[s];
        KeepParam(ctx_, s, c);
        c.Kind = 5;
        deviceSlots_.push_back(c);
        // With the whole serial of its device: the identity word cannot tell
        // apart devices of one type whose serials share their low 16 bits.
        deviceSerials_.push_back(ctx_.SlotSerial[static_cast<std::size_t>(s)]);
    }
}

bool CPlayback::DevicesMoved() {
    SrvInfo& info = *ctx_.Info;
    bool moved = false;
    for (int m = 0; m < ModuleCount(info); ++m) {
        const SrvModule& mod = info.Module[m];
        if (mod.typeADC < 8)
            continue;  // known by its number
        std::int32_t serial = 0;
        if (KGetSerialNumberDSP(mod.typeADC, mod.nDSP, &serial) != KADC_OK ||
            serial == mod.SerialNumber)
            continue;  // one that does not answer is taken up as lost
        ctx_.Log(kCategoryFault, kCodeFault,
                 "KivServer: device type " + std::to_string(mod.typeADC) + " number " +
                     std::to_string(mod.nDSP) + " answers with serial " + std::to_string(serial) +
                     " after the playback, not " + std::to_string(mod.SerialNumber) +
                     " as before it; every device is opened again so that each keeps its own "
                     "channels");
        moved = true;
    }
    return moved;
}

void CPlayback::Enter() {
    SrvInfo& info = *ctx_.Info;
    // A playback entered anew says again what it cannot play.
    complaints_.clear();
    SrvStore(info.PlaybackOpened, -1);
    SrvStore(info.PlaybackEnded, 0);
    // A playback entered over another keeps what the first one noted.
    if (!playing_)
        NoteDeviceSlots();
    playing_ = true;
    ctx_.FilesServed = true;
    SrvStore(info.PlaybackServed, 1);
    // The stop waits on the modules: aside, the clients answered meanwhile.
    ctx_.Aside([this] { StopAcquisition(ctx_); });
    for (SrvPhysChan& p : info.PhysChan)
        p.Total = 0;
    SrvStore(info.FileCommand, kFileIdle);
    info.FilePosition = 0;
    // The position shown is this playback's, not where the last one ended.
    seek_ = 0;
    StoreTarget(0);
    BuildChannelTable(ctx_, &ctx_.Keep);
    ResetChannelCounters(ctx_, ctx_.Keep);
    // The recording's channels stand; the clients are told next.
    ctx_.TableSettled();
    Notify(4, 0);
    platform::SleepMs(1000);
    Notify(2, 1);
    SrvStore(info.FileMode, kFileModePlaying);
    Anchor(platform::Clock().SteadyNow());
}

int CPlayback::Leave() {
    SrvInfo& info = *ctx_.Info;
    // Back to the devices. A client may already ask for its next playback:
    // that request stays for the next pass, and this one ends all the same,
    // its table the devices' whatever the word says meanwhile.
    std::int32_t leaving = kFileModeLeave;
    std::atomic_ref<std::int32_t>(info.FileMode)
        .compare_exchange_strong(leaving, kFileModeDevices, std::memory_order_acq_rel);
    ctx_.FilesServed = false;
    SrvStore(info.PlaybackServed, 0);
    // A device is known by its identity now, not by the record made before
    // the playback: a module that answers at its place with another serial
    // (two modules that swapped their ports meanwhile) has every device
    // opened again before any entry is applied or any sample read.
    const bool moved = DevicesMoved();
    if (moved)
        ++ctx_.DeviceChanges;
    const bool reopen = moved || ctx_.DeviceChanges.load() != 0;
    CloseRecordedFiles();
    for (Channel& ch : channels_)
        ch = Channel{};
    opened_ = 0;
    if (SrvLoad(info.Demo) != 0)
        SrvStore(info.QuantityChannel, 2, std::memory_order_relaxed);
    // Every device's channels on the slots they had before the playback,
    // known by their identities: a device there before and after keeps its
    // numbers, one that does not answer now keeps them absent, and one that
    // came meanwhile takes free slots.
    const int slots = static_cast<int>(deviceSlots_.size());
    for (int s = 0; s < kSrvMaxChannels; ++s) {
        const auto k = static_cast<std::size_t>(s);
        if (s < slots) {
            info.Chan[s] = deviceSlots_[k];
            ctx_.SlotSerial[k] = deviceSerials_[k];
        } else {
            std::memset(info.Chan[s].Guid, 0, sizeof info.Chan[s].Guid);
            ctx_.SlotSerial[k] = kNoSerial;
        }
    }
    deviceSlots_.clear();
    deviceSerials_.clear();
    playing_ = false;
    SrvStore(info.QuantityChannelPhys, slots, std::memory_order_relaxed);
    SrvStore(info.QuantityChannel, slots, std::memory_order_relaxed);
    info.StartTimeFirst = SrvTime{};
    std::int32_t layoutHeld = 0;
    BuildChannelTable(ctx_, &layoutHeld);
    // The devices' counters start afresh: the rings held the recording.
    ctx_.Keep = 0;
    ResetChannelCounters(ctx_, 0);
    // Devices opened again have their entries applied as they open.
    if (!reopen) {
        ctx_.Aside([this] { ApplyDeviceConfig(ctx_); });
        SyncDeviceConfig(ctx_);
    }
    Notify(2, 0);
    return kRestartAfterPlayback;
}

void CPlayback::Open() {
    SrvInfo& info = *ctx_.Info;
    BuildChannelTable(ctx_, &ctx_.Keep);
    // What the open found, before the command says it is done.
    SrvStore(info.PlaybackOpened, opened_);
    SrvStore(info.PlaybackEnded, 0);
    seek_ = CheckedSeconds(TakeTarget());
    SetCommand(info, kFileOpen, opened_ > 0 ? kFilePlaying : kFileIdle);
    info.FilePosition = 0;
    for (int s = 0; s < kSrvMaxChannels; ++s) {
        SrvPhysChan& p = info.PhysChan[s];
        for (int k = 0; k < kLevels; ++k) {
            p.PointFile[k] = 0;
            p.Pending[k] = 0;
            p.ReadPos[k] = 0;
        }
        EmptyLevel0(p);
    }
    const int count = ChannelCount(info);
    for (int s = 0; s < count; ++s) {
        const Channel& ch = channels_[static_cast<std::size_t>(s)];
        // Whatever the ring held before is not of this recording.
        if (ch.Fd >= 0)
            for (int k = 0; k < kLevels; ++k)
                ctx_.ZeroRing(ctx_.RingOf(info.PhysChan[s], k));
        SrvStore(info.FilePositioned[s], 0, std::memory_order_relaxed);
        info.PhysChan[s].Total = SampleCount(ch.Fd >= 0 ? ch.Rate : SlotRate(info, s), seek_);
        info.PhysChan[s].OldPointFile = 0;
    }
    if (opened_ > 0)
        AllocateChannelRings(ctx_, 0);
    Notify(3, 0);
    Anchor(platform::Clock().SteadyNow());
}

void CPlayback::Continue() {
    SrvInfo& info = *ctx_.Info;
    BuildChannelTable(ctx_, &ctx_.Keep);
    info.FilePosition = CheckedSeconds(info.FilePosition) + seek_;
    seek_ = 0;
    SrvStore(info.PlaybackEnded, 0);
    SetCommand(info, kFileContinue, kFilePlaying);
    // Played on from here: the time since the seek was not played.
    Anchor(platform::Clock().SteadyNow());
}

void CPlayback::Play() {
    SrvInfo& info = *ctx_.Info;
    if (SrvLoad(info.FilePause, std::memory_order_relaxed) != 0) {
        Anchor(platform::Clock().SteadyNow());  // a pause is no time played
        return;
    }
    platform::SleepMs(4);
    for (int k = 1; k < kSrvClients; ++k) {
        const SrvClient& c = info.Client[k];
        if (SrvLoad(c.InUse) == 1 && SrvLoad(c.NoFileSync, std::memory_order_relaxed) == 0 &&
            SrvLoad(c.FileAck) == 0)
            return;  // a client has not taken the last block yet: the next covers the wait
    }
    const platform::Nanoseconds now = platform::Clock().SteadyNow();
    const double factor =
        SrvLoad(info.FileRealTime, std::memory_order_relaxed) == 0 ? kFastFactor : 1.0;
    if (factor != anchorFactor_) {
        // The new pace counts from the latest block.
        anchorTime_ = lastStep_;
        anchorSeek_ = seek_;
        anchorFactor_ = factor;
    }
    // Where the clock says the playback is now: counted from the anchor,
    // not added up step by step.
    double elapsed =
        anchorSeek_ + factor * std::chrono::duration<double>(now - anchorTime_).count() - seek_;
    double slowest = kMaxStepRate;
    double fastest = 0;
    for (const Channel& ch : channels_)
        if (ch.Fd >= 0) {
            slowest = std::min(slowest, ch.Rate);
            fastest = std::max(fastest, ch.Rate);
        }
    if (!(elapsed > 2 / slowest))
        return;
    // A step after a long wait is no longer than half a ring: what clients
    // have not read yet is never overwritten. The playback then goes on from
    // there at its pace.
    const bool held = fastest > 0 && elapsed > kLevelLength[0] / 2 / fastest;
    if (held)
        elapsed = kLevelLength[0] / 2 / fastest;
    ReadFileBlock(elapsed, false);
    lastStep_ = now;
    if (held)
        Anchor(now);
}

void CPlayback::Seek() {
    SrvInfo& info = *ctx_.Info;
    SetCommand(info, kFileSeek, kFileIdle);
    SrvStore(info.PlaybackEnded, 0);
    if (channels_[0].Fd < 0) {
        BuildChannelTable(ctx_, &ctx_.Keep);
        Notify(1, 3);
    }
    for (std::int32_t& positioned : info.FilePositioned)
        SrvStore(positioned, 0, std::memory_order_relaxed);
    // The target is a position in the recording: count it from its start.
    info.FilePosition = 0;
    double t = TakeTarget() + 0.001;
    if (!(t > 0) || !std::isfinite(t))
        t = 1.0;
    t = std::min(t, kMaxPosition);
    const double rate = channels_[0].Fd >= 0 ? channels_[0].Rate : SlotRate(info, 0);
    double span = kSeekSpan;
    if (rate * span > kSeekSamples)
        span = kSeekSamples / rate;
    if (rate * span > kLevelLength[0] - kSeekMargin)
        span = (kLevelLength[0] - kSeekMargin) / rate;
    double start = 0;
    if (span <= t) {
        start = t - span;
    } else {
        span = t;
    }
    seek_ = start;
    Notify(4,
           static_cast<std::int32_t>(std::min(std::trunc(start + span) * 1000, double{INT32_MAX})));
    ReadFileBlock(span, true);
    // Played on from the target, at the pace, once continued.
    Anchor(platform::Clock().SteadyNow());
}

int CPlayback::PlaybackStep() {
    SrvInfo& info = *ctx_.Info;
    const std::int32_t mode = SrvLoad(info.FileMode);
    // Entering, leaving and every command but the play itself change what
    // the clients see of the channels: they read again (TableVersion).
    if (mode == kFileModeEnter) {
        ctx_.TableChanging();
        Enter();
        return 0;
    }
    // A word set to the devices directly ends a playback too: none is
    // ever served that no client can end.
    if (mode == kFileModeLeave || (mode == kFileModeDevices && playing_)) {
        ctx_.TableChanging();
        return Leave();
    }
    if (mode != kFileModePlaying)
        return 0;
    const std::int32_t command = SrvLoad(info.FileCommand);
    if (command == kFileOpen || command == kFileClose || command == kFileContinue ||
        command == kFileSeek)
        ctx_.TableChanging();
    switch (command) {
        case kFileOpen:
            Open();
            break;
        case kFileClose:
            CloseRecordedFiles();
            SetCommand(info, kFileClose, kFileIdle);
            break;
        case kFileContinue:
            Continue();
            break;
        case kFilePlaying:
            Play();
            break;
        case kFileSeek:
            Seek();
            break;
        default:
            break;
    }
    return 0;
}

void AttachServerParts(ServerContext& ctx, CPlayback& playback) {
    ctx.Hooks.ServeClientRequest = [&ctx](int client) { ServeClientRequest(ctx, client); };
    ctx.Hooks.PlaybackStep = [&playback] { return playback.PlaybackStep(); };
    ctx.Hooks.OpenFileChannels = [&playback] { return playback.OpenFolderOfBlock(); };
    ctx.Hooks.Markers = [&ctx](int m, int first, int end, int count) {
        HandleModuleMarkers(ctx, m, first, end, count);
    };
}

}  // namespace velkor::dataserver
