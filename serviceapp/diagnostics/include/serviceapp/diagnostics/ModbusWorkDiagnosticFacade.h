// The diagnostics windows' facade over the real bus core.
#pragma once

#include "serviceapp/diagnostics/DiagnosticFacade.h"

// A forward declaration is enough, since the facade holds only a reference to the bus core.
class CModbusWork;

// Being final, no class can derive from it; it overrides every pure function of IDiagnosticFacade,
// so it can be instantiated.
class CModbusWorkDiagnosticFacade final : public IDiagnosticFacade {
public:
    // `work` is not owned and must outlive this object.
    explicit CModbusWorkDiagnosticFacade(CModbusWork& work) : work_(work) {}

    // The overrides keep the interface's signatures exactly, so controllers written against
    // IDiagnosticFacade take this object unchanged.
    int GetDiagnosticKinds(const DeviceIdentity& master, std::vector<std::uint8_t>& kinds) override;
    int IsDiagnosticKindEnabled(const DeviceIdentity& master, int kind,
                                std::uint8_t& enabled) override;
    int EnableDiagnosticKind(const DeviceIdentity& master, int kind, bool enabled) override;
    int RestartDiagnostics(const DeviceIdentity& master) override;
    int GetDiagnosticHistoryLength(const DeviceIdentity& master, std::uint32_t& length) override;
    int GetDiagnosticHistoryTimes(const DeviceIdentity& master,
                                  std::vector<double>& times) override;
    int GetDiagnosticHistoryValues(const DeviceIdentity& master, int address, int kind,
                                   std::vector<float>& values) override;
    int GetDiagnosticValue(const DeviceIdentity& master, std::uint8_t address, std::uint8_t kind,
                           double& value) override;
    // The parameter named unused stays so that the signature matches the interface's.
    int GetDiagnosticRequestRate(const DeviceIdentity& master, int unused,
                                 std::uint32_t& rate) override;
    int GetDiagnosticLineValue(const DeviceIdentity& master, std::uint8_t kind,
                               double& value) override;
    int GetDiagnosticDataFlow(const DeviceIdentity& master, int unused,
                              std::uint64_t& flow) override;
    // The only call here that takes no master identity: it fills the list the network window
    // starts from.
    int GetMasters(std::vector<DeviceIdentity>& masters) override;
    int GetProcessKind(const DeviceIdentity& master, std::uint8_t& kind) override;
    int GetRequestDelay(const DeviceIdentity& master, std::int32_t& ms) override;
    int SetRequestDelay(const DeviceIdentity& master, int ms) override;
    int IsScanAddress(const DeviceIdentity& master, int address, std::uint8_t& result) override;
    int IsAddressSelected(const DeviceIdentity& master, int address,
                          std::uint8_t& selected) override;
    int SelectAddress(const DeviceIdentity& master, int address, bool selected) override;
    int FindDeviceByAddress(const DeviceIdentity& master, int address,
                            DeviceIdentity& device) override;
    // The two device calls take a LineDevice rather than a DeviceIdentity, as the interface
    // declares them.
    int GetDeviceName(const LineDevice& device, std::string& name) override;
    int GetDeviceBaudRate(const LineDevice& device, std::int32_t& baud) override;

private:
    // Because this is a reference, the facade cannot be pointed at another core, and its copy
    // assignment is implicitly deleted.
    CModbusWork& work_;
};
