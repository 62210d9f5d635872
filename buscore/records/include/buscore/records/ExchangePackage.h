#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The request and answer record that passes between function modules, masters
// and frame codecs. Copied as a whole.
struct ExchangePackage {
    static constexpr std::size_t kDataSize = 2048;

    std::uint8_t kind = 0;      // request: 0 none, 1 local pause, 8 hidden frame; answer: 0 invalid
    std::uint8_t keepKind = 0;  // an unfinished exchange still answers with the request's kind
    std::uint8_t address = 0;
    std::uint8_t function = 0;
    std::uint16_t reg = 0;  // first register, or the echoed register of function 16
    std::uint16_t count = 0;
    std::uint16_t dataLength = 0;  // valid bytes in data; an answer never holds more than kDataSize
    std::uint8_t data[kDataSize] = {};
    std::uint16_t crc = 0;            // received CRC, first wire byte high
    std::uint32_t answerTimeout = 0;  // ms of silence allowed after transmission

    void Clear() { *this = ExchangePackage{}; }
};
static_assert(std::is_trivially_copyable_v<ExchangePackage>);
static_assert(sizeof(ExchangePackage) == 2064);
static_assert(offsetof(ExchangePackage, reg) == 4);
static_assert(offsetof(ExchangePackage, dataLength) == 8);
static_assert(offsetof(ExchangePackage, data) == 10);
static_assert(offsetof(ExchangePackage, crc) == 2058);
static_assert(offsetof(ExchangePackage, answerTimeout) == 2060);
