#pragma once

#include <cstdint>
#include <vector>

namespace modbus::registers {

// One block of holding registers polled at one bus address. The value type is
// the caller's code, carried with every value read for the block.
struct RegisterBlock {
    std::uint16_t reg = 0;
    std::uint16_t count = 0;
    std::int32_t valueType = 0;

    // Callers pack register and count in one word: register low, count high.
    static RegisterBlock FromWord(std::uint32_t registerWord, std::int32_t valueType) {
        return {static_cast<std::uint16_t>(registerWord & 0xFFFF),
                static_cast<std::uint16_t>(registerWord >> 16), valueType};
    }

    friend bool operator==(const RegisterBlock&, const RegisterBlock&) = default;
};

// One stored reading: the registers an answer carried, in host order.
struct RegisterValue {
    std::uint16_t reg = 0;
    std::uint16_t count = 0;  // registers received
    std::int32_t valueType = 0;
    std::int32_t address = 0;  // the bus address that answered
    std::vector<std::uint16_t> words;
};

// What a getter asks for. Values are found by bus address (its low byte) and
// register; count and value type ride along unused.
struct RegisterRef {
    std::uint16_t reg = 0;
    std::uint16_t count = 0;
    std::int32_t valueType = 0;
    std::int32_t address = 0;
};

}  // namespace modbus::registers
