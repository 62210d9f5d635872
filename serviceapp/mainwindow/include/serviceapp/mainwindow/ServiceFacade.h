// What the service program asks of the bus core: the facade's operations that
// its windows use, behind an interface so that the window's controller can be
// driven by a fake bus in tests. CModbusWorkFacade passes them to CModbusWork.
// Results and outputs are those of CModbusWork.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/devices/DeviceVersionInfo.h"
#include "buscore/records/DeviceIdentity.h"
#include "buscore/records/ErrorLogRecord.h"
#include "buscore/records/LineDevice.h"
#include "buscore/records/ModbusBase.h"

// Only declared here: the facade holds CModbusWork through a unique_ptr, so the full type is
// needed only where the facade's constructors and destructor are defined.
class CModbusWork;

// Each operation answers with an int status and hands data back through its reference arguments.
// The operations fall into groups by what they name: the bus core as a whole, one master given as
// a DeviceIdentity, one device given as a LineDevice, or a set of LineDevice entries.
class IServiceFacade {
public:
    // Virtual, so that an owner holding only an IServiceFacade pointer, such as a unique_ptr to
    // the interface, destroys the real facade or a test fake in full.
    virtual ~IServiceFacade() = default;

    virtual int Start() = 0;
    virtual int Stop() = 0;
    // The type passed here names a line work. GetHigherBaudRate and GetLowerBaudRate take the same
    // kind of value, and GetHigherBaudRate answers -1 for a type that has no such work.
    virtual int AddWork(std::int32_t type) = 0;
    virtual int RemoveWork(std::int32_t type) = 0;

    virtual int GetMasterCount(std::uint32_t& count) = 0;
    // Fills both the list and the count in one call; GetMasterCount gives the count alone.
    virtual int GetMasters(std::vector<DeviceIdentity>& masters, std::uint32_t& count) = 0;
    virtual int TakeLog(std::vector<LogEntry>& out) = 0;
    virtual int GetProgress(std::uint32_t& percent) = 0;

    // On one master.
    virtual int StartSlaveSearch(const DeviceIdentity& master) = 0;
    virtual int GetSlaves(const DeviceIdentity& master, std::vector<DeviceIdentity>& slaves) = 0;
    virtual int GetProcessKind(const DeviceIdentity& master, std::uint8_t& kind) = 0;
    virtual int GetProcessState(const DeviceIdentity& master, std::uint8_t& state) = 0;
    virtual int InterruptProcess(const DeviceIdentity& master) = 0;
    // OpenMaster and CloseMaster act on one line. After an open fails, GetOpenFailure can give the
    // reason in words.
    virtual int OpenMaster(const DeviceIdentity& master) = 0;
    virtual int CloseMaster(const DeviceIdentity& master) = 0;
    virtual int IsMasterActive(const DeviceIdentity& master, std::uint8_t& active) = 0;
    // Why the line's last open failed; empty when the line cannot tell.
    virtual int GetOpenFailure(const DeviceIdentity& master, std::string& why) = 0;
    virtual int TakeActivationChanged(const DeviceIdentity& master, std::uint8_t& changed) = 0;
    virtual int RestoreBaudRate(const DeviceIdentity& master) = 0;

    // On one device of a line (a line's own entry: {line, line}). The line
    // names which device is meant: another line may hold a device of the same
    // type and serial.
    virtual int GetDeviceName(const LineDevice& device, std::string& name) = 0;
    virtual int GetDeviceBaudRate(const LineDevice& device, std::int32_t& baud) = 0;
    virtual int GetDeviceParity(const LineDevice& device, std::uint8_t& parity) = 0;
    virtual int GetDeviceProgress(const LineDevice& device, std::int32_t& percent) = 0;
    virtual int GetDeviceVersion(const LineDevice& device, DeviceVersionInfo& version) = 0;
    virtual int GetDeviceBuildTime(const LineDevice& device, std::int64_t& unixTime) = 0;
    virtual int GetDeviceChannelNames(const LineDevice& device,
                                      std::vector<std::string>& names) = 0;
    virtual int GetDeviceBusAddresses(const LineDevice& device,
                                      std::vector<std::uint8_t>& addresses) = 0;
    virtual int GetDeviceFirstBusAddress(const LineDevice& device, std::uint8_t& address) = 0;
    // Reads the mark that MarkDevice sets or clears. The flag comes back in a byte rather than a
    // bool, as with the other yes/no outputs here (IsMasterActive, TakeActivationChanged).
    virtual int IsDeviceMarked(const LineDevice& device, std::uint8_t& marked) = 0;
    virtual int GetDeviceErrors(const LineDevice& device, std::vector<ErrorLogRecord>& records) = 0;
    // GetDeviceConfiguration and SetDeviceConfiguration move a whole ConfigurationImage for one
    // device. SetDeviceConfiguration takes the image by const reference, so the caller's image
    // cannot be changed through it.
    virtual int GetDeviceConfiguration(const LineDevice& device, ConfigurationImage& image) = 0;
    virtual int SetDeviceConfiguration(const LineDevice& device,
                                       const ConfigurationImage& image) = 0;

