/*
 * Turns a host frame into a length-prefixed little-endian record and parses one back from a byte
 * stream. The first 4 bytes count the bytes after them. Then come message (4), wParam (8), lParam
 * (8), dwData (4) and the data. Decoding reports NeedMore until a whole record is present, so a
 * reader can feed it partial input.
 */
#include "dialogbase/HostFrame.h"

namespace dialogbase {
namespace {

void Put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The last byte is shifted in first, so bytes {0x01, 0x02} give 0x0201.
std::uint64_t Get(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::vector<std::uint8_t> EncodeHostFrame(const HostFrame& frame) {
    // An empty result is how Send recognises an oversized frame.
    if (frame.data.size() > kMaxHostFrameData)
        return {};
    std::vector<std::uint8_t> out;
    out.reserve(kHostFrameHead + frame.data.size());
    // The prefix counts only what follows it, not its own 4 bytes.
    Put(out, kHostFrameHead - 4 + frame.data.size(), 4);
    Put(out, frame.message, 4);
    Put(out, frame.wParam, 8);
    Put(out, frame.lParam, 8);
    Put(out, frame.dwData, 4);
    out.insert(out.end(), frame.data.begin(), frame.data.end());
    return out;
}

FrameStatus DecodeHostFrame(const std::uint8_t* bytes, std::size_t size, HostFrame& frame,
                            std::size_t& used) {
    if (size < 4)
        return FrameStatus::NeedMore;
    const std::uint64_t length = Get(bytes, 4);
    // The prefix is checked before waiting for the rest, so a corrupt length fails at once instead
    // of leaving the reader buffering.
    if (length < kHostFrameHead - 4 || length > kHostFrameHead - 4 + kMaxHostFrameData)
        return FrameStatus::Invalid;
    if (size < 4 + length)
        return FrameStatus::NeedMore;
    frame.message = static_cast<std::uint32_t>(Get(bytes + 4, 4));
    frame.wParam = Get(bytes + 8, 8);
    frame.lParam = Get(bytes + 16, 8);
    frame.dwData = static_cast<std::uint32_t>(Get(bytes + 24, 4));
    frame.data.assign(bytes + kHostFrameHead, bytes + 4 + length);
    // This tells the caller where the next record begins.
    used = static_cast<std::size_t>(4 + length);
    return FrameStatus::Complete;
}

}  // namespace dialogbase
