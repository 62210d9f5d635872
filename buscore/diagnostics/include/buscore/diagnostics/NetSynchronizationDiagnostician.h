/*
 * Joins the structure reading of the base to a network-synchronisation diagnostic, which the base
 * takes over; answers reach it as CNetSynchronizationInfo records made here.
 */
#pragma once

#include <memory>
#include <vector>

#include "buscore/diagnostics/NetSynchronizationDiagnostic.h"
#include "buscore/diagnostics/StructureDiagnostician.h"

// Reads the network-synchronisation and status structures of the line's converter.
class CNetSynchronizationDiagnostician : public CStructureDiagnostician {
public:
    CNetSynchronizationDiagnostician(
        const std::vector<CModbusDevice*>& devices,
        std::unique_ptr<modbus::diagnostic::CNetSynchronizationDiagnostic> diagnostic);
    // Always true, with no check of the devices.
    bool HasDevicesToDiagnose() const override { return true; }

protected:
    std::unique_ptr<modbus::diagnostic::CStructureInfo> MakeInfo() const override {
        return std::make_unique<modbus::diagnostic::CNetSynchronizationInfo>();
    }
};
