/*
 * Finds the devices the driver library can open and records their ADC and DAC modules and mapped
 * rings in the shared SrvInfo. From those records it builds the channel table. BuildChannelTable
 * reads the module records that OpenDevices fills and assigns slots to device channels, port
 * lines, generators and clients' virtual channels. It then moves the SrvPhysChan records so that a
 * channel found again keeps its ring. Channels are matched across rebuilds by their 16-byte
 * identity together with their device's whole serial, which is kept per slot in ctx.SlotSerial.
 * With nothing present, two demo channels at 100 Hz fill the table.
 */
#include "velkor/dataserver/ChannelTable.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "DeviceNumbers.h"
#include "velkor/dataserver/AcquisitionControl.h"
#include "velkor/dataserver/ChannelRings.h"
#include "velkor/dataserver/ServerSetup.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/text.h"

namespace velkor::dataserver {

namespace {

// Lines a module offers when KGetDigitalMode reports a digital mode; they replace its ADC channels
// in the table.
constexpr int kDigitalLines = 14;
// Channel indexes stay below 32, so a channel's bit in a module's 32-bit mask can always be
// shifted.
constexpr int kMaxModuleChannels = 32;

using GuidKey = std::array<std::uint8_t, 16>;

GuidKey KeyOf(const std::uint8_t (&guid)[16]) {
    GuidKey key;
    std::memcpy(key.data(), guid, 16);
    return key;
}

// The last four bytes, read as an int32, are -1 for an identity that names no channel, and such
// entries are never matched.
bool Usable(const GuidKey& key) {
    std::int32_t last = 0;
    std::memcpy(&last, key.data() + 12, 4);
    return last != -1;
}

// A channel as the table matches it: its identity word and the whole serial
// of its device (kNoSerial for a channel of no device). The word alone is
// alike for devices of one type whose serials share their low 16 bits.
using SlotKey = std::pair<GuidKey, std::int64_t>;

SlotKey KeyOf(const std::uint8_t (&guid)[16], std::int64_t serial) {
    return {KeyOf(guid), serial};
}

void SetGuid(std::uint8_t (&out)[16], const SrvGuid& guid) {
    std::memcpy(out, guid.Bytes, 16);
}

int ModuleChannels(const knet::AdcInfo& block) {
    return std::min<int>(block.QuantityChannelADC, kMaxModuleChannels);
}

// The next device number a scan tries after `number` failed to open, or -1
// when the failure ends the type.
int AfterFailure(int type, int number) {
    // Types 14 to 19 jump past 66, so a failure at 3 moves on to 67 and one at 70 moves on to 71.
    // Types 10 and 13 try every number through 17. Every other type stops at its first failure.
    if (type >= 14 && type <= 19)
        return std::max(number, 66) + 1;
    if (type == 10 || type == 13)
        return number <= 16 ? number + 1 : -1;
    return -1;
}

// A device answers when its version query succeeds with a non-empty DSP version.
bool DeviceAnswers(int type, int number, char* dsp, char* drv, char* lib) {
    return AdcGetVersion(type, number, dsp, drv, lib) == KADC_OK && dsp[0] != 0;
}

// Types below 8 use their number as serial; others use the query's result, which stays 0 if the
// call leaves it unset.
std::int32_t SerialOf(int type, int number) {
    if (type < 8)
        return number;
    std::int32_t serial = 0;
    KGetSerialNumberDSP(type, number, &serial);
    return serial;
}

// The module's ADC or DAC ring as the driver library maps it for us; none
// when the call fails (the module is recorded all the same).
ServerContext::ModuleLocal MapRing(bool dac, int type, int number) {
    void* ring = nullptr;
    std::int32_t words = 0;
    const std::int32_t rc = dac ? KGetBufferDAC(type, number, &ring, &words)
                                : KGetBufferADC(type, number, &ring, &words);
    if (rc != KADC_OK || ring == nullptr || words <= 0)
        return {};
    return {static_cast<std::int16_t*>(ring), words};
}

// The module already recorded with `type` and `serial`, named; empty when
// none is. Devices below type 8 are known by their numbers.
std::string TwinOf(const SrvInfo& info, int type, std::int32_t serial) {
    if (type < 8)
        return {};
    for (int m = 0; m < std::min<int>(info.QuantityModule, kSrvMaxModules); ++m)
        if (info.Module[m].typeADC == type && info.Module[m].SerialNumber == serial)
            return "device type " + std::to_string(type) + " number " +
                   std::to_string(info.Module[m].nDSP);
    return {};
}

// Copies the block and the device's identity into a module record; the name is cut to the field
// and always ends with a zero.
void RecordModule(SrvModule& record, const knet::AdcInfo& block, int type, int number) {
    record.Info = block;
    record.typeADC = type;
    record.nDSP = number;
    record.SerialNumber = SerialOf(type, number);
    std::memset(record.NameDevice, 0, sizeof record.NameDevice);
    KGetNameDevice(type, number, record.NameDevice, sizeof record.NameDevice);
    record.NameDevice[sizeof record.NameDevice - 1] = 0;
}

// Defaults for a channel without device settings: gain 1, no shift, sense and reference 0.001,
// with name and units written as UTF-16 with limits of 400 and 200.
void DefaultParam(SrvChanParam& p, const std::string& name, const std::string& units) {
    p.Sense = 0.001;
    p.Amplify = 1.0;
    p.Preamplifier = 0;
    p.Reference = 0.001;
    p.Shift = 0.0;
    platform::Utf8ToUtf16Field(name, p.Name, 400);
    platform::Utf8ToUtf16Field(units, p.Units, 200);
}

// A slot the table wants for a module's channel or port line.
struct Wanted {
    // Set here to 0 for an enabled ADC channel, 3 for a port line, or 4 for a disabled channel
    // kept because it held a slot.
    std::int32_t Kind = 0;
    int Module = 0;
    int Channel = 0;
    // Index of its SrvChanParam record: the module's first record plus the channel or line number.
    int Param = 0;
    SrvGuid Guid{};
    std::int64_t Serial = kNoSerial;  // its module's, whole
    int Old = -1;                     // the slot it had, when kept
    // Stays -1 when the table ran out of slots or records.
    int Slot = -1;
};

// True when name occurs anywhere in program, or program equals name without its last four
// characters, so "tolvik" matches "tolvik.exe"; name must have at least four characters.
bool ProgramHas(const std::string& program, const char* name) {
    // The suite's program names, on this platform without ".exe".
    const std::string plain = std::string(name).substr(0, std::strlen(name) - 4);
    return program.find(name) != std::string::npos || program == plain;
}

}  // namespace

// Localised text by id: Russian when LC_ALL, else LC_MESSAGES, else LANG starts with "ru" (an
// empty variable counts as unset), English otherwise; other ids give an empty string.
std::string ServerString(int id) {
    const char* lang = std::getenv("LC_ALL");
    if (lang == nullptr || *lang == 0)
        lang = std::getenv("LC_MESSAGES");
    if (lang == nullptr || *lang == 0)
        lang = std::getenv("LANG");
    const bool russian = lang != nullptr && std::strncmp(lang, "ru", 2) == 0;
    switch (id) {
        case 102:
            return russian ? "Генератор" : "Generator";
        case 103:
            return russian ? "мВ" : "mV";
        default:
            return {};
    }
}

// Opens every device the library accepts and records it. An ADC scan runs over all types but 13,
// then a DAC scan over the devices that answer, and demo mode follows when no channels result.
// Change flags and module counts restart at 0, so the records are rebuilt in scan order on each
// call. Returns 1 in demo mode, 0 otherwise.
std::int32_t OpenDevices(ServerContext& ctx) {
    SrvInfo& info = *ctx.Info;
    SrvStore(info.VirtChanged, 0);
    SrvStore(info.GeneratorChanged, 0);
    SrvStore(info.QuantityModule, 0, std::memory_order_relaxed);
    SrvStore(info.QuantityModuleDAC, 0, std::memory_order_relaxed);
    // Said again only when it is so again after a device is gone.
    std::map<std::pair<int, int>, std::string> notServed;
    // ctx.NotServed is refilled by this scan; the old map only decides whether a refusal message
    // is new.
    notServed.swap(ctx.NotServed);
    std::int64_t channels = 0;
    std::size_t largestRing = 0;
    char dsp[KADC_VERSION_SIZE], drv[KADC_VERSION_SIZE], lib[KADC_VERSION_SIZE];

    for (int type = 0; type < kTypes; ++type) {
        if (type == 13)
            continue;
        // The number starts at 0 and stops when AfterFailure returns -1 or it passes kLastNumber.
        for (int number = 0; number >= 0 && number <= kLastNumber;) {
            if (KOpen(type, number) != KADC_OK) {
                number = AfterFailure(type, number);
                continue;
            }
            // The open is noted so that CloseDevice and CloseDevices can close it later.
            ctx.NoteOpened(type, number, SerialOf(type, number));
            platform::SleepMs(1);
            std::int32_t enabled = 0;
            if (DeviceAnswers(type, number, dsp, drv, lib) &&
                AdcGetEnableAdc(type, number, &enabled) == KADC_OK) {
                knet::AdcInfo block{};
                KGetDataExt(type, number, &block);
                // Type 12 also has KGetInfo fill the block after KGetDataExt.
                if (type == 12)
                    KGetInfo(type, number, &block);
                const int m = info.QuantityModule;
                const std::int32_t serial = SerialOf(type, number);
                std::string twin;
                if (block.TypeConnection == knet::kTypeConnectionEthernet &&
                    KnetGetReady(type, number) != 0) {
                    // Its connection is not up: it comes back with a later change.
                    CloseDevice(ctx, type, number);
                } else if (m >= kSrvMaxModules) {
                    // A full module table leaves the device closed without a message.
                    CloseDevice(ctx, type, number);
                } else if (twin = TwinOf(info, type, serial); !twin.empty()) {
                    // Its channels would be the other's: a device is known by
                    // its type and serial.
                    CloseDevice(ctx, type, number);
                    const std::string why =
                        "KivServer: device type " + std::to_string(type) + " number " +
                        std::to_string(number) + " has the serial " + std::to_string(serial) +
                        " of " + twin +
                        ", which is served; a device is known by its type and serial, so this "
                        "one is not served (give each device a serial of its own)";
                    // The refusal is logged only when the device was not refused before, or was
                    // refused with other text.
                    const auto before = notServed.find({type, number});
                    if (before == notServed.end() || before->second != why)
                        ctx.Log(kCategoryFault, kCodeFault, why);
                    ctx.NotServed[{type, number}] = why;
                } else {
                    // A served module takes the next record; QuantityModule is raised only after
                    // the record is filled.
                    SrvModule& record = info.Module[m];
                    // A failed mapping leaves an empty entry, but the module is still recorded;
                    // the largest ring in words goes to ctx.ReserveWork.
                    ctx.Adc[static_cast<std::size_t>(m)] = MapRing(false, type, number);
                    largestRing = std::max(
                        largestRing,
                        static_cast<std::size_t>(ctx.Adc[static_cast<std::size_t>(m)].RingWords));
                    RecordModule(record, block, type, number);
                    info.ModuleWordA[m] = 0;
                    info.ModuleWordB[m] = 0;
                    info.ModuleWordC[m] = 0;
                    info.ModuleWordD[m] = 0;
                    SrvStore(info.QuantityModule, m + 1, std::memory_order_relaxed);
                    channels += block.QuantityChannelADCWork;
                    char line[160];
                    std::snprintf(line, sizeof line,
                                  "KivServer: Open ADC typeADC %d, nDSP %d, Serial %d", type,
                                  number, record.SerialNumber);
                    ctx.Log(kCategoryInfo, kCodeInfo,
                            std::string(line) + ", verDSP " + platform::Cp1251ToUtf8(dsp) +
                                ", verDRV " + platform::Cp1251ToUtf8(drv) + ", verLIB " +
                                platform::Cp1251ToUtf8(lib));
                }
            }
            // Every opened device's clock is checked, whether or not it was served.
            CheckDeviceClock(ctx, type, number);
            ++number;
        }
    }

    // The DAC scan opens nothing, includes type 13 and skips devices refused above. Each device
    // whose DAC query succeeds is recorded in ModuleDAC, up to kSrvMaxModules.
    for (int type = 0; type < kTypes; ++type) {
        for (int number = 0; number >= 0 && number <= kLastNumber;) {
            if (!DeviceAnswers(type, number, dsp, drv, lib)) {
                number = AfterFailure(type, number);
                continue;
            }
            if (ctx.NotServed.count({type, number}) != 0) {
                ++number;
                continue;
            }
            std::int32_t enabled = 0;
            const int d = info.QuantityModuleDAC;
            if (AdcGetEnableDac(type, number, &enabled) == KADC_OK && d < kSrvMaxModules) {
                ctx.Dac[static_cast<std::size_t>(d)] = MapRing(true, type, number);
                largestRing = std::max(
                    largestRing,
                    static_cast<std::size_t>(ctx.Dac[static_cast<std::size_t>(d)].RingWords));
                knet::AdcInfo block{};
                KGetDataExt(type, number, &block);
                RecordModule(info.ModuleDAC[d], block, type, number);
                SrvStore(info.QuantityModuleDAC, d + 1, std::memory_order_relaxed);
            }
            ++number;
        }
    }
    ctx.ReserveWork(largestRing);

    // With KeepChannels, the old table's physical channels count too, so kept slots of absent
    // devices keep demo mode off.
    if (SrvLoad(info.KeepChannels, std::memory_order_relaxed) != 0)
        channels = std::max<std::int64_t>(channels, Quantity(info.QuantityChannelPhys, 400));
    // Demo mode needs both no device channels and no virtual channels.
    const bool demo = channels == 0 && Quantity(info.QuantityChannelVirt, 400) == 0;
    SrvStore(info.Demo, demo ? 1 : 0);
    if (demo)
        SetupDemoChannels(ctx);
    return demo ? 1 : 0;
}

// The opened-device map is swapped out under the mutex and closed outside it, each device as many
// times as its open count; then every ring mapping is dropped.
void CloseDevices(ServerContext& ctx) {
    std::map<std::pair<int, int>, OpenedDevice> opened;
    {
        std::lock_guard lock(ctx.OpenedMutex);
        opened.swap(ctx.Opened);
    }
    for (const auto& [device, state] : opened)
        for (int i = 0; i < state.Opens; ++i)
            KClose(device.first, device.second);
    ctx.Adc.fill({});
    ctx.Dac.fill({});
}

// Closes one open of a device; only when none remain are the ring mappings of its ADC and DAC
// modules dropped.
void CloseDevice(ServerContext& ctx, int type, int number) {
    if (!ctx.IsOpened(type, number))
        return;
    KClose(type, number);
    ctx.NoteClosed(type, number);
    if (ctx.IsOpened(type, number))
        return;
    // The driver library may unmap the rings with the last close.
    const SrvInfo& info = *ctx.Info;
    for (int m = 0; m < kSrvMaxModules; ++m) {
        if (info.Module[m].typeADC == type && info.Module[m].nDSP == number)
            ctx.Adc[static_cast<std::size_t>(m)] = {};
        if (info.ModuleDAC[m].typeADC == type && info.ModuleDAC[m].nDSP == number)
            ctx.Dac[static_cast<std::size_t>(m)] = {};
    }
}

void ApplyDeviceConfig(ServerContext& ctx) {
    ApplyDeviceList(*ctx.Info, ctx.ListPath, ctx.ListLog());
}

// Searches the kept records from 400 on for one holding this identity and serial and returns it,
// else the first free one, else -1. With 400 free and 401 matching, the result is 401; with no
// match it is 400.
std::int32_t FindKeptParam(const ServerContext& ctx, const SrvGuid& guid, std::int64_t serial) {
    static const std::uint8_t kZero[16] = {};
    const SrvInfo& info = *ctx.Info;
    std::int32_t firstFree = -1;
    for (int r = 400; r < 400 + kKeptParams; ++r) {
        const std::int64_t kept = ctx.KeptSerial[static_cast<std::size_t>(r - 400)];
        // A record is free while no channel was kept in it, whatever its
        // identity: a word of 0 is a channel's too (channel 0 of a device of
        // type 0 whose serial's low 16 bits are 0).
        const bool free = kept == kNoSerial && std::memcmp(info.ChanParam[r].Guid, kZero, 16) == 0;
        if (!free && kept == serial && std::memcmp(info.ChanParam[r].Guid, guid.Bytes, 16) == 0)
            return r;
        if (firstFree < 0 && free)
            firstFree = r;
    }
    return firstFree;
}

// Moves a channel's settings into a kept record tied to its identity and its slot's serial, and
// points the channel at that record. Nothing changes when FindKeptParam gives -1 or the parameter
// index is out of range.
void KeepParam(ServerContext& ctx, int slot, SrvChannel& c) {
    SrvInfo& info = *ctx.Info;
    // An identity word of 0 is a channel's too, kept like any other.
    if (GuidLastWord(c.Guid) == -1 || slot < 0 || slot >= kSrvMaxChannels)
        return;
    const std::int64_t serial = ctx.SlotSerial[static_cast<std::size_t>(slot)];
    SrvGuid id{};
    std::memcpy(id.Bytes, c.Guid, 16);
    const std::int32_t kept = FindKeptParam(ctx, id, serial);
    if (kept > 0 && c.Param >= 0 && c.Param < kSrvChanParams) {
        // The record is copied only from another one; a channel already on its kept record just
        // marks it taken.
        if (kept != c.Param)
            info.ChanParam[kept] = info.ChanParam[c.Param];
        ctx.KeptSerial[static_cast<std::size_t>(kept - 400)] = serial;
        c.Param = kept;
    }
}

// The generator already bound to this DAC channel, matched by identity and the DAC module's
// serial; -1 when none is bound or the channel has no identity.
int GeneratorOfChannel(const ServerContext& ctx, int dac, int channel) {
    const SrvInfo& info = *ctx.Info;
    if (dac < 0 || dac >= kSrvMaxModules)
        return -1;
    const SrvGuid id = ChannelIdentity(info, dac, channel, true);
    if (GuidLastWord(id.Bytes) == -1)
        return -1;
    const std::int64_t serial = info.ModuleDAC[dac].SerialNumber;
    for (int g = 0; g < kSrvGenerators; ++g)
        if (std::memcmp(info.Generator[g].Guid, id.Bytes, 16) == 0 &&
            ctx.GeneratorSerial[static_cast<std::size_t>(g)] == serial)
            return g;
    return -1;
}

// Makes module 0 a two-channel 100 Hz module and fills slots 0 and 1 with channels of no device,
// placing their rings as if sampled up to the server time the hook reports.
void SetupDemoChannels(ServerContext& ctx) {
    SrvInfo& info = *ctx.Info;
    knet::AdcInfo& block = info.Module[0].Info;
    block.FreqADC = 100.0;
    block.BitsADC = 16;
    block.WordsADC = 1;
    block.DigitalResolution = 0.000316;
    block.QuantityChannelADCWork = 2;
    for (int c = 0; c < 2; ++c) {
        block.Amplify[c] = 1.0;
        block.AmplifyPRUS[c] = 1.0;
    }
    // The sample count of the server's clock when a start time is known, so
    // that demo samples are numbered like device samples.
    std::int64_t v = 0;
    if (info.StartTimeFirst.Seconds != 0 && ctx.Hooks.ServerTime) {
        const double seconds = ctx.Hooks.ServerTime();
        // The bound keeps seconds * 100 inside int64. With 12345 seconds, v is 1234500 and level
        // k's write position is v / 10^k wrapped to its ring, so level 1 takes 123450 before
        // wrapping.
        if (std::isfinite(seconds) && seconds > 0 && seconds < 9.0e15)
            v = static_cast<std::int64_t>(seconds) * 100;
    }
    for (int s = 0; s < 2; ++s) {
        SrvChannel& c = info.Chan[s];
        c.Param = s;
        c.Kind = 0;
        c.ModuleIndex = 0;
        c.ChannelIndex = s;
        SetGuid(c.Guid, MakeGuid(s + 1));
        SetGuid(info.ChanParam[s].Guid, MakeGuid(s + 1));
        ctx.SlotSerial[static_cast<std::size_t>(s)] = kNoSerial;
        platform::Utf8ToUtf16Field("Demo " + std::to_string(s + 1), info.ChanParam[s].Name, 400);
        SrvPhysChan& p = info.PhysChan[s];
        p.Total = v;
        std::int64_t step = 1;
        for (int k = 0; k < kLevels; ++k) {
            const RingRef ring = ctx.RingOf(p, k);
            p.PointFile[k] = ring ? Wrap(v / step, ring.Size) : 0;
            // Nothing of the demo series is in the rings yet.
            p.Pending[k] = 0;
            p.ReadPos[k] = p.PointFile[k];
            step *= 10;
        }
        p.OldPointFile = p.PointFile[0];
        EmptyLevel0(p);
        p.ChanId = s + 1;
    }
    ctx.MarkAreasInUse(2);
}

// Rebuilds the virtual part of the table from each virtual record whose Owner matches the window
// of a live client; client 0 is not searched. The matches are sorted and written back from the
// first virtual slot on, with their slot contents. Records with no live client get Owner 0.
void SortVirtualChannels(ServerContext& ctx) {
    SrvInfo& info = *ctx.Info;
    struct Entry {
        SrvVirtChan Record;
        SrvChannel Slot;
        std::string Program;
        int Group;  // 0 bus programs first, 1 the rest, 2 viewers last
    };
    const int count = ChannelCount(info);
    const int virt = std::min(Quantity(info.QuantityChannelVirt, kSrvVirtChans), count);
    // Virtual channels occupy the last virt slots of the table.
    const int first = count - virt;
    std::vector<Entry> entries;
    for (const SrvVirtChan& v : info.VirtChan) {
        const std::int32_t owner = SrvLoad(v.Owner, std::memory_order_relaxed);
        if (owner == 0)
            continue;
        for (int k = 1; k < kSrvClients; ++k) {
            const SrvClient& c = info.Client[k];
            if (SrvLoad(c.InUse) != 1 || SrvLoad(c.Window, std::memory_order_relaxed) != owner)
                continue;
            Entry e{v, {}, platform::Utf16FieldToUtf8(c.Program, 200), 1};
            if (ProgramHas(e.Program, "modbusvelkor.exe"))
                e.Group = 0;
            else if (ProgramHas(e.Program, "tolvik.exe"))
                e.Group = 2;
            // Slot contents are carried over only from a slot inside the virtual range; otherwise
            // the channel restarts empty.
            if (v.Slot >= first && v.Slot < count)
                e.Slot = info.Chan[v.Slot];
            entries.push_back(std::move(e));
            break;
        }
        // Collecting stops once there are as many entries as virtual slots.
        if (static_cast<int>(entries.size()) == virt)
            break;
    }
    // Orders by group; within group 1 by program name and then the record's Group; last by Order.
    // stable_sort keeps scan order for equal keys.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.Group != b.Group)
            return a.Group < b.Group;
        if (a.Group == 1) {
            if (a.Program != b.Program)
                return a.Program < b.Program;
            if (a.Record.Group != b.Record.Group)
                return a.Record.Group < b.Record.Group;
        }
        return a.Record.Order < b.Record.Order;
    });
    for (std::size_t j = 0; j < static_cast<std::size_t>(kSrvVirtChans); ++j) {
        SrvVirtChan& v = info.VirtChan[j];
        if (j < entries.size()) {
            v = entries[j].Record;
            const int slot = first + static_cast<int>(j);
            v.Slot = slot;
            info.Chan[slot] = entries[j].Slot;
        } else {
            SrvStore(v.Owner, 0);
        }
    }
    // Channels of programs that are gone leave the table.
    SrvStore(info.QuantityChannelVirt, static_cast<std::int32_t>(entries.size()),
             std::memory_order_relaxed);
    SrvStore(info.QuantityChannel, first + static_cast<std::int32_t>(entries.size()),
             std::memory_order_relaxed);
}

