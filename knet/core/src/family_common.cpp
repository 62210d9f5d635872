#include <algorithm>
#include <bit>

#include "knet/core/family.h"

namespace knet {

std::uint32_t CountBits(std::uint32_t v) {
    return static_cast<std::uint32_t>(std::popcount(v));
}

std::uint32_t AllChannels(std::uint32_t n) {
    return n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u);
}

BlockCheck CheckDataBlock(const AdcInfo& device, const AdcInfo& caller, const Family& family) {
    // Every process streams with the block the last PutData left, and splits
    // the samples by its channel count: a block the module cannot run with
    // would stop the stream for all of them.
    const auto limit = [](std::uint16_t channels) {
        return std::uint64_t{1} << std::min<std::uint16_t>(channels, 32);
    };
    if (caller.Channel == 0)
        return {3, "it enables no ADC channel"};
    if (caller.Channel >= limit(device.QuantityChannelADC) ||
        caller.HCPChannel >= limit(device.QuantityChannelADC))
        return {3, "it names an ADC channel the module lacks"};
    if (caller.QuantityChannelADCWork != CountBits(caller.Channel))
        return {3, "its count of working ADC channels does not match its channel mask"};
    if (caller.BlocksADC == 0 || caller.BlocksADC > family.adcBlocks)
        return {3, "its ADC blocks per transfer are not 1 to the module's most"};
    // The high byte of the mode word is no setting of the module: while it is
    // set the driver refuses to start or stop the module.
    if ((caller.ModaADC & 0xFF00) != (device.ModaADC & 0xFF00))
        return {3,
                "it changes the high byte of ModaADC, which would leave the module unable "
                "to start or stop"};
    if (caller.ChannelDAC >= limit(device.QuantityChannelDAC))
        return {4, "it names a DAC channel the module lacks"};
    if (caller.QuantityChannelDACWork != CountBits(caller.ChannelDAC))
        return {4, "its count of working DAC channels does not match its channel mask"};
    if (caller.BlocksDAC == 0 || caller.BlocksDAC > family.dacBlocks)
        return {4, "its DAC blocks per transfer are not 1 to the module's most"};
    return {};
}

}  // namespace knet
