// What the service program asks of the bus core: the facade's operations that
// its windows use, behind an interface so that the window's controller can be
// driven by a fake bus in tests. CModbusWorkFacade passes them to CModbusWork.
// Results and outputs are those of CModbusWork.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "buscore/devices/DeviceVersionInfo.h"
#include "buscore/records/DeviceIdentity.h"
#include "buscore/records/ModbusBase.h"

class CModbusWork;

class IServiceFacade {
public:
    virtual ~IServiceFacade() = default;

    virtual int Start() = 0;
    virtual int Stop() = 0;
    virtual int AddWork(std::int32_t type) = 0;
    virtual int RemoveWork(std::int32_t type) = 0;

    virtual int GetMasterCount(std::uint32_t& count) = 0;
    virtual int GetMasters(std::vector<DeviceIdentity>& masters, std::uint32_t& count) = 0;
    virtual int TakeLog(std::vector<LogEntry>& out) = 0;
    virtual int GetProgress(std::uint32_t& percent) = 0;

    // On one master.
    virtual int StartSlaveSearch(const DeviceIdentity& master) = 0;
    virtual int GetSlaves(const DeviceIdentity& master, std::vector<DeviceIdentity>& slaves) = 0;
    virtual int GetProcessKind(const DeviceIdentity& master, std::uint8_t& kind) = 0;
    virtual int GetProcessState(const DeviceIdentity& master, std::uint8_t& state) = 0;
    virtual int InterruptProcess(const DeviceIdentity& master) = 0;
    virtual int OpenMaster(const DeviceIdentity& master) = 0;
    virtual int CloseMaster(const DeviceIdentity& master) = 0;
    virtual int IsMasterActive(const DeviceIdentity& master, std::uint8_t& active) = 0;
    virtual int TakeActivationChanged(const DeviceIdentity& master, std::uint8_t& changed) = 0;
    virtual int RestoreBaudRate(const DeviceIdentity& master) = 0;

    // On one device (or a master's own identity).
    virtual int GetDeviceName(const DeviceIdentity& device, std::string& name) = 0;
    virtual int GetDeviceBaudRate(const DeviceIdentity& device, std::int32_t& baud) = 0;
    virtual int GetDeviceParity(const DeviceIdentity& device, std::uint8_t& parity) = 0;
    virtual int GetDeviceProgress(const DeviceIdentity& device, std::int32_t& percent) = 0;
    virtual int GetDeviceVersion(const DeviceIdentity& device, DeviceVersionInfo& version) = 0;
    virtual int GetDeviceBuildTime(const DeviceIdentity& device, std::int64_t& unixTime) = 0;
    virtual int GetDeviceChannelNames(const DeviceIdentity& device,
                                      std::vector<std::string>& names) = 0;
    virtual int GetDeviceBusAddresses(const DeviceIdentity& device,
                                      std::vector<std::uint8_t>& addresses) = 0;
    virtual int GetDeviceFirstBusAddress(const DeviceIdentity& device, std::uint8_t& address) = 0;
};

// The real bus core.
class CModbusWorkFacade final : public IServiceFacade {
public:
    // The facade with the converter watchers of this machine.
    CModbusWorkFacade();
    explicit CModbusWorkFacade(std::unique_ptr<CModbusWork> work);
    ~CModbusWorkFacade() override;

    // For the windows and the bridge that use operations not listed here.
    CModbusWork& Work() { return *work_; }

    int Start() override;
    int Stop() override;
    int AddWork(std::int32_t type) override;
    int RemoveWork(std::int32_t type) override;
    int GetMasterCount(std::uint32_t& count) override;
    int GetMasters(std::vector<DeviceIdentity>& masters, std::uint32_t& count) override;
    int TakeLog(std::vector<LogEntry>& out) override;
    int GetProgress(std::uint32_t& percent) override;
    int StartSlaveSearch(const DeviceIdentity& master) override;
    int GetSlaves(const DeviceIdentity& master, std::vector<DeviceIdentity>& slaves) override;
    int GetProcessKind(const DeviceIdentity& master, std::uint8_t& kind) override;
    int GetProcessState(const DeviceIdentity& master, std::uint8_t& state) override;
    int InterruptProcess(const DeviceIdentity& master) override;
    int OpenMaster(const DeviceIdentity& master) override;
    int CloseMaster(const DeviceIdentity& master) override;
    int IsMasterActive(const DeviceIdentity& master, std::uint8_t& active) override;
    int TakeActivationChanged(const DeviceIdentity& master, std::uint8_t& changed) override;
    int RestoreBaudRate(const DeviceIdentity& master) override;
    int GetDeviceName(const DeviceIdentity& device, std::string& name) override;
    int GetDeviceBaudRate(const DeviceIdentity& device, std::int32_t& baud) override;
    int GetDeviceParity(const DeviceIdentity& device, std::uint8_t& parity) override;
    int GetDeviceProgress(const DeviceIdentity& device, std::int32_t& percent) override;
    int GetDeviceVersion(const DeviceIdentity& device, DeviceVersionInfo& version) override;
    int GetDeviceBuildTime(const DeviceIdentity& device, std::int64_t& unixTime) override;
    int GetDeviceChannelNames(const DeviceIdentity& device,
                              std::vector<std::string>& names) override;
    int GetDeviceBusAddresses(const DeviceIdentity& device,
                              std::vector<std::uint8_t>& addresses) override;
    int GetDeviceFirstBusAddress(const DeviceIdentity& device, std::uint8_t& address) override;

private:
    std::unique_ptr<CModbusWork> work_;
};
