#include "buscore/diagnostics/LineSynchronizationDiagnostician.h"

#include "buscore/config/ConfigurationImage.h"
#include "buscore/modules/ModuleKinds.h"

CLineSynchronizationDiagnostician::CLineSynchronizationDiagnostician(
    const std::vector<CModbusDevice*>& devices,
    modbus::diagnostic::CLineSynchronizationDiagnostic& diagnostic)
    : CStructureDiagnostician(diagnostic, ModuleKind::LineSynchronizationDiagnostician,
                              "окончание диагностики синхронизации",
                              {StructureTypes::Rs485Interface, StructureTypes::CanInterface,
                               StructureTypes::NetSynchronization,
                               StructureTypes::LineSynchronization, StructureTypes::Status}) {
    BuildAddressTable(devices);
    FirstAddress();
    BeginDevice();
}
