/*
 * Serves two flash requests from the master, erasing a range and programming a block, on a
 * DeviceFlash. Each request body starts with a little-endian 32-bit address and a 32-bit length, 8
 * bytes in all. The answer is a fixed three-byte body whose last byte is 0 when the flash call
 * succeeded and 1 when it did not.
 */
#include "sim/nxxx/FlashProgramming.h"

namespace velkor::sim {

namespace {

constexpr std::size_t kRange = 8;  // address and length

// Least significant byte first: bytes 0x10 0x00 0x02 0x00 give 0x00020010.
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

HandlerAnswer Status(bool done) {
    return HandlerAnswer::WithBody(Bytes{2, 0, static_cast<std::uint8_t>(done ? 0 : 1)});
}

}  // namespace

HandlerAnswer EraseFlashBlock(DeviceFlash& flash, const SlaveRequest& request) {
    // An erase body is exactly the address and the length; any other size is refused.
    if (request.data.size() != kRange)
        return HandlerAnswer::Refuse(ExceptionCodes::IllegalValue);
    return Status(flash.Erase(Le32(request.data.data()), Le32(request.data.data() + 4)));
}

HandlerAnswer ProgramFlashBlock(DeviceFlash& flash, const SlaveRequest& request) {
    // The size test comes first so that the length field at offset 4 is never read past the end.
    // The declared length must equal the bytes that follow the header: 24 bytes with length 16
    // pass, and 24 bytes with length 20 are refused.
    if (request.data.size() < kRange ||
        request.data.size() - kRange != Le32(request.data.data() + 4)) {
        return HandlerAnswer::Refuse(ExceptionCodes::IllegalValue);
    }
    return Status(flash.Write(Le32(request.data.data()), request.data.data() + kRange,
                              request.data.size() - kRange));
}

}  // namespace velkor::sim
