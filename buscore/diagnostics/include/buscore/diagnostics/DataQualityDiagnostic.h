#pragma once

#include "buscore/diagnostics/Diagnostic.h"

namespace modbus::diagnostic {

// The quality words of each device's status structure.
class CDataQualityDiagnostic : public CDiagnostic {
public:
    explicit CDataQualityDiagnostic(std::size_t historyCap = kHistoryCap);

protected:
    void AddOwn(const CDiagnosticInfo& info, bool count) override;
};

}  // namespace modbus::diagnostic
