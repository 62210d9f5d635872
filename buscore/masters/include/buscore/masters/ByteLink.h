#pragma once

#include <cstddef>
#include <cstdint>

#include "velkor/platform/clock.h"
#include "velkor/platform/wake_event.h"

// A byte transport under an RS-485 master: a serial port, or an in-process line
// in tests. Calls never block, except Wait; negative results are transport
// failures.
class IByteLink {
public:
    virtual ~IByteLink() = default;
    // Writes the whole buffer; returns the number of bytes written.
    virtual int Write(const std::uint8_t* data, std::size_t n) = 0;
    // Number of received bytes waiting to be read.
    virtual int Available() = 0;
    // Reads up to n waiting bytes; returns their number.
    virtual int Read(std::uint8_t* data, std::size_t n) = 0;
    // Blocks until a received byte may be waiting, `wake` is set or `timeout`
    // has passed; the caller then asks Available. Negative when the link has
    // failed. A link that cannot tell when bytes arrive waits at most a
    // millisecond on the suite's clock, as a poller would.
    virtual int Wait(velkor::platform::Nanoseconds timeout, velkor::platform::WakeEvent& wake);
};
