// The M22 module family (device code E622), with 4- and 8-channel variants.
// The 4-channel variants place channel i at bit 2i+1 of the masks and at
// entry 2i+1 of the per-channel tables.
#include <cstring>

#include "knet/core/family.h"
#include "knet/core/profile_util.h"

namespace knet {

namespace {

using namespace blk;
using namespace profile;

// Describes the E622 family through kFamilyE622 with the usual five functions, plus a translation
// for the 4-channel variants. This function picks the layout from QuantityChannelADC, or from the
// block's own channel count when that is 0, and treats 4 or fewer as four-channel. ToWire and
// FromWire then spread or compact the channel, HCP and Aux masks, and the gain and resolution
// tables use the odd entries. Build accepts descriptor types 0 to 4 and picks defaults by type,
// while ApplyReply and MakeConfig convert between block and AdcInfo.
bool FourChannel(const AdcInfo& i, const std::uint8_t* b) {
    const std::uint16_t n =
        i.QuantityChannelADC != 0 ? i.QuantityChannelADC : Get16(b, kChannelsADC);
    return n <= 4;
}

// Only channels 0 to 15 are mapped, so higher mask bits are dropped; e.g. 0x5 (channels 0 and 2)
// becomes bits 1 and 5, which is 0x22.
std::uint32_t ToWire(std::uint32_t mask, bool four) {
    if (!four)
        return mask;
    std::uint32_t w = 0;
    for (int ch = 0; ch < 16; ++ch)
        if (mask & (1u << ch))
            w |= 1u << (2 * ch + 1);
    return w;
}

// Even wire bits are ignored, so 0x22 and 0x23 both give 0x5.
std::uint32_t FromWire(std::uint32_t w, bool four) {
    if (!four)
        return w;
    std::uint32_t m = 0;
    for (int ch = 0; ch < 16; ++ch)
        if (w & (1u << (2 * ch + 1)))
            m |= 1u << ch;
    return m;
}

// The module-wide and per-channel volts per count (the 4-channel variants
// read entry 2i+1).
void TakeResolutions(AdcInfo& i, const std::uint8_t* b) {
    const float wide = GetF32(b, kResADC);
    const float wideDac = GetF32(b, kResDAC);
    i.DigitalResolution = wide != 0.0f ? wide : 0.00029583740234375;
    i.DigitalResolutionDAC = wideDac != 0.0f ? wideDac : 0.000308990478515625;
    // Unlike FourChannel, a count of 0 here means the odd entries whatever the block's own count
    // is.
    const bool four = i.QuantityChannelADC <= 4;
    for (int ch = 0; ch < 32; ++ch) {
        // e.g. channel 3 reads entry 7; the test entry < 32 stops the odd entries at channel 15.
        const int entry = four ? 2 * ch + 1 : ch;
        i.ResolutionChannel[ch] = (ch < i.QuantityChannelADC && entry < 32)
                                      ? ChannelResolution(GetF32(b, kResChannel + 4 * entry), wide)
                                      : 0.0f;
    }
    for (int ch = 0; ch < 4; ++ch)
        i.ResolutionChannelDAC[ch] =
            ch < i.QuantityChannelDAC
                ? ChannelResolution(GetF32(b, kResChannelDAC + 4 * ch), wideDac)
                : 0.0f;
}

void ApplyReply(AdcInfo& i, const std::uint8_t* b) {
    // Taken before TakeReplyIdentity, so the layout follows the count held before this reply, or
    // the reply's count if that was 0.
    const bool four = FourChannel(i, b);
    TakeReplyIdentity(i, b);
    TakeResolutions(i, b);
    i.EnableADC = Get16(b, kEnableADC);
    i.EnableDAC = Get16(b, kEnableDAC);
    i.Features = Get16(b, kFeatures);
    i.ModeAux3 = Get16(b, 182);
    i.ModeAux4 = Get16(b, 184);
    i.SyncFlags[0] = b[214];
    i.SyncFlags[1] = b[215];
    i.SyncFlags[2] = b[506];
    i.SyncFlags[3] = b[507];
    i.SyncState[0] = Get32(b, 284);
    i.SyncState[1] = 0;
    // The signed value × 100 is split into low and high words: −5 gives −500, stored as 0xFFFFFE0C
    // in SyncState[2] and 0xFFFFFFFF in SyncState[3].
    const std::uint64_t t = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int32_t>(Get32(b, 296))) * 100);
    i.SyncState[2] = static_cast<std::uint32_t>(t);
    i.SyncState[3] = static_cast<std::uint32_t>(t >> 32);
    i.SyncState[4] = Get32(b, 288);
    i.SyncState[5] = Get32(b, 292);
    i.Param1 = Get16(b, kParam1);
    i.Param2 = Get16(b, kParam1 + 2);
    i.Param3 = Get16(b, kParam1 + 4);
    // The channel and DAC masks change only when the reply's value is nonzero; HCP and Aux are
    // always overwritten.
    if (Get32(b, kChannel) != 0)
        i.Channel = FromWire(Get32(b, kChannel), four);
    if (Get32(b, kChannelDAC) != 0)
        i.ChannelDAC = Get32(b, kChannelDAC);
    i.HCPChannel = FromWire(Get32(b, kHCP), four);
    i.ChannelAux = FromWire(Get32(b, kAux), four);
    // Four-channel replies fill channels 0 to 15 from the odd slots and zero channels 16 to 31.
    if (four) {
        for (int ch = 0; ch < 32; ++ch)
            i.KodAmplify[ch] = ch < 16 ? Get16(b, kGains + 2 * (2 * ch + 1)) : 0;
    } else {
        for (int ch = 0; ch < 32; ++ch)
            i.KodAmplify[ch] = Get16(b, kGains + 2 * ch);
    }
    for (int ch = 0; ch < 32; ++ch)
        i.PRUS[ch] = 0;
    for (int a = 0; a < 4; ++a)
        i.Atten[a] = Get16(b, kAtten + 2 * a);
    TakeExtFlags(i, Get16(b, 176));
    i.Rate = Get16(b, kRate);
    i.RateDAC = Get16(b, kRateDAC);
    i.DigitalInput = Get32(b, kDigitalInput);
    i.DigitalOutput = Get32(b, kDigitalOutput);
    i.DigitalOutEnable = Get32(b, kDigitalOutEnable);
    i.Command = 0;
    i.reserved888 = 0;
    // Only descriptor types above 2 carry DeviceParam; for other types the current value stays.
    if (Get16(b, blk::kType) > 2)
        i.DeviceParam = Get32(b, kDeviceParam);
    // Only the low 8 bits of Channel count toward the work totals.
    RecountWork(i, i.Channel & 0xFF);
}

