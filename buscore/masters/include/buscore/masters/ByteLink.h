#pragma once

#include <cstddef>
#include <cstdint>

// A byte transport under an RS-485 master: a serial port, or an in-process line
// in tests. Calls never block; negative results are transport failures.
class IByteLink {
public:
    virtual ~IByteLink() = default;
    // Writes the whole buffer; returns the number of bytes written.
    virtual int Write(const std::uint8_t* data, std::size_t n) = 0;
    // Number of received bytes waiting to be read.
    virtual int Available() = 0;
    // Reads up to n waiting bytes; returns their number.
    virtual int Read(std::uint8_t* data, std::size_t n) = 0;
};