// Maps each module and work channel to the first slot in the table that carries it, or -1. An ADC
// channel's work number is how many enabled channels lie below it, so with mask 0b1011 channel 3
// is work channel 2. Other kinds than 0 and 3 are not mapped.
void MapModuleSlots(const ServerContext& ctx, SlotMap* map) {
    // Bytes of 0xFF make every int16 entry -1.
    std::memset(map->Slot, 0xFF, sizeof map->Slot);
    const SrvInfo& info = *ctx.Info;
    const int modules = ModuleCount(info);
    const int count = ChannelCount(info);
    for (int s = 0; s < count; ++s) {
        const SrvChannel& c = info.Chan[s];
        const int m = c.ModuleIndex;
        const int ch = c.ChannelIndex;
        if (m < 0 || m >= modules || ch < 0 || ch >= kMaxModuleChannels)
            continue;
        int work = -1;
        if (c.Kind == 0) {
            const std::uint32_t mask = info.Module[m].Info.Channel;
            if ((mask >> ch) & 1u)
                work = std::popcount(mask & ((1u << ch) - 1u));
        } else if (c.Kind == 3) {
            work = ch;  // a port line is its module's work channel of that number
        }
        if (work >= 0 && map->Slot[m][work] < 0)
            map->Slot[m][work] = static_cast<std::int16_t>(s);
    }
}

