// What the diagnostics windows ask of the bus core, behind an interface so
// that their controllers run against a fake bus in tests. Results and outputs
// are those of CModbusWork; every output is cleared before the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "buscore/records/DeviceIdentity.h"
#include "buscore/records/LineDevice.h"

class IDiagnosticFacade {
public:
    virtual ~IDiagnosticFacade() = default;

    // ---- the running diagnostics of one master ----
    virtual int GetDiagnosticKinds(const DeviceIdentity& master,
                                   std::vector<std::uint8_t>& kinds) = 0;
    virtual int IsDiagnosticKindEnabled(const DeviceIdentity& master, int kind,
                                        std::uint8_t& enabled) = 0;
    virtual int EnableDiagnosticKind(const DeviceIdentity& master, int kind, bool enabled) = 0;
    virtual int RestartDiagnostics(const DeviceIdentity& master) = 0;
    virtual int GetDiagnosticHistoryLength(const DeviceIdentity& master, std::uint32_t& length) = 0;
    // Copies, oldest first: OLE dates, and one sample per time stamp (NaN: none).
    virtual int GetDiagnosticHistoryTimes(const DeviceIdentity& master,
                                          std::vector<double>& times) = 0;
    virtual int GetDiagnosticHistoryValues(const DeviceIdentity& master, int address, int kind,
                                           std::vector<float>& values) = 0;
    // -14 when the diagnostic holds no such value.
    virtual int GetDiagnosticValue(const DeviceIdentity& master, std::uint8_t address,
                                   std::uint8_t kind, double& value) = 0;
    virtual int GetDiagnosticRequestRate(const DeviceIdentity& master, int unused,
                                         std::uint32_t& rate) = 0;
    virtual int GetDiagnosticLineValue(const DeviceIdentity& master, std::uint8_t kind,
                                       double& value) = 0;
    virtual int GetDiagnosticDataFlow(const DeviceIdentity& master, int unused,
                                      std::uint64_t& flow) = 0;

    // ---- the master and its line ----
    virtual int GetMasters(std::vector<DeviceIdentity>& masters) = 0;
    virtual int GetProcessKind(const DeviceIdentity& master, std::uint8_t& kind) = 0;
    virtual int GetRequestDelay(const DeviceIdentity& master, std::int32_t& ms) = 0;
    virtual int SetRequestDelay(const DeviceIdentity& master, int ms) = 0;
    virtual int IsScanAddress(const DeviceIdentity& master, int address, std::uint8_t& result) = 0;
    virtual int IsAddressSelected(const DeviceIdentity& master, int address,
                                  std::uint8_t& selected) = 0;
    virtual int SelectAddress(const DeviceIdentity& master, int address, bool selected) = 0;
    virtual int FindDeviceByAddress(const DeviceIdentity& master, int address,
                                    DeviceIdentity& device) = 0;

    // ---- one device of a line, or a master's own identity as {line, line} ----
    virtual int GetDeviceName(const LineDevice& device, std::string& name) = 0;
    virtual int GetDeviceBaudRate(const LineDevice& device, std::int32_t& baud) = 0;
};
