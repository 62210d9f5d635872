#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/devices/DeviceVersionInfo.h"
#include "buscore/modules/ModbusFunctionModule.h"

// The device search: at every selected address asks for the version record
// (function 69), reads the whole configuration image in blocks of 120 registers
// (function 3) and sends the closing command (function 71). The master turns
// what it collected into slaves (GetFoundIdentities, FillSlave). The log says
// why an address gave nothing, alike on every kind of line: every failed
// exchange at an address where a device sent something, and once at the end
// the addresses where none answered.
class CSlaveFinder : public CModbusFunctionModule {
public:
    static constexpr std::uint16_t kBlock = 120;

    CSlaveFinder();
    ~CSlaveFinder() override = default;

    int FillRequest(ExchangePackage& package) override;
    void OnExchangeInfo(const modbus::diagnostic::CExchangeInfo& info) override;
    void OnResponse(const ExchangePackage& answer) override;
    void FillSlave(CModbusSlave& slave) override;
    void ApplyResult(CModbusDevice& device) override;
    void BeginDevice() override;
    void EndDevice() override;

    // The walk was cut short: the device at the address it stopped at is
    // reported as a finished one is, since its image so far is adopted too.
    void EndInterruptedWalk();

    // Every distinct identity (nonzero type and serial) of the collected images,
    // in identity order; returns their number.
    std::uint32_t GetFoundIdentities(std::vector<DeviceIdentity>& out) const;

    const std::map<std::uint8_t, ConfigurationImage>& Images() const { return images_; }
    const std::map<std::uint8_t, DeviceVersionInfo>& Versions() const { return versions_; }

private:
    // Once per walk: the addresses that stayed silent, as ranges.
    void LogSilentAddresses();

    std::map<std::uint8_t, DeviceVersionInfo> versions_;
    std::vector<std::uint8_t> silent_;    // asked, no device answered
    std::vector<std::uint8_t> answered_;  // gave at least one valid answer
    bool summaryLogged_ = false;
    std::map<std::uint8_t, ConfigurationImage> images_;
};
