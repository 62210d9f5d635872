#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "buscore/modules/DeviceListModule.h"

// Switches the marker (the highlighting) of each device on or off with
// function 32 and records the state in the device objects of those that
// answered.
class CDeviceMarker : public CDeviceListModule {
public:
    CDeviceMarker(const std::vector<CModbusDevice*>& devices, bool on);
    ~CDeviceMarker() override = default;

    void OnResponse(const ExchangePackage& answer) override;
    // A device that did not answer keeps the state it had: nothing says that
    // its marker changed.
    void ApplyResult(CModbusDevice& device) override;
    void BeginDevice() override;
    void EndDevice() override;

private:
    const std::uint8_t state_;
    std::set<std::uint8_t> answered_;
};
