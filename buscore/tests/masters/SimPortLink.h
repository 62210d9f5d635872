// A master's byte link to a simulated line inside the process (tests and
// benchmarks on the virtual clock).
#pragma once

#include "buscore/masters/ByteLink.h"
#include "sim/nxxx/SimInProcessPort.h"

class SimPortLink : public IByteLink {
public:
    explicit SimPortLink(velkor::sim::SimInProcessPort& port) : port_(port) {}
    int Write(const std::uint8_t* data, std::size_t n) override { return port_.Write(data, n); }
    int Available() override { return port_.Available(); }
    int Read(std::uint8_t* data, std::size_t n) override { return port_.Read(data, n); }

private:
    velkor::sim::SimInProcessPort& port_;
};
