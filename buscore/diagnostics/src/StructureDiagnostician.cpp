/*
 * Reads a fixed list of structures from each slave, one Modbus read per structure, and adds every
 * answer to the diagnostic as a record. step_ indexes that list. BeginAddress starts it at 0 and
 * each answer advances it. PrepareStructure then seeks the next structure the device locates, or
 * moves on to the next address.
 */
#include "buscore/diagnostics/StructureDiagnostician.h"

#include "buscore/devices/ModbusSlave.h"
#include "buscore/modules/RegisterWords.h"

namespace {

// Modbus function 3, read holding registers, is the only request kind enabled here.
constexpr std::uint8_t kReadFunction = 3;

}  // namespace

CStructureDiagnostician::CStructureDiagnostician(
    std::unique_ptr<modbus::diagnostic::CDiagnostic> diagnostic, std::uint8_t kind,
    std::string endText, std::vector<std::uint16_t> structures)
    : CDiagnostician(std::move(diagnostic), kind, std::move(endText), {kReadFunction}),
      structures_(std::move(structures)) {}

void CStructureDiagnostician::BeginAddress() {
    step_ = 0;
    PrepareStructure();
}

void CStructureDiagnostician::PrepareStructure() {
    if (const CModbusSlave* device = DeviceAtCurrentAddress()) {
        for (; step_ < static_cast<std::int32_t>(structures_.size()); ++step_) {
            const StructureLocation at =
                device->GetStructureLocation(structures_[static_cast<std::size_t>(step_)]);
            // An offset of 0xFFFF or a length of 0 is taken as an absent structure and skipped.
            if (at.offset != 0xFFFF && at.length != 0) {
                PrepareRequest(kReadFunction, at.offset, at.length);
                return;
            }
        }
    }
    // Reached with no device at the address or no structure left to read.
    NextAddress();
}

void CStructureDiagnostician::HandleAnswer(const ExchangePackage& answer) {
    auto info = MakeInfo();
    // A failed exchange brings no words: what its buffer holds is no answer.
    if (answer.kind == kind_) {
        info->address = answer.address;
        RegisterBytesToWords(answer.data, answer.dataLength, info->words);
    } else {
        // The failed exchange is still added, with no words, under the current address.
        info->address = currentAddress_.load();
    }
    Diagnostic().Add(*info, true);
    ++step_;
    PrepareStructure();
}
