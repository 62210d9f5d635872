#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "buscore/modules/DeviceListModule.h"

// Reads each device's descriptor image with function 6 in blocks of 120
// registers: the blocks from register 0 up to the first shorter one. The
// images replace the devices' descriptors. A read that breaks off (a block
// without an answer, an interruption, descriptors that do not end) is a
// failure for that device: its words would describe only some of its
// structures, so the device keeps the descriptors it had.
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
    // Whether the descriptors asked at `address` were read to their end.
    bool ReadWhole(std::uint8_t address) const { return whole_.count(address) != 0; }

private:
    std::map<std::uint8_t, std::vector<std::uint16_t>> descriptors_;
    std::set<std::uint8_t> whole_;
};
