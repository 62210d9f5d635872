/*
 * Takes the status structure from each data-quality record and stores four figures for its
 * address, then samples them into the history once an interval ends.
 */
#include "buscore/diagnostics/DataQualityDiagnostic.h"

#include "StructureWords.h"
#include "buscore/config/ConfigurationImage.h"
#include "buscore/diagnostics/DiagnosticKinds.h"
#include "buscore/diagnostics/StructureInfo.h"
#include "kivipp/kivipp.h"

namespace modbus::diagnostic {

CDataQualityDiagnostic::CDataQualityDiagnostic(std::size_t historyCap)
    : CDiagnostic({31, 32, 33, 34}, historyCap) {
    ippInit();
}

void CDataQualityDiagnostic::AddOwn(const CDiagnosticInfo& info, bool /*count*/) {
    words::ForEachStructureOf<CDataQualityInfo>(
        info, [&](std::uint8_t address, const std::vector<std::uint16_t>& w, std::uint16_t type,
                  StructureLocation at) {
            if (type != StructureTypes::Status)
                return;
            Values& v = values_[address];
            // Read at word offsets 8, 10, 12 and 14 from the structure's location in the answer.
            v[Kinds::PowerQuality] = words::Signed32(w, at, 8);
            v[Kinds::DataQuality] = words::Signed32(w, at, 10);
            v[Kinds::SyncQuality] = words::Signed32(w, at, 12);
            v[Kinds::SensorState] = words::Signed32(w, at, 14);
        });
    // Runs for records without a status structure too, so the interval still closes when it ends.
    HistoryStep();
}

}  // namespace modbus::diagnostic
