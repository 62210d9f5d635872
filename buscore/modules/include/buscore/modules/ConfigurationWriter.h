#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/devices/LineAddresses.h"
#include "buscore/modules/DeviceListModule.h"

// Writes each device's new configuration (CModbusDevice::SetNewConfiguration)
// over the configuration read from it: only the structures that differ, each
// opened, written and committed with a check word (function 16), from the
// lowest register up, and a change of the bus address last of all, its commit
// sent to the new address.
//
// The writer works on copies of the two images (TakeImages, under the lock
// that guards the devices), so it never changes a device object; the devices
// keep the configuration read before the write and the new one.
//
// A device whose new bus address (or a further address that moves along with
// it) is one another device of the line answers at, or lies past the bus, is
// not written at all: two devices at one address would both be lost to the
// line, and what answers at a further address past 63 would be lost.
class CConfigurationWriter : public CDeviceListModule {
public:
    struct DeviceImages {
        const CModbusDevice* device = nullptr;
        std::uint64_t serial = 0;
        ConfigurationImage configuration;
        ConfigurationImage newConfiguration;
    };

    static constexpr std::uint32_t kAnswerTimeoutMs = 5000;
    static constexpr double kAddressCommitPauseMs = 1000;
    // The byte count of a function-16 request is one byte.
    static constexpr std::uint16_t kMaxWriteWords = 127;

    // Copies of the devices' images; call it under the lock that guards them.
    static std::vector<DeviceImages> TakeImages(const std::vector<CModbusDevice*>& devices);

    // `line`: where the line's devices answer (CModbusMaster::CopyLineAddresses).
    CConfigurationWriter(const std::vector<CModbusDevice*>& devices,
                         std::vector<DeviceImages> images, CLineAddresses line = {});
    ~CConfigurationWriter() override = default;

    int FillRequest(ExchangePackage& package) override;
    void OnResponse(const ExchangePackage& answer) override;
    int GetDeviceProgress(const DeviceIdentity& identity) override;
    int GetProgress() override;
    // Changes no device; notes a write that an interruption leaves unfinished.
    void ApplyResult(CModbusDevice& device) override;
    // The device being written, and every later one the write had not
    // reached, get their line: nothing of a device goes unsaid.
    void EndInterrupted() override;
    void BeginDevice() override;
    void EndDevice() override;

    // The check word of a commit: CRC-16/MODBUS over the serial number (8
    // bytes, least significant first), bytes 0..5 of the structure with word 2
    // set to 3, and its bytes from 8 to the end (words little-endian).
    static std::uint16_t CheckWord(std::uint64_t serial,
                                   const std::vector<std::uint16_t>& structure);

    // The structures of `configuration` that `newConfiguration` changes, by word
    // offset in `configuration`, with their words from `newConfiguration`.
    // Words 4 and 5 of a channel structure (its live value) are no change and
    // keep the words of `configuration`, what the device holds.
    static std::map<std::uint16_t, std::vector<std::uint16_t>> ComputeChanges(
        const ConfigurationImage& configuration, const ConfigurationImage& newConfiguration);
    // The identification structure of `configuration` with the bus address of
    // `newConfiguration`, by its offset; empty when the address stays.
    static std::map<std::uint16_t, std::vector<std::uint16_t>> ComputeAddressChange(
        const ConfigurationImage& configuration, const ConfigurationImage& newConfiguration);

private:
    enum class Step { Open, Write, Commit };
    enum class Outcome { None, Unchanged, Writing, Written, Refused };

    void Prepare(Step step);
    bool IsAddressChange() const;
    std::uint8_t NewAddress() const;
    // The next change after a commit, or the address change, or the end.
    void AfterCommit();
    bool RefuseOversized();
    // Refuses (and logs) a device whose new address, or a further one that
    // moves along, another device answers at or lies past the bus.
    bool RefuseTakenAddress(const DeviceImages& images);
    std::string WrittenSoFar() const;
    int CommittedPercent() const;

    std::map<std::uint8_t, DeviceImages> images_;
    CLineAddresses line_;
    std::map<std::uint16_t, std::vector<std::uint16_t>> changes_;
    std::map<std::uint16_t, std::vector<std::uint16_t>>::const_iterator change_;
    bool addressChange_ = false;
    Step step_ = Step::Open;
    std::size_t committed_ = 0;
    std::size_t planned_ = 0;
    Outcome outcome_ = Outcome::None;
    // Read by the callers' progress queries.
    std::atomic<double> deviceProgress_{0};
    // Per entered address: the device's percent once it is left, else -1.
    std::map<std::uint8_t, std::atomic<int>> finalPercent_;
};
