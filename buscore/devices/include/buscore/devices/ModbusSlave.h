#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "buscore/devices/ModbusDevice.h"

// A device found on a line by the device search: the device model plus the bus
// addresses at which it answers and the tables of its channels.
class CModbusSlave : public CModbusDevice {
public:
    // Lists handed out carry at most this many entries (their counts are bytes).
    static constexpr std::size_t kMaxListEntries = 255;

    explicit CModbusSlave(const DeviceIdentity& identity);
    CModbusSlave(const CModbusSlave&) = default;
    CModbusSlave& operator=(const CModbusSlave&) = default;
    ~CModbusSlave() override = default;

    // Takes version, bus addresses, channels, names, line settings, build time
    // and configuration from the images the search read at this device's
    // addresses (ascending address order).
    void ApplyIdentification(const DeviceVersionInfo& version,
                             const std::vector<ConfigurationImage>& images);

    // The main bus address, 0 when none is known.
    std::uint8_t GetFirstAddress() const;
    // The addresses it answers at on the bus (1 to 63), main one first.
    std::uint8_t GetBusAddresses(std::vector<std::uint8_t>& out) const;
    // Where its named channels answer (the address behind its last one); 0
    // when it has none. Past the bus (64, for a device at 63) when it sits
    // too high for them: the device has such channels, but nothing reaches
    // them, and no bus address is listed for them.
    unsigned GetNamedChannelsAddress() const;
    std::uint8_t GetChannelRegisters(std::vector<std::uint16_t>& out) const;
    std::uint8_t GetChannelNames(std::vector<std::string>& out) const;

    // The channel register paired with `address` by list position; 0xFFFF if none.
    std::uint16_t GetChannelRegisterOfAddress(std::uint8_t address) const;
    // For a single-address device, the first channel register above `reg`;
    // 0xFFFF when there is none or the device has several addresses.
    std::uint16_t GetNextChannelRegister(std::uint16_t reg) const;

private:
    std::vector<std::uint16_t> channelRegisters_;
    std::vector<std::uint8_t> busAddresses_;
    unsigned namedChannelsAddress_ = 0;
    std::vector<std::string> names_;
};
