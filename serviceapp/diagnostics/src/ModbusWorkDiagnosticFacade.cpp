/*
 * Passes every diagnostic query and setting straight to the work_ object and returns its integer
 * result unchanged, so callers see the same codes the work reports. The DeviceIdentity argument
 * selects the master a call concerns. The two device calls take a LineDevice instead, and
 * GetMasters takes no master at all. Results come back through the reference parameters, exactly
 * as the work fills them.
 */
#include "serviceapp/diagnostics/ModbusWorkDiagnosticFacade.h"

#include "buscore/works/ModbusWork.h"

using F = CModbusWorkDiagnosticFacade;

int F::GetDiagnosticKinds(const DeviceIdentity& m, std::vector<std::uint8_t>& kinds) {
    return work_.GetDiagnosticKinds(m, kinds);
}
int F::IsDiagnosticKindEnabled(const DeviceIdentity& m, int kind, std::uint8_t& enabled) {
    return work_.IsDiagnosticKindEnabled(m, kind, enabled);
}
int F::EnableDiagnosticKind(const DeviceIdentity& m, int kind, bool enabled) {
    return work_.EnableDiagnosticKind(m, kind, enabled);
}
int F::RestartDiagnostics(const DeviceIdentity& m) {
    return work_.RestartDiagnostics(m);
}
int F::GetDiagnosticHistoryLength(const DeviceIdentity& m, std::uint32_t& length) {
    return work_.GetDiagnosticHistoryLength(m, length);
}
int F::GetDiagnosticHistoryTimes(const DeviceIdentity& m, std::vector<double>& times) {
    return work_.GetDiagnosticHistoryTimes(m, times);
}
// The address and kind together pick one history series, so one master can hold a series per
// device and kind.
int F::GetDiagnosticHistoryValues(const DeviceIdentity& m, int address, int kind,
                                  std::vector<float>& values) {
    return work_.GetDiagnosticHistoryValues(m, address, kind, values);
}
int F::GetDiagnosticValue(const DeviceIdentity& m, std::uint8_t address, std::uint8_t kind,
                          double& value) {
    return work_.GetDiagnosticValue(m, address, kind, value);
}
// The int argument goes to the work as it stands; this layer puts no meaning on it.
// GetDiagnosticDataFlow below does the same.
int F::GetDiagnosticRequestRate(const DeviceIdentity& m, int unused, std::uint32_t& rate) {
    return work_.GetDiagnosticRequestRate(m, unused, rate);
}
int F::GetDiagnosticLineValue(const DeviceIdentity& m, std::uint8_t kind, double& value) {
    return work_.GetDiagnosticLineValue(m, kind, value);
}
int F::GetDiagnosticDataFlow(const DeviceIdentity& m, int unused, std::uint64_t& flow) {
    return work_.GetDiagnosticDataFlow(m, unused, flow);
}
// The work also reports a count, which lands in this local and is dropped. Callers should read the
// size of masters instead.
int F::GetMasters(std::vector<DeviceIdentity>& masters) {
    std::uint32_t count = 0;
    return work_.GetMasters(masters, count);
}
int F::GetProcessKind(const DeviceIdentity& m, std::uint8_t& kind) {
    return work_.GetProcessKind(m, kind);
}
int F::GetRequestDelay(const DeviceIdentity& m, std::int32_t& ms) {
    return work_.GetRequestDelay(m, ms);
}
int F::SetRequestDelay(const DeviceIdentity& m, int ms) {
    return work_.SetRequestDelay(m, ms);
}
int F::IsScanAddress(const DeviceIdentity& m, int address, std::uint8_t& result) {
    return work_.IsScanAddress(m, address, result);
}
int F::IsAddressSelected(const DeviceIdentity& m, int address, std::uint8_t& selected) {
    return work_.IsAddressSelected(m, address, selected);
}
int F::SelectAddress(const DeviceIdentity& m, int address, bool selected) {
    return work_.SelectAddress(m, address, selected);
}
int F::FindDeviceByAddress(const DeviceIdentity& m, int address, DeviceIdentity& device) {
    return work_.FindDeviceByAddress(m, address, device);
}
// Name and baud rate take a LineDevice, a line plus a device on it, rather than a master alone.
int F::GetDeviceName(const LineDevice& device, std::string& name) {
    return work_.GetDeviceName(device, name);
}
int F::GetDeviceBaudRate(const LineDevice& device, std::int32_t& baud) {
    return work_.GetDeviceBaudRate(device, baud);
}
