/*
 * Keeps the per-channel sample rings in shared memory. Level 0 holds raw samples, and each higher
 * level is filled by low-pass filtering and decimating the level below it. Device samples enter
 * through BeginLevel0 and CommitLevel0; client-written channels report a count in ClientWritten,
 * which AlignVirtualLevels turns into positions and AccountLevel0 adds to Total once ClientFlag is
 * set. Per-channel state sits in the shared SrvPhysChan records: PointFile is the write position,
 * Pending counts samples not yet decimated, and ReadPos and Total follow from them. Clients can
 * reach these records, so counts read from them are clamped before use. ReadLatest is the
 * client-side copy of the newest samples.
 */
#include "velkor/dataserver/ChannelRings.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kivipp/kivipp.h"
#include "velkor/controls/SrvInfoLookups.h"
#include "velkor/platform/clock.h"

namespace velkor::dataserver {

namespace {

// Taps 0 to 86; the rest mirror them.
constexpr float kHalfFilter[kDecimationTaps / 2 + 1] = {
    -1.5146099e-05f,  -1.00494362e-05f, -3.18465754e-06f, 8.54907557e-06f,  2.89687887e-05f,
    5.94947487e-05f,  0.000101631507f,  0.000155346934f,  0.000219655689f,  0.000291744247f,
    0.000367339235f,  0.00044036191f,   0.000503484625f,  0.000548319425f,  0.000566324685f,
    0.000549450051f,  0.00049129175f,   0.000387910288f,  0.000238911249f,  4.80641611e-05f,
    -0.000176105648f, -0.000420343596f, -0.000667115673f, -0.000895441044f, -0.00108237844f,
    -0.00120492931f,  -0.00124216499f,  -0.00117763178f,  -0.00100158202f,  -0.00071298657f,
    -0.00032092724f,  0.000154699665f,  0.000683494844f,  0.00122583983f,   0.0017353259f,
    0.00216207933f,   0.00245695049f,   0.00257611182f,   0.0024858485f,    0.00216695154f,
    0.00161839183f,   0.000859692693f,  -6.82417303e-05f, -0.0011041793f,   -0.00216963654f,
    -0.0031738714f,   -0.00402058428f,  -0.00461593969f,  -0.00487725437f,  -0.00474170875f,
    -0.00417424785f,  -0.00317392033f,  -0.00177786499f,  -6.24093227e-05f, 0.00185918622f,
    0.00384241994f,   0.00572059676f,   0.00731672533f,   0.00845760386f,   0.00898903143f,
    0.0087910546f,    0.00779191824f,   0.00597952306f,   0.00340917567f,   0.000206724741f,
    -0.00343355117f,  -0.00725657307f,  -0.0109594343f,   -0.0142090786f,   -0.0166636985f,
    -0.0179964527f,   -0.0179198552f,   -0.0162090566f,   -0.012722237f,    -0.00741639407f,
    -0.000357198529f, 0.00827815384f,   0.0182055626f,    0.0290461555f,    0.0403452776f,
    0.0515973456f,    0.0622748695f,    0.0718598515f,    0.0798753351f,    0.0859149918f,
    0.0896686614f,    0.0909419507f,
};

// Builds the full filter from the half table: taps up to 86 are read directly, and each later tap
// i reads entry kDecimationTaps - 1 - i, so the later taps repeat the earlier ones in reverse
// order.
constexpr std::array<float, kDecimationTaps> MirrorFilter() {
    std::array<float, kDecimationTaps> taps{};
    for (int i = 0; i < kDecimationTaps; ++i)
        taps[static_cast<std::size_t>(i)] = kHalfFilter[i <= 86 ? i : kDecimationTaps - 1 - i];
    return taps;
}

// Level-0 overruns are reported at most this often.
constexpr std::int64_t kOverrunReportNs = 10'000'000'000;

// Kinds 2, 6, 7, 8 and every kind from 100 up are filled by clients; they take the client branch
// of AccountLevel0 and, except kind 8, are placed by AlignVirtualLevels.
bool ClientWrittenKind(std::int32_t kind) {
    return kind == 2 || kind == 6 || kind == 7 || kind == 8 || kind >= 100;
}

// All kinds below 100 except 2, 4, 5, 6, 7 and 8 are written by devices, so kinds 4 and 5 belong
// to neither set and AccountLevel0 leaves their Total untouched.
bool DeviceWrittenKind(std::int32_t kind) {
    return kind != 2 && kind != 4 && kind != 5 && kind != 6 && kind != 7 && kind != 8 && kind < 100;
}

// Counters that clients can write too: they wrap around instead of overflowing.
std::int64_t WrapAdd(std::int64_t a, std::int64_t b) {
    // The sum is taken in unsigned arithmetic, which wraps modulo 2^64, so a huge value stored by
    // a client cannot make a signed addition overflow.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// A level-0 ring that took more than half its length in one pass: whatever a
// client had not read of it is gone. Counted per slot in Spare[0] (clients
// see it) and reported in the log at most every ten seconds.
void NoteOverrun(ServerContext& ctx, int slot) {
    SrvPhysChan& p = ctx.Info->PhysChan[slot];
    // The count goes through uint32, so past INT32_MAX it wraps to negative values instead of
    // overflowing.
    SrvStore(p.Spare[0],
             static_cast<std::int32_t>(
                 static_cast<std::uint32_t>(SrvLoad(p.Spare[0], std::memory_order_relaxed)) + 1u),
             std::memory_order_relaxed);
    ++ctx.OverrunsUnlogged;
    const std::int64_t now = platform::Clock().SteadyNow().count();
    // A negative OverrunLoggedNs means nothing has been logged yet, so the first overrun is
    // reported at once; later ones only add to OverrunsUnlogged until the interval has passed.
    if (ctx.OverrunLoggedNs >= 0 && now - ctx.OverrunLoggedNs < kOverrunReportNs)
        return;
    char line[160];
    std::snprintf(line, sizeof line,
                  "KivServer: level 0 overran %lld times, last on channel %d: samples were lost "
                  "before they could be read",
                  static_cast<long long>(ctx.OverrunsUnlogged), slot + 1);
    // The message gives the total since the last report and the slot as a one-based channel
    // number; both the timer and the count restart here.
    ctx.Log(kCategoryLimit, kCodeOverrun, line);
    ctx.OverrunLoggedNs = now;
    ctx.OverrunsUnlogged = 0;
}

// `len` more samples written to level 0 since it was last emptied; the
// count stops at the largest int32.
void HoldMore(SrvPhysChan& p, std::int64_t len) {
    // Negative stored counts and negative lengths count as 0, and the sum is kept in 64 bits
    // before clamping: 2147483000 held plus 1000 stores INT32_MAX rather than wrapping.
    const std::int64_t held = std::max(SrvLoad(p.Spare[kHeldSpare], std::memory_order_relaxed), 0) +
                              std::max<std::int64_t>(len, 0);
    SrvStore(p.Spare[kHeldSpare],
             static_cast<std::int32_t>(std::min<std::int64_t>(held, INT32_MAX)),
             std::memory_order_relaxed);
}

}  // namespace

const std::array<float, kDecimationTaps> kDecimationFilter = MirrorFilter();

// Gives each level ring whose Base is -1 its place in one float area laid out slot by slot and
// level by level, zeroes it, then resets every slot's per-pass bookkeeping. With onlyIfFree set, a
// slot-1 level-0 Base other than -1 means the layout already exists, and nothing is done.
void AllocateChannelRings(ServerContext& ctx, std::int32_t onlyIfFree) {
    SrvInfo& info = *ctx.Info;
    if (onlyIfFree != 0 && info.PhysChan[1].Base[0] != -1)
        return;
    std::int64_t offset = 0;
    for (int s = 0; s < kRingSlots; ++s) {
        SrvPhysChan& p = info.PhysChan[s];
        for (int k = 0; k < kLevels; ++k) {
            if (p.Base[k] == -1) {
                p.Base[k] = static_cast<std::int32_t>(offset);
                p.SizeBufFile[k] = kLevelLength[k];
                p.Pending[k] = 0;
                p.ReadPos[k] = 0;
                ctx.ZeroRing(ctx.RingOf(p, k));
                if (k == 0)
                    EmptyLevel0(p);
            }
            // The fixed length, not the record's: a record a client spoiled
            // must not move every ring after it.
            offset += kLevelLength[k];
        }
    }
    // While FileCommand is 1 every Total is kept; otherwise channels of any kind other than 0
    // restart their Total at 0.
    const bool opening = SrvLoad(info.FileCommand, std::memory_order_relaxed) == 1;
    for (int s = 0; s < kRingSlots; ++s) {
        SrvPhysChan& p = info.PhysChan[s];
        SrvChannel& c = info.Chan[s];
        if (!opening && c.Kind != 0)
            p.Total = 0;
        // OldPointFile is matched to the write position, so the next AccountLevel0 sees no
        // movement from before this call.
        p.OldPointFile = p.PointFile[0];
        SrvStore(p.ClientWritten, 0, std::memory_order_relaxed);
        SrvStore(p.ClientFlag, 0, std::memory_order_relaxed);
        p.Spare[0] = 0;
        c.Level = 0;
        c.RatioRest = 0;
        c.RatioPhase = 0;
    }
}

// keep is the flag BuildChannelTable returns. A nonzero value leaves everything as it is; zero
// restarts every slot's positions, counters, held count and client handshake.
void ResetChannelCounters(ServerContext& ctx, std::int32_t keep) {
    if (keep != 0)
        return;
    for (SrvPhysChan& p : ctx.Info->PhysChan) {
        for (int k = 0; k < kLevels; ++k) {
            p.PointFile[k] = 0;
            p.Pending[k] = 0;
            p.ReadPos[k] = 0;
        }
        p.Total = 0;
        p.StartSample = 0;
        p.OldPointFile = 0;
        p.Spare[0] = 0;
        EmptyLevel0(p);
        SrvStore(p.ClientWritten, 0, std::memory_order_relaxed);
        SrvStore(p.ClientFlag, 0, std::memory_order_relaxed);
    }
}

// Filters each level's pending samples into the level above, from level 0 upward, so outputs made
// at one level in this pass are already pending for the next. The frequency test is written so
// that a NaN frequency also skips the work.
void Decimate(ServerContext& ctx) {
    SrvInfo& info = *ctx.Info;
    // Above 2 MHz a pass has no time for it: levels 1 to 4 stay as they are.
    if (SrvLoad(info.FileMode, std::memory_order_relaxed) == 0 &&
        !(info.Module[0].Info.FreqADC <= 2'000'001.0))
        return;
    const int count = ChannelCount(info);
    const float* taps = kDecimationFilter.data();
    for (int k = 0; k < kLevels - 1; ++k) {
        for (int s = 0; s < count; ++s) {
            SrvPhysChan& p = info.PhysChan[s];
            // Kind 8 channels and channels with no more than kDecimationMargin pending samples are
            // left for a later pass.
            if (info.Chan[s].Kind == 8 || p.Pending[k] <= kDecimationMargin)
                continue;
            const RingRef in = ctx.RingOf(p, k);
            const RingRef out = ctx.RingOf(p, k + 1);
            if (!in || !out)
                continue;
            // The pending samples end at the write position; no more than the
            // ring holds can be pending, whatever the record says.
            const std::int32_t pending = std::min(p.Pending[k], in.Size);
            const std::int32_t write = Wrap(p.PointFile[k], in.Size);
            // The pending run starts that many samples before the write position: with size 1000,
            // write 100 and pending 300, reading starts at 800.
            const std::int32_t read = Wrap(std::int64_t{write} - pending, in.Size);
            const float* src = in.Data + read;
            // read equal to write means the whole ring is pending. Either way the run crosses the
            // ring's end, so it is gathered into WorkFloats tail first, and the dot products read
            // it in order.
            if (read >= write) {
                // Wrapped: one contiguous copy instead of indexing modulo the ring.
                float* work = ctx.WorkFloats.data();
                const std::int32_t tail = in.Size - read;
                ippsCopy_32f(in.Data + read, work, tail);
                if (write > 0)
                    ippsCopy_32f(in.Data, work + tail, write);
                src = work;
            }
            std::int32_t outPos = Wrap(p.PointFile[k + 1], out.Size);
            // One output for every step that leaves the taps' samples behind it.
            const std::int32_t produced =
                pending > kDecimationMargin
                    ? (pending - kDecimationMargin + kDecimationStep - 1) / kDecimationStep
                    : 0;
            // produced is the ceiling of (pending - kDecimationMargin) / kDecimationStep, and j is
            // the number of samples it consumes. Pending of margin + step + 1 gives two outputs,
            // and what is left, never more than the margin, stays pending.
            const std::int32_t j = produced * kDecimationStep;
            for (std::int32_t done = 0; done < produced;) {
                // Each run stops at the end of the output ring; the position then wraps to 0 for
                // the next run.
                const std::int32_t run = std::min(produced - done, out.Size - outPos);
                DotProducts(src + std::int64_t{done} * kDecimationStep, run, kDecimationStep, taps,
                            kDecimationTaps, out.Data + outPos);
                outPos = outPos + run == out.Size ? 0 : outPos + run;
                done += run;
            }
            p.PointFile[k + 1] = outPos;
            // The earlier pending count is clamped first, so the new count never exceeds the
            // output ring.
            p.Pending[k + 1] = std::clamp(p.Pending[k + 1], 0, out.Size - produced) + produced;
            p.Pending[k] = pending - j;
            // ReadPos advances by the consumed samples and so stays Pending samples behind the
            // write position.
            p.ReadPos[k] = Wrap(std::int64_t{read} + j, in.Size);
        }
    }
    // The top level feeds no other, so its pending count is dropped on every pass.
    for (int s = 0; s < count; ++s)
        info.PhysChan[s].Pending[kLevels - 1] = 0;
}

// Adds each slot's samples of this pass to Total. For device kinds this is how far level 0's write
// position moved; for client kinds it is the count left in ClientWritten. WrittenThisPass is taken
// and zeroed for every slot, even one without a valid ring.
void AccountLevel0(ServerContext& ctx) {
    SrvInfo& info = *ctx.Info;
    const int count = ChannelCount(info);
    for (int s = 0; s < count; ++s) {
        SrvPhysChan& p = info.PhysChan[s];
        const std::int32_t kind = info.Chan[s].Kind;
        const RingRef ring = ctx.RingOf(p, 0);
        const std::int64_t written = ctx.WrittenThisPass[static_cast<std::size_t>(s)];
        ctx.WrittenThisPass[static_cast<std::size_t>(s)] = 0;
        if (!ring)
            continue;
        if (DeviceWrittenKind(kind)) {
            const std::int32_t now = Wrap(p.PointFile[0], ring.Size);
            // Forward distance from the last accounted position: with size 1000, old 900 and now
            // 100, d is -800 + 1000 = 200.
            std::int64_t d = now - Wrap(p.OldPointFile, ring.Size);
            if (d < 0)
                d += ring.Size;
            // What this pass wrote counts, also when it was more than a ring
            // and the positions alone cannot tell.
            if (written > 0)
                d = written;
            p.Total = WrapAdd(p.Total, d);
            if (d != 0)
                p.OldPointFile = now;
            // More than half a ring in one pass, such as 600 samples on a 1000-sample ring, counts
            // as an overrun.
            if (d > ring.Size / 2)
                NoteOverrun(ctx, s);
        } else if (ClientWrittenKind(kind) && SrvLoad(p.ClientFlag) != 0) {
            // In this file only AlignVirtualLevels sets ClientFlag to 1. The exchange takes the
            // count and zeroes it in one step, so an addition landing after it stays for the next
            // pass; the count is clamped to one ring before it reaches Total and the held count.
            const std::int32_t w = std::atomic_ref<std::int32_t>(p.ClientWritten)
                                       .exchange(0, std::memory_order_acq_rel);
            p.Total = WrapAdd(p.Total, std::clamp(w, 0, ring.Size));
            HoldMore(p, std::clamp(w, 0, ring.Size));
            SrvStore(p.ClientFlag, 0, std::memory_order_relaxed);
            p.OldPointFile = p.PointFile[0];
        }
    }
}

// Places every level's write and read positions for each client-written channel (not kind 8) that
// reported samples. The positions are worked out from Total, the reported count w and the pending
// counts. ClientWritten is read here without clearing; AccountLevel0 takes it once ClientFlag is
// set.
void AlignVirtualLevels(ServerContext& ctx) {
    SrvInfo& info = *ctx.Info;
    const int count = ChannelCount(info);
    for (int s = 0; s < count; ++s) {
        SrvPhysChan& p = info.PhysChan[s];
        const std::int32_t kind = info.Chan[s].Kind;
        if (kind == 8 || !ClientWrittenKind(kind))
            continue;
        std::int32_t size[kLevels];
        bool valid = true;
        for (int k = 0; k < kLevels; ++k) {
            const RingRef ring = ctx.RingOf(p, k);
            valid = valid && ring;
            size[k] = ring.Size;
        }
        // A channel is skipped when any level ring is invalid or nothing was reported; w never
        // exceeds level 0's size.
        const std::int32_t w = std::clamp(SrvLoad(p.ClientWritten), 0, size[0]);
        if (!valid || w == 0)
            continue;
        SrvStore(p.ClientFlag, 1, std::memory_order_relaxed);
        // Pending[0] grows by w but is clamped first so it never exceeds the ring; every level is
        // then clamped to its own ring.
        p.Pending[0] = std::clamp(p.Pending[0], 0, size[0] - w) + w;
        for (int k = 0; k < kLevels; ++k)
            p.Pending[k] = std::clamp(p.Pending[k], 0, size[k]);
        const double t = static_cast<double>(p.Total);
        const double wd = w;
        double pend[kLevels];
        for (int k = 0; k < kLevels; ++k)
            pend[k] = p.Pending[k];
        // Whole times level k has wrapped: Total over 10^k over the ring's size, truncated. With
        // Total 25000 and a level-1 size of 1000 this is 2, so level 1 starts from 2500 - 2000 =
        // 500 before the pending and written terms.
        auto wraps = [&](int k) {
            double scale = 1;
            for (int i = 0; i < k; ++i)
                scale *= 10;
            return static_cast<double>(static_cast<std::int64_t>((t + 0.0001) / scale / size[k]));
        };
        // The written samples and what is still pending below each level fix
        // where each level's next sample goes (in floating point throughout:
        // truncating each term would move a level by one now and then).
        const double position[kLevels] = {
            static_cast<double>(static_cast<std::int64_t>(t - size[0] * wraps(0))) + wd,
            t / 10 - size[1] * wraps(1) - pend[0] / 10 + wd / 10,
            t / 100 - size[2] * wraps(2) - pend[1] / 10 - pend[0] / 100 + wd / 100,
            t / 1000 - size[3] * wraps(3) - pend[2] / 10 - pend[0] / 1000 - 1 + wd / 1000,
            t / 10000 - size[4] * wraps(4) - pend[3] / 10 - pend[0] / 10000 - 2 + wd / 10000,
        };
        for (int k = 0; k < kLevels; ++k) {
            // ReadPos sits Pending samples behind the new write position, where Decimate will
            // start.
            p.PointFile[k] = Wrap(static_cast<std::int64_t>(position[k]), size[k]);
            p.ReadPos[k] = Wrap(std::int64_t{p.PointFile[k]} - p.Pending[k], size[k]);
        }
    }
}

// Plans a write of len samples into a slot's level-0 ring without changing it; Part and Len give
// at most two pieces, the second restarting at the ring's start. Past a ring, only the last
// ring-size samples are kept, and Skip gives how many leading ones to drop. With size 1000 at
// position 900, len 300 gives pieces of 100 and 200, while len 1500 gives Skip 500 and pieces of
// 600 from 400 and 400 from 0.
bool BeginLevel0(ServerContext& ctx, int slot, std::int32_t len, Level0Write* write) {
    *write = {};
    if (slot < 0 || slot >= kRingSlots || len <= 0)
        return false;
    const RingRef ring = ctx.RingOf(ctx.Info->PhysChan[slot], 0);
    if (!ring)
        return false;
    write->Skip = std::max(0, len - ring.Size);
    const std::int32_t kept = len - write->Skip;
    const std::int32_t start =
        Wrap(std::int64_t{ctx.Info->PhysChan[slot].PointFile[0]} + write->Skip, ring.Size);
    write->Part[0] = ring.Data + start;
    write->Len[0] = std::min(kept, ring.Size - start);
    write->Part[1] = ring.Data;
    write->Len[1] = kept - write->Len[0];
    return true;
}

void CommitLevel0(ServerContext& ctx, int slot, std::int32_t len) {
    SrvPhysChan& p = ctx.Info->PhysChan[slot];
    const RingRef ring = ctx.RingOf(p, 0);
    if (!ring || len <= 0)
        return;
    // The full len is added, skipped samples included, so the position lands where BeginLevel0's
    // pieces ended: 900 + 1500 wraps to 400.
    p.PointFile[0] = Wrap(std::int64_t{Wrap(p.PointFile[0], ring.Size)} + len, ring.Size);
    p.Pending[0] = static_cast<std::int32_t>(
        std::min<std::int64_t>(std::int64_t{std::max(p.Pending[0], 0)} + len, ring.Size));
    // AccountLevel0 reads and zeroes this sum once per pass.
    ctx.WrittenThisPass[static_cast<std::size_t>(slot)] += len;
    HoldMore(p, len);
}

// Restarts the count of samples held in level 0, kept in Spare[kHeldSpare].
void EmptyLevel0(SrvPhysChan& p) {
    SrvStore(p.Spare[kHeldSpare], 0, std::memory_order_relaxed);
}

// Estimates a level's held samples from level 0's count. Each level up keeps what is past the
// margin, divided by the step and rounded down, and the result never exceeds that level's ring.
// Levels outside the range hold 0.
std::int32_t HeldSamples(const SrvPhysChan& p, int level) {
    if (level < 0 || level >= kLevels)
        return 0;
    // The word is in every client's reach: read once, and never beyond a ring.
    std::int64_t held = std::max(SrvLoad(p.Spare[kHeldSpare], std::memory_order_relaxed), 0);
    for (int k = 1; k <= level; ++k)
        held = held > kDecimationMargin ? (held - kDecimationMargin) / kDecimationStep : 0;
    return static_cast<std::int32_t>(std::min<std::int64_t>(held, kLevelLength[level]));
}

// Client-side copy of the newest count samples of one slot and level, at most one ring, into out,
// oldest first. Returns the number copied, or 0 on a bad slot, count or ring, and stores the write
// position in *end when given. With size 1000, write 50 and count 200, it copies 150 from 850 and
// then 50 from 0.
int ReadLatest(const SrvInfo& info, const float* data, std::size_t floats, int slot, int level,
               int count, float* out, std::int32_t* end) {
    if (slot < 0 || slot >= kRingSlots || count <= 0)
        return 0;
    // Fields read once: the server moves them while we copy.
    SrvPhysChan phys;
    std::memcpy(&phys, &info.PhysChan[slot], sizeof phys);
    const RingRef ring = CheckedRing(phys, level, const_cast<float*>(data), floats);
    if (!ring)
        return 0;
    const std::int32_t n = std::min(count, ring.Size);
    const std::int32_t write = Wrap(phys.PointFile[level], ring.Size);
    const std::int32_t from = Wrap(std::int64_t{write} - n, ring.Size);
    if (end != nullptr)
        *end = write;
    const std::int32_t first = std::min(n, ring.Size - from);
    std::memcpy(out, ring.Data + from, sizeof(float) * static_cast<std::size_t>(first));
    std::memcpy(out + first, ring.Data, sizeof(float) * static_cast<std::size_t>(n - first));
    return n;
}

// Touches each page of the span from the lowest to the highest ring in use; without a data area or
// any valid ring, nothing happens.
void TouchChannelRings(ServerContext& ctx) {
    const SrvInfo& info = *ctx.Info;
    if (ctx.Data == nullptr)
        return;
    const long page = sysconf(_SC_PAGESIZE);
    // A failed sysconf falls back to 4096-byte pages.
    const std::uintptr_t pageBytes = page > 0 ? static_cast<std::uintptr_t>(page) : 4096;
    // The rings lie end to end in slot order: one range from the first to
    // the last, so that the kernel can back it with large pages where it may.
    std::uintptr_t from = UINTPTR_MAX, to = 0;
    // Only the slots of channels in the table are covered.
    const int slots = std::min(ChannelCount(info), kRingSlots);
    for (int s = 0; s < slots; ++s) {
        for (int k = 0; k < kLevels; ++k) {
            const RingRef ring = ctx.RingOf(info.PhysChan[s], k);
            if (!ring)
                continue;
            const auto begin = reinterpret_cast<std::uintptr_t>(ring.Data);
            from = std::min(from, begin);
            to = std::max(to, begin + static_cast<std::uintptr_t>(ring.Size) * sizeof(float));
        }
    }
    if (to <= from)
        return;
    // A write of each page's first value onto itself: every page is then
    // present and writable. (Asking the kernel to populate the range instead
    // measured slower on the passes that follow.)
    for (std::uintptr_t at = from; at < to; at = (at / pageBytes + 1) * pageBytes) {
        // The first address may fall mid-page; each later step goes to the next page boundary, so
        // from 0x1010 with 4096-byte pages the next address is 0x2000.
        std::atomic_ref<float> value(*reinterpret_cast<float*>(at));
        value.store(value.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

}  // namespace velkor::dataserver
