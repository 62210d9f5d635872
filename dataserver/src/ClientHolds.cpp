/*
 * Tracks which clients, through the shared SrvInfo client records, hold acquisition paused or hold
 * a file playback, logs who asked, and acts when a holder disappears. A pause runs as PauseBegins,
 * then PauseGoesOn until it returns false, then PauseEnds. PauseBegins snapshots every module's
 * channel mask and ICP supply via NoteModules, and PauseEnds writes them back via PutModulesBack
 * only when a holder went away while still holding. WatchPlayback is separate: each call checks
 * that some client still holds the current playback epoch and otherwise switches FileMode back to
 * the devices.
 */
#include "velkor/dataserver/ClientHolds.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "velkor/controls/SrvInfoLookups.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/text.h"

namespace velkor::dataserver {

namespace {

// Width of the uint32 channel and ICP masks; it also caps how many channels are probed, so every
// shift stays inside 32 bits.
constexpr int kMaskChannels = 32;

// Sixteen bytes fit "0x", eight hex digits and the terminator, e.g. 0x1f gives "0x1f".
std::string Hex(std::uint32_t mask) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", mask);
    return text;
}

// "0, 1, 5" of the bits of `mask`.
std::string ChannelList(std::uint32_t mask) {
    std::string list;
    for (int c = 0; c < kMaskChannels; ++c)
        if ((mask >> c) & 1u)
            list += (list.empty() ? "" : ", ") + std::to_string(c);
    return list;
}

}  // namespace

// The 64-bit start is rebuilt from two halves, e.g. StartHi 1 and StartLo 2 give 0x100000002; pid
// plus start lets a reused record be told apart from the original client.
CClientHolds::Holder CClientHolds::HolderOf(const SrvClient& c, int record) {
    Holder h;
    h.Record = record;
    h.Pid = SrvLoad(c.Window, std::memory_order_relaxed);
    h.Start = (std::uint64_t{SrvLoad(c.StartHi, std::memory_order_relaxed)} << 32) |
              SrvLoad(c.StartLo, std::memory_order_relaxed);
    h.Program = platform::Printable(platform::Utf16FieldToUtf8(c.Program, 200));
    return h;
}

// A record reused by a new process with the same pid still fails here, because its start differs.
bool CClientHolds::SameClient(const SrvClient& c, const Holder& h) {
    return SrvLoad(c.InUse) == 1 && SrvLoad(c.Window, std::memory_order_relaxed) == h.Pid &&
           HolderOf(c, h.Record).Start == h.Start;
}

// E.g. "viewer (process 42)"; an empty program becomes "a client" and pid 0 drops the process
// part.
std::string CClientHolds::Describe(const Holder& h) {
    const std::string program = h.Program.empty() ? std::string("a client") : h.Program;
    return h.Pid != 0 ? program + " (process " + std::to_string(h.Pid) + ")" : program;
}

// One holder gives "A", two give "A and B", three give "A, B and C".
std::string CClientHolds::Describe(const std::vector<Holder>& holders) {
    std::string text;
    for (std::size_t i = 0; i < holders.size(); ++i)
        text += (i == 0 ? "" : i + 1 == holders.size() ? " and " : ", ") + Describe(holders[i]);
    return text;
}

// Scans records 1 to kSrvClients-1; record 0 is not examined.
std::vector<CClientHolds::Holder> CClientHolds::PauseHolders() const {
    const SrvInfo& info = *ctx_.Info;
    std::vector<Holder> holders;
    for (int k = 1; k < kSrvClients; ++k) {
        const SrvClient& c = info.Client[k];
        if (SrvLoad(c.InUse) == 1 && SrvLoad(c.PauseHeld) == 1)
            holders.push_back(HolderOf(c, k));
    }
    return holders;
}

void CClientHolds::PauseBegins() {
    pauseHolders_ = PauseHolders();
    pauseGone_.clear();
    // False when the request came with no visible holder; the log then names just "a client".
    pauseOwned_ = !pauseHolders_.empty();
    NoteModules();
    ctx_.Log(kCategoryInfo, kCodeInfo,
             "KivServer: acquisition pauses at the request of " +
                 (pauseOwned_ ? Describe(pauseHolders_) : std::string("a client")));
}

