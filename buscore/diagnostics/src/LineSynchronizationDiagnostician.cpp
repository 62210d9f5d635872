/*
 * Sets up the line-synchronization diagnostician, which reads five structure types from every
 * slave in turn and is ready for its first request once constructed.
 */
#include "buscore/diagnostics/LineSynchronizationDiagnostician.h"

#include "buscore/config/ConfigurationImage.h"
#include "buscore/modules/ModuleKinds.h"

CLineSynchronizationDiagnostician::CLineSynchronizationDiagnostician(
    const std::vector<CModbusDevice*>& devices,
    std::unique_ptr<modbus::diagnostic::CLineSynchronizationDiagnostic> diagnostic)
    : CStructureDiagnostician(std::move(diagnostic), ModuleKind::LineSynchronizationDiagnostician,
                              "окончание диагностики синхронизации",
                              {StructureTypes::Rs485Interface, StructureTypes::CanInterface,
                               StructureTypes::NetSynchronization,
                               StructureTypes::LineSynchronization, StructureTypes::Status}) {
    // The table must exist before FirstAddress picks from it; BeginDevice then prepares the first
    // structure read.
    BuildAddressTable(devices);
    FirstAddress();
    BeginDevice();
}
