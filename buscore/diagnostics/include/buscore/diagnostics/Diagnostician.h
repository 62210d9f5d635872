#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "buscore/diagnostics/Diagnostic.h"
#include "buscore/modules/ModbusFunctionModule.h"

class CModbusSlave;

// A function module that a master runs without end over the devices of its
// line, feeding the diagnostic object of the process. The cycle wraps to the
// first selected address; it ends only when no address is selected.
//
// The module owns the diagnostic: they are made together when the process
// starts and go together when it stops, so the master's worker, which hands
// every exchange record to the diagnostic, never meets one without the other.
//
// The caller's thread (under the master's module lock) selects addresses,
// switches request kinds, sets the pause and asks for a restart while the
// worker runs the module without that lock: the flags are atomics, the table's
// shape is fixed once built, and a restart is carried out by the worker at its
// next request.
class CDiagnostician : public CModbusFunctionModule {
public:
    ~CDiagnostician() override = default;

    // The worker's side: a pending restart, the idle pause, the pause.
    int FillRequest(ExchangePackage& package) override;
    void OnResponse(const ExchangePackage& answer) final;
    void FillSlave(CModbusSlave& /*slave*/) override {}
    void ApplyResult(CModbusDevice& /*device*/) override {}
    // Wraps to the first selected address once the cycle has passed the last.
    void BeginDevice() final;
    void EndDevice() override {}
    // Whether the module found anything to diagnose.
    virtual bool HasDevicesToDiagnose() const = 0;

    // Request kinds (the function codes 3 and 4). 0 for a kind not in the map.
    std::uint8_t IsKindEnabled(std::uint8_t kind) const;
    // Only kinds in the map change; the last enabled kind is never switched off.
    void EnableKind(std::uint8_t kind, bool enabled);
    // Back to the first selected address, carried out before the next request.
    void RequestRestart() { restart_.store(true); }

    modbus::diagnostic::CDiagnostic& Diagnostic() { return *diagnostic_; }

protected:
    // Every request waits at least this long: a line that answers at once
    // must not keep the worker busy.
    static constexpr double kMinimumPauseMs = 1;

    CDiagnostician(std::unique_ptr<modbus::diagnostic::CDiagnostic> diagnostic, std::uint8_t kind,
                   std::string endText, std::vector<std::uint8_t> requestKinds);

    // Enters, for a = 1..63, the bus addresses of the device whose first bus
    // address is a, selected (through SetAddressSelected). An address without
    // a device is handed to EnterEmptyAddress. An address already entered is
    // left as it is.
    void BuildAddressTable(const std::vector<CModbusDevice*>& devices);
    virtual void EnterEmptyAddress(std::uint8_t address);

    // The cycle at the current address (below 64); after the wrap.
    virtual void BeginAddress() = 0;
    // The answer to the last request (not a pause of the module's own).
    virtual void HandleAnswer(const ExchangePackage& answer) = 0;

    void PrepareRequest(std::uint8_t function, std::uint16_t reg, std::uint16_t count);
    CModbusSlave* DeviceAtCurrentAddress();
    bool KindEnabled(std::uint8_t kind) const { return IsKindEnabled(kind) != 0; }

private:
    std::unique_ptr<modbus::diagnostic::CDiagnostic> diagnostic_;
    std::map<std::uint8_t, std::atomic<std::uint8_t>> requestKinds_;
    std::atomic<bool> restart_{false};
    // Wraps since the last prepared request: a second one means that a whole
    // cycle found nothing to ask, and the module pauses instead of spinning.
    int emptyWraps_ = 0;
    bool idlePause_ = false;
};
