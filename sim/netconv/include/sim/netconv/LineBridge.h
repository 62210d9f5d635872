// The seam between a converter's TCP data port and a simulated line: the bytes
// a TCP peer sends go in, the bytes the converter sends back come out, each
// with the delay after which it goes out. The bridges are plain objects with no
// sockets, so they can be tested and fuzzed alone, and any transport (the
// converter simulators here, or a test's own socket) can drive them:
//
//   RawRtuBridge bridge(line);                  // SimLine from sim/nxxx
//   auto now = bridge.Receive(bytes, n);         // send now[i].bytes after now[i].delayMs
//   if (bridge.PendingGapMs() >= 0)              // after that much silence:
//       auto later = bridge.Flush();             // the frame is complete
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/nxxx/RtuFrame.h"
#include "sim/nxxx/SimLine.h"

namespace velkor::sim {

struct Outgoing {
    double delayMs = 0;  // from the moment of the call
    Bytes bytes;
};

class LineBridge {
public:
    virtual ~LineBridge() = default;
    // Bytes from the TCP peer; returns what goes back.
    virtual std::vector<Outgoing> Receive(const std::uint8_t* data, std::size_t n) = 0;
    // Silence after which Flush is due while a frame is pending; negative: none.
    virtual double PendingGapMs() const { return -1; }
    virtual std::vector<Outgoing> Flush() { return {}; }
};

// A Modbus gateway: Modbus TCP frames (transaction id, protocol 0, length, unit
// id and PDU) become RTU frames on the line; an RTU answer with a good CRC goes
// back without its CRC behind the request's transaction id. A frame with another
// protocol id or an impossible length ends the stream's framing: what is buffered
// is dropped.
class ModbusTcpBridge final : public LineBridge {
public:
    // `pace`: answers wait for the line time of request and answer.
    explicit ModbusTcpBridge(SimLine& line, bool pace = true) : line_(line), pace_(pace) {}
    std::vector<Outgoing> Receive(const std::uint8_t* data, std::size_t n) override;

private:
    SimLine& line_;
    bool pace_;
    Bytes buffer_;
};

// A serial device server in raw mode: bytes go to the line as they come, a
// frame ends with the line's frame gap of silence; the half-duplex line echoes
// the request before the answer.
class RawRtuBridge final : public LineBridge {
public:
    RawRtuBridge(SimLine& line, bool echo = true, bool pace = true)
        : line_(line), echo_(echo), pace_(pace) {}
    std::vector<Outgoing> Receive(const std::uint8_t* data, std::size_t n) override;
    double PendingGapMs() const override;
    std::vector<Outgoing> Flush() override;

private:
    SimLine& line_;
    bool echo_;
    bool pace_;
    Bytes frame_;
};

}  // namespace velkor::sim
