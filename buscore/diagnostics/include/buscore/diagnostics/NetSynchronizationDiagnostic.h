#pragma once

#include "buscore/diagnostics/Diagnostic.h"

namespace modbus::diagnostic {

// The network-synchronisation figures of the line's converter and its PWM duty.
class CNetSynchronizationDiagnostic : public CDiagnostic {
public:
    explicit CNetSynchronizationDiagnostic(std::size_t historyCap = kHistoryCap);

protected:
    void AddOwn(const CDiagnosticInfo& info, bool count) override;
};

}  // namespace modbus::diagnostic
