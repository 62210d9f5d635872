// A master's byte link to a simulated line inside the process (tests and
// benchmarks on the virtual clock).
#pragma once

#include <chrono>

#include "buscore/masters/ByteLink.h"
#include "sim/nxxx/SimInProcessPort.h"

// How the link's waits pass the time of the clock.
enum class PortWait {
    // The link's usual poll in millisecond steps.
    Polling,
    // One wait until the next byte arrives, or to the end: the virtual clock
    // jumps over every silence.
    UntilArrival,
    // One wait while an answer is on its way, until its bytes are in up to the
    // first pause a millisecond poll could see (the poller's step); over a
    // silence (a device that does not answer, or restarts) one wait to the end.
    // Each wait on the virtual clock costs a moment of real time, which a
    // loaded machine stretches: a long walk of exchanges needs few of them.
    WholeBursts,
};

class SimPortLink : public IByteLink {
public:
    explicit SimPortLink(velkor::sim::SimInProcessPort& port, PortWait waits = PortWait::Polling)
        : port_(port), waits_(waits) {}
    int Write(const std::uint8_t* data, std::size_t n) override { return port_.Write(data, n); }
    int Available() override { return port_.Available(); }
    int Read(std::uint8_t* data, std::size_t n) override { return port_.Read(data, n); }
    int Wait(velkor::platform::Nanoseconds timeout, velkor::platform::WakeEvent& wake) override {
        if (waits_ == PortWait::Polling)
            return IByteLink::Wait(timeout, wake);
        if (waits_ == PortWait::WholeBursts)
            port_.WaitForBurst(timeout, std::chrono::milliseconds(1), wake);
        else
            port_.WaitForArrival(timeout, wake);
        return 0;
    }

private:
    velkor::sim::SimInProcessPort& port_;
    const PortWait waits_;
};
