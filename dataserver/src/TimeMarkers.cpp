/*
 * Carries device time records from a module's raw ADC ring into the float channel rings as bit
 * frames. HandleModuleMarkers, called per module with the count of new samples, runs
 * DetectTimeMarkers. That scans the 16-bit ring for the flag bit and keeps the record's position
 * pending in the SrvModule across calls until the record has arrived. It then decodes the record
 * with DecodeTimeMarker and lets CorrectStartSamples shift StartSample to the device's time.
 * HandleModuleMarkers then writes a time, status and CRC frame into bit 0 of each float sample,
 * possibly over several calls tracked by MarkerStart and MarkerBit; FindPublishedMarker reads such
 * a frame back.
 */
#include "velkor/dataserver/TimeMarkers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include "velkor/controls/SrvInfoLookups.h"

namespace velkor::dataserver {

namespace {

// Lookup table for an MSB-first CRC-8 with the polynomial in the loop, so Crc8 takes one table
// step per byte instead of eight shifts.
constexpr std::array<std::uint8_t, 256> MakeCrcTable() {
    std::array<std::uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        auto crc = static_cast<std::uint8_t>(i);
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x31 : crc << 1);
        table[static_cast<std::size_t>(i)] = crc;
    }
    return table;
}
constexpr std::array<std::uint8_t, 256> kCrcTable = MakeCrcTable();

// Frame bit indexes.
constexpr int kTimeBit = 1;
// Layout: bit 0 is the start bit (1), bits 1-32 the time lowest bit first, 33-40 the status, 41-48
// the CRC and 49 the stop bit (1).
constexpr int kStatusBit = 33;
constexpr int kCrcBit = 41;
constexpr int kStopBit = 49;

// Samples after a flag within which its record must have arrived.
constexpr int kMarkerWindow = 4 * kRecordSamples;
// Samples apart that two published frames keep.
constexpr int kFrameSpacing = 100;

std::uint8_t FrameCrc(std::uint32_t time, std::uint8_t status) {
    const std::uint8_t bytes[5] = {
        static_cast<std::uint8_t>(time), static_cast<std::uint8_t>(time >> 8),
        static_cast<std::uint8_t>(time >> 16), static_cast<std::uint8_t>(time >> 24), status};
    return Crc8(bytes, sizeof bytes);
}

// Value of frame bit `bit`: for example bit 5 is time bit 4, bit 35 status bit 2, and bit 45 CRC
// bit 4.
int FrameBit(std::uint32_t time, std::uint8_t status, std::uint8_t crc, int bit) {
    if (bit == 0 || bit == kStopBit)
        return 1;
    if (bit < kStatusBit)
        return static_cast<int>((time >> (bit - kTimeBit)) & 1u);
    if (bit < kCrcBit)
        return (status >> (bit - kStatusBit)) & 1;
    return (crc >> (bit - kCrcBit)) & 1;
}

std::uint32_t Bits(float v) {
    return std::bit_cast<std::uint32_t>(v);
}

void SetBit0(float& v, int bit) {
    v = std::bit_cast<float>((Bits(v) & ~1u) | static_cast<std::uint32_t>(bit));
}

// The module's ring of 16-bit words as this process sees it; 0 words when it
// is not usable.
std::int32_t RingWords(const ServerContext& ctx, int m) {
    const ServerContext::ModuleLocal& local = ctx.Adc[static_cast<std::size_t>(m)];
    const std::uint32_t words = ctx.Info->Module[m].Info.SizeBufferADC;
    if (local.Ring == nullptr || words < 4 || words > static_cast<std::uint32_t>(local.RingWords))
        return 0;
    return static_cast<std::int32_t>(words);
}

// Up to `samples` 32-bit samples of the ring from word `from` on.
std::int32_t CopySamples(const std::int16_t* ring, std::int32_t size, std::int32_t from,
                         std::int32_t samples, std::uint32_t* out) {
    for (std::int32_t j = 0; j < samples; ++j) {
        const std::int32_t lo = Wrap(std::int64_t{from} + 2 * j, size);
        const std::int32_t hi = lo + 1 == size ? 0 : lo + 1;
        out[j] = static_cast<std::uint16_t>(ring[lo]) |
                 (static_cast<std::uint32_t>(static_cast<std::uint16_t>(ring[hi])) << 16);
    }
    return samples;
}

