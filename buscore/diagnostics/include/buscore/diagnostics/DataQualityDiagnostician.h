#pragma once

#include <memory>
#include <vector>

#include "buscore/diagnostics/DataQualityDiagnostic.h"
#include "buscore/diagnostics/StructureDiagnostician.h"

// Reads the status structure of every device that has one.
class CDataQualityDiagnostician : public CStructureDiagnostician {
public:
    // Throws modbus::CFunctionModuleException (-13) when no address is
    // selected or no device of the table has a status structure.
    CDataQualityDiagnostician(
        const std::vector<CModbusDevice*>& devices,
        std::unique_ptr<modbus::diagnostic::CDataQualityDiagnostic> diagnostic);
    bool HasDevicesToDiagnose() const override;

protected:
    std::unique_ptr<modbus::diagnostic::CStructureInfo> MakeInfo() const override {
        return std::make_unique<modbus::diagnostic::CDataQualityInfo>();
    }
};
