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
#include <functional>
#include <memory>
#include <mutex>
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
//
// The Ethernet-CAN converter speaks the same framing with two differences: its
// answers carry a two-byte byte count, and it reports every CAN frame a device
// sent as a 12-byte record of its stream channel.
class ModbusTcpBridge final : public LineBridge {
public:
    struct Options {
        bool pace = true;  // answers wait for the line time of request and answer
        // Largest length field taken (unit id and PDU); Modbus TCP allows 254.
        std::size_t maxLength = 254;
        // Ethernet-CAN: byte counts of answers (all but function 16 and
        // exceptions) grow to two bytes, big-endian.
        bool wideCounts = false;
        // At or above 0: when the line gives no valid answer the converter
        // answers exception 11 (no response from the target) after this long;
        // below 0 it stays silent.
        double silenceExceptionMs = -1;
        // Ethernet-CAN: the stream records of every answer, as they go out.
        std::function<void(const Bytes& records)> stream;
    };

    // `pace`: answers wait for the line time of request and answer.
    explicit ModbusTcpBridge(SimLine& line, bool pace = true) : line_(line) {
        options_.pace = pace;
    }
    ModbusTcpBridge(SimLine& line, Options options) : line_(line), options_(std::move(options)) {}
    std::vector<Outgoing> Receive(const std::uint8_t* data, std::size_t n) override;

    // Modbus exception code of a gateway whose target did not answer.
    static constexpr std::uint8_t kNoTargetResponse = 0x0B;
    // The Ethernet-CAN stream records of an answer PDU that `address` sent: one
    // per CAN frame of at most 8 data bytes.
    static Bytes StreamRecords(std::uint8_t address, std::size_t pduBytes);

private:
    SimLine& line_;
    Options options_;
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

// How a converter cuts its answers into TCP segments; a gateway under load
// does both. Changed from any thread while a client is served.
struct SegmentFaults {
    bool byteByByte = false;  // every answer byte leaves in a segment of its own
    double byteGapMs = 2;     // between two such segments
    // Answers held back: each held answer leaves in one segment together with
    // the answer after it.
    int merge = 0;
};

class SegmentFaultControl {
public:
    void Set(const SegmentFaults& faults);
    SegmentFaults Get() const;
    // One merge taken, when any is left.
    bool TakeMerge();

private:
    mutable std::mutex mutex_;
    SegmentFaults faults_;
};

// Applies the segment faults of `control` to what `inner` sends.
class SegmentingBridge final : public LineBridge {
public:
    SegmentingBridge(std::unique_ptr<LineBridge> inner,
                     std::shared_ptr<SegmentFaultControl> control)
        : inner_(std::move(inner)), control_(std::move(control)) {}
    std::vector<Outgoing> Receive(const std::uint8_t* data, std::size_t n) override;
    double PendingGapMs() const override { return inner_->PendingGapMs(); }
    std::vector<Outgoing> Flush() override;

private:
    std::vector<Outgoing> Apply(std::vector<Outgoing> out);

    std::unique_ptr<LineBridge> inner_;
    std::shared_ptr<SegmentFaultControl> control_;
    bool holding_ = false;
    Bytes held_;
};

}  // namespace velkor::sim