// Returns true while the pause should last; each call compares the holders remembered last time
// with those holding now, matching on record, pid and start.
bool CClientHolds::PauseGoesOn() {
    SrvInfo& info = *ctx_.Info;
    const std::vector<Holder> now = PauseHolders();
    for (const Holder& h : pauseHolders_) {
        const bool holds = std::any_of(now.begin(), now.end(), [&](const Holder& n) {
            return n.Record == h.Record && n.Pid == h.Pid && n.Start == h.Start;
        });
        if (holds)
            continue;
        // Still connected, or gone after it resumed (a record let go of
        // keeps its word): it resumed. Gone with the word still set (killed,
        // or released without resuming), or its record taken by another
        // client since: it went while it held the pause.
        const SrvClient& c = info.Client[h.Record];
        const bool resumed =
            SameClient(c, h) ||
            (SrvLoad(c.InUse) == 0 && SrvLoad(c.Window, std::memory_order_relaxed) == h.Pid &&
             SrvLoad(c.PauseHeld) == 0);
        if (!resumed)
            pauseGone_.push_back(h);
    }
    // Clients that took the pause since the last call are tracked from now on.
    pauseHolders_ = now;
    // Once any holder has been seen, the pause stays owned until PauseEnds.
    pauseOwned_ = pauseOwned_ || !now.empty();
    if (SrvLoad(info.PauseRequest) != 1)
        return false;  // the last holder resumed
    // An unowned pause is left to whoever set PauseRequest; an owned one lasts while anyone holds
    // it.
    if (!pauseOwned_ || !now.empty())
        return true;
    // Nobody holds it any more: it ends here, whoever last let go.
    std::int32_t paused = 1;
    // Clears only if still 1, so a value changed meanwhile is not overwritten.
    std::atomic_ref<std::int32_t>(info.PauseRequest).compare_exchange_strong(paused, 0);
    return false;
}

// Settings are restored only when a holder vanished mid-pause; all state is reset for the next
// pause.
void CClientHolds::PauseEnds() {
    if (!pauseGone_.empty()) {
        ctx_.Log(kCategoryFault, kCodeFault,
                 "KivServer: " + Describe(pauseGone_) + ", which held acquisition paused, " +
                     (pauseGone_.size() == 1 ? "is" : "are") + " gone; acquisition goes on");
        PutModulesBack();
    } else {
        ctx_.Log(kCategoryInfo, kCodeInfo, "KivServer: acquisition goes on after the pause");
    }
    pauseHolders_.clear();
    pauseGone_.clear();
    pauseOwned_ = false;
    before_.clear();
}

// If KGetDataExt fails, MaskKnown stays false and no ICP is read; IcpKnown marks just the channels
// whose read succeeded, so PutModulesBack leaves the rest alone.
void CClientHolds::NoteModules() {
    const SrvInfo& info = *ctx_.Info;
    before_.clear();
    for (int m = 0; m < ModuleCount(info); ++m) {
        const SrvModule& mod = info.Module[m];
        ModuleSettings s;
        s.Type = mod.typeADC;
        s.Number = mod.nDSP;
        s.Serial = mod.SerialNumber;
        s.Name =
            platform::Printable(platform::Cp1251FieldToUtf8(mod.Info.Name, sizeof mod.Info.Name));
        knet::AdcInfo block{};
        if (KGetDataExt(s.Type, s.Number, &block) == KADC_OK) {
            s.MaskKnown = true;
            s.Mask = block.Channel;
            const int channels = std::min<int>(block.QuantityChannelADC, kMaskChannels);
            for (int c = 0; c < channels; ++c) {
                std::int32_t on = 0;
                if (KGetHCPADC(s.Type, s.Number, c, &on) != KADC_OK)
                    continue;
                s.IcpKnown |= 1u << c;
                if (on != 0)
                    s.Icp |= 1u << c;
            }
        }
        before_.push_back(std::move(s));
    }
}

