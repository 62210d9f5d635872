/*
 * Puts a CModbusWork behind the service facade interface. The default constructor builds one with
 * an Ethernet and a USB converter watcher, and the other constructor takes one ready made. After
 * that, each method hands its arguments to the work's method of the same name and returns its int
 * result, with outputs going through reference parameters. SaveAddressTables is the one exception:
 * it turns the work's status and written count into a single number.
 */
#include "serviceapp/mainwindow/ServiceFacade.h"

#include "buscore/works/EthernetConverterWatcher.h"
#include "buscore/works/ModbusWork.h"
#include "buscore/works/UsbConverterWatcher.h"

// Both watchers, with the network library's and the watcher's own bounds on
// what discovery may bring (a flood of replies makes no more than those).
CModbusWorkFacade::CModbusWorkFacade()
    : CModbusWorkFacade(std::make_unique<CModbusWork>(CModbusWork::ConverterWatchers{
          CEthernetConverterWatcher::Maker(), CUsbConverterWatcher::Maker()})) {}

// Takes ownership of a ready-made work, so a caller can supply one built with other watchers. The
// work must not be null, because every method dereferences it with no check.
CModbusWorkFacade::CModbusWorkFacade(std::unique_ptr<CModbusWork> work) : work_(std::move(work)) {}

// Defined here, where ModbusWork.h makes CModbusWork complete, so the unique pointer can delete
// it.
CModbusWorkFacade::~CModbusWorkFacade() = default;

int CModbusWorkFacade::Start() {
    return work_->Start();
}
int CModbusWorkFacade::Stop() {
    return work_->Stop();
}
// AddWork and RemoveWork pass a converter type through unchanged, and the facade keeps no record
// of which types were added.
int CModbusWorkFacade::AddWork(std::int32_t type) {
    return work_->AddWork(type);
}
int CModbusWorkFacade::RemoveWork(std::int32_t type) {
    return work_->RemoveWork(type);
}
// Queries like this fill the reference argument and return the work's status. The facade neither
// resets the output first nor reads it, so on failure the output holds whatever the work left
// there.
int CModbusWorkFacade::GetMasterCount(std::uint32_t& count) {
    return work_->GetMasterCount(count);
}
// The caller's vector and count go to the work directly. The facade neither keeps nor compares
// them, so both hold what the work wrote.
int CModbusWorkFacade::GetMasters(std::vector<DeviceIdentity>& masters, std::uint32_t& count) {
    return work_->GetMasters(masters, count);
}
// Log entries go straight into the caller's vector. Whether taking them empties the work's queue
// is up to the work.
int CModbusWorkFacade::TakeLog(std::vector<LogEntry>& out) {
    return work_->TakeLog(out);
}
int CModbusWorkFacade::GetProgress(std::uint32_t& percent) {
    return work_->GetProgress(percent);
}
// Calls on a whole line name the master by its DeviceIdentity alone.
int CModbusWorkFacade::StartSlaveSearch(const DeviceIdentity& master) {
    return work_->StartSlaveSearch(master);
}
int CModbusWorkFacade::GetSlaves(const DeviceIdentity& master,
                                 std::vector<DeviceIdentity>& slaves) {
    return work_->GetSlaves(master, slaves);
}
int CModbusWorkFacade::GetProcessKind(const DeviceIdentity& master, std::uint8_t& kind) {
    return work_->GetProcessKind(master, kind);
}
int CModbusWorkFacade::GetProcessState(const DeviceIdentity& master, std::uint8_t& state) {
    return work_->GetProcessState(master, state);
}
int CModbusWorkFacade::InterruptProcess(const DeviceIdentity& master) {
    return work_->InterruptProcess(master);
}
int CModbusWorkFacade::OpenMaster(const DeviceIdentity& master) {
    return work_->OpenMaster(master);
}
int CModbusWorkFacade::CloseMaster(const DeviceIdentity& master) {
    return work_->CloseMaster(master);
}
int CModbusWorkFacade::IsMasterActive(const DeviceIdentity& master, std::uint8_t& active) {
    return work_->IsMasterActive(master, active);
}
int CModbusWorkFacade::GetOpenFailure(const DeviceIdentity& master, std::string& why) {
    return work_->GetOpenFailure(master, why);
}
int CModbusWorkFacade::TakeActivationChanged(const DeviceIdentity& master, std::uint8_t& changed) {
    return work_->TakeActivationChanged(master, changed);
}
int CModbusWorkFacade::RestoreBaudRate(const DeviceIdentity& master) {
    return work_->RestoreBaudRate(master);
}
// Device queries name a LineDevice, which is a device together with its line, so two lines holding
// devices of one identity can be told apart.
int CModbusWorkFacade::GetDeviceName(const LineDevice& device, std::string& name) {
    return work_->GetDeviceName(device, name);
}
int CModbusWorkFacade::GetDeviceBaudRate(const LineDevice& device, std::int32_t& baud) {
    return work_->GetDeviceBaudRate(device, baud);
}
int CModbusWorkFacade::GetDeviceParity(const LineDevice& device, std::uint8_t& parity) {
    return work_->GetDeviceParity(device, parity);
}
int CModbusWorkFacade::GetDeviceProgress(const LineDevice& device, std::int32_t& percent) {
    return work_->GetDeviceProgress(device, percent);
}
int CModbusWorkFacade::GetDeviceVersion(const LineDevice& device, DeviceVersionInfo& version) {
    return work_->GetDeviceVersion(device, version);
}
int CModbusWorkFacade::GetDeviceBuildTime(const LineDevice& device, std::int64_t& unixTime) {
    return work_->GetDeviceBuildTime(device, unixTime);
}
int CModbusWorkFacade::GetDeviceChannelNames(const LineDevice& device,
                                             std::vector<std::string>& names) {
    return work_->GetDeviceChannelNames(device, names);
}
int CModbusWorkFacade::GetDeviceBusAddresses(const LineDevice& device,
                                             std::vector<std::uint8_t>& addresses) {
    return work_->GetDeviceBusAddresses(device, addresses);
}
int CModbusWorkFacade::GetDeviceFirstBusAddress(const LineDevice& device, std::uint8_t& address) {
    return work_->GetDeviceFirstBusAddress(device, address);
}
int CModbusWorkFacade::IsDeviceMarked(const LineDevice& device, std::uint8_t& marked) {
    return work_->IsDeviceMarked(device, marked);
}
int CModbusWorkFacade::GetDeviceErrors(const LineDevice& device,
                                       std::vector<ErrorLogRecord>& records) {
    return work_->GetDeviceErrors(device, records);
}
int CModbusWorkFacade::GetDeviceConfiguration(const LineDevice& device, ConfigurationImage& image) {
    return work_->GetDeviceConfiguration(device, image);
}
// The image passes by const reference as it is, and the facade checks neither its size nor its
// words.
int CModbusWorkFacade::SetDeviceConfiguration(const LineDevice& device,
                                              const ConfigurationImage& image) {
    return work_->SetDeviceConfiguration(device, image);
}
int CModbusWorkFacade::RestartConverter(const DeviceIdentity& master) {
    return work_->RestartConverter(master);
}
int CModbusWorkFacade::SetBaudRate(const DeviceIdentity& master, int baud) {
    return work_->SetBaudRate(master, baud);
}
// The two rate-stepping calls take a converter type and a rate, and return the work's int
// directly, with no output parameter.
int CModbusWorkFacade::GetHigherBaudRate(std::int32_t type, int baud) {
    return work_->GetHigherBaudRate(type, baud);
}
int CModbusWorkFacade::GetLowerBaudRate(std::int32_t type, int baud) {
    return work_->GetLowerBaudRate(type, baud);
}
// The rate goes through as a plain int, and the facade does not check it against any rate table.
int CModbusWorkFacade::StartAddressInitialization(const DeviceIdentity& master, int baud) {
    return work_->StartAddressInitialization(master, baud);
}