// Moves a sample number by `shift`, held at the ends of the range: the
// shared record may hold any number another process left there.
void ShiftStartSample(std::int64_t& start, std::int64_t shift) {
    std::int64_t moved = 0;
    // Saturates instead of wrapping: start INT64_MIN + 5 shifted by 10 becomes INT64_MIN, and a
    // negative shift past the top gives INT64_MAX.
    if (__builtin_sub_overflow(start, shift, &moved))
        moved = shift > 0 ? INT64_MIN : INT64_MAX;
    start = moved;
}

bool IsModuleChannel(const SrvChannel& c, int m) {
    return c.ModuleIndex == m && (c.Kind == 0 || c.Kind == 4);
}

// The sample numbering of module `m` against the device's time: the record
// flagged `scan` words before the block that starts at word `blockStart`.
void CorrectStartSamples(ServerContext& ctx, int m, std::int32_t scan, std::int32_t blockStart,
                         std::int32_t size, const DeviceMarker& marker) {
    SrvInfo& info = *ctx.Info;
    const SrvModule& mod = info.Module[m];
    const int channels = mod.Info.QuantityChannelADCWork;
    const double rate = mod.Info.FreqADC;
    const int count = ChannelCount(info);
    int first = -1;
    for (int s = 0; s < count && first < 0; ++s)
        if (info.Chan[s].ModuleIndex == m && info.Chan[s].Kind == 0)
            first = s;
    if (first < 0 || channels <= 0 || !(rate > 0) || !std::isfinite(rate))
        return;
    // Words from the record back to the block start, taken as signed within half a ring. With size
    // 1000, block start 10 and scan 990 this is 20; scan 30 gives -20, a record inside the block.
    std::int32_t behind = Wrap(std::int64_t{blockStart} - scan, size);
    if (behind > size / 2)
        behind -= size;
    const SrvPhysChan& p = info.PhysChan[first];
    // The server's time of the record is built from the first channel's total samples, less the
    // record's distance in samples per channel (two words per sample), plus its StartSample. That
    // sum is divided by the rate, and the first start's seconds are added.
    const double server =
        (static_cast<double>(p.Total) - static_cast<double>(behind) / channels * 0.5 +
         static_cast<double>(p.StartSample)) /
            rate +
        static_cast<double>(info.StartTimeFirst.Seconds);
    double d = server - static_cast<double>(marker.Time);
    // A difference over an hour, or NaN, is not trusted; d becomes 0, so channels are still marked
    // seen but not shifted.
    if (!(std::fabs(d) <= 3600))
        d = 0;
    // A rate that turns an hour into more samples than a counter holds is
    // not a device's; such a marker corrects nothing.
    const double samplesOff = std::round(rate * d);
    if (!(std::fabs(samplesOff) < 0x1p62))
        return;
    // For example, rate 1000, server time 100.25 s and device time 100 s give d 0.25 and c 250,
    // and each channel's StartSample drops by 250.
    const auto c = static_cast<std::int64_t>(samplesOff);
    for (int s = 0; s < count; ++s) {
        if (!IsModuleChannel(info.Chan[s], m))
            continue;
        ShiftStartSample(info.PhysChan[s].StartSample, c);
        info.Chan[s].MarkerSeen = 1;
    }
    if (c == 0)
        return;
    // Generators played by a DAC of the same device count on the same clock.
    const int dacModules = DacModuleCount(info);
    const int generators =
        std::clamp(SrvLoad(info.QuantityGenerator, std::memory_order_relaxed), 0, kSrvGenerators);
    for (int g = 0; g < generators; ++g) {
        const SrvGenerator& gen = info.Generator[g];
        const int dac = gen.ModuleIndex;
        if (SrvLoad(gen.Enable, std::memory_order_relaxed) == 0 || dac < 0 || dac >= dacModules ||
            gen.Slot < 0 || gen.Slot >= count)
            continue;
        if (info.ModuleDAC[dac].typeADC == mod.typeADC &&
            info.ModuleDAC[dac].SerialNumber == mod.SerialNumber)
            ShiftStartSample(info.PhysChan[gen.Slot].StartSample, c);
    }
}

}  // namespace

std::uint8_t Crc8(const std::uint8_t* data, std::size_t length, std::uint8_t initial) {
    std::uint8_t crc = initial;
    for (std::size_t i = 0; i < length; ++i)
        crc = kCrcTable[crc ^ data[i]];
    return crc;
}

