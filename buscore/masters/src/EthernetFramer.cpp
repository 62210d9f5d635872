/*
 * Frames Modbus traffic to a converter and picks the answers back out. CEthLibLink passes bytes to
 * and from the Ethernet library on one of two receive channels. CEthernetFramer either wraps an
 * RTU request in a Modbus TCP header with a fresh transaction number, or sends it unchanged.
 * Received TCP bytes collect in buffer_ through PullModbusTcp, and NextModbusTcpFrame cuts them
 * into frames, handing out only the one for the last sent transaction. CEchoFilter removes a
 * converter's copy of the request from the front of the raw byte stream.
 */
#include "buscore/masters/EthernetFramer.h"

#include <algorithm>

namespace {

// Reads a big-endian 16-bit header field: the bytes 0x01, 0x02 give 258.
std::uint16_t Get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

constexpr std::uint8_t ChannelFlag(bool stream) {
    return stream ? kEthLibSecondChannel : kEthLibFirstChannel;
}

}  // namespace

int CEthLibLink::Send(const std::uint8_t* data, int n) {
    return EthLibSend(context_, &id_, 0, reinterpret_cast<const char*>(data), n);
}

int CEthLibLink::Waiting(bool stream, int& n) {
    n = 0;
    return EthLibReceive(context_, &id_, ChannelFlag(stream), nullptr, &n);
}

int CEthLibLink::Receive(bool stream, std::uint8_t* out, int& n) {
    return EthLibReceive(context_, &id_, ChannelFlag(stream), reinterpret_cast<char*>(out), &n);
}

int CEthernetFramer::SendModbusTcp(IEthernetLink& link, const std::uint8_t* rtu, std::size_t n) {
    // Unit id, function and CRC at least; never more than the buffer holds.
    if (n < 4 || n + 4 > kBufferSize)
        return kEthLibBadArgument;
    // Transaction numbers run from 1 to 0xFFFF and then wrap back to 1, so 0 is never sent.
    transaction_ = transaction_ == 0xFFFF ? 1 : static_cast<std::uint16_t>(transaction_ + 1);
    // The two CRC bytes are dropped. An 8-byte RTU request gives length 6 and a 12-byte packet
    // whose header ends 00 00 00 06.
    const std::size_t length = n - 2;
    send_.assign({static_cast<std::uint8_t>(transaction_ >> 8),
                  static_cast<std::uint8_t>(transaction_), 0, 0,
                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    send_.insert(send_.end(), rtu, rtu + length);
    return link.Send(send_.data(), static_cast<int>(send_.size()));
}

int CEthernetFramer::SendRaw(IEthernetLink& link, const std::uint8_t* frame, std::size_t n) {
    if (n == 0 || n > kBufferSize)
        return kEthLibBadArgument;
    send_.assign(frame, frame + n);
    return link.Send(send_.data(), static_cast<int>(send_.size()));
}

int CEthernetFramer::PullModbusTcp(IEthernetLink& link) {
    int waiting = 0;
    if (const int r = link.Waiting(false, waiting); r != kEthLibOk)
        return r;
    // The min keeps room at zero instead of wrapping when the buffer is full. With no room, or
    // nothing waiting, 0 is returned without reading.
    const std::size_t room = kBufferSize - std::min(buffer_.size(), kBufferSize);
    const std::size_t want = std::min(static_cast<std::size_t>(std::max(waiting, 0)), room);
    if (want == 0)
        return 0;
    const std::size_t at = buffer_.size();
    buffer_.resize(at + want);
    int n = static_cast<int>(want);
    const int r = link.Receive(false, buffer_.data() + at, n);
    const std::size_t got =
        r == kEthLibOk ? static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(want))) : 0;
    // Space the library did not fill is cut off again, and on a failed read none of it is kept.
    buffer_.resize(at + got);
    return r == kEthLibOk ? static_cast<int>(got) : r;
}

int CEthernetFramer::NextModbusTcpFrame(std::uint8_t* payload, std::size_t capacity,
                                        std::size_t& n) {
    n = 0;
    if (buffer_.size() < kHeaderSize)
        return kIncomplete;
    const std::uint16_t transaction = Get16(&buffer_[0]);
    const std::uint16_t protocol = Get16(&buffer_[2]);
    const std::size_t length = Get16(&buffer_[4]);
    // Unit id and function at least; no frame is larger than the buffer.
    if (protocol != 0 || length < 2 || kHeaderSize + length > kBufferSize) {
        buffer_.clear();
        return kBadFrame;
    }
    if (buffer_.size() < kHeaderSize + length)
        return kIncomplete;
    const auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + length);
    int result = kOtherTransaction;
    // Frames for other transactions are removed and reported, so the caller can loop past them. A
    // payload longer than capacity is cut to capacity.
    if (transaction == transaction_) {
        n = std::min(length, capacity);
        std::copy_n(buffer_.begin() + kHeaderSize, n, payload);
        result = kFrame;
    }
    buffer_.erase(buffer_.begin(), end);
    return result;
}

int CEthernetFramer::Waiting(IEthernetLink& link, bool stream, int& n) {
    return link.Waiting(stream, n);
}

int CEthernetFramer::ReceiveRaw(IEthernetLink& link, bool stream, std::uint8_t* out,
                                std::size_t capacity, std::size_t& n) {
    n = 0;
    int got = static_cast<int>(std::min(capacity, kBufferSize));
    if (got == 0)
        return kEthLibOk;
    const int r = link.Receive(stream, out, got);
    if (r == kEthLibOk)
        n = static_cast<std::size_t>(std::clamp(got, 0, static_cast<int>(capacity)));
    return r;
}

// Reads 512-byte pieces until nothing waits, a read brings nothing, or a call fails and its code
// is returned.
int CEthernetFramer::DropWaiting(IEthernetLink& link) {
    std::uint8_t scrap[512];
    for (;;) {
        int waiting = 0;
        if (const int r = link.Waiting(false, waiting); r != kEthLibOk || waiting <= 0)
            return r;
        std::size_t got = 0;
        if (const int r = ReceiveRaw(link, false, scrap, sizeof scrap, got); r != kEthLibOk)
            return r;
        if (got == 0)
            return kEthLibOk;
    }
}

void CEchoFilter::Expect(const std::uint8_t* sent, std::size_t n) {
    sent_.assign(sent, sent + n);
    matched_ = 0;
    state_ = n > 0 ? State::Matching : State::Answer;
}

void CEchoFilter::Feed(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out) {
    std::size_t i = 0;
    // Matching carries across calls through matched_. For example, with 01 03 05 sent, feeding 01
    // 03 outputs nothing, and then feeding 07 09 outputs 01 03 07 09.
    while (state_ == State::Matching && i < n) {
        if (in[i] != sent_[matched_]) {
            // Not the echo after all: what was held is the answer's beginning.
            out.insert(out.end(), sent_.begin(),
                       sent_.begin() + static_cast<std::ptrdiff_t>(matched_));
            state_ = State::Answer;
            break;
        }
        ++i;
        if (++matched_ == sent_.size())
            state_ = State::Dropped;
    }
    if (state_ != State::Matching)
        out.insert(out.end(), in + i, in + n);
}
