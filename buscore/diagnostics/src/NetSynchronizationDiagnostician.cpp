/*
 * Sets up the net-synchronization diagnostician, which reads the net-synchronization and status
 * structures of every slave.
 */
#include "buscore/diagnostics/NetSynchronizationDiagnostician.h"

#include "buscore/config/ConfigurationImage.h"
#include "buscore/modules/ModuleKinds.h"

CNetSynchronizationDiagnostician::CNetSynchronizationDiagnostician(
    const std::vector<CModbusDevice*>& devices,
    std::unique_ptr<modbus::diagnostic::CNetSynchronizationDiagnostic> diagnostic)
    : CStructureDiagnostician(std::move(diagnostic), ModuleKind::NetSynchronizationDiagnostician,
                              "окончание диагностики синхронизации",
                              {StructureTypes::NetSynchronization, StructureTypes::Status}) {
    // Table first, then the first address, then the first prepared request.
    BuildAddressTable(devices);
    FirstAddress();
    BeginDevice();
}
