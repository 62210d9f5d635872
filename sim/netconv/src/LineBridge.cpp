/*
 * Turns bytes from a TCP peer into transactions on a SimLine and returns the answers with their
 * send delays. ModbusTcpBridge parses Modbus TCP frames as they complete. RawRtuBridge only
 * gathers bytes until the transport, after PendingGapMs of silence, calls Flush. SegmentingBridge
 * wraps another bridge and reshapes its output into merged or single-byte segments, using faults
 * it reads from a mutex-guarded SegmentFaultControl that another thread may change.
 */
#include "sim/netconv/LineBridge.h"

#include <algorithm>

namespace velkor::sim {

namespace {

// The longest RTU frame on an Nxxx line: 7 header bytes, 2048 data bytes, CRC.
constexpr std::size_t kMaxRtuFrame = 7 + 2048 + 2;

// Big-endian, as Modbus TCP header fields are.
std::uint16_t Get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The time after the request's last byte at which the answer's last byte arrived.
double AnswerEndMs(const std::vector<AnswerChunk>& chunks, double charMs) {
    // For example, chunks {start 0, 5 bytes} and {start 2, 1 byte} with charMs 1 end at max(5, 3)
    // = 5. No chunks give 0.
    double end = 0;
    for (const auto& c : chunks)
        end = std::max(end, c.startMs + static_cast<double>(c.bytes.size()) * charMs);
    return end;
}

}  // namespace

Bytes ModbusTcpBridge::StreamRecords(std::uint8_t address, std::size_t pduBytes) {
    Bytes records;
    // A 20-byte PDU gives records for 8, 8 and 4 bytes: 36 bytes in all. Each record holds the
    // address's low six bits, then zero, the byte count and zeros. A PDU of 0 bytes gives no
    // records.
    for (std::size_t left = pduBytes; left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, 8);
        const std::uint8_t record[12] = {static_cast<std::uint8_t>(address & 0x3F), 0,
                                         static_cast<std::uint8_t>(n), 0};
        records.insert(records.end(), record, record + 12);
        left -= n;
    }
    return records;
}