std::int32_t ClearMarkerBits(float* samples, std::int32_t count) {
    if (count <= 0)
        return -1;
    for (std::int32_t i = 0; i < count; ++i)
        SetBit0(samples[i], 0);
    return 0;
}

// Writes frame bits skip, skip+1, ... into bit 0, so a frame can continue across calls or a ring's
// end; samples past the frame get 0, keeping the gap before the next frame clear.
std::int32_t EmbedTimeMarker(float* samples, std::int32_t count, std::uint32_t time,
                             std::uint8_t status, std::int32_t skip) {
    if (count <= 0)
        return -1;
    skip = std::max(skip, 0);
    const std::uint8_t crc = FrameCrc(time, status);
    for (std::int32_t j = 0; j < count; ++j) {
        const std::int64_t bit = std::int64_t{skip} + j;
        SetBit0(samples[j],
                bit < kFrameBits ? FrameBit(time, status, crc, static_cast<int>(bit)) : 0);
    }
    // Where the samples ran out: the part the last bit written belongs to.
    const std::int64_t last = std::int64_t{skip} + count - 1;
    // For example, skip 40 and count 5 end at bit 44, inside the CRC, giving -5; skip 0 and count
    // 1 wrote only the start bit, giving -2.
    if (last >= kStopBit)
        return 0;
    if (last < kTimeBit)
        return -2;
    if (last < kStatusBit)
        return -3;
    if (last < kCrcBit)
        return -4;
    return -5;
}

bool FindMarkerFlag(const std::uint32_t* samples, std::int32_t count, std::int32_t* index) {
    for (std::int32_t i = 0; i < count; ++i) {
        if ((samples[i] & 0x40u) != 0) {
            *index = i;
            return true;
        }
    }
    return false;
}

std::int32_t DecodeTimeMarker(const std::uint32_t* samples, std::int32_t count,
                              DeviceMarker* marker) {
    std::int32_t found = -1;
    std::uint8_t b[10];
    // Record byte k is made from the low nibbles of samples 2k (low half) and 2k+1 (high half); a
    // valid record starts with byte 1 and ends with the CRC of the nine bytes before.
    for (std::int32_t i = 0; i + kRecordSamples <= count; ++i) {
        for (int k = 0; k < 10; ++k)
            b[k] = static_cast<std::uint8_t>(((samples[i + 2 * k + 1] & 0x0Fu) << 4) |
                                             (samples[i + 2 * k] & 0x0Fu));
        if (b[0] != 1 || Crc8(b, 9) != b[9])
            continue;
        // The loop goes on, so the last valid record in the window wins and its offset is
        // returned; -1 if none.
        found = i;
        marker->Time = std::uint32_t{b[1]} | std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]} << 16 |
                       std::uint32_t{b[4]} << 24;
        const std::uint32_t raw =
            std::uint32_t{b[5]} | std::uint32_t{b[6]} << 8 | std::uint32_t{b[7]} << 16;
        // Sign-extends the 24-bit value: raw 0xFFFFFE gives -2, while raw 0x7FFFFF stays 8388607.
        marker->Value = static_cast<std::int32_t>(raw << 8) >> 8;
        for (int f = 0; f < 4; ++f)
            marker->Field[f] = static_cast<std::uint8_t>((b[8] >> (2 * f)) & 3);
    }
    return found;
}

// Packs the four 2-bit fields in the order 0, 3, 1, 2: fields 0 to 3 of 1, 0, 2, 3 give 1 + 4*3 +
// 16*0 + 64*2 = 141.
std::uint8_t PublishedStatus(const DeviceMarker& marker) {
    return static_cast<std::uint8_t>(marker.Field[0] + 4 * marker.Field[3] + 16 * marker.Field[1] +
                                     64 * marker.Field[2]);
}

