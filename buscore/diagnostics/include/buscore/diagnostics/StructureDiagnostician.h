#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "buscore/diagnostics/Diagnostician.h"
#include "buscore/diagnostics/StructureInfo.h"

// A diagnostician that reads, at each selected address, the configuration
// structures of its list that the device has (function 3 at the structure's
// register, for its length) and hands every answer to the diagnostic.
class CStructureDiagnostician : public CDiagnostician {
public:
    ~CStructureDiagnostician() override = default;

protected:
    CStructureDiagnostician(std::unique_ptr<modbus::diagnostic::CDiagnostic> diagnostic,
                            std::uint8_t kind, std::string endText,
                            std::vector<std::uint16_t> structures);

    // An empty record of the diagnostic's own type.
    virtual std::unique_ptr<modbus::diagnostic::CStructureInfo> MakeInfo() const = 0;

    void BeginAddress() override;
    void HandleAnswer(const ExchangePackage& answer) override;

private:
    // The request of the first structure from step_ on that the device has;
    // NextAddress after the last.
    void PrepareStructure();

    const std::vector<std::uint16_t> structures_;
    std::int32_t step_ = 0;  // index of the structure being read
};
