/*
 * Helpers over the shared SrvInfo block that read its counts, build and match 16-byte channel
 * identities, free a client's record and pick a channel's sample rate. An identity is all zero
 * except its last four bytes, which hold a 32-bit word, and a word of -1 stands for no identity.
 * The counts and indexes in the block are bounded before they are used, and a client record and
 * its virtual channels are freed with compare-exchange, so one that changed hands meanwhile is
 * left alone.
 */
#include "velkor/controls/SrvInfoLookups.h"

#include <algorithm>
#include <cstring>

namespace velkor {

namespace {

bool SameGuid(const std::uint8_t (&a)[16], const SrvGuid& b) {
    return std::memcmp(a, b.Bytes, 16) == 0;
}

}  // namespace

// The word is copied into bytes 12 to 15 in the machine's own byte order, and GuidLastWord reads
// it back the same way, so the two round-trip on one machine.
SrvGuid MakeGuid(std::int32_t lastWord) {
    SrvGuid guid{};
    std::memcpy(guid.Bytes + 12, &lastWord, 4);
    return guid;
}

std::int32_t GuidLastWord(const std::uint8_t (&guid)[16]) {
    std::int32_t word = 0;
    std::memcpy(&word, guid + 12, 4);
    return word;
}

// The block's count is clamped into 0..kSrvMaxChannels before any caller uses it as a bound. The
// tests store 1'000'000 and get 400 back.
int ChannelCount(const SrvInfo& info) {
    return std::clamp(SrvLoad(info.QuantityChannel, std::memory_order_relaxed), 0, kSrvMaxChannels);
}

int ModuleCount(const SrvInfo& info) {
    return std::clamp(SrvLoad(info.QuantityModule, std::memory_order_relaxed), 0, kSrvMaxModules);
}

int DacModuleCount(const SrvInfo& info) {
    return std::clamp(SrvLoad(info.QuantityModuleDAC, std::memory_order_relaxed), 0,
                      kSrvMaxModules);
}

// For example, serial 12, typeADC 8 and channel 2 on an ADC module give 12*65536 + 8*256 + 2 =
// 788482. The same channel on a DAC module gives 788582. A module index out of range yields the
// no-identity word -1.
SrvGuid ChannelIdentity(const SrvInfo& info, int module, int channel, bool dac) {
    if (module < 0 || module >= kSrvMaxModules)
        return MakeGuid(-1);
    const SrvModule& m = dac ? info.ModuleDAC[module] : info.Module[module];
    // Unsigned arithmetic: the word wraps as the Windows computation of it did,
    // rather than overflowing.
    const std::uint32_t word = static_cast<std::uint32_t>(m.SerialNumber) * 65536u +
                               static_cast<std::uint32_t>(m.typeADC) * 256u +
                               static_cast<std::uint32_t>(channel) + (dac ? 100u : 0u);
    return MakeGuid(static_cast<std::int32_t>(word));
}

// A no-identity guid is refused before the scan, so a slot whose Guid happens to hold -1 in its
// last word is never returned for it. Otherwise the first slot with an equal Guid wins.
int SlotOfIdentity(const SrvInfo& info, const SrvGuid& guid) {
    std::int32_t last = 0;
    std::memcpy(&last, guid.Bytes + 12, 4);
    if (last == -1)
        return -1;
    for (int s = 0; s < kSrvMaxChannels; ++s)
        if (SameGuid(info.Chan[s].Guid, guid))
            return s;
    return -1;
}

int GeneratorOfIdentity(const SrvInfo& info, const SrvGuid& guid) {
    std::int32_t last = 0;
    std::memcpy(&last, guid.Bytes + 12, 4);
    if (last == -1)
        return -1;
    for (int g = 0; g < kSrvGenerators; ++g)
        if (SameGuid(info.Generator[g].Guid, guid))
            return g;
    return -1;
}

// Record 0 is never released. InUse is cleared only if it still equals seen, so a record that was
// freed and taken again since the caller looked at it stays untouched.
bool ReleaseClientRecord(SrvInfo& info, int index, std::int32_t seen) {
    if (index < 1 || index >= kSrvClients)
        return false;
    SrvClient& c = info.Client[index];
    // Window is read before InUse is cleared, so a client that takes the freed record cannot
    // change whose virtual channels are released.
    const std::int32_t owner = SrvLoad(c.Window, std::memory_order_relaxed);
    std::int32_t expected = seen;
    if (!std::atomic_ref<std::int32_t>(c.InUse).compare_exchange_strong(expected, 0,
                                                                        std::memory_order_acq_rel))
        return false;
    // With owner 0, each free virtual channel would match its own 0 and count as freed, so that
    // case is skipped. Each channel is cleared only if it still names this owner, and VirtChanged
    // is raised only when at least one was.
    if (owner != 0) {
        bool freed = false;
        for (auto& v : info.VirtChan) {
            std::int32_t mine = owner;
            if (std::atomic_ref<std::int32_t>(v.Owner).compare_exchange_strong(mine, 0))
                freed = true;
        }
        if (freed)
            SrvStore(info.VirtChanged, 1);
    }
    return true;
}

// File playback takes the file channel's rate first, then a channel with a nonzero Kind takes its
// own Freq, and otherwise the channel takes its module's ADC rate. A rate of zero or less, or a
// bad slot or module, gives 20000.
double SlotRate(const SrvInfo& info, int slot) {
    double rate = 0;
    if (slot >= 0 && slot < kSrvMaxChannels) {
        const SrvChannel& c = info.Chan[slot];
        if (info.FileMode != 0) {
            rate = info.FileChan[slot].Freq;
        } else if (c.Kind != 0) {
            rate = c.Freq;
        } else if (c.ModuleIndex >= 0 && c.ModuleIndex < kSrvMaxModules) {
            rate = info.Module[c.ModuleIndex].Info.FreqADC;
        }
    }
    return rate > 0 ? rate : 20000.0;
}

}  // namespace velkor