    // On one master or its line work.
    virtual int RestartConverter(const DeviceIdentity& master) = 0;
    // The baud rate is a plain int here and in the master calls below, while GetDeviceBaudRate
    // reports a device's rate into an int32_t.
    virtual int SetBaudRate(const DeviceIdentity& master, int baud) = 0;
    // The next entry of the line work's baud table; -1 without such a work.
    virtual int GetHigherBaudRate(std::int32_t type, int baud) = 0;
    // Takes no output argument, so its answer is the returned int itself, as with
    // GetHigherBaudRate.
    virtual int GetLowerBaudRate(std::int32_t type, int baud) = 0;
    virtual int StartAddressInitialization(const DeviceIdentity& master, int baud) = 0;
    virtual int GetInitializedDeviceCount(const DeviceIdentity& master, std::uint32_t& count) = 0;
    virtual int StartRegisterReading(const DeviceIdentity& master) = 0;
    virtual int StartLineDiagnostics(const DeviceIdentity& master) = 0;
    virtual int StartLineSynchronizationDiagnostics(const DeviceIdentity& master) = 0;
    virtual int StartNetSynchronizationDiagnostics(const DeviceIdentity& master) = 0;
    virtual int StartDataQualityDiagnostics(const DeviceIdentity& master) = 0;

    // On a set of devices, each reached on the line its entry names.
    virtual int StartErrorReading(const std::vector<LineDevice>& devices) = 0;
    // Acts on a single device even though it sits among the set operations. `on` selects whether
    // the mark is set or cleared, and IsDeviceMarked reads it back.
    virtual int MarkDevice(const LineDevice& device, bool on) = 0;
    virtual int StartRestart(const std::vector<LineDevice>& devices) = 0;
    virtual int StartDescriptionReading(const std::vector<LineDevice>& devices) = 0;
    virtual int StartConfigurationWrite(const std::vector<LineDevice>& devices) = 0;
    // The folder is passed as a path string. Only the listed devices take part, each reached on
    // the line its entry names.
    virtual int StartFirmwareUpdate(const std::vector<LineDevice>& devices,
                                    const std::string& folder) = 0;
    // Writes into `folder` for the listed devices. Unlike SaveAddressTables, its declaration
    // promises no count of written files, only the status.
    virtual int SaveConfigurations(const std::vector<LineDevice>& devices,
                                   const std::string& folder) = 0;
    // The number of address tables written into `folder`; -1 when the bus
    // core does not run.
    virtual int SaveAddressTables(const std::vector<LineDevice>& devices, bool includeType186,
                                  const std::string& folder) = 0;
};

// The real bus core.
class CModbusWorkFacade final : public IServiceFacade {
public:
    // The facade with the converter watchers of this machine.
    CModbusWorkFacade();
    // Takes ownership of a bus core built by the caller, for example a test. The default
    // constructor builds its own with this machine's converter watchers.
    explicit CModbusWorkFacade(std::unique_ptr<CModbusWork> work);
    // Declared here and defined out of line, where CModbusWork is a complete type, so that the
    // unique_ptr member can destroy it.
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
    int GetOpenFailure(const DeviceIdentity& master, std::string& why) override;
    int TakeActivationChanged(const DeviceIdentity& master, std::uint8_t& changed) override;
    int RestoreBaudRate(const DeviceIdentity& master) override;
    int GetDeviceName(const LineDevice& device, std::string& name) override;
    int GetDeviceBaudRate(const LineDevice& device, std::int32_t& baud) override;
    int GetDeviceParity(const LineDevice& device, std::uint8_t& parity) override;
    int GetDeviceProgress(const LineDevice& device, std::int32_t& percent) override;
    int GetDeviceVersion(const LineDevice& device, DeviceVersionInfo& version) override;
    int GetDeviceBuildTime(const LineDevice& device, std::int64_t& unixTime) override;
    int GetDeviceChannelNames(const LineDevice& device, std::vector<std::string>& names) override;
    int GetDeviceBusAddresses(const LineDevice& device,
                              std::vector<std::uint8_t>& addresses) override;
    int GetDeviceFirstBusAddress(const LineDevice& device, std::uint8_t& address) override;
    int IsDeviceMarked(const LineDevice& device, std::uint8_t& marked) override;
    int GetDeviceErrors(const LineDevice& device, std::vector<ErrorLogRecord>& records) override;
    int GetDeviceConfiguration(const LineDevice& device, ConfigurationImage& image) override;
    int SetDeviceConfiguration(const LineDevice& device, const ConfigurationImage& image) override;
    int RestartConverter(const DeviceIdentity& master) override;
    int SetBaudRate(const DeviceIdentity& master, int baud) override;
    int GetHigherBaudRate(std::int32_t type, int baud) override;
    int GetLowerBaudRate(std::int32_t type, int baud) override;
    int StartAddressInitialization(const DeviceIdentity& master, int baud) override;
    int GetInitializedDeviceCount(const DeviceIdentity& master, std::uint32_t& count) override;
    int StartRegisterReading(const DeviceIdentity& master) override;
    int StartLineDiagnostics(const DeviceIdentity& master) override;
    int StartLineSynchronizationDiagnostics(const DeviceIdentity& master) override;
    int StartNetSynchronizationDiagnostics(const DeviceIdentity& master) override;
    int StartDataQualityDiagnostics(const DeviceIdentity& master) override;
    int StartErrorReading(const std::vector<LineDevice>& devices) override;
    int MarkDevice(const LineDevice& device, bool on) override;
    int StartRestart(const std::vector<LineDevice>& devices) override;
    int StartDescriptionReading(const std::vector<LineDevice>& devices) override;
    int StartConfigurationWrite(const std::vector<LineDevice>& devices) override;
    int StartFirmwareUpdate(const std::vector<LineDevice>& devices,
                            const std::string& folder) override;
    int SaveConfigurations(const std::vector<LineDevice>& devices,
                           const std::string& folder) override;
    int SaveAddressTables(const std::vector<LineDevice>& devices, bool includeType186,
                          const std::string& folder) override;

private:
    // Owned for the facade's whole life. Work() dereferences it without a check, so the facade
    // needs a non-null core from either constructor.
    std::unique_ptr<CModbusWork> work_;
};
