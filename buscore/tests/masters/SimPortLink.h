// A master's byte link to a simulated line inside the process (tests and
// benchmarks on the virtual clock).
#pragma once

#include "buscore/masters/ByteLink.h"
#include "sim/nxxx/SimInProcessPort.h"

// How the link's waits pass the time of the clock.
enum class PortWait {
    // The link's usual poll in millisecond steps.
    Polling,
    // One wait until the next byte arrives, or to the end: the virtual clock
    // jumps over every silence.
    UntilArrival,
    // Millisecond polls while an answer is on its way (a dozen bytes at a time);
    // over a silence (a device that does not answer, or restarts) one wait to
    // the end.
    PollingWhileArriving,
};

class SimPortLink : public IByteLink {
public:
    explicit SimPortLink(velkor::sim::SimInProcessPort& port, PortWait waits = PortWait::Polling)
        : port_(port), waits_(waits) {}
    int Write(const std::uint8_t* data, std::size_t n) override { return port_.Write(data, n); }
    int Available() override { return port_.Available(); }
    int Read(std::uint8_t* data, std::size_t n) override { return port_.Read(data, n); }
    int Wait(velkor::platform::Nanoseconds timeout, velkor::platform::WakeEvent& wake) override {
        if (waits_ == PortWait::Polling ||
            (waits_ == PortWait::PollingWhileArriving && port_.InFlight() > 0))
            return IByteLink::Wait(timeout, wake);
        port_.WaitForArrival(timeout, wake);
        return 0;
    }

private:
    velkor::sim::SimInProcessPort& port_;
    const PortWait waits_;
};
