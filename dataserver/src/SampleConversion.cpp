/*
 * Converts the integer words that ADC modules leave in their rings into scaled floats in each
 * channel's level-0 ring, and reads back what DAC modules have played into generator channels.
 * ComputeChannelScales derives each channel's Scale, Offset and FullScale from its module's block
 * and the correction tables. PollAdcModule reads the driver's block and classifies the poll.
 * CountNewSamples turns the gap between the driver's pointer and the module's own pointer into
 * whole frames, and ConvertModule converts that many words and moves mod.Info.Pointer past them.
 * ServeDacModule reads played DAC words, resamples them per generator, and zeroes them in the
 * ring.
 */
#include "velkor/dataserver/SampleConversion.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "ConvertKernels.h"
#include "kivipp/kivipp.h"
#include "velkor/controls/SrvInfoLookups.h"
#include "velkor/dataserver/ChannelRings.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/text.h"

namespace velkor::dataserver {

namespace {

// Puts 1 in place of a zero divisor or factor, so a missing gain or sensitivity leaves a scale
// unchanged; NaN is not equal to 0 and passes through.
double NonZero(double v) {
    return v != 0 ? v : 1.0;
}

// Returns 2^(bits-1), the magnitude of the most negative signed code: 16 bits gives 32768 and 24
// bits gives 8388608.
double FullScaleOf(int bits) {
    return std::ldexp(1.0, bits - 1);
}

// Above 16 bits, each sample fills two 16-bit ring words, as ConvertModule and ServeDacModule read
// them.
bool IsWide(const knet::AdcInfo& block, bool dac) {
    return (dac ? block.BitsDAC : block.BitsADC) > 16;
}

// The level decays by 5% per call unless the new peak, as a fraction of full scale, is higher. For
// example, Level 0.5 with a peak of 8192 against 32768 gives max(0.475, 0.25) = 0.475. A zero or
// non-finite FullScale counts as 1.
void UpdateLevel(SrvChannel& c, double peak) {
    const double full = c.FullScale != 0 && std::isfinite(c.FullScale) ? c.FullScale : 1.0;
    c.Level = std::max(0.95 * c.Level, peak / full);
}

// Returns 0 when the ring is unmapped, when the block names no words, or when it claims more words
// than were mapped, so callers skip the module instead of reading past the ring.
std::int32_t ModuleWords(const ServerContext::ModuleLocal& local, std::uint32_t blockWords) {
    if (local.Ring == nullptr || blockWords == 0 ||
        blockWords > static_cast<std::uint32_t>(local.RingWords))
        return 0;
    return static_cast<std::int32_t>(blockWords);
}

// `words` words of a ring from `from` on, as one contiguous run: the ring
// itself, or the work memory holding its end and then its start.
const std::int16_t* Contiguous(ServerContext& ctx, const std::int16_t* ring, std::int32_t size,
                               std::int32_t from, std::int32_t words) {
    // A run that does not cross the ring's end is returned in place, without a copy.
    if (from + words <= size)
        return ring + from;
    // Sized when the modules are opened; a ring that grew since gets its
    // room here, once.
    ctx.ReserveWork(static_cast<std::size_t>(size));
    std::int16_t* work = ctx.WorkWords.data();
    // For example, with size 1000, from 990 and words 30, 10 tail words are copied first and then
    // 20 from the start. The result lives in WorkWords, which the next call that needs work memory
    // overwrites. words must not exceed size.
    const std::int32_t tail = size - from;
    ippsCopy_16s(ring + from, work, tail);
    ippsCopy_16s(ring, work + tail, words - tail);
    return work;
}

}  // namespace

// Gives, per device type, the offset in words that ServeDacModule adds to both DAC pointers; types
// not listed get 0. Rates are compared within 0.1. For type 14 at ADC rate 25000 and DAC rate
// 100000, the result is -533 + 202 = -331.
std::int32_t DacLatency(int type, double freqAdc, double freqDac) {
    auto near = [](double a, double b) { return std::fabs(a - b) <= 0.1; };
    switch (type) {
        case 0:
            return -26;
        case 3:
            return -1561;
        case 5:
            return -9;
        case 6:
            return -29;
        case 14: {
            std::int32_t latency = -533;
            if (near(freqAdc, 25000)) {
                if (near(freqDac, 50000))
                    latency -= 15;
                else if (near(freqDac, 100000))
                    latency += 202;
                else if (near(freqDac, 200000))
                    latency -= 107;
            }
            return latency;
        }
        default:
            return 0;
    }
}

// Channels whose module, channel or parameter index is out of range keep their old values. An ADC
// channel's scale is resolution / module amplify / sense / gain / amplitude correction; with
// Preamplifier 1 it is further divided by the preamplifier gain and the PRUS correction. For
// example, resolution 1e-6, sense 0.001 and all other factors 1 give a scale of 0.001.
void ComputeChannelScales(ServerContext& ctx) {
    SrvInfo& info = *ctx.Info;
    const int count = ChannelCount(info);
    for (int s = 0; s < count; ++s) {
        SrvChannel& c = info.Chan[s];
        const int m = c.ModuleIndex;
        const int ch = c.ChannelIndex;
        const int p = c.Param;
        if (m < 0 || m >= kSrvMaxModules || ch < 0 || p < 0 || p >= kSrvChanParams)
            continue;
        SrvChanParam& r = info.ChanParam[p];
        const double sense = NonZero(r.Sense);
        if (c.Kind == 0 && ch < 32) {
            SrvModule& mod = info.Module[m];
            const knet::AdcInfo& b = mod.Info;
            const float first = b.ResolutionChannel[0];
            // Per-channel resolutions are used only when the first entry lies in (3e-11, 0.003].
            // Otherwise the module's single DigitalResolution applies.
            const bool perChannel = std::isfinite(first) && first >= 3e-11f && first <= 0.003f;
            double res = perChannel ? b.ResolutionChannel[ch] : b.DigitalResolution;
            // The negated test also catches NaN, so any resolution outside (3e-11, 0.003] becomes
            // 1e-7.
            if (!(res > 3e-11 && res <= 0.003))
                res = 1e-7;
            const double amplify = NonZero(b.Amplify[ch]);
            const double pre = NonZero(b.AmplifyPRUS[ch]);
            const double gain = NonZero(r.Amplify);
            // The correction tables have kSrvMaxChannels entries; a parameter at or beyond that
            // count gets factor 1 and offset 0.
            const bool corrected = p < kSrvMaxChannels;
            const double kp = corrected ? NonZero(info.CorrPRUS[p]) : 1.0;
            // The amplitude correction is 1 whenever per-channel resolutions are in use.
            const double ka = perChannel || !corrected ? 1.0 : NonZero(info.CorrADC[p].Amplitude);
            const double shift = corrected ? info.CorrADC[p].Offset : 0.0;
            double scale = res / amplify / sense / gain / ka;
            if (r.Preamplifier == 1)
                scale = scale / pre / kp;
            c.Scale = static_cast<float>(scale);
            c.Offset = static_cast<float>(shift / gain / amplify / sense / 1000 + r.Shift);
            // An unknown bit count gives a full scale of 0.5.
            c.FullScale = b.BitsADC != 0 ? FullScaleOf(b.BitsADC) : 0.5;
            // Recorders carry their sensor's units and reference in the block.
            const auto* raw = reinterpret_cast<const std::uint8_t*>(&b);
            std::uint16_t w66 = 0, w68 = 0;
            std::memcpy(&w66, raw + 66, 2);
            std::memcpy(&w68, raw + 68, 2);
            if (mod.typeADC == 12 && w66 == 0 && w68 != 3 && (w68 & 0xFF) != 0) {
                platform::Utf8ToUtf16Field(platform::Cp1251FieldToUtf8(raw + 68, 10), r.Units, 200);
                float reference = 0;
                std::memcpy(&reference, raw + 88, 4);
                r.Reference = reference;
            }
        } else if (c.Kind == 1 && ch < 4) {
            // A DAC channel uses its per-channel resolution unless the first per-channel entry is
            // 0; its offset is 0.
            const knet::AdcInfo& b = info.ModuleDAC[m].Info;
            const double res = b.ResolutionChannelDAC[0] != 0 ? b.ResolutionChannelDAC[ch]
                                                              : b.DigitalResolutionDAC;
            c.Scale = static_cast<float>(res / sense);
            c.Offset = 0;
            c.FullScale = FullScaleOf(b.BitsDAC);
        }
    }
}

namespace {

// The block asked of the device itself, which may wait on it: run as the
// module's call and taken when it ends within a moment. Otherwise the poll
// keeps the block the library holds, and the call ends on its own.
void AskBlock(ServerContext& ctx, const SrvModule& mod, knet::AdcInfo* block) {
    // Shared between AskBlock and the call run through ModuleCalls, so the call can still write
    // into it after AskBlock has returned. Done is stored with release after Status and Block are
    // written.
    struct Asked {
        std::atomic<bool> Done{false};
        std::int32_t Status = 0;
        knet::AdcInfo Block{};
    };
    auto asked = std::make_shared<Asked>();
    const int type = mod.typeADC;
    const int number = mod.nDSP;
    // If Start declines the call, the polled block stays as it is.
    if (!ctx.ModuleCalls.Start({type, number}, [asked, type, number] {
            asked->Status = KGetInfo(type, number, &asked->Block);
            asked->Done.store(true, std::memory_order_release);
        }))
        return;
    // Only a call that finished in time and succeeded replaces the block.
    if (AwaitMoment(asked->Done) && asked->Status == KADC_OK)
        *block = asked->Block;
}

}  // namespace

// Result is kPollLost when the device reports not open, otherwise kPollNothing. It becomes
// kPollModified when Modify differs from ModifySeen and the word at offset 1108 is zero, and
// kPollChannels when the channel field changed; that test comes last, so it wins. A failed read
// closes the device, detaches enabled generators on DAC modules of the same device, and adds the
// status to *errorSum.
std::int32_t PollAdcModule(ServerContext& ctx, int m, knet::AdcInfo* block, std::int32_t* errorSum,
                           bool* ok) {
    SrvInfo& info = *ctx.Info;
    SrvModule& mod = info.Module[m];
    // Cleared first, so a failed read leaves zeros rather than stale fields.
    std::memset(block, 0, sizeof *block);
    const std::int32_t status = KGetDataExt(mod.typeADC, mod.nDSP, block);
    std::int32_t result = status == KADC_E_NOT_OPEN ? kPollLost : kPollNothing;
    // Every 51st poll of a type-12 module asks the device directly. The counter in ctx is shared
    // by all such modules.
    if (mod.typeADC == 12 && ++ctx.Type12Polls % 51 == 0)
        AskBlock(ctx, mod, block);
    if (ok != nullptr)
        *ok = status == KADC_OK;
    if (status != KADC_OK) {
        CloseDevice(ctx, mod.typeADC, mod.nDSP);
        const int dacModules = DacModuleCount(info);
        for (int d = 0; d < dacModules; ++d) {
            if (info.ModuleDAC[d].typeADC != mod.typeADC || info.ModuleDAC[d].nDSP != mod.nDSP)
                continue;
            // A generator set to -1 no longer matches any module index in ServeDacModule.
            for (SrvGenerator& g : info.Generator)
                if (SrvLoad(g.Enable, std::memory_order_relaxed) != 0 && g.ModuleIndex == d)
                    g.ModuleIndex = -1;
        }
        *errorSum += status;
    }
    std::uint32_t quiet = 0;
    std::memcpy(&quiet, reinterpret_cast<const std::uint8_t*>(block) + 1108, 4);
    // Tested as a bit mask of the status, not as equality.
    if ((status & KADC_E_NOT_OPEN) == 0 && quiet == 0 && block->Modify != mod.ModifySeen)
        result = kPollModified;
    if (block->Channel != mod.Info.Channel)
        result = kPollChannels;
    return result;
}

// Counts the words between the module's Pointer and the driver's that are ready to convert. The
// count is rounded down to whole frames and holds one frame plus one word back (n+1, or 2n+2 when
// wide). For example, n=4, size 1000, own 990, driver 20: d=30, then (30-5)/4*4 = 24, and
// block->Pointer = 14. When wide with d=30, the result is (30-10)/4/2*8 = 16.
std::int32_t CountNewSamples(ServerContext& ctx, int m, knet::AdcInfo* block) {
    SrvInfo& info = *ctx.Info;
    SrvModule& mod = info.Module[m];
    const std::int32_t size =
        ModuleWords(ctx.Adc[static_cast<std::size_t>(m)], mod.Info.SizeBufferADC);
    const std::int32_t n = mod.Info.QuantityChannelADCWork;
    // Positions a client or a driver could have spoiled start the count over.
    if (size <= 0 || n <= 0 || block->Pointer >= static_cast<std::uint32_t>(size) ||
        mod.Info.Pointer >= static_cast<std::uint32_t>(size)) {
        mod.Info.Pointer =
            size > 0 && block->Pointer < static_cast<std::uint32_t>(size) ? block->Pointer : 0;
        block->Pointer = mod.Info.Pointer;
        return 0;
    }
    const std::int32_t own = static_cast<std::int32_t>(mod.Info.Pointer);
    std::int32_t d = static_cast<std::int32_t>(block->Pointer) - own;
    if (d < 0)
        d += size;
    if (!IsWide(mod.Info, false)) {
        d = d < n + 1 ? 0 : (d - n - 1) / n * n;
    } else {
        d = d < 2 * n + 2 ? 0 : (d - (2 * n + 2)) / n / 2 * n * 2;
    }
    d = std::max(d, 0);
    block->Pointer = static_cast<std::uint32_t>(Wrap(std::int64_t{own} + d, size));
    // The load decays by 10% per call unless this share of the ring is larger.
    info.Load = std::max(0.9 * info.Load, static_cast<double>(d) / size);
    return d;
}

// Moves Pointer by words before anything else, so the words are consumed even when len is 0 or no
// channel has a slot. Converts whole frames per channel into its level-0 slot through the 16- or
// 32-bit kernels. It also updates each level and calls the marker hook for types 14 and 19.
void ConvertModule(ServerContext& ctx, int m, std::int32_t words, const SlotMap& slots) {
    SrvInfo& info = *ctx.Info;
    SrvModule& mod = info.Module[m];
    const ServerContext::ModuleLocal& local = ctx.Adc[static_cast<std::size_t>(m)];
    const std::int32_t size = ModuleWords(local, mod.Info.SizeBufferADC);
    const int n = mod.Info.QuantityChannelADCWork;
    if (words <= 0 || size <= 0 || n <= 0 || n > kMaxFrameChannels || words > size)
        return;
    const std::int32_t from = static_cast<std::int32_t>(mod.Info.Pointer);
    mod.Info.Pointer = static_cast<std::uint32_t>(Wrap(std::int64_t{from} + words, size));
    const bool wide = IsWide(mod.Info, false);
    const int wordsPerFrame = wide ? 2 * n : n;
    // Words short of a whole frame are passed over with the pointer. CountNewSamples hands over
    // whole frames only.
    const std::int32_t len = words / wordsPerFrame;
    if (len <= 0)
        return;
    // The new words as one run, or as two runs when the ring's end falls
    // between two frames; a frame split by the end is put together in the
    // work memory with everything else.
    const std::int16_t* runs[2] = {local.Ring + from, local.Ring};
    std::int32_t firstRun = len;
    // For example, with size 1000, n=4, from 992 and 16 words, the 8 tail words are 2 whole
    // frames: firstRun is 2 and runs[1] gives the rest with no copy. With from 990, the 10 tail
    // words split a frame, so everything is copied and firstRun stays len.
    if (from + words > size) {
        if ((size - from) % wordsPerFrame == 0)
            firstRun = (size - from) / wordsPerFrame;
        else
            runs[0] = Contiguous(ctx, local.Ring, size, from, words);
    }
    // Where each channel's samples go; a channel without a slot converts into
    // the scratch memory.
    float scale[kMaxFrameChannels];
    float offset[kMaxFrameChannels];
    float* ring[kMaxFrameChannels];
    std::int32_t at[kMaxFrameChannels];
    std::int32_t hi[kMaxFrameChannels];
    std::int32_t lo[kMaxFrameChannels];
    int slot[kMaxFrameChannels];
    std::int32_t skip = 0;
    int firstSlot = kSrvMaxChannels;
    int endSlot = 0;
    for (int c = 0; c < n; ++c) {
        slot[c] = slots.Slot[m][c];
        Level0Write write;
        // A channel with no slot, or whose level-0 write cannot begin, converts into scratch and
        // has its level left alone.
        if (slot[c] < 0 || !BeginLevel0(ctx, slot[c], len, &write)) {
            slot[c] = -1;
            scale[c] = 0;
            offset[c] = 0;
            ring[c] = nullptr;
            at[c] = 0;
        } else {
            const SrvChannel& chan = info.Chan[slot[c]];
            scale[c] = chan.Scale;
            offset[c] = chan.Offset;
            ring[c] = write.Part[1];  // the ring's start
            // at[c] is the write position measured from the ring's start; the stretches below wrap
            // it.
            at[c] = static_cast<std::int32_t>(write.Part[0] - write.Part[1]);
            skip = write.Skip;  // the same for every channel: it depends on len only
            firstSlot = std::min(firstSlot, slot[c]);
            endSlot = std::max(endSlot, slot[c] + 1);
        }
        // Start at the opposite extremes, so the first converted sample sets both.
        hi[c] = wide ? INT32_MIN : INT16_MIN;
        lo[c] = wide ? INT32_MAX : INT16_MAX;
    }
    // No channel has a slot: nothing is written, and the pointer has already moved.
    if (endSlot == 0)
        return;
    // In stretches that end where any channel's ring ends.
    const std::int32_t ringSize = kLevelLength[0];
    float* out[kMaxFrameChannels];
    // Frames before skip are not converted but are still committed. Each stretch stops at the
    // first run's end, at any channel's ring end, and at the scratch size. For example, with a
    // ring of 8192 and a channel at 8000, 500 frames go as 192 and then 308 from position 0.
    for (std::int32_t f = skip; f < len;) {
        std::int32_t stretch = (f < firstRun ? firstRun : len) - f;
        for (int c = 0; c < n; ++c)
            if (ring[c] != nullptr)
                stretch = std::min(stretch, ringSize - at[c]);
        stretch = std::min(stretch, static_cast<std::int32_t>(ctx.ChannelFloats.size()));
        for (int c = 0; c < n; ++c)
            out[c] = ring[c] != nullptr ? ring[c] + at[c] : ctx.ChannelFloats.data();
        const std::int16_t* frames =
            f < firstRun ? runs[0] + static_cast<std::int64_t>(f) * wordsPerFrame
                         : runs[1] + static_cast<std::int64_t>(f - firstRun) * wordsPerFrame;
        if (wide)
            ConvertFrames32(frames, stretch, n, scale, offset, out, hi, lo);
        else
            ConvertFrames16(frames, stretch, n, scale, offset, out, hi, lo);
        // Stretches never cross a ring's end, so at reaching ringSize exactly wraps to 0.
        for (int c = 0; c < n; ++c)
            at[c] = at[c] + stretch == ringSize ? 0 : at[c] + stretch;
        f += stretch;
    }
    for (int c = 0; c < n; ++c) {
        if (slot[c] < 0)
            continue;
        // The peak is in raw codes and so compares against FullScale in UpdateLevel.
        const double peak =
            std::max(std::fabs(static_cast<double>(hi[c])), std::fabs(static_cast<double>(lo[c])));
        UpdateLevel(info.Chan[slot[c]], peak);
        CommitLevel0(ctx, slot[c], len);
    }
    if ((mod.typeADC == 14 || mod.typeADC == 19) && ctx.Hooks.Markers && endSlot > firstSlot)
        ctx.Hooks.Markers(m, firstSlot, endSlot, len);
}

// A failed read returns kPollNothing and leaves mod untouched. Once *changes is non-zero, in this
// call or an earlier one, only the block and pointer are stored. Otherwise the words played since
// the stored PointerDAC are read per channel, resampled by each generator's ratio, scaled into
// level 0, and zeroed in the ring.
std::int32_t ServeDacModule(ServerContext& ctx, int d, int* changes) {
    SrvInfo& info = *ctx.Info;
    SrvModule& mod = info.ModuleDAC[d];
    knet::AdcInfo w{};
    if (KGetDataExt(mod.typeADC, mod.nDSP, &w) != KADC_OK)
        return kPollNothing;
    std::int32_t result = kPollNothing;
    if (w.Modify != mod.ModifySeen) {
        result = kPollDacModified;
        ++*changes;
    }
    const ServerContext::ModuleLocal& local = ctx.Dac[static_cast<std::size_t>(d)];
    const std::int32_t size = ModuleWords(local, w.SizeBufferDAC);
    ctx.ReserveWork(static_cast<std::size_t>(size));
    const int n = w.QuantityChannelDACWork;
    const bool wide = IsWide(w, true);
    std::uint32_t device = w.PointerDAC;
    // Wide pointers round down to whole 2n-word frames: with n=2, pointer 13 becomes 12.
    if (wide && n > 0)
        device = device / 2 / static_cast<std::uint32_t>(n) * static_cast<std::uint32_t>(n) * 2;
    if (*changes == 0 && size > 0 && n > 0 && n <= 32 &&
        device < static_cast<std::uint32_t>(size) &&
        mod.Info.PointerDAC < static_cast<std::uint32_t>(size)) {
        const std::int32_t latency = DacLatency(mod.typeADC, mod.Info.FreqADC, w.FreqDAC);
        // Both pointers are shifted by the latency. For example, with size 1000, latency -26,
        // device 10 and stored 980: q=984, o=954, played=30.
        const std::int32_t q = Wrap(std::int64_t{device} + latency, size);
        const std::int32_t o = Wrap(std::int64_t{mod.Info.PointerDAC} + latency, size);
        const std::int32_t played = Wrap(std::int64_t{q} - o, size);
        // Nothing is read when the pointers agree or when more than half the ring seems played.
        if (played != 0 && played <= size / 2) {
            const std::int16_t* src = Contiguous(ctx, local.Ring, size, o, played);
            const std::int32_t len = wide ? played / 2 / n : played / n;
            for (int c = 0; c < n && c < 4 && len > 0; ++c) {
                int slot = -1;
                // When several enabled generators match, the last one in the list wins.
                for (const SrvGenerator& g : info.Generator)
                    if (g.ModuleIndex == d && g.ChannelIndex == c && g.Slot >= 0 &&
                        g.Slot < ChannelCount(info) && info.Chan[g.Slot].Kind == 1 &&
                        SrvLoad(g.Enable, std::memory_order_relaxed) != 0)
                        slot = g.Slot;
                if (slot < 0)
                    continue;
                SrvChannel& chan = info.Chan[slot];
                // This channel's samples as floats, then at the generator's rate.
                float* in = ctx.ChannelFloats.data();
                double peak = 0;
                for (std::int32_t i = 0; i < len; ++i) {
                    const std::int64_t at = static_cast<std::int64_t>(i) * n + c;
                    double v = 0;
                    if (wide) {
                        std::int32_t sample = 0;
                        std::memcpy(&sample, src + 2 * at, 4);
                        v = sample;
                    } else {
                        v = src[at];
                    }
                    in[i] = static_cast<float>(v);
                    peak = std::max(peak, std::fabs(v));
                }
                UpdateLevel(chan, peak);
                float* out = in + len;
                const std::int32_t room = static_cast<std::int32_t>(ctx.ChannelFloats.size()) - len;
                std::int32_t produced = 0;
                // Keeps every r-th sample from phase on, then carries the phase. For example, r=3,
                // phase 0 and len 10 keep 0, 3, 6 and 9, and the next phase is (0+3-1)%3 = 2,
                // which is global sample 12.
                if (chan.Ratio >= 1) {
                    const std::int32_t r = chan.Ratio;
                    std::int32_t phase = Wrap(chan.RatioPhase, r);
                    for (std::int32_t i = phase; i < len && produced < room; i += r)
                        out[produced++] = in[i];
                    chan.RatioPhase = Wrap(std::int64_t{phase} + r - len % r, r);
                } else if (chan.Ratio < 0) {
                    const std::int64_t r = -std::int64_t{chan.Ratio};
                    for (std::int32_t i = 0; i < len; ++i)
                        for (std::int64_t k = 0; k < r && produced < room; ++k)
                            out[produced++] = in[i];
                } else if (std::isfinite(chan.RatioFrac) && chan.RatioFrac > 0) {
                    // Linear interpolation at steps of RatioFrac, the fraction
                    // carried into the next block.
                    double at =
                        std::isfinite(chan.RatioRest) && chan.RatioRest >= 0 ? chan.RatioRest : 0.0;
                    // For example, step 1.5 over len 10 from 0 samples at 0, 1.5 … 9, stops at
                    // 10.5, and leaves RatioRest 0.5 for the next block.
                    while (at <= len - 1 && produced < room) {
                        const auto i = static_cast<std::int32_t>(at);
                        const double f = at - i;
                        const float next = i + 1 < len ? in[i + 1] : in[i];
                        out[produced++] = static_cast<float>(in[i] + (next - in[i]) * f);
                        at += chan.RatioFrac;
                    }
                    chan.RatioRest = at - len;
                }
                Level0Write write;
                if (produced > 0 && BeginLevel0(ctx, slot, produced, &write)) {
                    // A zero attenuation factor counts as 1; the offset is subtracted after
                    // scaling.
                    const float scale = static_cast<float>(chan.Scale * NonZero(w.AttenFactor[c]));
                    // The first write.Skip produced samples are dropped; the rest fill up to two
                    // parts, the second at the ring's start.
                    const float* from = out + write.Skip;
                    for (int part = 0; part < 2; ++part) {
                        if (write.Len[part] <= 0)
                            continue;
                        ippsCopy_32f(from, write.Part[part], write.Len[part]);
                        ippsMulC_32f_I(scale, write.Part[part], write.Len[part]);
                        if (chan.Offset != 0)
                            ippsSubC_32f_I(chan.Offset, write.Part[part], write.Len[part]);
                        from += write.Len[part];
                    }
                    CommitLevel0(ctx, slot, produced);
                }
            }
            // Silence after what was played, should the generator stop writing;
            // words not yet played are left alone.
            const std::int32_t tail = std::min(played, size - o);
            ippsSet_16s(0, local.Ring + o, tail);
            if (played > tail)
                ippsSet_16s(0, local.Ring, played - tail);
            info.Load = std::max(0.9 * info.Load, static_cast<double>(played) / size);
        }
    }
    // Kept because copying w into mod.Info replaces PointerDAC with the unrounded value.
    const std::uint32_t position = device;
    mod.Info = w;
    mod.Info.PointerDAC = position;
    return result;
}

}  // namespace velkor::dataserver