// Gives the count through the reference, while the status comes back as the result.
int CModbusWorkFacade::GetInitializedDeviceCount(const DeviceIdentity& master,
                                                 std::uint32_t& count) {
    return work_->GetInitializedDeviceCount(master, count);
}
int CModbusWorkFacade::StartRegisterReading(const DeviceIdentity& master) {
    return work_->StartRegisterReading(master);
}
int CModbusWorkFacade::StartLineDiagnostics(const DeviceIdentity& master) {
    return work_->StartLineDiagnostics(master);
}
int CModbusWorkFacade::StartLineSynchronizationDiagnostics(const DeviceIdentity& master) {
    return work_->StartLineSynchronizationDiagnostics(master);
}
int CModbusWorkFacade::StartNetSynchronizationDiagnostics(const DeviceIdentity& master) {
    return work_->StartNetSynchronizationDiagnostics(master);
}
int CModbusWorkFacade::StartDataQualityDiagnostics(const DeviceIdentity& master) {
    return work_->StartDataQualityDiagnostics(master);
}
// Set operations take the caller's whole list in one call, in the caller's order, and the facade
// does not split it up per line.
int CModbusWorkFacade::StartErrorReading(const std::vector<LineDevice>& devices) {
    return work_->StartErrorReading(devices);
}
int CModbusWorkFacade::MarkDevice(const LineDevice& device, bool on) {
    return work_->MarkDevice(device, on);
}
int CModbusWorkFacade::StartRestart(const std::vector<LineDevice>& devices) {
    return work_->StartRestart(devices);
}
int CModbusWorkFacade::StartDescriptionReading(const std::vector<LineDevice>& devices) {
    return work_->StartDescriptionReading(devices);
}
int CModbusWorkFacade::StartConfigurationWrite(const std::vector<LineDevice>& devices) {
    return work_->StartConfigurationWrite(devices);
}
// The folder string is forwarded as given, and the facade does not check that it exists.
int CModbusWorkFacade::StartFirmwareUpdate(const std::vector<LineDevice>& devices,
                                           const std::string& folder) {
    return work_->StartFirmwareUpdate(devices, folder);
}
int CModbusWorkFacade::SaveConfigurations(const std::vector<LineDevice>& devices,
                                          const std::string& folder) {
    return work_->SaveConfigurations(devices, folder);
}
int CModbusWorkFacade::SaveAddressTables(const std::vector<LineDevice>& devices,
                                         bool includeType186, const std::string& folder) {
    // Starts at 0, so a work that never touches the counter still reports no tables.
    std::size_t written = 0;
    const int result = work_->SaveAddressTables(devices, includeType186, folder, &written);
    // Folds status and count into one value: any nonzero status becomes -1, and status 0 returns
    // the count. For example, status 0 with 3 tables written returns 3, while status 5 returns -1
    // whatever was counted.
    return result != 0 ? -1 : static_cast<int>(written);
}
