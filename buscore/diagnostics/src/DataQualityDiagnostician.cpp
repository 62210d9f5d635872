/*
 * Builds the address table, then refuses to start, with Result::NoDevice as the code, when no
 * address is selected or no entered device has a status structure; otherwise it starts the cycle
 * at the first address.
 */
#include "buscore/diagnostics/DataQualityDiagnostician.h"

#include <algorithm>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/devices/ModbusDevice.h"
#include "buscore/diagnostics/FunctionModuleException.h"
#include "buscore/modules/ModuleKinds.h"
#include "buscore/records/ResultCodes.h"

CDataQualityDiagnostician::CDataQualityDiagnostician(
    const std::vector<CModbusDevice*>& devices,
    std::unique_ptr<modbus::diagnostic::CDataQualityDiagnostic> diagnostic)
    : CStructureDiagnostician(std::move(diagnostic), ModuleKind::DataQualityDiagnostician,
                              "окончание диагностики синхронизации", {StructureTypes::Status}) {
    BuildAddressTable(devices);
    const bool anySelected = std::any_of(addresses_.begin(), addresses_.end(),
                                         [](const AddressEntry& e) { return e.selected.load(); });
    if (!anySelected || !HasDevicesToDiagnose())
        throw modbus::CFunctionModuleException("No devices for diagnosis", Result::NoDevice);
    FirstAddress();
    BeginDevice();
}

// Only devices entered in the address table count, not every device handed to the constructor.
bool CDataQualityDiagnostician::HasDevicesToDiagnose() const {
    return std::any_of(addresses_.begin(), addresses_.end(), [](const AddressEntry& e) {
        if (e.device == nullptr)
            return false;
        const StructureLocation at = e.device->GetStructureLocation(StructureTypes::Status);
        // An offset of 0xFFFF or a zero length means the device has no status structure.
        return at.offset != 0xFFFF && at.length != 0;
    });
}
