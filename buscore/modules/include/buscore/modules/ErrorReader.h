#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "buscore/modules/DeviceListModule.h"
#include "buscore/records/ErrorLogRecord.h"

// Reads each device's error log out of its flash (function 68), record by
// record: the first region from its start until a record fails its check, then
// the second region likewise. The records go to the device objects, sorted by
// entry number.
class CErrorReader : public CDeviceListModule {
public:
    static constexpr std::uint32_t kFirstRegion = 0x2018'0000;
    static constexpr std::uint32_t kSecondRegion = 0x2019'0000;
    static constexpr std::uint32_t kLogEnd = 0x201A'0000;  // one past the second region
    static constexpr std::uint32_t kRecordSize = 64;

    explicit CErrorReader(const std::vector<CModbusDevice*>& devices);
    ~CErrorReader() override = default;

    void OnResponse(const ExchangePackage& answer) override;
    int GetDeviceProgress(const DeviceIdentity& identity) override;
    int GetProgress() override;
    void ApplyResult(CModbusDevice& device) override;
    void BeginDevice() override;
    void EndDevice() override;

    // Records by the address they were asked at, in reading order.
    const std::map<std::uint8_t, std::vector<ErrorLogRecord>>& Records() const { return records_; }

private:
    void RequestRecord();
    // Share of the current device's log read so far, 0..1.
    double DeviceShare() const;

    std::map<std::uint8_t, std::vector<ErrorLogRecord>> records_;
    // Read by the callers' progress queries while the worker moves it.
    std::atomic<std::uint32_t> readAddress_{kFirstRegion};
};
