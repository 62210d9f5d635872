#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/devices/DeviceVersionInfo.h"
#include "buscore/records/DeviceIdentity.h"
#include "buscore/records/ErrorLogRecord.h"
#include "buscore/records/ModbusBase.h"

// A value that one thread may change while another reads it (a line's baud rate
// is changed by the caller while the worker times an exchange with it), yet is
// copied with the device.
template <typename T>
class CopyableAtomic {
public:
    CopyableAtomic(T v = T{}) : value_(v) {}
    CopyableAtomic(const CopyableAtomic& o) : value_(o.value_.load()) {}
    CopyableAtomic& operator=(const CopyableAtomic& o) {
        value_.store(o.value_.load());
        return *this;
    }
    CopyableAtomic& operator=(T v) {
        value_.store(v);
        return *this;
    }
    operator T() const { return value_.load(); }

private:
    std::atomic<T> value_;
};

// What the program knows about one device on a line (or about the line's own
// converter: the masters derive from it). No lock of its own besides the log's:
// the owning master's lock guards it.
class CModbusDevice : public CModbusBase {
public:
    CModbusDevice();
    CModbusDevice(const CModbusDevice&) = default;
    CModbusDevice& operator=(const CModbusDevice&) = default;
    ~CModbusDevice() override = default;

    virtual std::uint32_t GetBaudRate() const;
    // Model name, " № 0x" and the serial in lowercase hexadecimal.
    virtual std::string GetDisplayName() const;

    DeviceIdentity GetIdentity() const { return identity_; }
    const std::string& GetModelName() const { return modelName_; }
    std::uint8_t GetParity() const { return parity_; }
    DeviceVersionInfo GetVersionInfo() const { return version_; }
    std::int64_t GetBuildTime() const { return buildTime_; }
    std::uint8_t IsMarked() const { return marked_; }
    std::uint8_t GetFirmwareUpdateResult() const { return firmwareUpdateResult_; }

    // Copies of the error records; returns their number.
    std::uint32_t GetErrors(std::vector<ErrorLogRecord>& out) const;
    void GetConfiguration(ConfigurationImage& out) const;
    const ConfigurationImage& Configuration() const { return configuration_; }
    const DescriptorImage& Descriptors() const { return descriptors_; }
    const ConfigurationImage& NewConfiguration() const { return newConfiguration_; }
    void SetNewConfiguration(const ConfigurationImage& image) { newConfiguration_ = image; }

    // The .dat file and the configuration report into `folder`. One line per
    // file that could not be written, naming it and the cause, for the log.
    std::vector<std::string> SaveConfiguration(const std::string& folder) const;
    // The register map report into `folder` when both images are present; as above.
    std::vector<std::string> SaveAddressTable(bool includeType186, const std::string& folder) const;

    // First structure of `type` in the configuration, {0xFFFF, 0} when absent.
    StructureLocation GetStructureLocation(int type) const;

    // Filled by the search and by the modules' results.
    void SetIdentity(const DeviceIdentity& identity) { identity_ = identity; }
    void SetModelName(const std::string& name) { modelName_ = name; }
    void SetLineSettings(std::uint32_t baudRate, std::uint8_t parity);
    void SetVersionInfo(const DeviceVersionInfo& version) { version_ = version; }
    void SetBuildTime(std::int64_t t) { buildTime_ = t; }
    void SetErrors(std::vector<ErrorLogRecord> records) { errors_ = std::move(records); }
    void SetMarked(std::uint8_t marked) { marked_ = marked; }
    void SetFirmwareUpdateResult(std::uint8_t r) { firmwareUpdateResult_ = r; }
    // Takes the configuration and rebuilds the structure map from it.
    void SetConfiguration(const ConfigurationImage& image);
    void SetDescriptors(const DescriptorImage& image) { descriptors_ = image; }

protected:
    void RebuildStructureMap();

    DeviceIdentity identity_{};
    CopyableAtomic<std::uint32_t> baudRate_{0};  // 0 = unset
    std::uint8_t parity_ = 255;                  // 0 none, 1 odd, 2 even, 255 unset
    std::string modelName_;
    DeviceVersionInfo version_{};
    std::int64_t buildTime_ = 0;
    std::vector<ErrorLogRecord> errors_;
    std::uint8_t marked_ = 0;
    std::uint8_t firmwareUpdateResult_ = 1;  // "ПО не обновлялось"
    ConfigurationImage configuration_;
    DescriptorImage descriptors_;
    ConfigurationImage newConfiguration_;
    std::multimap<int, StructureLocation> structures_;
};
