#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "buscore/netlib/EthLib.h"

// One converter's link as the framer uses it: the network library's calls for
// one device. Results are the library's codes. Tests put a fake behind it.
class IEthernetLink {
public:
    virtual ~IEthernetLink() = default;
    virtual int Send(const std::uint8_t* data, int n) = 0;
    // Bytes waiting on the first channel, or on the second (`stream`).
    virtual int Waiting(bool stream, int& n) = 0;
    // Moves up to n waiting bytes into `out`; n becomes the number moved.
    virtual int Receive(bool stream, std::uint8_t* out, int& n) = 0;
};

// The link of the device `id` in the library context `context`.
class CEthLibLink final : public IEthernetLink {
public:
    CEthLibLink(EthLibContext* context, const EthLibDeviceId& id) : context_(context), id_(id) {}
    int Send(const std::uint8_t* data, int n) override;
    int Waiting(bool stream, int& n) override;
    int Receive(bool stream, std::uint8_t* out, int& n) override;

private:
    EthLibContext* context_;
    EthLibDeviceId id_;
};

// Puts Modbus requests on a converter's link, as Modbus TCP frames (behind a
// transaction id that counts 1 .. 0xFFFF and never 0) or raw RTU frames, and
// takes answers off it.
//
// A TCP read is not a frame: received bytes are gathered in a buffer, and
// frames are cut from it by the length in their header, so an answer split
// over many segments and two answers in one segment are both taken whole.
// Bytes left over from one exchange (the rest of a late answer) stay for the
// next, where their transaction id has them skipped. Used by one thread.
class CEthernetFramer {
public:
    static constexpr std::size_t kBufferSize = 0x3000;
    static constexpr std::size_t kHeaderSize = 6;

    // NextModbusTcpFrame results.
    static constexpr int kFrame = 0;             // a frame of the current transaction
    static constexpr int kOtherTransaction = 1;  // a whole frame of another one, skipped
    static constexpr int kIncomplete = 2;        // no whole frame buffered yet
    static constexpr int kBadFrame = -1;         // not Modbus TCP: the buffer is dropped

    CEthernetFramer() = default;

    // The id of the last request sent (0 before the first).
    std::uint16_t TransactionId() const { return transaction_; }

    // Sends the RTU frame of n bytes (CRC included) as a Modbus TCP frame of
    // n + 4 bytes: header, then the frame without its CRC, behind the next
    // transaction id.
    int SendModbusTcp(IEthernetLink& link, const std::uint8_t* rtu, std::size_t n);
    // Sends the whole frame, CRC included.
    int SendRaw(IEthernetLink& link, const std::uint8_t* frame, std::size_t n);

    // Moves what waits on the first channel into the frame buffer; returns the
    // number of bytes moved, or a negative library code. Never more than the
    // buffer's room: the rest waits for the next call.
    int PullModbusTcp(IEthernetLink& link);
    // Cuts the next whole frame from the buffer. kFrame: its unit id and PDU
    // are in `payload` (n bytes, never more than `capacity`).
    int NextModbusTcpFrame(std::uint8_t* payload, std::size_t capacity, std::size_t& n);
    // Forgets everything buffered (the link was lost or made again).
    void ClearReceived() { buffer_.clear(); }
    std::size_t Buffered() const { return buffer_.size(); }

    // Waiting bytes of a channel (raw data or the CAN stream); library codes.
    int Waiting(IEthernetLink& link, bool stream, int& n);
    // Up to `capacity` waiting bytes, without any framing.
    int ReceiveRaw(IEthernetLink& link, bool stream, std::uint8_t* out, std::size_t capacity,
                   std::size_t& n);
    // Reads away whatever waits on the first channel.
    int DropWaiting(IEthernetLink& link);

private:
    std::uint16_t transaction_ = 0;
    std::vector<std::uint8_t> buffer_;  // received, not yet cut into frames
    std::vector<std::uint8_t> send_;
};

// Recognises a converter's echo of a raw request among the first received
// bytes. Bytes are the echo only while they equal what was sent, in order; at
// the first byte that differs, everything held so far and the rest are the
// answer. A converter that does not echo thus loses no answer byte.
class CEchoFilter {
public:
    // Expects the echo of `sent` (nothing: no echo is expected).
    void Expect(const std::uint8_t* sent, std::size_t n);
    // Appends the bytes of `in` that are not echo to `out`.
    void Feed(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out);
    // Bytes held as a possible echo, not yet decided.
    std::size_t Held() const { return state_ == State::Matching ? matched_ : 0; }
    // The whole echo came and was dropped.
    bool EchoSeen() const { return state_ == State::Dropped; }

private:
    enum class State { Matching, Dropped, Answer };

    std::vector<std::uint8_t> sent_;
    std::size_t matched_ = 0;
    State state_ = State::Answer;
};
