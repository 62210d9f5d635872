#pragma once

#include <vector>

#include "buscore/diagnostics/Diagnostic.h"

namespace modbus::diagnostic {

// The interface, line-synchronisation and status figures of each device, and
// the mean and deviation of each device's CAN offset history.
class CLineSynchronizationDiagnostic : public CDiagnostic {
public:
    explicit CLineSynchronizationDiagnostic(std::size_t historyCap = kHistoryCap);

protected:
    void AddOwn(const CDiagnosticInfo& info, bool count) override;

private:
    std::vector<float> scratch_;  // one offset series laid out for the statistics
};

}  // namespace modbus::diagnostic
