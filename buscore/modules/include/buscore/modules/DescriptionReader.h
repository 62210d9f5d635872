#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "buscore/modules/DeviceListModule.h"

// Reads each device's descriptor image with function 6 in blocks of 120
// registers: the blocks from register 0 up to the first shorter one. The
// images replace the devices' descriptors.
class CDescriptionReader : public CDeviceListModule {
public:
    static constexpr std::uint16_t kBlock = 120;

    explicit CDescriptionReader(const std::vector<CModbusDevice*>& devices);
    ~CDescriptionReader() override = default;

    void OnResponse(const ExchangePackage& answer) override;
    void ApplyResult(CModbusDevice& device) override;
    void BeginDevice() override;
    void EndDevice() override;

    // Words by the address they were asked at.
    const std::map<std::uint8_t, std::vector<std::uint16_t>>& Descriptors() const {
        return descriptors_;
    }

private:
    std::map<std::uint8_t, std::vector<std::uint16_t>> descriptors_;
};