// Rebuilds the channel table from the recorded modules, or from the played recording's channels,
// plus the clients' virtual channels, then gives each channel a ring. With KeepChannels, a channel
// keeps its old slot, and every channel found again keeps its ring, matched by identity and
// serial. *keep becomes 1 only when the old physical count still covers every channel;
// ResetChannelCounters, given this flag, then leaves the counters alone.
void BuildChannelTable(ServerContext& ctx, std::int32_t* keep) {
    SrvInfo& info = *ctx.Info;
    *keep = 0;
    const bool keepChannels = SrvLoad(info.KeepChannels, std::memory_order_relaxed) != 0;
    const bool files = ctx.FilesServed;

    // What the table held: slots by identity, and the ring areas in record
    // order. Every one of the 400 areas is listed once, whatever the records
    // say, so no two slots can ever share a ring.
    const int before = ChannelCount(info);
    std::vector<SrvChannel> savedChan(info.Chan, info.Chan + before);
    std::vector<SrvPhysChan> savedPhys(info.PhysChan, info.PhysChan + before);
    // emplace keeps the lowest slot when two slots share a key.
    std::map<SlotKey, int> savedSlot;
    for (int s = 0; s < before; ++s) {
        const SlotKey key = KeyOf(info.Chan[s].Guid, ctx.SlotSerial[static_cast<std::size_t>(s)]);
        if (Usable(key.first))
            savedSlot.emplace(key, s);
    }
    // The whole serial of each slot's device as this build leaves it: a slot
    // it does not write keeps its own.
    std::array<std::int64_t, kSrvMaxChannels> slotSerial = ctx.SlotSerial;
    std::vector<SrvPhysChan> area(kRingSlots);
    std::vector<bool> areaSeen(kRingSlots, false);
    std::vector<int> areaOrder;
    // An area is taken from a slot's record only when its level-0 ring is valid and not yet listed
    // and every level lies in that same area; other records are not used.
    for (int s = 0; s < kRingSlots; ++s) {
        const RingRef ring = ctx.RingOf(info.PhysChan[s], 0);
        bool whole = ring && !areaSeen[static_cast<std::size_t>(ring.Area)];
        for (int k = 1; whole && k < kLevels; ++k)
            whole = ctx.RingOf(info.PhysChan[s], k).Area == ring.Area;
        if (!whole)
            continue;
        areaSeen[static_cast<std::size_t>(ring.Area)] = true;
        area[static_cast<std::size_t>(ring.Area)] = info.PhysChan[s];
        areaOrder.push_back(ring.Area);
    }
    // Areas no record claimed get a fresh record at their fixed place, area a level k at a *
    // kSlotFloats + kLevelOffset[k]. areaOrder thus lists reused areas in slot order, then fresh
    // ones in ascending order.
    for (int a = 0; a < kRingSlots; ++a) {
        if (areaSeen[static_cast<std::size_t>(a)])
            continue;
        SrvPhysChan fresh{};
        for (int k = 0; k < kLevels; ++k) {
            fresh.Base[k] = a * kSlotFloats + kLevelOffset[k];
            fresh.SizeBufFile[k] = kLevelLength[k];
        }
        area[static_cast<std::size_t>(a)] = fresh;
        areaOrder.push_back(a);
    }
    std::vector<bool> areaTaken(kRingSlots, false);

    bool tooMany = false;
    // Each entry first holds the channel's module, then, below, the slot of that module's first
    // enabled channel.
    std::vector<std::pair<int, int>> followSibling;  // re-enabled slot, sibling slot
    if (!files) {
        // Device channels and port lines, in module order.
        const int modules = ModuleCount(info);
        std::vector<Wanted> wanted;
        int param = 0;
        std::int64_t needed = 0;
        std::vector<int> firstEnabled(static_cast<std::size_t>(modules), -1);
        // A module in digital mode offers kDigitalLines port lines instead of its ADC channels,
        // with consecutive parameter records.
        for (int m = 0; m < modules; ++m) {
            const SrvModule& mod = info.Module[m];
            std::int32_t mode = 0;
            if (KGetDigitalMode(mod.typeADC, mod.nDSP, &mode) == KADC_OK && mode != 0) {
                for (int line = 0; line < kDigitalLines; ++line)
                    wanted.push_back({3, m, line, param + line,
                                      ChannelIdentity(info, m, line, false), mod.SerialNumber});
                param += kDigitalLines;
                needed += kDigitalLines;
                continue;
            }
            // needed counts working channels, and each held disabled channel adds one below.
            needed += mod.Info.QuantityChannelADCWork;
            for (int c = 0; c < ModuleChannels(mod.Info); ++c) {
                const SrvGuid id = ChannelIdentity(info, m, c, false);
                const bool enabled = (mod.Info.Channel >> c) & 1u;
                const bool held =
                    keepChannels && savedSlot.count(KeyOf(id.Bytes, mod.SerialNumber)) != 0;
                if (!enabled && keepChannels && held)
                    ++needed;
                // A disabled channel is still wanted, as kind 4, when it had a slot before under
                // KeepChannels.
                if (enabled || held)
                    wanted.push_back({enabled ? 0 : 4, m, c, param + c, id, mod.SerialNumber});
            }
            // Records are reserved for every channel index of the module, enabled or not, so a
            // channel's record follows from its position.
            param += ModuleChannels(mod.Info);
        }

        // Slots: a kept channel takes the slot it had, the others the lowest
        // slots nobody holds. The channels of a device that does not answer
        // now hold theirs too, absent, until it returns: a device that comes
        // meanwhile never takes them from under the clients.
        std::vector<bool> claimed(kRingSlots, false);
        // The first wanted channel with a saved key claims that old slot; a later duplicate takes
        // a new one.
        if (keepChannels) {
            for (Wanted& w : wanted) {
                const auto found = savedSlot.find(KeyOf(w.Guid.Bytes, w.Serial));
                if (found != savedSlot.end() && !claimed[static_cast<std::size_t>(found->second)]) {
                    w.Old = found->second;
                    claimed[static_cast<std::size_t>(w.Old)] = true;
                }
            }
            const int held =
                std::min({Quantity(info.QuantityChannelPhys, kSrvMaxChannels), before, kRingSlots});
            // Old kind-5 slots within the old physical range stay claimed while their identity is
            // usable.
            for (int s = 0; s < held; ++s) {
                const SrvChannel& c = savedChan[static_cast<std::size_t>(s)];
                if (c.Kind == 5 && Usable(KeyOf(c.Guid)))
                    claimed[static_cast<std::size_t>(s)] = true;
            }
        }
        int highest = 0;
        int nextFree = 0;
        for (Wanted& w : wanted) {
            // A channel whose parameter index lies past the table gets no slot and marks the table
            // as overfull.
            if (w.Param >= kSrvMaxChannels) {
                tooMany = true;
                continue;
            }
            if (w.Old >= 0) {
                w.Slot = w.Old;
            } else {
                // Other channels take the lowest unclaimed slot; highest ends one past the largest
                // slot given.
                while (nextFree < kRingSlots && claimed[static_cast<std::size_t>(nextFree)])
                    ++nextFree;
                if (nextFree >= kRingSlots) {
                    tooMany = true;
                    continue;
                }
                w.Slot = nextFree;
                claimed[static_cast<std::size_t>(nextFree)] = true;
            }
            highest = std::max(highest, w.Slot + 1);
        }
        const int oldPhys = Quantity(info.QuantityChannelPhys, kSrvMaxChannels);
        // *keep is 1 only when the old physical count covers both the channels needed and the
        // highest slot. Otherwise the count becomes the larger of the two, capped, so needed 10
        // with highest 12 gives 12.
        if (keepChannels && oldPhys >= needed && oldPhys >= highest) {
            *keep = 1;
        } else {
            SrvStore(info.QuantityChannelPhys,
                     static_cast<std::int32_t>(std::min<std::int64_t>(
                         std::max<std::int64_t>(needed, highest), kSrvMaxChannels)),
                     std::memory_order_relaxed);
        }

        // Generators bound to the DAC channels present.
        for (SrvGenerator& g : info.Generator)
            g.ModuleIndex = -1;
        const int dacModules = DacModuleCount(info);
        int dacChannels = 0;
        int next = 0;
        for (int d = 0; d < dacModules; ++d) {
            const SrvModule& mod = info.ModuleDAC[d];
            const int n = std::min<int>(mod.Info.QuantityChannelDAC, kMaxModuleChannels);
            for (int c = 0; c < n; ++c, ++dacChannels) {
                const SrvGuid id = ChannelIdentity(info, d, c, true);
                // A channel keeps a generator already bound to it, matched by identity and serial;
                // otherwise it takes the one after the previous channel's. DAC channels A bound to
                // 3 and then B unbound get 3 and 4.
                int g = GeneratorOfChannel(ctx, d, c);
                if (g < 0)
                    g = next;
                next = g + 1;
                // Channels past the generator table stay unbound but are still counted.
                if (g >= kSrvGenerators)
                    continue;
                SrvGenerator& gen = info.Generator[g];
                gen.ModuleIndex = d;
                gen.ChannelIndex = c;
                SetGuid(gen.Guid, id);
                ctx.GeneratorSerial[static_cast<std::size_t>(g)] = mod.SerialNumber;
                const std::int32_t enable = SrvLoad(gen.Enable, std::memory_order_relaxed);
                std::int32_t out = 0;
                // The device's output switch changes only when it differs from the generator's
                // Enable.
                if (KGetOutputDAC(mod.typeADC, mod.nDSP, c, &out) == KADC_OK && out != enable)
                    KSetOutputDAC(mod.typeADC, mod.nDSP, c, enable);
            }
        }
        int generators = 0;
        // With KeepChannels, the generator count never shrinks.
        if (keepChannels) {
            generators = std::max(Quantity(info.QuantityGenerator, kSrvGenerators),
                                  std::min(dacChannels, kSrvGenerators));
        } else {
            generators = std::min(dacChannels, kSrvGenerators);
        }
        SrvStore(info.QuantityGenerator, generators, std::memory_order_relaxed);
        int enabled = 0;
        for (int g = 0; g < generators; ++g)
            if (SrvLoad(info.Generator[g].Enable, std::memory_order_relaxed) != 0 &&
                (keepChannels || info.Generator[g].ModuleIndex != -1))
                ++enabled;
        // DacActive is 1 only when KeepChannels is on and some generator is enabled.
        SrvStore(info.DacActive, keepChannels && enabled != 0 ? 1 : 0, std::memory_order_relaxed);

        // Fill the device slots.
        for (const Wanted& w : wanted) {
            if (w.Slot < 0)
                continue;
            SrvChannel& c = info.Chan[w.Slot];
            // The old kind is read before the slot is rewritten; a kept channel's slot is its old
            // one.
            const std::int32_t previous = w.Old >= 0 ? info.Chan[w.Old].Kind : -1;
            const SrvModule& mod = info.Module[w.Module];
            c.Kind = w.Kind;
            c.ModuleIndex = w.Module;
            c.ChannelIndex = w.Channel;
            c.Param = w.Param;
            c.Freq = mod.Info.FreqADC;
            SetGuid(c.Guid, w.Guid);
            slotSerial[static_cast<std::size_t>(w.Slot)] = w.Serial;
            SrvChanParam& p = info.ChanParam[w.Param];
            SetGuid(p.Guid, w.Guid);
            // Port lines get default settings named by their line number.
            if (w.Kind == 3)
                DefaultParam(p, "бит " + std::to_string(w.Channel), ctx.MilliVoltText);
            if (w.Kind == 0) {
                if (firstEnabled[static_cast<std::size_t>(w.Module)] < 0)
                    firstEnabled[static_cast<std::size_t>(w.Module)] = w.Slot;
                // A kind-4 channel enabled again in a kept table will follow its module's first
                // enabled channel.
                if (*keep != 0 && previous == 4)
                    followSibling.push_back({w.Slot, w.Module});
            }
        }
        // firstEnabled now holds each module's first enabled slot in wanted order.
        for (auto& [slot, module] : followSibling)
            module = firstEnabled[static_cast<std::size_t>(module)];

        // Generator slots.
        int s = Quantity(info.QuantityChannelPhys, kSrvMaxChannels);
        // Generator slots follow the physical ones, with parameter records after the device ones.
        int built = 0;
        if (SrvLoad(info.DacActive, std::memory_order_relaxed) == 1) {
            for (int g = 0; g < generators; ++g) {
                SrvGenerator& gen = info.Generator[g];
                // A disabled generator, or one with no room left, gets Slot 0.
                if (SrvLoad(gen.Enable, std::memory_order_relaxed) == 0) {
                    gen.Slot = 0;
                    continue;
                }
                if (s >= kSrvMaxChannels || param >= kSrvMaxChannels) {
                    tooMany = true;
                    gen.Slot = 0;
                    continue;
                }
                SrvChannel& c = info.Chan[s];
                SrvChanParam& p = info.ChanParam[param];
                DefaultParam(p, ctx.GeneratorText + " " + std::to_string(param + 1),
                             ctx.MilliVoltText);
                std::memcpy(p.Guid, gen.Guid, 16);
                std::memcpy(c.Guid, gen.Guid, 16);
                slotSerial[static_cast<std::size_t>(s)] =
                    ctx.GeneratorSerial[static_cast<std::size_t>(g)];
                c.Param = param;
                c.ModuleIndex = gen.ModuleIndex;
                c.ChannelIndex = gen.ChannelIndex;
                const int d = gen.ModuleIndex;
                // Kind 1 marks a generator bound to a recorded DAC module, and kind 5 any other.
                c.Kind = d >= 0 && d < dacModules ? 1 : 5;
                if (c.Kind == 1) {
                    SrvModule& mod = info.ModuleDAC[d];
                    const double fd = mod.Info.FreqDAC;
                    double fg = mod.Info.FreqADC;
                    // A live device's current ADC frequency replaces the recorded one when it can
                    // be read.
                    if (mod.nDSP >= 1) {
                        knet::AdcInfo fresh{};
                        if (KGetDataExt(mod.typeADC, mod.nDSP, &fresh) == KADC_OK)
                            fg = fresh.FreqADC;
                    }
                    // The channel runs at the ADC frequency, or at the DAC's when that is 0.
                    c.Freq = fg != 0 ? fg : fd;
                    c.Ratio = 0;
                    c.RatioFrac = 0;
                    double r = 1;
                    if (fd >= fg) {
                        r = fg > 0 ? fd / fg : 1;
                        if (!(r > 0) || !std::isfinite(r))
                            r = 1;
                    } else {
                        r = fd > 0 ? fg / fd : 1;
                    }
                    // A ratio within 0.001 of a whole number goes to Ratio: positive when the DAC
                    // is at least as fast, negative when slower. Otherwise Ratio is 0 and
                    // RatioFrac is DAC over ADC frequency. fd 1000 and fg 250 give Ratio 4; fd 100
                    // and fg 300 give -3; fd 1000 and fg 300 give RatioFrac 3.333; fd 300 and fg
                    // 1000 give 0.3. An fg of 0 gives Ratio 1.
                    const double whole = std::round(r);
                    const bool integral = std::fabs(r - whole) < 0.001 && whole >= 1 && whole < 1e6;
                    if (fd >= fg) {
                        c.Ratio = integral ? static_cast<std::int32_t>(whole) : 0;
                        c.RatioFrac = integral ? 0 : r;
                    } else {
                        c.Ratio = integral ? -static_cast<std::int32_t>(whole) : 0;
                        c.RatioFrac = integral ? 0 : 1 / r;
                    }
                }
                gen.Slot = s;
                ++s;
                ++param;
                ++built;
            }
        }
        SrvStore(info.QuantityChannelGen, built, std::memory_order_relaxed);
        // The table's size is the physical slots plus the generator slots built.
        SrvStore(info.QuantityChannel, Quantity(info.QuantityChannelPhys, kSrvMaxChannels) + built,
                 std::memory_order_relaxed);
    } else {
        // The recording's channels are of no device; the devices' slots wait
        // with the playback for its end.
        slotSerial.fill(kNoSerial);
        int opened = Quantity(info.QuantityChannelFile, kSrvMaxChannels);
        // With FileCommand 2, the recording's channel count is reused; otherwise the hook opens
        // it, giving 0 without a hook.
        if (SrvLoad(info.FileCommand, std::memory_order_relaxed) != 2)
            opened = ctx.Hooks.OpenFileChannels ? ctx.Hooks.OpenFileChannels() : 0;
        opened = std::clamp(opened, 0, kSrvMaxChannels);
        // With no channels, every count becomes 1 and the rest of the build, rings included, is
        // skipped.
        if (opened < 1) {
            for (std::int32_t* word :
                 {&info.QuantityChannelFile, &info.QuantityChannel, &info.QuantityChannelPhys})
                SrvStore(*word, 1, std::memory_order_relaxed);
            ctx.SlotSerial = slotSerial;
            return;
        }
        SrvStore(info.QuantityChannelFile, opened, std::memory_order_relaxed);
        SrvStore(info.QuantityChannel, opened, std::memory_order_relaxed);
        SrvStore(info.QuantityChannelPhys, opened, std::memory_order_relaxed);
        SrvStore(info.QuantityChannelGen, 0, std::memory_order_relaxed);
    }

    // Virtual channels of the clients, after everything else.
    int s = ChannelCount(info);
    int j = 0;
    // Each owned virtual record gets the next slot and parameter record 800 + j, its name and
    // units cut to the fields with a final zero.
    for (SrvVirtChan& v : info.VirtChan) {
        if (SrvLoad(v.Owner, std::memory_order_relaxed) == 0)
            continue;
        if (s >= kSrvMaxChannels) {
            tooMany = true;
            break;
        }
        SrvChanParam& p = info.ChanParam[800 + j];
        std::memcpy(p.Name, v.Name, sizeof p.Name);
        p.Name[399] = 0;
        std::memcpy(p.Units, v.Units, sizeof p.Units);
        p.Units[199] = 0;
        p.Sense = 0;
        p.Shift = 0;
        p.Amplify = 1.0;
        p.Preamplifier = 0;
        p.Reference = v.Reference;
        SrvChannel& c = info.Chan[s];
        c = SrvChannel{};
        c.Param = 800 + j;
        c.ModuleIndex = -1;
        c.Freq = v.Freq;
        info.FileChan[s].Freq = v.Freq;
        c.Kind = v.Kind;
        c.Scale = v.Scale;
        c.FullScale = v.FullScale;
        SetGuid(c.Guid, MakeGuid(v.ChanId));
        slotSerial[static_cast<std::size_t>(s)] = kNoSerial;
        v.Slot = s;
        // If the channel is found in the old table below, its saved record replaces this Total.
        info.PhysChan[s].Total = 0;
        ++s;
        ++j;
    }
    SrvStore(info.QuantityChannel, s, std::memory_order_relaxed);
    SrvStore(info.QuantityChannelVirt, j, std::memory_order_relaxed);
    // Sorting may reorder the virtual slots and drop those of clients that have gone.
    SortVirtualChannels(ctx);

    // Rings follow their channels; a new channel takes the area of one that
    // went away, zeroed. The areas nobody took stay in the records beyond the
    // table, so each area is in exactly one record.
    const int count = ChannelCount(info);
    std::vector<bool> kept(kRingSlots, false);
    // A channel found in the old table gets its old record and level back, unless another channel
    // already took that area.
    for (int t = 0; t < count; ++t) {
        info.Chan[t].MarkerSeen = 0;
        const auto found =
            savedSlot.find(KeyOf(info.Chan[t].Guid, slotSerial[static_cast<std::size_t>(t)]));
        if (found == savedSlot.end())
            continue;
        const RingRef ring = ctx.RingOf(savedPhys[static_cast<std::size_t>(found->second)], 0);
        if (!ring || areaTaken[static_cast<std::size_t>(ring.Area)])
            continue;
        areaTaken[static_cast<std::size_t>(ring.Area)] = true;
        info.PhysChan[t] = savedPhys[static_cast<std::size_t>(found->second)];
        info.Chan[t].Level = savedChan[static_cast<std::size_t>(found->second)].Level;
        kept[static_cast<std::size_t>(t)] = true;
    }
    std::size_t nextArea = 0;
    // Hands out areas in areaOrder, skipping taken ones, so reused areas go before fresh ones.
    auto takeArea = [&]() {
        while (areaTaken[static_cast<std::size_t>(areaOrder[nextArea])])
            ++nextArea;
        const int a = areaOrder[nextArea];
        areaTaken[static_cast<std::size_t>(a)] = true;
        return a;
    };
    // Each channel without a kept record gets the next free area, zeroed.
    for (int t = 0; t < count; ++t) {
        if (kept[static_cast<std::size_t>(t)])
            continue;
        const int a = takeArea();
        info.PhysChan[t] = area[static_cast<std::size_t>(a)];
        for (int k = 0; k < kLevels; ++k)
            ctx.ZeroRing(ctx.RingOf(info.PhysChan[t], k));
        // Nothing of this channel yet: not the level nor the samples of the
        // one that had the slot or the ring before.
        EmptyLevel0(info.PhysChan[t]);
        info.Chan[t].Level = 0;
    }
    for (int t = count; t < kRingSlots; ++t)
        info.PhysChan[t] = area[static_cast<std::size_t>(takeArea())];
    // ChanId is the last word of the channel's identity.
    for (int t = 0; t < count; ++t)
        info.PhysChan[t].ChanId = GuidLastWord(info.Chan[t].Guid);
    // A channel enabled again runs in step with its module's first channel.
    for (const auto& [slot, sibling] : followSibling) {
        // A channel that is itself its module's first enabled one copies from itself, so only its
        // held count and level restart.
        if (sibling < 0)
            continue;
        SrvPhysChan& p = info.PhysChan[slot];
        const SrvPhysChan& from = info.PhysChan[sibling];
        p.Total = from.Total;
        p.StartSample = from.StartSample;
        p.OldPointFile = from.OldPointFile;
        std::memcpy(p.PointFile, from.PointFile, sizeof p.PointFile);
        std::memcpy(p.Pending, from.Pending, sizeof p.Pending);
        std::memcpy(p.ReadPos, from.ReadPos, sizeof p.ReadPos);
        // What its ring holds is from before it was switched off.
        EmptyLevel0(p);
        info.Chan[slot].Level = 0;
    }

    // An overfull table is cut to kSrvMaxChannels and reported once per server context.
    if (tooMany || count >= kSrvMaxChannels || j >= kSrvMaxChannels) {
        SrvStore(info.QuantityChannel, std::min(count, kSrvMaxChannels), std::memory_order_relaxed);
        if (!ctx.TooManyLogged) {
            ctx.TooManyLogged = true;
            ctx.Log(kCategoryLimit, kCodeTooManyChannels, "Слишком большое количество каналов");
        }
    }

    // The serials become current only now, after the slots are final.
    ctx.SlotSerial = slotSerial;
    const int virt = Quantity(info.QuantityChannelVirt, kSrvMaxChannels);
    const bool wasDemo = SrvLoad(info.Demo) == 1;
    // With no channels at all, the demo channels take the table.
    if (ChannelCount(info) == 0 && virt == 0) {
        SrvStore(info.Demo, 1);
        SetupDemoChannels(ctx);
    } else if (wasDemo && !files && virt > 0) {
        // Clients' channels appeared: they replace the demo channels.
        const int from = ChannelCount(info) - virt;
        // The virtual slots swap to the front together with their serials and ring records, so
        // each area stays in one record; their VirtChan slots then shift down by from.
        for (int v = 0; v < virt; ++v) {
            std::swap(info.Chan[v], info.Chan[from + v]);
            std::swap(ctx.SlotSerial[static_cast<std::size_t>(v)],
                      ctx.SlotSerial[static_cast<std::size_t>(from + v)]);
            std::swap(info.PhysChan[v], info.PhysChan[from + v]);
            info.FileChan[v].Freq = info.FileChan[from + v].Freq;
        }
        for (SrvVirtChan& v : info.VirtChan)
            if (SrvLoad(v.Owner, std::memory_order_relaxed) != 0 && v.Slot >= from)
                v.Slot -= from;
        SrvStore(info.QuantityChannel, virt, std::memory_order_relaxed);
        SrvStore(info.QuantityChannelPhys, 0, std::memory_order_relaxed);
        SrvStore(info.QuantityChannelGen, 0, std::memory_order_relaxed);
        SrvStore(info.Demo, 0);
    }
    // Demo mode fixes the table at its two channels and no generators.
    if (SrvLoad(info.Demo) == 1 && !files) {
        SrvStore(info.QuantityChannel, 2, std::memory_order_relaxed);
        SrvStore(info.QuantityChannelPhys, 2, std::memory_order_relaxed);
        SrvStore(info.QuantityChannelGen, 0, std::memory_order_relaxed);
    }
    ctx.MarkAreasInUse(ChannelCount(info));
}

}  // namespace velkor::dataserver
