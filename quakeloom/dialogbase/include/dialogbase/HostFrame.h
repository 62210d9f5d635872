// One message between a program and its host over the host socket, as a frame
// of little-endian fields:
//
//   u32 length   bytes that follow this field (24 + data size)
//   u32 message
//   u64 wParam
//   u64 lParam
//   u32 dwData   (WM_COPYDATA's identifier)
//   data         (WM_COPYDATA's block), at most kMaxHostFrameData bytes
//
// Every frame a program receives is answered by a frame whose message is the
// request's with kHostReplyFlag set and whose lParam is the result; replies
// are not answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dialogbase {

struct HostFrame {
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::uint64_t lParam = 0;
    std::uint32_t dwData = 0;
    std::vector<std::uint8_t> data;
};

inline constexpr std::size_t kHostFrameHead = 28;
inline constexpr std::size_t kMaxHostFrameData = 65536;
inline constexpr std::uint32_t kHostReplyFlag = 0x80000000u;

// Empty when the data is larger than a frame may carry.
std::vector<std::uint8_t> EncodeHostFrame(const HostFrame& frame);

enum class FrameStatus { Complete, NeedMore, Invalid };

// Decodes the frame at the start of the bytes; `used` is its size when complete.
FrameStatus DecodeHostFrame(const std::uint8_t* bytes, std::size_t size, HostFrame& frame,
                            std::size_t& used);

}  // namespace dialogbase
