#include "MonitorReport.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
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

bool WriteMonitorReport(controls::CDataServerCtrl& server, const float* rings, std::size_t floats,
                        const MonitorReportOptions& o, std::string* out) {
    const int channels = server.GetChannelCount();
    if (channels < 0 || server.Info() == nullptr)
        return false;
    const SrvInfo& info = *server.Info();
    std::string text;
    Append(&text, "%d channel%s%s; level %d, newest samples last\n", channels,
           channels == 1 ? "" : "s",
           SrvLoad(info.Demo) != 0 && SrvLoad(info.FileMode) == 0 ? " (demo)" : "", o.Level);
    // "(stopped)" only once the recording has given its last sample: a
    // playback that is being entered, opened or moved is not stopped.
    if (SrvLoad(info.FileMode) != 0)
        Append(&text, "playback at %.3f s%s\n",
               std::atomic_ref<double>(const_cast<double&>(info.FileTarget)).load(),
               SrvLoad(info.PlaybackEnded) == 1 ? " (stopped)" : "");
    text += "   #  " + FitColumn("name", 20) + " " + FitColumn("units", 6);
    Append(&text, " %11s %7s  %s\n", "rate, Hz", "level", "samples");
    std::vector<float> newest(static_cast<std::size_t>(std::max(o.Samples, 1)));
    for (int c = 0; c < channels; ++c) {
        double rate = server.GetFrequency(c);
        for (int k = 0; k < o.Level; ++k)
            rate /= 10;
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

}  // namespace velkor::dataserver