int Build(AdcInfo& i, const std::uint8_t* b) {
    // Types 0 to 4 are accepted; types 5 to 13 report 14, and larger types report their own
    // number.
    const std::uint16_t type = Get16(b, blk::kType);
    if (type > 4)
        return type < 14 ? 14 : type;
    // The default name depends on what the block held before this step.
    const bool many = i.QuantityChannelADC > 4;
    const std::uint16_t modeBefore = i.ModaADC;
    const bool u = (i.Features & 0x2) != 0;
    if (!TakeIdentity(i, b, kFamilyE622.versionText)) {
        // A prior mode of 0 picks the Q29 names. Otherwise Features bit 0x2 picks U over T, and
        // more than four channels picks the 8 suffix.
        if (modeBefore == 0)
            SetName(i, many ? "Q29U8" : "Q29U4");
        else if (u)
            SetName(i, many ? "Q22U8" : "Q22U4");
        else
            SetName(i, many ? "Q22T8" : "Q22T4");
    }
    TakeModuleRows(i, b, 8);
    i.ModeBits = 8;
    TakeResolutions(i, b);
    // Only the first 8 channels get unit factors; every other factor and all codes are 0.
    for (int ch = 0; ch < 32; ++ch) {
        i.KodAmplify[ch] = 0;
        i.PRUS[ch] = 0;
        i.Amplify[ch] = ch < 8 ? 1.0 : 0.0;
        i.AmplifyPRUS[ch] = ch < 8 ? 1.0 : 0.0;
    }
    for (int a = 0; a < 4; ++a) {
        i.Atten[a] = 0;
        i.AttenFactor[a] = 0.0;
    }
    // Without Features bit 0x4 the first attenuator gets code 0xFFFF with factor 1.0. With that
    // bit, DescriptorVersion above 2 gives 0xFFFF and older versions give 0xFF00, each with its
    // own factor.
    if ((i.Features & 0x4) == 0) {
        i.Atten[0] = 0xFFFF;
        i.AttenFactor[0] = 1.0;
    } else if (i.DescriptorVersion > 2) {
        i.Atten[0] = 0xFFFF;
        i.AttenFactor[0] = 0.9999847412109375;
    } else {
        i.Atten[0] = 0xFF00;
        i.AttenFactor[0] = 0.99609375;
    }
    i.EnaExtStart = 0;
    i.ModeAux1 = 1;
    i.ModeAux3 = 1;
    i.ModeAux4 = 1;
    const bool type2 = type == 2;
    i.ModaADC = type2 ? 0 : 2;
    i.Rate = type2 ? 320 : 160;
    i.RateDAC = type2 ? 320 : 3200;
    // ModaADC was set just above, so type 2 (mode 0) gives 250000 and other types give 25000.
    const double m = i.ModaADC == 0 ? 250000.0 : 25000.0;
    i.FreqADC = i.FreqDAC = i.FreqDAC2 = i.FreqDAC4 = m;
    i.FreqADC3 = i.ModaADC == 0 ? 500000.0 : 50000.0;
    i.FreqDAC3 = i.ModaADC == 0 ? 500000.0 : 200000.0;
    i.FreqADC2 = i.ExtOporFreq = 5e5;
    i.SizeBufferADC = kFamilyE622.adcRing;
    i.SizeBufferDAC = kFamilyE622.dacRing;
    i.BitsADC = type < 4 ? 16 : 32;
    i.WordsADC = type < 4 ? 1 : 2;
    i.BitsDAC = 16;
    i.WordsDAC = 1;
    i.SamplesPerBlockADC = 504;
    i.SamplesPerBlockDAC = 512;
    i.MaxSamplesPerBlockADC = 504;
    i.MaxSamplesPerBlockDAC = 512;
    i.BlocksADC = 64;
    i.BlocksDAC = 8;
    i.MaxBlocksADC = 64;
    i.MaxBlocksDAC = 64;
    i.sizeInterrupt = 32256;
    i.sizeInterruptDAC = 4096;
    i.MaxSizeInterruptADC = 32256;
    i.MaxSizeInterruptDAC = 32768;
    if (type == 1) {
        i.DeviceParam = i.MaxDeviceParam = 0x4000;
    } else if (type2) {
        i.DeviceParam = i.MaxDeviceParam = 0x40000;
    } else {
        // Only types above 2 have a maximum; type 0 keeps the block's.
        i.DeviceParam = 100000;
        if (type > 2)
            i.MaxDeviceParam = 0x80000;
    }
    ClearPositions(i);
    return 0;
}

