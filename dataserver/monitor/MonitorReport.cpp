#include "MonitorReport.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "velkor/dataserver/ChannelRings.h"
#include "velkor/platform/text.h"

namespace velkor::dataserver {

namespace {

// The kinds of a slot that carries no new samples: a channel switched off
// that the table keeps for its clients, and one whose device does not answer.
constexpr std::int32_t kDisabledKind = 4;
constexpr std::int32_t kAbsentKind = 5;

struct Range {
    char32_t First, Last;
};

// Marks drawn over the character before them.
constexpr Range kZeroWidth[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},
                                {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
                                {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}};
// East Asian wide and full-width characters, and pictographs.
constexpr Range kDoubleWidth[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
                                  {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
                                  {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
                                  {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
                                  {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};

int Columns(char32_t cp) {
    for (const Range& r : kZeroWidth)
        if (cp >= r.First && cp <= r.Last)
            return 0;
    for (const Range& r : kDoubleWidth)
        if (cp >= r.First && cp <= r.Last)
            return 2;
    return 1;
}

// What the system says of the server's process, for a server whose reader
// makes no pass.
std::string ServerProcessState(std::int32_t pid) {
    if (pid <= 0)
        return "it is busy or hung";
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return "its process has ended";
    char stat[512] = {};
    const std::size_t n = std::fread(stat, 1, sizeof stat - 1, file);
    std::fclose(file);
    // "pid (name) S ...": the state follows the last ')' of the name.
    const char* close = std::strrchr(stat, ')');
    const char state = close != nullptr && close + 2 < stat + n ? close[2] : '?';
    switch (state) {
        case 'T':
            return "its process is stopped (a stop signal or a debugger holds it)";
        case 't':
            return "its process is held by a debugger";
        case 'Z':
        case 'X':
            return "its process has ended";
        case 'D':
            return "it waits on a device or a disk";
        default:
            return "it is busy or hung";
    }
}

double Seconds(platform::Nanoseconds d) {
    return std::chrono::duration<double>(d).count();
}

// Samples a device channel gets at a time: a network module's block holds
// SamplesPerBlockADC words of all its channels.
double Burst(const SrvInfo& info, const SrvChannel& c) {
    if (SrvLoad(info.FileMode) != 0 || (c.Kind != 0 && c.Kind != 3) || c.ModuleIndex < 0 ||
        c.ModuleIndex >= std::min(SrvLoad(info.QuantityModule), kSrvMaxModules))
        return 1;
    const knet::AdcInfo& block = info.Module[c.ModuleIndex].Info;
    return std::max(1.0, static_cast<double>(block.SamplesPerBlockADC) /
                             std::max<double>(1, block.QuantityChannelADCWork));
}

void Append(std::string* out, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0)
        out->append(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
}

}  // namespace

std::string FitColumn(std::string_view text, int width) {
    const std::string shown = platform::Printable(text);
    std::string out;
    int used = 0;
    for (std::size_t pos = 0; pos < shown.size();) {
        const std::size_t start = pos;
        const char32_t cp = platform::NextUtf8(shown, pos);
        const int w = Columns(cp);
        if (used + w > width)
            break;
        // A byte that starts no whole sequence is shown as U+FFFD.
        out += cp == 0xFFFD ? std::string_view("\xEF\xBF\xBD")
                            : std::string_view(shown).substr(start, pos - start);
        used += w;
    }
    out.append(static_cast<std::size_t>(width - used), ' ');
    return out;
}

platform::Nanoseconds MonitorWatch::Allowance(double rate, double burst) {
    if (!(rate > 0) || !std::isfinite(rate))
        return platform::Nanoseconds::max();
    const double seconds = std::clamp(4.0 * std::max(1.0, burst) / rate, 1.0, 1e6);
    return std::chrono::duration_cast<platform::Nanoseconds>(
        std::chrono::duration<double>(seconds));
}

bool WriteMonitorReport(controls::CDataServerCtrl& server, const float* rings, std::size_t floats,
                        const MonitorReportOptions& o, std::string* out, MonitorWatch* watch) {
    const int channels = server.GetChannelCount();
    if (channels < 0 || server.Info() == nullptr)
        return false;
    const SrvInfo& info = *server.Info();
    const platform::Nanoseconds now = platform::Clock().SteadyNow();
    std::string text;
    // What the server serves, by its own word: a client's request to enter
    // or leave a playback is not yet what the channels are.
    const bool playback = SrvLoad(info.PlaybackServed) != 0;
    Append(&text, "%d channel%s%s; level %d, newest samples last\n", channels,
           channels == 1 ? "" : "s", SrvLoad(info.Demo) != 0 && !playback ? " (demo)" : "",
           o.Level);
    // "(stopped)" only once the recording has given its last sample: a
    // playback that is being entered, opened or moved is not stopped.
    if (playback)
        Append(&text, "playback at %.3f s%s\n",
               std::atomic_ref<double>(const_cast<double&>(info.FileTarget)).load(),
               SrvLoad(info.PlaybackEnded) == 1 ? " (stopped)" : "");
    // The server's state, where it keeps the channels from moving on.
    if (watch != nullptr) {
        const std::uint32_t passes = SrvLoad(info.ReaderPasses);
        if (!watch->passesKnown_ || passes != watch->passes_) {
            watch->passes_ = passes;
            watch->passesSince_ = now;
            watch->passesKnown_ = true;
        } else if (now - watch->passesSince_ > MonitorWatch::kReaderAllowance) {
            Append(&text, "the data server has made no pass for %.1f s: %s\n",
                   Seconds(now - watch->passesSince_),
                   ServerProcessState(SrvLoad(info.ServerWindow)).c_str());
        }
        if (SrvLoad(info.PauseRequest) == 1)
            Append(&text, "acquisition is paused by a client\n");
    }
    // File channels that stand by the playback's own doing are not late.
    const bool filesStand =
        playback && (SrvLoad(info.FileMode) != 2 || SrvLoad(info.FileCommand) != 2 ||
                     SrvLoad(info.FilePause) != 0 || SrvLoad(info.PlaybackEnded) == 1);
    text += "   #  " + FitColumn("name", 20) + " " + FitColumn("units", 6);
    Append(&text, " %11s %7s  %s\n", "rate, Hz", "level", "samples");
    std::vector<float> newest(static_cast<std::size_t>(std::max(o.Samples, 1)));
    for (int c = 0; c < channels; ++c) {
        const double channelRate = server.GetFrequency(c);
        double rate = channelRate;
        for (int k = 0; k < o.Level; ++k)
            rate /= 10;
        // How long this channel has had no new sample, as far as this
        // monitor has seen it: its sample count unchanged, and the same
        // channel in its slot.
        platform::Nanoseconds quiet{0};
        if (watch != nullptr && c < kSrvMaxChannels) {
            MonitorWatch::Slot& w = watch->slots_[static_cast<std::size_t>(c)];
            const SrvChannel& slot = info.Chan[c];
            std::int32_t id = 0;
            std::memcpy(&id, slot.Guid + 12, sizeof id);
            const std::int64_t total =
                std::atomic_ref<std::int64_t>(const_cast<std::int64_t&>(info.PhysChan[c].Total))
                    .load(std::memory_order_relaxed);
            if (!w.Known || w.Id != id || w.Kind != slot.Kind || w.Total != total || filesStand)
                w = {id, slot.Kind, total, now, true};
            else if (now - w.Since > MonitorWatch::Allowance(channelRate, Burst(info, slot)))
                quiet = now - w.Since;
        }
        Append(&text, "%4d  ", c + 1);
        text +=
            FitColumn(server.GetChannelName(c), 20) + " " + FitColumn(server.GetChannelUnits(c), 6);
        Append(&text, " %11.3f ", rate);
        // A channel switched off, or whose device stopped answering, keeps
        // its last level and samples; they are not shown as if they were new.
        const std::int32_t kind = server.GetChannelState(c);
        if (kind == kDisabledKind || kind == kAbsentKind) {
            Append(&text, "%7s  %s\n", "-", kind == kDisabledKind ? "(disabled)" : "(absent)");
            continue;
        }
        // Only the samples the channel's rings hold of its series: a ring
        // that holds none yet reads as zeros (or as another channel's
        // samples), which are no samples of this one.
        const std::int32_t held = HeldSamples(info.PhysChan[c], o.Level);
        if (held == 0) {
            Append(&text, "%7s  %s\n", "-", "(no samples yet)");
            continue;
        }
        // Its last samples are no news: they are not shown as if they were.
        if (quiet > platform::Nanoseconds{0}) {
            Append(&text, "%7s  (no new sample for %.1f s)\n", "-", Seconds(quiet));
            continue;
        }
        Append(&text, "%6.1f%%  ", 100.0 * server.GetChannelLevel(c));
        const int n =
            ReadLatest(info, rings, floats, c, o.Level, std::min(o.Samples, held), newest.data());
        for (int i = 0; i < n; ++i)
            Append(&text, "%s%.4g", i == 0 ? "" : " ", newest[static_cast<std::size_t>(i)]);
        text += n == 0 ? "(no ring)\n" : "\n";
    }
    // A server that went while the report was read leaves it unsaid.
    if (server.GetChannelCount() < 0)
        return false;
    *out += text;
    return true;
}

bool WriteSteadyMonitorReport(controls::CDataServerCtrl& server, const float* rings,
                              std::size_t floats, const MonitorReportOptions& options,
                              std::string* out, MonitorWatch* watch,
                              platform::Nanoseconds patience) {
    const SrvInfo* info = server.Info();
    if (info == nullptr)
        return WriteMonitorReport(server, rings, floats, options, out, watch);
    const platform::Nanoseconds start = platform::Clock().SteadyNow();
    for (;;) {
        // The server's table version before and after the reading: the same
        // even value, and nothing changed in between.
        const std::uint32_t before = SrvLoad(info->TableVersion);
        if (before % 2 == 0) {
            std::string text;
            if (!WriteMonitorReport(server, rings, floats, options, &text, watch))
                return false;
            SrvFence(std::memory_order_acquire);
            if (SrvLoad(info->TableVersion) == before) {
                *out += text;
                return true;
            }
        } else if (server.GetChannelCount() < 0) {
            return false;
        }
        const platform::Nanoseconds waited = platform::Clock().SteadyNow() - start;
        if (waited >= patience) {
            Append(out,
                   "the data server has been changing its channels for %.1f s; no report of one "
                   "state could be read\n",
                   Seconds(waited));
            return true;
        }
        platform::SleepMs(5);
    }
}

}  // namespace velkor::dataserver
