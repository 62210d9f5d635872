// Pieces that both family profiles use while building AdcInfo from a module
// descriptor.
#pragma once

#include <cstdint>
#include <cstring>

#include "knet/AdcInfo.h"
#include "knet/core/family.h"
#include "knet/core/wire.h"

namespace knet::profile {

// Identity rows, driver version, descriptor version and the name from the
// descriptor (valid when the version is at least 2 and the name has 2 to 15
// characters); false when the default name must be used.
// The identity rows every reply carries: `Ident`, `IdentExt*`, `Param4`,
// `TypeDevice` and `DescriptorVersion` (1 when 0 or above 1000).
inline void TakeReplyIdentity(AdcInfo& info, const std::uint8_t* b) {
    std::memcpy(info.Ident, b + blk::kIdent, sizeof info.Ident);
    info.IdentExt = Get32(b, blk::kIdentExt);
    info.IdentExt2 = Get16(b, blk::kIdentExt2);
    info.IdentExt3 = b[blk::kIdentExt3];
    info.Param4 = Get16(b, blk::kFirmware);
    info.TypeDevice = Get16(b, blk::kType);
    const std::uint16_t dv = Get16(b, blk::kDescVersion);
    info.DescriptorVersion = (dv == 0 || dv > 1000) ? 1 : dv;
}

inline bool TakeIdentity(AdcInfo& info, const std::uint8_t* b, const char* version) {
    info.StartADC = 0;
    info.StartDAC = 0;
    TakeReplyIdentity(info, b);
    info.reserved947 = 0;
    std::memset(info.VersionDriver, 0, sizeof info.VersionDriver);
    std::strncpy(info.VersionDriver, version, sizeof info.VersionDriver - 1);
    info.VersionInterface = 0x0004000B;
    std::memset(info.Name, 0, sizeof info.Name);
    std::size_t len = 0;
    while (blk::kName + len < blk::kNameEnd && b[blk::kName + len] != 0)
        ++len;
    const bool terminated = blk::kName + len < blk::kNameEnd;
    if (info.DescriptorVersion >= 2 && terminated && len >= 2 && len <= 15) {
        std::memcpy(info.Name, b + blk::kName, len);
        return true;
    }
    return false;
}

// The rows both families take from the descriptor the same way; at most
// `maxChannels` ADC channels (the descriptor's count when 1 to that).
inline void TakeModuleRows(AdcInfo& i, const std::uint8_t* b, std::uint16_t maxChannels) {
    i.EnableADC = Get16(b, blk::kEnableADC);
    i.EnableDAC = Get16(b, blk::kEnableDAC);
    i.Features = Get16(b, blk::kFeatures);
    i.TypeConnection = kTypeConnectionEthernet;
    const std::uint16_t n = Get16(b, blk::kChannelsADC);
    i.QuantityChannelADC = (n >= 1 && n <= maxChannels) ? n : maxChannels;
    i.QuantityChannelDAC = 1;
    i.ChannelAux = 0;
    i.QuantityChannelADCWork = i.QuantityChannelADC;
    i.Channel = AllChannels(i.QuantityChannelADC);
    if (i.EnableDAC != 0) {
        i.QuantityChannelDACWork = 1;
        i.ChannelDAC = 1;
    }
}

// Positions and words a freshly built block starts from.
inline void ClearPositions(AdcInfo& i) {
    i.BufferADC = i.BufferDAC = 0;
    i.BufferADC64 = i.BufferDAC64 = 0;
    i.Pointer = i.PointerDAC = 0;
    i.reserved760[0] = i.reserved760[1] = 0;
    i.reserved792 = 0;
    ++i.Modify;
    i.DigitalInput = i.DigitalOutput = i.DigitalOutEnable = 0;
    i.Flag = 0;
    i.Error = 0;
}

inline void SetName(AdcInfo& info, const char* name) {
    std::memset(info.Name, 0, sizeof info.Name);
    std::strncpy(info.Name, name, sizeof info.Name - 1);
}

// Volts per count of each channel: the channel's own value when its top four
// bits match the module-wide value, else the module-wide value.
inline float ChannelResolution(float own, float wide) {
    std::uint32_t a, w;
    std::memcpy(&a, &own, 4);
    std::memcpy(&w, &wide, 4);
    return (a >> 28) == (w >> 28) ? own : wide;
}

inline void RecountWork(AdcInfo& info, std::uint32_t adcMask) {
    info.QuantityChannelADCWork = static_cast<std::uint16_t>(CountBits(adcMask));
    info.QuantityChannelDACWork = static_cast<std::uint16_t>(info.ChannelDAC & 1u);
}

// Rows a PutData block may not change (the module's own facts).
inline void KeepDeviceRows(AdcInfo& merged, const AdcInfo& device) {
    merged.EnableADC = device.EnableADC;
    merged.EnableDAC = device.EnableDAC;
    merged.Features = device.Features;
    merged.TypeConnection = device.TypeConnection;
    merged.reserved760[0] = device.reserved760[0];
    merged.reserved760[1] = device.reserved760[1];
    merged.BitsADC = device.BitsADC;
    merged.BitsDAC = device.BitsDAC;
    merged.WordsADC = device.WordsADC;
    merged.WordsDAC = device.WordsDAC;
    merged.QuantityChannelADC = device.QuantityChannelADC;
    merged.QuantityChannelDAC = device.QuantityChannelDAC;
    merged.MaxSizeInterruptADC = device.MaxSizeInterruptADC;
    merged.MaxSizeInterruptDAC = device.MaxSizeInterruptDAC;
    merged.SamplesPerBlockADC = device.SamplesPerBlockADC;
    merged.SamplesPerBlockDAC = device.SamplesPerBlockDAC;
    merged.MaxSamplesPerBlockADC = device.MaxSamplesPerBlockADC;
    merged.MaxSamplesPerBlockDAC = device.MaxSamplesPerBlockDAC;
    merged.MaxBlocksADC = device.MaxBlocksADC;
    merged.MaxBlocksDAC = device.MaxBlocksDAC;
    // Addresses are meaningful only in the process that stored them; one
    // caller's must never reach the other processes.
    merged.BufferADC64 = merged.BufferDAC64 = merged.Command64 = 0;
    merged.BufferADC = merged.BufferDAC = merged.Command = 0;
}

// PutData: the caller's block with the module's rows of the device's block,
// the family's ring sizes and version, the transfer sizes recomputed.
inline AdcInfo MergedData(const AdcInfo& d, const AdcInfo& c, const Family& fam) {
    AdcInfo m = c;
    KeepDeviceRows(m, d);
    m.reserved0 = 0;
    m.Error = 0;
    m.SizeBufferADC = fam.adcRing;
    m.SizeBufferDAC = fam.dacRing;
    m.sizeInterrupt = std::uint32_t{c.BlocksADC} * c.SamplesPerBlockADC;
    m.sizeInterruptDAC = std::uint32_t{c.BlocksDAC} * c.SamplesPerBlockDAC;
    std::memset(m.VersionDriver, 0, sizeof m.VersionDriver);
    std::strncpy(m.VersionDriver, fam.versionText, sizeof m.VersionDriver - 1);
    m.VersionInterface = 0x0004000B;
    return m;
}

inline std::uint16_t Clamp16(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
    return static_cast<std::uint16_t>(v < lo ? lo : (v > hi ? hi : v));
}

inline std::uint16_t BlocksFrom(std::uint16_t v, std::uint16_t cap) {
    if (v == 0)
        v = 1;
    return v > cap ? cap : v;
}

// The settings both families take from a PutInfo block.
inline void TakeCommonSettings(AdcInfo& d, const AdcInfo& c) {
    d.Channel = c.Channel;
    d.ChannelDAC = c.ChannelDAC;
    d.HCPChannel = c.HCPChannel;
    d.ChannelAux = c.ChannelAux;
    d.EnaExtStart = c.EnaExtStart;
    d.EnaExtFreq = c.EnaExtFreq;
    d.EnaExtStartDAC = c.EnaExtStartDAC;
    d.EnaExtFreqDAC = c.EnaExtFreqDAC;
    d.ModeAux1 = c.ModeAux1;
    d.ModeAux2 = c.ModeAux2;
    d.ModeAux3 = c.ModeAux3;
    d.ModeAux4 = c.ModeAux4;
    d.StartValue[0] = c.StartValue[0];
    d.StartValue[1] = c.StartValue[1];
    d.Rate = c.Rate;
    d.RateDAC = c.RateDAC;
    d.DigitalOutput = c.DigitalOutput;
    d.DigitalOutEnable = c.DigitalOutEnable;
    d.FreqADC = c.FreqADC;
    d.FreqADC2 = c.FreqADC2;
    d.FreqADC3 = c.FreqADC3;
    d.ExtOporFreq = c.ExtOporFreq;
    d.FreqDAC = c.FreqDAC;
    d.FreqDAC2 = c.FreqDAC2;
    d.FreqDAC3 = c.FreqDAC3;
    d.FreqDAC4 = c.FreqDAC4;
    d.Atten[0] = c.Atten[0];
    d.AttenFactor[0] = c.AttenFactor[0];
}

inline std::uint16_t ExtFlags(const AdcInfo& i) {
    std::uint16_t f = 0;
    if (i.EnaExtStart)
        f |= 1;
    if (i.EnaExtStartDAC)
        f |= 2;
    if (i.EnaExtFreq)
        f |= 4;
    if (i.EnaExtFreqDAC)
        f |= 8;
    return f;
}

inline void TakeExtFlags(AdcInfo& i, std::uint16_t f) {
    i.EnaExtStart = f & 1;
    i.EnaExtStartDAC = (f >> 1) & 1;
    i.EnaExtFreq = (f >> 2) & 1;
    i.EnaExtFreqDAC = (f >> 3) & 1;
}

}  // namespace knet::profile
