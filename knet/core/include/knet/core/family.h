// The family profile: the constants of one module family and the five hooks
// that translate between the module's 1024-byte descriptor/configuration
// blocks and AdcInfo.
#pragma once

#include <cstdint>

#include "knet/AdcInfo.h"

namespace knet {

struct Family {
    const char* code;  // "E611" / "E622": names of the shared objects
    int counterFlag;   // 1: the expected block counter advances before the comparison
    std::uint16_t adcPortOffset;
    std::uint16_t dacPortOffset;
    std::uint16_t adcBlocks;  // per transfer
    std::uint16_t dacBlocks;
    std::uint16_t samplesPerAdcBlock;
    std::uint16_t samplesPerDacBlock;
    std::uint32_t adcRing;  // samples
    std::uint32_t dacRing;
    const char* versionText;

    // After the first descriptor reply of a connection: 0, or the foreign
    // device type (at least 14) that becomes the device state.
    int (*buildFromDescriptor)(AdcInfo& info, const std::uint8_t* block);
    // A descriptor, configuration or keep-alive reply.
    void (*applyReply)(AdcInfo& info, const std::uint8_t* block);
    // Configuration request (code 18) with the given ADC and DAC words.
    void (*makeConfig)(const AdcInfo& info, std::uint16_t adcWord, std::uint16_t dacWord,
                       std::uint8_t* block);
    // Takes a caller's PutInfo settings: 0, or 3 / 4 for a mask naming a
    // channel the module lacks (nothing taken then).
    int (*takeSettings)(AdcInfo& info, const AdcInfo& caller);
    // PutData: the caller's block replaces the device's, device rows kept.
    void (*mergeData)(AdcInfo& info, const AdcInfo& caller);
};

extern const Family kFamilyE611;
extern const Family kFamilyE622;

// A PutData block checked against what the module can take, before anything
// of it is sent or taken: 0, 3 for the ADC rows, 4 for the DAC rows; `why`
// says what is wrong.
struct BlockCheck {
    int result = 0;
    const char* why = "";
};
BlockCheck CheckDataBlock(const AdcInfo& device, const AdcInfo& caller, const Family& family);

// Helpers shared by both profiles.
std::uint32_t CountBits(std::uint32_t v);
std::uint32_t AllChannels(std::uint32_t n);  // (1 << n) - 1, all ones for 32

// Descriptor and configuration block offsets used by both families.
namespace blk {
inline constexpr std::size_t kCode = 0, kAdcWord = 4, kDacWord = 6, kEnableADC = 8, kEnableDAC = 10,
                             kFeatures = 12, kChannelsADC = 14, kChannelsDAC = 16, kChannel = 20,
                             kChannelDAC = 24, kHCP = 28, kAux = 32, kWorkADC = 36, kWorkDAC = 38,
                             kGains = 40, kPrus = 104, kAtten = 168, kModa = 186, kRate = 188,
                             kRateDAC = 190, kSpbADC = 192, kSpbDAC = 194, kDeviceParam = 196,
                             kDigitalInput = 216, kDigitalOutput = 220, kParam1 = 224, kIdent = 236,
                             kIdentExt = 260, kIdentExt2 = 264, kIdentExt3 = 266, kName = 268,
                             kNameEnd = 300, kFirmware = 300, kType = 304, kDigitalOutEnable = 316,
                             kResADC = 320, kResDAC = 328, kResChannel = 336, kResChannelDAC = 464,
                             kDescVersion = 504;
}  // namespace blk

}  // namespace knet