std::vector<Outgoing> ModbusTcpBridge::Receive(const std::uint8_t* data, std::size_t n) {
    std::vector<Outgoing> out;
    buffer_.insert(buffer_.end(), data, data + n);
    // Bytes stay buffered across calls, and every complete frame is handled in this loop. A length
    // below 2 (unit id plus function code) or above maxLength drops everything buffered, including
    // any later frames.
    while (buffer_.size() >= 6) {
        const std::uint16_t protocol = Get16(&buffer_[2]);
        const std::size_t length = Get16(&buffer_[4]);
        if (protocol != 0 || length < 2 || length > options_.maxLength) {
            buffer_.clear();
            break;
        }
        if (buffer_.size() < 6 + length)
            break;
        Bytes frame(buffer_.begin() + 6, buffer_.begin() + 6 + static_cast<long>(length));
        // Only transaction id and protocol are kept; the length is rebuilt from the answer.
        const Bytes header(buffer_.begin(), buffer_.begin() + 4);
        buffer_.erase(buffer_.begin(), buffer_.begin() + 6 + static_cast<long>(length));
        AppendCrc(frame);
        const auto chunks = line_.Transact(frame);
        Bytes answer;
        for (const auto& c : chunks)
            answer.insert(answer.end(), c.bytes.begin(), c.bytes.end());
        const double requestMs = static_cast<double>(frame.size()) * line_.CharMs();
        // An 8-byte request (6 bytes plus CRC) with charMs 1 takes 8 ms, and the answer's end time
        // is added to that.
        double delayMs = options_.pace ? requestMs + AnswerEndMs(chunks, line_.CharMs()) : 0;
        // A request with no usable answer is still consumed. In silent mode it produces no output,
        // and the loop goes on to the next frame.
        if (answer.size() < 4 || !CrcMatches(answer.data(), answer.size())) {
            // No answer, or garbled on the line: silence, or the gateway's own word.
            if (options_.silenceExceptionMs < 0)
                continue;
            answer = {frame[0], static_cast<std::uint8_t>(frame[1] | 0x80), kNoTargetResponse};
            delayMs = (options_.pace ? requestMs : 0) + options_.silenceExceptionMs;
        } else {
            answer.resize(answer.size() - 2);
            const std::uint8_t function = answer[1];
            // The count is widened only when answer[2] really is the remaining length. For
            // example, {1, 3, 4, a, b, c, d} has 4 == 7 - 3 and becomes {1, 3, 0, 4, a, b, c, d}.
            // Stream records are counted after widening.
            if (options_.wideCounts && function != 16 && (function & 0x80) == 0 &&
                answer.size() >= 3 && answer[2] == answer.size() - 3)
                answer.insert(answer.begin() + 2, 0);
            if (options_.stream)
                options_.stream(StreamRecords(answer[0], answer.size()));
        }
        Outgoing o;
        o.bytes = header;
        o.bytes.push_back(static_cast<std::uint8_t>(answer.size() >> 8));
        o.bytes.push_back(static_cast<std::uint8_t>(answer.size()));
        o.bytes.insert(o.bytes.end(), answer.begin(), answer.end());
        o.delayMs = delayMs;
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<Outgoing> RawRtuBridge::Receive(const std::uint8_t* data, std::size_t n) {
    frame_.insert(frame_.end(), data, data + n);
    // Only the last kMaxRtuFrame bytes (2057) are kept. Nothing goes back until Flush.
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
    // The swap empties frame_, so bytes that arrive after this start a new frame.
    frame.swap(frame_);
    if (echo_)
        out.push_back({0, frame});
    for (auto& c : line_.Transact(frame)) {
        Outgoing o;
        // Each chunk leaves when its last byte would have arrived on the line; the echo leaves at
        // once.
        o.delayMs = pace_ ? c.startMs + static_cast<double>(c.bytes.size()) * line_.CharMs() : 0;
        o.bytes = std::move(c.bytes);
        out.push_back(std::move(o));
    }
    return out;
}

void SegmentFaultControl::Set(const SegmentFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

SegmentFaults SegmentFaultControl::Get() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

bool SegmentFaultControl::TakeMerge() {
    // The check and the decrement happen under one lock, so each merge is taken once even when
    // another thread calls Set.
    std::lock_guard lock(mutex_);
    if (faults_.merge <= 0)
        return false;
    --faults_.merge;
    return true;
}

std::vector<Outgoing> SegmentingBridge::Receive(const std::uint8_t* data, std::size_t n) {
    return Apply(inner_->Receive(data, n));
}

std::vector<Outgoing> SegmentingBridge::Flush() {
    return Apply(inner_->Flush());
}

std::vector<Outgoing> SegmentingBridge::Apply(std::vector<Outgoing> out) {
    std::vector<Outgoing> merged;
    for (auto& o : out) {
        // holding_ lasts across calls, so a held answer waits for the next answer, even one from a
        // later Receive or Flush. The combined segment keeps the later answer's delay.
        if (holding_) {
            // The held answer goes out in one segment with this one.
            held_.insert(held_.end(), o.bytes.begin(), o.bytes.end());
            o.bytes.swap(held_);
            held_.clear();
            holding_ = false;
        } else if (control_->TakeMerge()) {
            held_ = std::move(o.bytes);
            holding_ = true;
            continue;
        }
        merged.push_back(std::move(o));
    }
    // Splitting comes after merging, so merged answers are split too. An answer with delay 10 and
    // a gap of 2 sends its three bytes at 10, 12 and 14 ms.
    const SegmentFaults faults = control_->Get();
    if (!faults.byteByByte)
        return merged;
    std::vector<Outgoing> bytes;
    for (const auto& o : merged) {
        for (std::size_t i = 0; i < o.bytes.size(); ++i)
            bytes.push_back({o.delayMs + static_cast<double>(i) * faults.byteGapMs, {o.bytes[i]}});
    }
    return bytes;
}

}  // namespace velkor::sim
