// Arbitrary words as configuration and descriptor images: every reader must
// stay inside them and finish.
#include <cstddef>
#include <cstdint>
#include <span>

#include "buscore/config/ConfigReport.h"
#include "buscore/config/ConfigurationImage.h"
#include "buscore/config/ParamDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // At least the split byte and one more byte are needed.
    if (size < 2)
        return 0;
    // The first byte chooses where the configuration ends and the descriptors begin.
    const std::size_t words = (size - 1) / 2;
    // The split falls in 0..words. For example, size 9 gives 4 words, and data[0] = 13 gives 13 %
    // 5 = 3 configuration words and 1 descriptor word.
    const std::size_t split = words == 0 ? 0 : data[0] % (words + 1);
    std::vector<std::uint16_t> all(words);
    for (std::size_t i = 0; i < words; ++i)
        all[i] = static_cast<std::uint16_t>(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
    const ConfigurationImage image(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(split));
    const DescriptorImage descriptors(all.begin() + static_cast<std::ptrdiff_t>(split), all.end());

    // volatile keeps the compiler from discarding reader calls whose results are otherwise unused.
    volatile std::uint64_t sink = 0;
    for (const auto* img : {&image, &descriptors}) {
        const auto& i = *img;
        sink = sink + GetDeviceTypeCode(i) + GetSerialNumber(i) +
               static_cast<std::uint32_t>(GetBuildTime(i)) + GetBusAddress(i) + GetCanRate(i) +
               GetCanTime(i) + GetCanOffset(i) + GetCanSyncState(i) + GetRs485BaudRate(i) +
               GetRs485Parity(i) + GetRs485Time(i) + GetPowerQuality(i) + GetDataQuality(i) +
               GetSyncQuality(i) + GetSensorState(i) + GetGpsState(i) + GetGpsTime(i) +
               GetPpsOffset(i) + GetGpsSatellites(i) + GetPtpState(i) + GetPtpTime(i) +
               GetPtpOffset(i) + GetPtpSyncState(i) + GetPtpNetworkDelay(i);
        const float f = GetSavedPwmDuty(i) + GetCurrentPwmDuty(i) + GetTemperature(i);
        // f == f is false only for NaN, so arbitrary float bits are folded in without relying on
        // their value.
        sink = sink + static_cast<std::uint64_t>(f == f);
        std::array<std::uint16_t, 16> id{};
        std::array<std::uint16_t, 10> rs{};
        sink = sink + static_cast<std::uint64_t>(FindIdentificationStructure(i, id) + 1) +
               static_cast<std::uint64_t>(FindRs485InterfaceStructure(i, rs) + 1);
        sink = sink + CollectChannelNames(i).size() + CollectNames(i).size() +
               CollectChannelRegisters(i).size();
        for (std::uint16_t type : {std::uint16_t{0}, std::uint16_t{208}, std::uint16_t{0x3FF}}) {
            // The cursor starts from the first input byte, so searches also begin mid-image. It is
            // reset before FindStructure so both searches start from the same word.
            std::uint16_t cursor = static_cast<std::uint16_t>(data[0]);
            sink = sink + FindStructureFrom(i, type, cursor);
            cursor = static_cast<std::uint16_t>(data[0]);
            const StructureLocation where = FindStructure(i, type, cursor);
            sink = sink + StructureBytes(i, where).size() + ReadStructureHeader(i, cursor).length;
        }
        // A field of any type at any offset, as the diagnostics ask for them.
        const auto type = static_cast<std::uint16_t>(data[0] * 4u);
        const auto offset = static_cast<std::uint16_t>(data[0] % 40u);
        sink = sink + GetStructureField(i, type, offset) + GetStructureField64(i, type, offset) +
               GetStructureField64(i, type, 0xFFFF);
        sink = sink + static_cast<std::uint64_t>(GetStatusFloat(i, offset) != 0.0f);
        sink = sink + ImageText(i, data[0], 32).size();
    }
    // Both reports get the raw, possibly inconsistent pair of images.
    sink = sink + BuildConfigReport("f", image, descriptors).Document().size();
    sink = sink + BuildRegisterMapReport("f", image, descriptors, true).Document().size();

    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    for (unsigned type = 0; type < 32; ++type) {
        // Each of 32 type codes is formatted against the whole byte span, with its second half as
        // the value bytes.
        sink = sink + FormatParamValue(bytes, bytes.subspan(bytes.size() / 2), type).size();
        sink = sink + FormatParamText(bytes, type).size();
    }
    sink = sink + ParamDescriptorSize(bytes);
    (void)sink;
    return 0;
}
