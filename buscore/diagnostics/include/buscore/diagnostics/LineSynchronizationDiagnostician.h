/*
 * Joins the structure reading of the base to a line-synchronisation diagnostic, which the base
 * takes over; each answer it reads goes to that diagnostic as a CLineSynchronizationInfo made
 * here.
 */
#pragma once

#include <memory>
#include <vector>

#include "buscore/diagnostics/LineSynchronizationDiagnostic.h"
#include "buscore/diagnostics/StructureDiagnostician.h"

// Reads the RS-485 and CAN interface, network-synchronisation,
// line-synchronisation and status structures of every device.
class CLineSynchronizationDiagnostician : public CStructureDiagnostician {
public:
    CLineSynchronizationDiagnostician(
        const std::vector<CModbusDevice*>& devices,
        std::unique_ptr<modbus::diagnostic::CLineSynchronizationDiagnostic> diagnostic);
    // Always true: the module runs whatever devices the line holds.
    bool HasDevicesToDiagnose() const override { return true; }

protected:
    std::unique_ptr<modbus::diagnostic::CStructureInfo> MakeInfo() const override {
        return std::make_unique<modbus::diagnostic::CLineSynchronizationInfo>();
    }
};
