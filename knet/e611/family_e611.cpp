// The M11 module family (device code E611).
#include <cstring>

#include "knet/core/family.h"
#include "knet/core/profile_util.h"

namespace knet {

namespace {

using namespace blk;
using namespace profile;

// Describes the E611 family to the core through the kFamilyE611 table, whose five functions work
// on one AdcInfo and on blocks addressed by blk offsets. kType 19 is the only descriptor type
// Build accepts; Build then fills the module's fixed defaults. ApplyReply copies a module reply
// into the AdcInfo, and MakeConfig writes a 1024-byte configuration from it. TakeSettings checks
// and accepts requested settings, and MergeData delegates to MergedData. Build also reads
// versionText and the ring sizes from the same table.
constexpr std::uint16_t kType = 19;

// The module-wide and per-channel volts per count.
void TakeResolutions(AdcInfo& i, const std::uint8_t* b) {
    const float wide = GetF32(b, kResADC);
    const float wideDac = GetF32(b, kResDAC);
    i.DigitalResolution = wide;
    // Only the DAC figure has a fallback for a zero in the block; a zero ADC figure is stored as
    // it is.
    i.DigitalResolutionDAC = wideDac != 0.0f ? wideDac : 1.1641532182693481e-9;
    // Entries at or beyond the ADC or DAC channel count get 0, so both counts must be current
    // before this runs.
    for (int ch = 0; ch < 32; ++ch)
        i.ResolutionChannel[ch] = ch < i.QuantityChannelADC
                                      ? ChannelResolution(GetF32(b, kResChannel + 4 * ch), wide)
                                      : 0.0f;
    for (int ch = 0; ch < 4; ++ch)
        i.ResolutionChannelDAC[ch] =
            ch < i.QuantityChannelDAC
                ? ChannelResolution(GetF32(b, kResChannelDAC + 4 * ch), wideDac)
                : 0.0f;
}

// Blocks counts are not read from the reply, so the sizeInterrupt products below use the counts
// already held.
void ApplyReply(AdcInfo& i, const std::uint8_t* b) {
    TakeReplyIdentity(i, b);
    TakeResolutions(i, b);
    i.EnableADC = Get16(b, kEnableADC);
    i.EnableDAC = Get16(b, kEnableDAC);
    i.Features = Get16(b, kFeatures);
    for (int k = 0; k < 6; ++k)
        i.SyncState[k] = Get32(b, 72 + 4 * k);
    std::memcpy(i.SyncFlags, b + 96, 4);
    i.SyncWord = Get16(b, 234);
    i.Param1 = Get16(b, kParam1);
    i.Param2 = Get16(b, kParam1 + 2);
    i.Param3 = Get16(b, kParam1 + 4);
    // A zero mask in the reply leaves the current selection in place.
    if (Get32(b, kChannel) != 0)
        i.Channel = Get32(b, kChannel);
    // A DAC channel count of 0 wins over any DAC mask in the reply.
    if (Get16(b, kChannelsDAC) == 0) {
        i.ChannelDAC = 0;
    } else if (Get32(b, kChannelDAC) != 0) {
        i.ChannelDAC = Get32(b, kChannelDAC);
    }
    i.HCPChannel = Get32(b, kHCP);
    i.ChannelAux = Get32(b, kAux);
    // Only 16 channels get gain codes from the reply; their factors are reset to 1.0 and their
    // PRUS codes to 0.
    for (int ch = 0; ch < 16; ++ch) {
        i.KodAmplify[ch] = Get16(b, kGains + 2 * ch);
        i.Amplify[ch] = 1.0;
        i.PRUS[ch] = 0;
        i.AmplifyPRUS[ch] = 1.0;
    }
    for (int a = 0; a < 4; ++a) {
        i.Atten[a] = Get16(b, kAtten + 2 * a);
        i.AttenFactor[a] = 1.0;
    }
    TakeExtFlags(i, Get16(b, 184));
    i.Rate = Get16(b, kRate);
    i.RateDAC = Get16(b, kRateDAC);
    i.DigitalInput = Get32(b, kDigitalInput);
    i.DigitalOutput = Get32(b, kDigitalOutput);
    i.DigitalOutEnable = Get32(b, kDigitalOutEnable);
    i.Command = 0;
    i.reserved888 = 0;
    i.ChannelDiff = Get32(b, 312);
    i.SamplesPerBlockADC = Clamp16(Get16(b, kSpbADC), 2, 504);
    i.SamplesPerBlockDAC = Clamp16(Get16(b, kSpbDAC), 2, 512);
    i.DeviceParam = Get32(b, kDeviceParam);
    i.sizeInterrupt = std::uint32_t{i.SamplesPerBlockADC} * i.BlocksADC;
    i.sizeInterruptDAC = std::uint32_t{i.SamplesPerBlockDAC} * i.BlocksDAC;
    RecountWork(i, i.Channel);
    // Runs after RecountWork, so a zero DAC count in the reply overrides whatever work count
    // RecountWork produced.
    if (Get16(b, kChannelsDAC) == 0)
        i.QuantityChannelDACWork = 0;
}

// A wrong type is returned as the error, raised to 14 when it is below 14: type 3 reports 14, type
// 22 reports 22.
int Build(AdcInfo& i, const std::uint8_t* b) {
    const std::uint16_t type = Get16(b, blk::kType);
    if (type != kType)
        return type < 14 ? 14 : type;
    if (!TakeIdentity(i, b, kFamilyE611.versionText))
        SetName(i, "KivM26");
    TakeModuleRows(i, b, 32);
    TakeResolutions(i, b);
    // Four or fewer channels get 240 samples × 1 block (sizeInterrupt 240, DeviceParam 16) instead
    // of 480 × 2 (960, 32).
    const bool few = i.QuantityChannelADC <= 4;
    i.EnaExtStart = 0;
    i.ModeAux1 = 1;
    i.ModeAux3 = 1;
    i.ModeAux4 = 1;
    i.ModaADC = 1;
    i.Rate = 0;
    i.RateDAC = 1;
    i.FreqADC = 2500.0;
    i.FreqDAC = i.FreqDAC2 = i.FreqDAC4 = 10000.0;
    i.FreqADC3 = 2500.0;
    i.FreqDAC3 = 10000.0;
    i.FreqADC2 = i.ExtOporFreq = 1.488e7;
    i.SizeBufferADC = kFamilyE611.adcRing;
    i.SizeBufferDAC = kFamilyE611.dacRing;
    i.BitsADC = 32;
    i.WordsADC = 2;
    i.BitsDAC = 16;
    i.WordsDAC = 1;
    i.SamplesPerBlockADC = few ? 0xF0 : 0x1E0;
    i.SamplesPerBlockDAC = 500;
    i.MaxSamplesPerBlockADC = 504;
    i.MaxSamplesPerBlockDAC = 512;
    i.BlocksADC = few ? 1 : 2;
    i.BlocksDAC = 2;
    i.MaxBlocksADC = 64;
    i.MaxBlocksDAC = 2;
    i.sizeInterrupt = std::uint32_t{i.SamplesPerBlockADC} * i.BlocksADC;
    i.sizeInterruptDAC = 1000;
    i.MaxSizeInterruptADC = 32256;
    i.MaxSizeInterruptDAC = 1024;
    i.DeviceParam = 16u * i.BlocksADC;
    i.MaxDeviceParam = 0x200000;
    // Characters 3 to 5 of the name just set decide the result: 14 bits for "M45", else 8.
    i.ModeBits = std::strncmp(i.Name + 3, "M45", 3) == 0 ? 14 : 8;
    i.StartValue[0] = i.StartValue[1] = 0;
    ClearPositions(i);
    return 0;
}

// All 1024 bytes are zeroed first, so unwritten fields go out as 0. Offset 184 holds the flag word
// that ApplyReply reads, but offset 72 carries StartValue[0], where ApplyReply reads SyncState.
void MakeConfig(const AdcInfo& i, std::uint16_t adcWord, std::uint16_t dacWord, std::uint8_t* b) {
    std::memset(b, 0, 1024);
    Put16(b, kCode, 18);
    Put16(b, kAdcWord, adcWord);
    Put16(b, kDacWord, dacWord);
    Put16(b, kFeatures, i.Features);
    Put16(b, kChannelsADC, i.QuantityChannelADC);
    Put16(b, kChannelsDAC, i.QuantityChannelDAC);
    Put32(b, kChannel, i.Channel);
    Put32(b, kChannelDAC, i.ChannelDAC);
    Put32(b, kHCP, i.HCPChannel);
    Put32(b, kAux, i.ChannelAux);
    Put16(b, kWorkADC, i.QuantityChannelADCWork);
    Put16(b, kWorkDAC, i.QuantityChannelDACWork);
    for (int ch = 0; ch < 16; ++ch) {
        Put16(b, kGains + 2 * ch, i.KodAmplify[ch]);
        Put16(b, kPrus + 2 * ch, i.PRUS[ch]);
    }
    Put32(b, 72, i.StartValue[0]);
    for (int a = 0; a < 4; ++a)
        Put16(b, kAtten + 2 * a, i.Atten[a]);
    std::uint16_t flags = ExtFlags(i);
    if (i.ModeAux4 == 0)
        flags |= 0x10;
    if (i.StartValue[0] != 0 || i.StartValue[1] != 0)
        flags |= 0x20;
    Put16(b, 184, flags);
    b[kModa] = static_cast<std::uint8_t>(i.ModaADC);
    // Only the low 16 bits of the 32-bit rates fit the block.
    Put16(b, kRate, i.Rate & 0xFFFF);
    Put16(b, kRateDAC, i.RateDAC & 0xFFFF);
    Put16(b, kSpbADC, i.SamplesPerBlockADC);
    Put16(b, kSpbDAC, i.SamplesPerBlockDAC);
    Put32(b, kDeviceParam, i.DeviceParam);
    Put32(b, kDigitalInput, i.DigitalInput);
    Put32(b, kDigitalOutput, i.DigitalOutput);
    Put32(b, 312, i.ChannelDiff);
    Put32(b, kDigitalOutEnable, i.DigitalOutEnable);
}

// Returns 3 if the channel or HCP mask has a bit at or above the channel count (4 channels allow
// masks below 16, so 0x10 fails) and 4 for the DAC mask, changing nothing in either case.
int TakeSettings(AdcInfo& d, const AdcInfo& c) {
    // From 32 channels up every 32-bit mask fits, and skipping the check keeps the shift below 64.
    if (d.QuantityChannelADC < 32) {
        const std::uint64_t limit = std::uint64_t{1} << d.QuantityChannelADC;
        if (c.Channel >= limit || c.HCPChannel >= limit)
            return 3;
    }
    if (c.ChannelDAC >= (std::uint64_t{1} << d.QuantityChannelDAC))
        return 4;
    TakeCommonSettings(d, c);
    d.ChannelDiff = c.ChannelDiff;
    for (int ch = 0; ch < 32; ++ch) {
        d.KodAmplify[ch] = c.KodAmplify[ch];
        d.Amplify[ch] = c.Amplify[ch];
    }
    RecountWork(d, d.Channel);
    // e.g. current 0x0102 and requested 0x0005 give 0x0105.
    d.ModaADC = static_cast<std::uint16_t>((d.ModaADC & 0xFF00) | (c.ModaADC & 0x00FF));
    d.BlocksADC = BlocksFrom(c.BlocksADC, 64);
    d.BlocksDAC = BlocksFrom(c.BlocksDAC, 2);
    d.SamplesPerBlockADC = Clamp16(c.SamplesPerBlockADC, 2, 504);
    d.SamplesPerBlockDAC = Clamp16(c.SamplesPerBlockDAC, 2, 512);
    d.sizeInterrupt = std::uint32_t{d.SamplesPerBlockADC} * d.BlocksADC;
    d.sizeInterruptDAC = std::uint32_t{d.SamplesPerBlockDAC} * d.BlocksDAC;
    // The upper bound is raised to 128 if MaxDeviceParam is smaller; a request of 50 becomes 128.
    const std::uint32_t lo = 128;
    const std::uint32_t hi = d.MaxDeviceParam < lo ? lo : d.MaxDeviceParam;
    d.DeviceParam = c.DeviceParam < lo ? lo : (c.DeviceParam > hi ? hi : c.DeviceParam);
    return 0;
}

// The merged copy is complete before the assignment, so MergedData reads d unchanged throughout.
void MergeData(AdcInfo& d, const AdcInfo& c) {
    AdcInfo m = MergedData(d, c, kFamilyE611);
    d = m;
}

}  // namespace

// Build reads versionText and the adcRing and dacRing sizes from this table.
const Family kFamilyE611 = {
    "E611",
    1,
    1,
    2,
    64,
    2,
    504,
    512,
    0x100000,
    0x100000,
    "Driver LAN for KivM11 version 5.0.2 Nov 13 2015",
    Build,
    ApplyReply,
    MakeConfig,
    TakeSettings,
    MergeData,
};

}  // namespace knet
