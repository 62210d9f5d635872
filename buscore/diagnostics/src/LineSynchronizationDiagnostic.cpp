/*
 * Turns line-synchronization records into values per bus address. These are the CAN interface
 * time, 64-bit offset and sync state, the RS-485 time, the GPS time, state, PPS offset and
 * satellite count, and the PWM duties and temperature of the status structure. Every added record
 * advances the history by one step. At the end of each interval, IPP computes the mean and
 * standard deviation of every address's CAN offset series.
 */
#include "buscore/diagnostics/LineSynchronizationDiagnostic.h"

#include <limits>

#include "StructureWords.h"
#include "buscore/config/ConfigurationImage.h"
#include "buscore/diagnostics/DiagnosticKinds.h"
#include "buscore/diagnostics/StructureInfo.h"
#include "kivipp/kivipp.h"

namespace modbus::diagnostic {

CLineSynchronizationDiagnostic::CLineSynchronizationDiagnostic(std::size_t historyCap)
    : CDiagnostic({13, 14, 15, 16, 17, 18, 19, 20, 21, 23, 22, 24, 25}, historyCap) {
    // Initialises IPP before AddOwn calls ippsMeanStdDev_32f.
    ippInit();
}

void CLineSynchronizationDiagnostic::AddOwn(const CDiagnosticInfo& info, bool /*count*/) {
    words::ForEachStructureOf<CLineSynchronizationInfo>(
        info, [&](std::uint8_t address, const std::vector<std::uint16_t>& w, std::uint16_t type,
                  StructureLocation at) {
            // Word indexes count from the structure's start, and a field the structure is too
            // short for reads as 0. A later structure of the same type in one record overwrites
            // the earlier values.
            switch (type) {
                case StructureTypes::CanInterface: {
                    Values& v = values_[address];
                    v[Kinds::CanTime] = words::Signed32(w, at, 6);
                    // The offset alone spans four words, 8 to 11, lowest first.
                    v[Kinds::CanOffset] = words::Signed64At8(w, at);
                    v[Kinds::CanSyncState] = words::Signed32(w, at, 12);
                    break;
                }
                case StructureTypes::Rs485Interface:
                    values_[address][Kinds::Rs485Time] = words::Signed32(w, at, 8);
                    break;
                case StructureTypes::LineSynchronization: {
                    Values& v = values_[address];
                    v[Kinds::GpsTime] = words::Signed32(w, at, 6);
                    v[Kinds::GpsState] = words::Signed32(w, at, 4);
                    v[Kinds::PpsOffset] = words::Signed32(w, at, 8);
                    v[Kinds::GpsSatellites] = words::Signed32(w, at, 10);
                    break;
                }
                case StructureTypes::Status: {
                    Values& v = values_[address];
                    v[Kinds::SavedPwmDuty] = words::Float32(w, at, 4);
                    v[Kinds::CurrentPwmDuty] = words::Float32(w, at, 6);
                    v[Kinds::Temperature] = words::Float32(w, at, 16);
                    break;
                }
                default:
                    break;
            }
        });
    // Steps once per added record, whether or not it held a structure.
    HistoryStep();

    if (!IntervalEnded())
        return;
    // The mean and deviation of each address's whole offset series, samples
    // from before it answered included.
    for (auto& [address, values] : values_) {
        // An address whose series LinearSeries cannot give keeps its earlier mean and deviation.
        if (!LinearSeries(address, Kinds::CanOffset, scratch_))
            continue;
        // NaN is what gets stored if the IPP call writes neither output.
        float mean = std::numeric_limits<float>::quiet_NaN();
        float deviation = std::numeric_limits<float>::quiet_NaN();
        ippsMeanStdDev_32f(scratch_.data(), static_cast<int>(scratch_.size()), &mean, &deviation,
                           ippAlgHintNone);
        values[Kinds::CanOffsetMean] = mean;
        values[Kinds::CanOffsetDeviation] = deviation;
    }
}

}  // namespace modbus::diagnostic
