#include "sim/netconv/LineBridge.h"

namespace velkor::sim {

namespace {

// The longest RTU frame on an Nxxx line: 7 header bytes, 2048 data bytes, CRC.
constexpr std::size_t kMaxRtuFrame = 7 + 2048 + 2;
// Modbus TCP carries at most 253 PDU bytes behind the unit id.
constexpr std::size_t kMaxTcpLength = 254;

std::uint16_t Get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The time after the request's last byte at which the answer's last byte arrived.
double AnswerEndMs(const std::vector<AnswerChunk>& chunks, double charMs) {
    double end = 0;
    for (const auto& c : chunks)
        end = std::max(end, c.startMs + static_cast<double>(c.bytes.size()) * charMs);
    return end;
}

}  // namespace

std::vector<Outgoing> ModbusTcpBridge::Receive(const std::uint8_t* data, std::size_t n) {
    std::vector<Outgoing> out;
    buffer_.insert(buffer_.end(), data, data + n);
    while (buffer_.size() >= 6) {
        const std::uint16_t protocol = Get16(&buffer_[2]);
        const std::size_t length = Get16(&buffer_[4]);
        if (protocol != 0 || length < 2 || length > kMaxTcpLength) {
            buffer_.clear();
            break;
        }
        if (buffer_.size() < 6 + length)
            break;
        Bytes frame(buffer_.begin() + 6, buffer_.begin() + 6 + static_cast<long>(length));
        const Bytes header(buffer_.begin(), buffer_.begin() + 4);
        buffer_.erase(buffer_.begin(), buffer_.begin() + 6 + static_cast<long>(length));
        AppendCrc(frame);
        const auto chunks = line_.Transact(frame);
        Bytes answer;
        for (const auto& c : chunks)
            answer.insert(answer.end(), c.bytes.begin(), c.bytes.end());
        if (answer.size() < 4 || !CrcMatches(answer.data(), answer.size()))
            continue;  // no answer, or garbled on the line: the gateway stays silent
        answer.resize(answer.size() - 2);
        Outgoing o;
        o.bytes = header;
        o.bytes.push_back(static_cast<std::uint8_t>(answer.size() >> 8));
        o.bytes.push_back(static_cast<std::uint8_t>(answer.size()));
        o.bytes.insert(o.bytes.end(), answer.begin(), answer.end());
        if (pace_)
            o.delayMs = static_cast<double>(frame.size()) * line_.CharMs() +
                        AnswerEndMs(chunks, line_.CharMs());
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<Outgoing> RawRtuBridge::Receive(const std::uint8_t* data, std::size_t n) {
    frame_.insert(frame_.end(), data, data + n);
    if (frame_.size() > kMaxRtuFrame)
        frame_.erase(frame_.begin(), frame_.end() - static_cast<long>(kMaxRtuFrame));
    return {};
}

double RawRtuBridge::PendingGapMs() const {
    return frame_.empty() ? -1 : line_.FrameGapMs();
}

std::vector<Outgoing> RawRtuBridge::Flush() {
    std::vector<Outgoing> out;
    if (frame_.empty())
        return out;
    Bytes frame;
    frame.swap(frame_);
    if (echo_)
        out.push_back({0, frame});
    for (auto& c : line_.Transact(frame)) {
        Outgoing o;
        o.delayMs = pace_ ? c.startMs + static_cast<double>(c.bytes.size()) * line_.CharMs() : 0;
        o.bytes = std::move(c.bytes);
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace velkor::sim
