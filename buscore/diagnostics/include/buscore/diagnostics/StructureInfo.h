#pragma once

#include <cstdint>
#include <vector>

#include "buscore/records/ExchangeInfo.h"

namespace modbus::diagnostic {

// Structure words that a diagnostician read from one device: the answering bus
// address and the registers in host order. The record's type picks the
// diagnostic that takes it.
class CStructureInfo : public CDiagnosticInfo {
public:
    std::int32_t address = 0;
    std::vector<std::uint16_t> words;
};

class CDataQualityInfo : public CStructureInfo {};
class CLineSynchronizationInfo : public CStructureInfo {};
class CNetSynchronizationInfo : public CStructureInfo {};

}  // namespace modbus::diagnostic