MarkerDetection DetectTimeMarkers(ServerContext& ctx, int m, std::int32_t samples) {
    MarkerDetection det;
    SrvModule& mod = ctx.Info->Module[m];
    const std::int32_t size = RingWords(ctx, m);
    // The block is the last `samples` samples, two words each, ending at the module's write
    // position; it must fit in the ring, and the position must lie inside it.
    if (size <= 0 || samples <= 0 || std::int64_t{samples} * 2 > size ||
        mod.Info.Pointer >= static_cast<std::uint32_t>(size))
        return det;
    const std::int16_t* ring = ctx.Adc[static_cast<std::size_t>(m)].Ring;
    const std::int32_t end = static_cast<std::int32_t>(mod.Info.Pointer);
    const std::int32_t blockStart = Wrap(std::int64_t{end} - 2 * std::int64_t{samples}, size);

    // The flag: bit 6 of the sample's low word.
    std::int32_t flagAt = -1;
    for (std::int32_t j = 0; j < samples && flagAt < 0; ++j)
        if ((ring[Wrap(std::int64_t{blockStart} + 2 * j, size)] & 0x40) != 0)
            flagAt = Wrap(std::int64_t{blockStart} + 2 * j, size);
    const bool pendingBefore = mod.MarkerPending != 0;
    if (flagAt >= 0) {
        det.Result |= kMarkerFlagSeen;
        det.Flag = Wrap(std::int64_t{flagAt} - blockStart, size) / 2;
        // An already pending record keeps its scan position; a newer flag is tried only when that
        // older record fails to decode.
        if (!pendingBefore) {
            mod.MarkerScan = flagAt;
            mod.MarkerPending = 1;
        }
    }
    if (mod.MarkerPending == 0)
        return det;

    // The record, from the flag up to what has arrived.
    std::uint32_t window[kMarkerWindow];
    // Decodes from scan up to what has arrived, capped at kMarkerWindow samples; complete means
    // the whole window was there, so a failed decode cannot improve later.
    auto attempt = [&](std::int32_t scan, bool* complete) {
        const std::int32_t arrived = Wrap(std::int64_t{end} - scan, size) / 2;
        const std::int32_t n = std::min(arrived, kMarkerWindow);
        *complete = arrived >= kMarkerWindow;
        CopySamples(ring, size, scan, n, window);
        return DecodeTimeMarker(window, n, &det.Marker) >= 0;
    };
    std::int32_t scan = Wrap(mod.MarkerScan, size);
    bool complete = false;
    bool decoded = attempt(scan, &complete);
    if (!decoded && pendingBefore && flagAt >= 0) {
        // A newer flag: its record is the one to wait for.
        scan = flagAt;
        decoded = attempt(scan, &complete);
    }
    mod.MarkerScan = scan;
    if (decoded) {
        mod.MarkerPending = 0;
        det.Result |= kMarkerDecoded;
        CorrectStartSamples(ctx, m, scan, blockStart, size, det.Marker);
    } else if (complete) {
        mod.MarkerPending = 0;  // the record is damaged: wait for the next flag
    }
    return det;
}

