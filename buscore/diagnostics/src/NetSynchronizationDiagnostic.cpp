/*
 * Turns net-synchronization records into values per bus address: the PTP state, time, offset, sync
 * state and network delay. From the status structure it takes only the current PWM duty. Each
 * added record advances the history once, and no statistics are computed here.
 */
#include "buscore/diagnostics/NetSynchronizationDiagnostic.h"

#include "StructureWords.h"
#include "buscore/config/ConfigurationImage.h"
#include "buscore/diagnostics/DiagnosticKinds.h"
#include "buscore/diagnostics/StructureInfo.h"
#include "kivipp/kivipp.h"

namespace modbus::diagnostic {

CNetSynchronizationDiagnostic::CNetSynchronizationDiagnostic(std::size_t historyCap)
    : CDiagnostic({26, 27, 28, 29, 30, 20}, historyCap) {
    ippInit();
}

void CNetSynchronizationDiagnostic::AddOwn(const CDiagnosticInfo& info, bool /*count*/) {
    words::ForEachStructureOf<CNetSynchronizationInfo>(
        info, [&](std::uint8_t address, const std::vector<std::uint16_t>& w, std::uint16_t type,
                  StructureLocation at) {
            if (type == StructureTypes::NetSynchronization) {
                Values& v = values_[address];
                // Words 4, 6, 8, 10 and 12 each start a signed 32-bit pair, low word first. A
                // short structure yields 0 for what it lacks.
                v[Kinds::PtpState] = words::Signed32(w, at, 4);
                v[Kinds::PtpTime] = words::Signed32(w, at, 6);
                v[Kinds::PtpOffset] = words::Signed32(w, at, 8);
                v[Kinds::PtpSyncState] = words::Signed32(w, at, 10);
                v[Kinds::PtpNetworkDelay] = words::Signed32(w, at, 12);
            } else if (type == StructureTypes::Status) {
                values_[address][Kinds::CurrentPwmDuty] = words::Float32(w, at, 6);
            }
        });
    // One history step per record, including a record of another type or one with no words.
    HistoryStep();
}

}  // namespace modbus::diagnostic