// In four-channel blocks slot s carries channel s/2, so both slots of a pair repeat one channel's
// codes (slots 6 and 7 take channel 3). ApplyReply reads back only the odd slot.
void MakeConfig(const AdcInfo& i, std::uint16_t adcWord, std::uint16_t dacWord, std::uint8_t* b) {
    std::memset(b, 0, 1024);
    const bool four = i.QuantityChannelADC <= 4;
    Put16(b, kCode, 18);
    Put16(b, kAdcWord, adcWord);
    Put16(b, kDacWord, dacWord);
    Put16(b, kFeatures, i.Features);
    Put16(b, kChannelsADC, i.QuantityChannelADC);
    Put16(b, kChannelsDAC, i.QuantityChannelDAC);
    Put32(b, kChannel, ToWire(i.Channel, four));
    Put32(b, kChannelDAC, i.ChannelDAC);
    Put32(b, kHCP, ToWire(i.HCPChannel, four));
    Put32(b, kAux, ToWire(i.ChannelAux, four));
    Put16(b, kWorkADC, i.QuantityChannelADCWork);
    Put16(b, kWorkDAC, i.QuantityChannelDACWork);
    for (int slot = 0; slot < 32; ++slot) {
        const int ch = four ? slot / 2 : slot;
        Put16(b, kGains + 2 * slot, i.KodAmplify[ch]);
        Put16(b, kPrus + 2 * slot, i.PRUS[ch]);
    }
    for (int a = 0; a < 4; ++a)
        Put16(b, kAtten + 2 * a, i.Atten[a]);
    std::uint16_t flags = ExtFlags(i);
    if (i.ModeAux4 == 0)
        flags |= 0x10;
    if (i.StartValue[0] != 0 || i.StartValue[1] != 0)
        flags |= 0x20;
    Put16(b, 176, flags);
    // Type 2 always gets mode byte 0, whatever ModaADC holds.
    b[kModa] = i.TypeDevice == 2 ? 0 : static_cast<std::uint8_t>(i.ModaADC);
    Put16(b, kRate, i.Rate & 0xFFFF);
    Put16(b, kRateDAC, i.RateDAC & 0xFFFF);
    Put16(b, kSpbADC, i.SamplesPerBlockADC);
    Put16(b, kSpbDAC, i.SamplesPerBlockDAC);
    Put32(b, kDeviceParam, i.DeviceParam);
    Put32(b, kDigitalOutput, i.DigitalOutput);
    Put32(b, 284, i.StartValue[0]);
    Put32(b, kDigitalOutEnable, i.DigitalOutEnable);
}