void HandleModuleMarkers(ServerContext& ctx, int m, int firstSlot, int endSlot, int count) {
    SrvInfo& info = *ctx.Info;
    if (m < 0 || m >= ModuleCount(info) || count <= 0)
        return;
    count = std::min(count, kLevelLength[0]);  // no more is new in a ring
    SrvModule& mod = info.Module[m];
    const int channels = mod.Info.QuantityChannelADCWork;
    if (mod.Info.BitsADC <= 16 || channels <= 0)
        return;
    const std::int64_t samples = std::int64_t{count} * channels;
    const MarkerDetection det = DetectTimeMarkers(
        ctx, m, static_cast<std::int32_t>(std::min<std::int64_t>(samples, INT32_MAX)));

    firstSlot = std::max(firstSlot, 0);
    endSlot = std::min(endSlot, ChannelCount(info));
    int first = -1;
    for (int s = firstSlot; s < endSlot && first < 0; ++s)
        if (info.Chan[s].ModuleIndex == m && info.Chan[s].Kind == 0)
            first = s;
    if (first < 0)
        return;
    const RingRef firstRing = ctx.RingOf(info.PhysChan[first], 0);
    if (!firstRing)
        return;
    const std::int32_t size = firstRing.Size;
    const std::int32_t written = Wrap(info.PhysChan[first].PointFile[0], size);
    // Position in the first channel's ring where this call's count new samples begin; the flag's
    // channel offset is counted from here.
    const std::int32_t before = Wrap(std::int64_t{written} - count, size);

    const bool publishing = mod.MarkerStart >= 0 && mod.MarkerTime != 0;
    const std::int32_t bit = std::clamp(mod.MarkerBit, 0, kFrameSpacing);
    const bool decoded = (det.Result & kMarkerDecoded) != 0;
    const std::uint32_t time = decoded ? det.Marker.Time : 0;
    const std::uint8_t status = decoded ? PublishedStatus(det.Marker) : 0;
    if ((det.Result & kMarkerFlagSeen) != 0) {
        // This is the flag's sample within the channel. A new frame starts there unless one is
        // being published and began less than kFrameSpacing samples earlier: with MarkerBit 70, k
        // must be at least 30.
        const std::int32_t k = det.Flag / channels;
        if (!publishing || k >= kFrameSpacing - bit) {
            // Time and status stay 0 while the record is not decoded yet, and a zero time keeps
            // the frame from being written below.
            mod.MarkerTime = time;
            mod.MarkerBit = 0;
            mod.MarkerStart = Wrap(std::int64_t{before} + k, size);
            mod.MarkerStatus = status;
        }
    } else if (decoded) {
        const std::int32_t k = -1 / channels;
        if (!publishing) {
            mod.MarkerTime = time;
            mod.MarkerBit = 0;
            mod.MarkerStart = Wrap(std::int64_t{before} + k, size);
            mod.MarkerStatus = status;
        } else if (k >= kFrameSpacing - bit) {
            mod.MarkerTime = time;
            mod.MarkerBit = 0;
            mod.MarkerStatus = status;
        }
    }
    if (mod.MarkerStart < 0 || mod.MarkerTime == 0)
        return;

    // The frame goes on in every channel of the module from where it stands
    // up to the samples just written.
    const std::int32_t from =
        Wrap(std::int64_t{mod.MarkerStart} + std::clamp(mod.MarkerBit, 0, kFrameSpacing), size);
    const std::int32_t skip = std::clamp(mod.MarkerBit, 0, kFrameSpacing);
    for (int s = firstSlot; s < endSlot; ++s) {
        if (info.Chan[s].ModuleIndex != m || info.Chan[s].Kind != 0)
            continue;
        const RingRef ring = ctx.RingOf(info.PhysChan[s], 0);
        if (!ring)
            continue;
        const std::int32_t to = Wrap(info.PhysChan[s].PointFile[0], ring.Size);
        const std::int32_t n = Wrap(std::int64_t{to} - from, ring.Size);
        if (n == 0 || n > count + kFrameSpacing)
            continue;  // not in step with the module's first channel
        // Writes up to the ring's end, then the rest from its start, continuing the frame bit
        // index by head.
        const std::int32_t head = std::min(n, ring.Size - from);
        EmbedTimeMarker(ring.Data + from, head, mod.MarkerTime, mod.MarkerStatus, skip);
        if (n > head)
            EmbedTimeMarker(ring.Data, n - head, mod.MarkerTime, mod.MarkerStatus, skip + head);
    }
    // Samples from the frame start to the first channel's write position across the ring end:
    // start 990, written 20 and size 1000 give 30. At kFrameSpacing the frame is finished and the
    // state resets.
    std::int32_t done = written - Wrap(mod.MarkerStart, size);
    if (done < 0)
        done += size;
    mod.MarkerBit = done;
    if (done >= kFrameSpacing) {
        mod.MarkerStart = -1;
        mod.MarkerTime = 0;
        mod.MarkerBit = 0;
    }
}

// Scans for the first offset whose start and stop bits are 1 and whose bits 1 to 48 carry a
// matching CRC; bits are read from 48 down, so bit 1 ends as the lowest bit of value.
bool FindPublishedMarker(const float* samples, std::int32_t count, PublishedMarker* marker) {
    for (std::int32_t i = 0; i + kFrameBits <= count; ++i) {
        if ((Bits(samples[i]) & 1u) == 0 || (Bits(samples[i + kStopBit]) & 1u) == 0)
            continue;
        std::uint64_t value = 0;
        for (int b = kStopBit - 1; b >= kTimeBit; --b)
            value = (value << 1) | (Bits(samples[i + b]) & 1u);
        const auto time = static_cast<std::uint32_t>(value);
        const auto status = static_cast<std::uint8_t>(value >> 32);
        const auto crc = static_cast<std::uint8_t>(value >> 40);
        if (FrameCrc(time, status) != crc)
            continue;
        marker->Start = i;
        marker->Time = time;
        marker->Status = status;
        return true;
    }
    return false;
}

}  // namespace velkor::dataserver