void CClientHolds::PutModulesBack() {
    const SrvInfo& info = *ctx_.Info;
    for (const ModuleSettings& s : before_) {
        // Only a module the server still holds as it was.
        bool held = false;
        // A module counts only if type, DSP number and serial all match a current module.
        for (int m = 0; m < ModuleCount(info) && !held; ++m)
            held = info.Module[m].typeADC == s.Type && info.Module[m].nDSP == s.Number &&
                   info.Module[m].SerialNumber == s.Serial;
        knet::AdcInfo block{};
        if (!held || KGetDataExt(s.Type, s.Number, &block) != KADC_OK)
            continue;
        std::string done;
        // An empty mask was never a setting the pause found: it is not written.
        if (s.MaskKnown && s.Mask != 0 && block.Channel != s.Mask) {
            const std::int32_t rc = KSetChannelADC(s.Type, s.Number, s.Mask);
            done += "channel mask " + Hex(block.Channel) + " back to " + Hex(s.Mask) +
                    (rc == KADC_OK ? "" : " refused (error " + std::to_string(rc) + ")");
        }
        // Bit sets of channels switched on, switched off, or refused, used only for the log line.
        std::uint32_t on = 0, off = 0, refused = 0;
        for (int c = 0; c < kMaskChannels; ++c) {
            if (((s.IcpKnown >> c) & 1u) == 0)
                continue;
            std::int32_t now = 0;
            const std::int32_t want = static_cast<std::int32_t>((s.Icp >> c) & 1u);
            // Channels whose read fails or that are already in the saved state are skipped.
            if (KGetHCPADC(s.Type, s.Number, c, &now) != KADC_OK || (now != 0) == (want != 0))
                continue;
            if (KSetHCPADC(s.Type, s.Number, c, want) != KADC_OK)
                refused |= 1u << c;
            else
                (want != 0 ? on : off) |= 1u << c;
        }
        if (on != 0)
            done += (done.empty() ? "" : "; ") + std::string("ICP supply back on for channels ") +
                    ChannelList(on);
        if (off != 0)
            done += (done.empty() ? "" : "; ") + std::string("ICP supply back off for channels ") +
                    ChannelList(off);
        if (refused != 0)
            done += (done.empty() ? "" : "; ") + std::string("the ICP supply of channels ") +
                    ChannelList(refused) + " cannot be put back";
        // Logged only when something was changed or refused.
        if (!done.empty())
            ctx_.Log(kCategoryFault, kCodeFault,
                     "KivServer: module " + (s.Name.empty() ? std::string("?") : s.Name) +
                         " (type " + std::to_string(s.Type) + ", serial " +
                         std::to_string(s.Serial) + ") as it was before the pause: " + done);
    }
}

void CClientHolds::WatchPlayback() {
    SrvInfo& info = *ctx_.Info;
    const std::int32_t mode = SrvLoad(info.FileMode);
    const std::uint32_t epoch = SrvLoad(info.PlaybackEpoch);
    // Only modes 1 and 2 with a nonzero epoch count as playback; anything else forgets the
    // remembered holder.
    if ((mode != 1 && mode != 2) || epoch == 0) {
        playbackEpoch_ = 0;
        return;
    }
    for (int k = 1; k < kSrvClients; ++k) {
        const SrvClient& c = info.Client[k];
        if (SrvLoad(c.InUse) == 1 && SrvLoad(c.PlaybackHeld) == epoch) {
            // The remembered holder is refreshed when the epoch is new or the record now belongs
            // to another client.
            if (playbackEpoch_ != epoch || !SameClient(c, playbackHolder_))
                playbackHolder_ = HolderOf(c, k);
            playbackEpoch_ = epoch;
            return;
        }
    }
    // The client that started this playback is gone: back to the devices.
    std::int32_t seen = mode;
    // Swaps from the mode read earlier to -1, so if FileMode changed meanwhile nothing is written
    // or logged.
    if (std::atomic_ref<std::int32_t>(info.FileMode).compare_exchange_strong(seen, -1)) {
        const std::string folder = platform::Printable(
            platform::Cp1251FieldToUtf8(info.FileFolder, sizeof info.FileFolder));
        ctx_.Log(
            kCategoryFault, kCodeFault,
            "KivServer: the playback of " + folder + " ends: " +
                (playbackEpoch_ == epoch ? Describe(playbackHolder_) : std::string("the client")) +
                ", which started it, is gone");
    }
    playbackEpoch_ = 0;
}

}  // namespace velkor::dataserver