// Returns 3 or 4 when a mask has a bit at or beyond the ADC or DAC channel count (8 channels allow
// masks below 256), changing nothing in either case.
int TakeSettings(AdcInfo& d, const AdcInfo& c) {
    const std::uint64_t limit = std::uint64_t{1} << d.QuantityChannelADC;
    if (c.Channel >= limit || c.HCPChannel >= limit)
        return 3;
    if (c.ChannelDAC >= (std::uint64_t{1} << d.QuantityChannelDAC))
        return 4;
    TakeCommonSettings(d, c);
    // Only the first 8 channels' gain and PRUS entries are taken from the request.
    for (int ch = 0; ch < 8; ++ch) {
        d.KodAmplify[ch] = c.KodAmplify[ch];
        d.Amplify[ch] = c.Amplify[ch];
        d.PRUS[ch] = c.PRUS[ch];
        d.AmplifyPRUS[ch] = c.AmplifyPRUS[ch];
    }
    RecountWork(d, d.Channel & 0xFF);
    // The low byte changes only when both low bytes are nonzero. A mode of 0, as Build sets for
    // type 2, stays 0, and a requested 0 is ignored.
    if ((d.ModaADC & 0xFF) != 0 && (c.ModaADC & 0xFF) != 0)
        d.ModaADC = static_cast<std::uint16_t>((d.ModaADC & 0xFF00) | (c.ModaADC & 0xFF));
    d.BlocksADC = BlocksFrom(c.BlocksADC, 64);
    d.BlocksDAC = BlocksFrom(c.BlocksDAC, 64);
    // Uses the SamplesPerBlock values as they stand; unlike E611 they are not clamped here.
    d.sizeInterrupt = std::uint32_t{d.SamplesPerBlockADC} * d.BlocksADC;
    d.sizeInterruptDAC = std::uint32_t{d.SamplesPerBlockDAC} * d.BlocksDAC;
    // Only types above 2 take DeviceParam, clamped to 1024…0x80000; a request of 500 becomes 1024.
    if (d.TypeDevice > 2)
        d.DeviceParam =
            c.DeviceParam < 1024 ? 1024 : (c.DeviceParam > 0x80000 ? 0x80000 : c.DeviceParam);
    return 0;
}

// The high byte always comes from c. The low byte is 0 when d's mode is 0; otherwise it is c's low
// byte if c's mode is nonzero, else d's. E.g. d 0x0002 with c 0x0100 gives 0x0100, and with c 0
// gives 0x0002.
void MergeData(AdcInfo& d, const AdcInfo& c) {
    AdcInfo m = MergedData(d, c, kFamilyE622);
    std::uint16_t low = 0;
    if (d.ModaADC != 0)
        low = c.ModaADC != 0 ? (c.ModaADC & 0xFF) : (d.ModaADC & 0xFF);
    m.ModaADC = static_cast<std::uint16_t>((c.ModaADC & 0xFF00) | low);
    d = m;
}

}  // namespace

const Family kFamilyE622 = {
    "E622",
    0,
    0x200,
    0x600,
    64,
    64,
    504,
    512,
    0x200000,
    0x100000,
    "Driver LAN for KivM22U8 version 5.0.2 Nov 13 2015",
    Build,
    ApplyReply,
    MakeConfig,
    TakeSettings,
    MergeData,
};

}  // namespace knet
