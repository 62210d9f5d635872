/*
 * Turns the configuration images read by the device search into the slave's bus addresses, channel
 * registers, channel names, line settings and configuration, and hands those lists out capped at
 * 255 entries. ApplyIdentification clears each list before filling it, so calling it again
 * replaces rather than appends; until it runs the lists are empty. GetChannelRegisterOfAddress
 * pairs the address list and the register list by position.
 */
#include "buscore/devices/ModbusSlave.h"

#include <algorithm>

#include "buscore/records/DeviceTypeNames.h"

namespace {

// Bus addresses a device can answer at; anything else in an image is ignored.
bool IsBusAddress(unsigned address) {
    return address >= 1 && address <= 63;
}

template <typename T>
std::uint8_t HandOut(const std::vector<T>& list, std::vector<T>& out) {
    // The count is returned as a byte, hence the cap: 300 entries hand out the first 255 and
    // return 255.
    const std::size_t n = std::min(list.size(), CModbusSlave::kMaxListEntries);
    out.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<std::uint8_t>(n);
}

}  // namespace

CModbusSlave::CModbusSlave(const DeviceIdentity& identity) {
    identity_ = identity;
    // For an unknown type the model name set by the base constructor stays.
    if (auto name = DeviceTypeNames::Find(identity.type))
        modelName_ = *name;
}

void CModbusSlave::ApplyIdentification(const DeviceVersionInfo& version,
                                       const std::vector<ConfigurationImage>& images) {
    version_ = version;

    busAddresses_.clear();
    namedChannelsAddress_ = 0;
    for (const auto& image : images) {
        // Only images whose type and serial match this device give addresses; the channel names
        // and registers below are taken from every image.
        if (GetDeviceTypeCode(image) != static_cast<std::uint32_t>(identity_.type) ||
            GetSerialNumber(image) != identity_.serial) {
            continue;
        }
        // Only the low byte is kept; a value outside 1..63 adds no address.
        const unsigned address = GetBusAddress(image) & 0xFF;
        if (IsBusAddress(address))
            busAddresses_.push_back(static_cast<std::uint8_t>(address));
    }

    names_.clear();
    channelRegisters_.clear();
    for (const auto& image : images) {
        for (auto& name : CollectChannelNames(image))
            names_.push_back(std::move(name));
        for (auto reg : CollectChannelRegisters(image))
            channelRegisters_.push_back(reg);
    }
    // With no images only the version and the cleared lists change; line settings, build time and
    // configuration keep their old values.
    if (images.empty())
        return;

    const ConfigurationImage& first = images.front();
    const auto extraNames = CollectNames(first);
    for (const auto& name : extraNames)
        names_.push_back(name);
    // Named channels answer at the address behind the last one, which is a
    // bus address only up to 63: past it they are kept apart, not dropped.
    if (!extraNames.empty() && !busAddresses_.empty()) {
        namedChannelsAddress_ = static_cast<unsigned>(busAddresses_.back()) + 1;
        if (IsBusAddress(namedChannelsAddress_))
            busAddresses_.push_back(static_cast<std::uint8_t>(namedChannelsAddress_));
    }

    // A nonzero RS-485 rate is applied after the CAN rate and so wins when both are set; the CAN
    // rate leaves parity unset (255).
    if (const std::uint32_t can = GetCanRate(first); can > 0) {
        baudRate_ = can * 1000;
        parity_ = 255;
    }
    if (const std::uint32_t baud = GetRs485BaudRate(first); baud > 0) {
        baudRate_ = baud;
        parity_ = static_cast<std::uint8_t>(GetRs485Parity(first) & 0xFF);
    }
    buildTime_ = static_cast<std::int64_t>(::GetBuildTime(first));
    // Also rebuilds the structure map from the first image.
    SetConfiguration(first);
}

std::uint8_t CModbusSlave::GetFirstAddress() const {
    return busAddresses_.empty() ? 0 : busAddresses_.front();
}

std::uint8_t CModbusSlave::GetBusAddresses(std::vector<std::uint8_t>& out) const {
    return HandOut(busAddresses_, out);
}

unsigned CModbusSlave::GetNamedChannelsAddress() const {
    return namedChannelsAddress_;
}

std::uint8_t CModbusSlave::GetChannelRegisters(std::vector<std::uint16_t>& out) const {
    return HandOut(channelRegisters_, out);
}

std::uint8_t CModbusSlave::GetChannelNames(std::vector<std::string>& out) const {
    return HandOut(names_, out);
}

std::uint16_t CModbusSlave::GetChannelRegisterOfAddress(std::uint8_t address) const {
    const auto it = std::find(busAddresses_.begin(), busAddresses_.end(), address);
    if (it == busAddresses_.end())
        return 0xFFFF;
    const auto pos = static_cast<std::size_t>(it - busAddresses_.begin());
    // An address whose position lies beyond the register list has no register.
    return pos < channelRegisters_.size() ? channelRegisters_[pos] : 0xFFFF;
}

std::uint16_t CModbusSlave::GetNextChannelRegister(std::uint16_t reg) const {
    if (busAddresses_.size() >= 2)
        return 0xFFFF;
    // Returns the first register in list order that exceeds reg, e.g. {10,20,30} and reg 15 give
    // 20.
    for (auto r : channelRegisters_) {
        if (r > reg)
            return r;
    }
    return 0xFFFF;
}
