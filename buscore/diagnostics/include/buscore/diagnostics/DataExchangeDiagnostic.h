#pragma once

#include <cstdint>
#include <map>

#include "buscore/diagnostics/Diagnostic.h"

namespace modbus::diagnostic {

// Counts the outcome of every command and data exchange per address (kinds
// 0..7) and each address's data flow (kind 8).
class CDataExchangeDiagnostic : public CDiagnostic {
public:
    explicit CDataExchangeDiagnostic(std::size_t historyCap = kHistoryCap);

protected:
    void AddOwn(const CDiagnosticInfo& info, bool count) override;
    void ClearOwn() override { function4Bytes_.clear(); }

private:
    // Function-4 data bytes of the current interval, per address.
    std::map<std::uint8_t, std::uint64_t> function4Bytes_;
};

}  // namespace modbus::diagnostic
