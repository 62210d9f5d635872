#pragma once

#include <cstddef>
#include <cstdint>

#include "controls/Control.h"

namespace velkor::controls {

// The record a program hands to the unit-server control; it stays inside the
// process, so the buffer is a real pointer.
struct UnitDataRecord {
    std::uint32_t reserved1 = 0;
    std::uint32_t reserved2 = 0;
    std::uint32_t ownsBuffer = 1;  // the program owns the buffer and may grow it
    std::uint32_t reserved4 = 0;
    std::uint32_t reserved5 = 0;
    std::uint32_t size = 0;  // buffer size in bytes
    std::byte* buffer = nullptr;
};

// The unit-server control: the data that the control panel hands to a program
// started with "-u".
class IUnitServerControl : public IControl {
public:
    // Dispatch id 1: 0 on success.
    virtual std::int32_t OpenUnitServer() = 0;
    // Dispatch id 2.
    virtual std::int32_t CloseUnitServer() = 0;
    // Dispatch id 4: fills the record's buffer; 0 on success.
    virtual std::int32_t ReadUnitData(UnitDataRecord* record) = 0;
    // Dispatch id 19: the size in bytes the buffer needs; 0 on success.
    virtual std::int32_t GetUnitDataSize(std::uint32_t* size) = 0;
};

}  // namespace velkor::controls
