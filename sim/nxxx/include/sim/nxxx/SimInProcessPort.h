// A serial port to a SimLine inside the process, on the suite's clock
// (velkor::platform::Clock()). It behaves like the input queue of a real port:
// a master writes a request, then polls Available() and reads what has arrived
// by the clock's present time. With a VirtualClock a master that sleeps 1 ms
// between polls sees every byte at its virtual arrival time, and a whole device
// search runs without real waiting.
//
//   SimLine line;                     // devices added beforehand
//   SimInProcessPort port(line);
//   port.Write(frame.data(), frame.size());
//   while (port.Available() == 0) velkor::platform::SleepMs(1);   // or WaitForArrival
//   port.Read(buffer, sizeof buffer);
//
// Each Write is one whole request frame: it occupies the line for its length in
// character times, and the answer is scheduled behind it. A master that never
// reads holds at most SimLine::kMaxPendingBytes; answers beyond are lost.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "sim/nxxx/SimLine.h"
#include "velkor/platform/wake_event.h"

namespace velkor::sim {

class SimInProcessPort {
public:
    explicit SimInProcessPort(SimLine& line);

    // Returns n, or -1 while the port is failing.
    int Write(const std::uint8_t* data, std::size_t n);
    // Bytes that have arrived by now and not been read; -1 while failing.
    int Available();
    // Takes up to `max` arrived bytes; never blocks. -1 while failing.
    int Read(std::uint8_t* out, std::size_t max);
    // Drops what has arrived; bytes still on the wire arrive later, as on a real port.
    void Purge();
    // A failing port refuses every call, as a port whose device was unplugged.
    void SetFailing(bool failing);
    // Bytes scheduled but not yet arrived.
    std::size_t InFlight();
    // Sleeps on the clock until the next byte has arrived, `wake` is set or
    // `timeout` has passed: what a master's wait on a real port does.
    void WaitForArrival(platform::Nanoseconds timeout, platform::WakeEvent& wake);
    // Sleeps on the clock until the bytes on their way have arrived up to the
    // first pause of `pause` or more between two of them (the rest of an
    // answer), `wake` is set or `timeout` has passed: one wait where a poller
    // would look many times while the bytes stream in.
    void WaitForBurst(platform::Nanoseconds timeout, platform::Nanoseconds pause,
                      platform::WakeEvent& wake);

private:
    struct Pending {
        double arrivalMs;
        std::uint8_t byte;
    };

    SimLine& line_;
    std::mutex mutex_;
    std::deque<Pending> queue_;  // in arrival order
    // The end of the bytes that have arrived by `now` (caller holds mutex_).
    std::deque<Pending>::iterator ArrivedEnd(double now);
    double lineFreeMs_ = 0;  // end of the last transmission on the line
    bool failing_ = false;
};

}  // namespace velkor::sim
