/*
 * Implements the device record: display name, copies of errors and configuration, saved reports,
 * and a map from structure type to where each structure lies in the configuration image.
 * SetConfiguration keeps that map in step with the image: it replaces the image, then walks its
 * structure headers from index 0, so GetStructureLocation answers only for the image last set. The
 * save functions return one message per failed write and skip failures that give no reason.
 */
#include "buscore/devices/ModbusDevice.h"

#include <cstdio>

#include "buscore/config/ConfigFile.h"
#include "buscore/config/ConfigReport.h"

#include "buscore/records/DeviceTypeNames.h"

CModbusDevice::CModbusDevice() : modelName_(DeviceTypeNames::NameOr(0)) {}

std::uint32_t CModbusDevice::GetBaudRate() const {
    return baudRate_;
}

std::string CModbusDevice::GetDisplayName() const {
    char hex[24];
    // Serial 0x1a2b gives "… № 0x1a2b"; 24 bytes hold the at most 16 hex digits of a 64-bit value.
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(identity_.serial));
    return modelName_ + " № 0x" + hex;
}

std::uint32_t CModbusDevice::GetErrors(std::vector<ErrorLogRecord>& out) const {
    out = errors_;
    return static_cast<std::uint32_t>(out.size());
}

void CModbusDevice::GetConfiguration(ConfigurationImage& out) const {
    out.clear();
    out = configuration_;
}

std::vector<std::string> CModbusDevice::SaveConfiguration(const std::string& folder) const {
    std::vector<std::string> problems;
    // Without a configuration nothing is written and the list comes back empty.
    if (configuration_.empty())
        return problems;
    const ConfigFileName name(GetDisplayName());
    std::string why;
    if (SaveConfigImage(name.fileName, configuration_, folder, &why) != 0 && !why.empty())
        problems.push_back(std::move(why));
    // The moved-from string is in an unspecified state, so it is cleared before the report call
    // fills it.
    why.clear();
    if (WriteConfigReport(name.fileName, configuration_, descriptors_, folder, &why) != 0 &&
        !why.empty())
        problems.push_back(std::move(why));
    return problems;
}

std::vector<std::string> CModbusDevice::SaveAddressTable(bool includeType186,
                                                         const std::string& folder) const {
    std::vector<std::string> problems;
    // The register map needs both images; if either is missing nothing is written and nothing
    // reported.
    if (configuration_.empty() || descriptors_.empty())
        return problems;
    const ConfigFileName name(GetDisplayName());
    std::string why;
    if (WriteRegisterMapReport(name.fileName, configuration_, descriptors_, includeType186, folder,
                               &why) != 0 &&
        !why.empty())
        problems.push_back(std::move(why));
    return problems;
}

StructureLocation CModbusDevice::GetStructureLocation(int type) const {
    // lower_bound, not find: only it is sure to give the first of equal keys.
    const auto it = structures_.lower_bound(type);
    if (it == structures_.end() || it->first != type)
        return StructureLocation{0xFFFF, 0};
    return it->second;
}

void CModbusDevice::SetLineSettings(std::uint32_t baudRate, std::uint8_t parity) {
    baudRate_ = baudRate;
    parity_ = parity;
}

void CModbusDevice::SetConfiguration(const ConfigurationImage& image) {
    configuration_ = image;
    RebuildStructureMap();
}

void CModbusDevice::RebuildStructureMap() {
    structures_.clear();
    std::uint16_t index = 0;
    for (;;) {
        const auto header = ReadStructureHeader(configuration_, index);
        // A type of 0xFFFF or a zero length ends the walk; a zero length would otherwise revisit
        // the same index forever.
        if (header.type == 0xFFFF || header.length == 0)
            break;
        // multimap::insert keeps image order among equal types.
        structures_.insert(
            {static_cast<int>(header.type), StructureLocation{index, header.length}});
        const unsigned next = static_cast<unsigned>(index) + header.length;
        // Stops before the index would wrap, e.g. index 0xFFF0 with length 0x20 gives 0x10010.
        if (next > 0xFFFF)
            break;
        index = static_cast<std::uint16_t>(next);
    }
}
