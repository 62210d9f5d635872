/*
 * Builds and checks the fixed-layout frames of the protocol. Each frame has a 16-bit length at
 * offset 0, a type byte at 2, a class byte at 3 and a 32-bit index at 4. Each Make function calls
 * Begin to clear and stamp that header, then writes its fields at fixed offsets.
 * ExpectedFrameLength gives the length each type must have in each direction, and FrameWellFormed
 * compares a frame's length field against it. FrameReader gathers stream bytes into one frame and
 * gives up on a length field outside the header-to-maximum range.
 */
#include "knet/core/frame.h"

#include <algorithm>

#include "knet/core/wire.h"

namespace knet {

SockAddr16 SockAddr16::Make(const std::uint8_t address[4], std::uint16_t port) {
    SockAddr16 a;
    a.bytes[0] = 2;  // AF_INET as the Windows SOCKADDR_IN layout of the frame numbers it
    // The port goes high byte first, so port 8080 (0x1F90) is stored as 0x1F then 0x90, followed
    // by the four address bytes.
    a.bytes[2] = static_cast<std::uint8_t>(port >> 8);
    a.bytes[3] = static_cast<std::uint8_t>(port);
    std::memcpy(a.bytes + 4, address, 4);
    return a;
}

std::uint32_t Frame::Index() const {
    return Get32(bytes.data(), 4);
}
std::uint32_t Frame::U32(std::size_t at) const {
    return Get32(bytes.data(), at);
}
std::uint64_t Frame::U64(std::size_t at) const {
    return Get64(bytes.data(), at);
}
void Frame::SetU32(std::size_t at, std::uint32_t v) {
    Put32(bytes.data(), at, v);
}
void Frame::SetU64(std::size_t at, std::uint64_t v) {
    Put64(bytes.data(), at, v);
}

void Frame::Begin(std::uint8_t type, std::uint8_t cls, std::uint32_t index, std::uint16_t length) {
    // Only the first length bytes, capped at kFrameMax, are cleared, so every field a builder
    // writes must fall inside the length it passes.
    std::fill(bytes.begin(), bytes.begin() + std::min<std::size_t>(length, kFrameMax), 0);
    Put16(bytes.data(), 0, length);
    bytes[2] = type;
    bytes[3] = cls;
    Put32(bytes.data(), 4, index);
}

std::uint16_t ExpectedFrameLength(std::uint8_t type, std::uint8_t cls, std::uint16_t* alt) {
    // The alternative length is always reported as 0 here.
    if (alt != nullptr)
        *alt = 0;
    // Client and server share type codes, but one code has different lengths per direction:
    // kReqOpen is 32 bytes from a client and a 12-byte result from the server.
    if (cls == kFromClient) {
        switch (type) {
            case kReqOpen:
                return 32;
            case kReqClose:
            case kReqGetInfo:
            case kReqLock:
            case kReqUnlock:
            case kReqDigInput:
                return 8;
            case kReqPutData:
            case kReqPutInfo:
                return 2056;
            case kReqStart:
            case kReqStop:
            case kReqDigOutput:
            case kReqDigOutEnable:
                return 12;
            case kReqSendCommand:
            case kReqProcessCommand:
            case kReqPassThrough:
                return 520;
            default:
                return 0;  // 29 never travels from a client
        }
    }
    if (cls == kFromServer) {
        switch (type) {
            case kMsgSnapshotEnd:
                return 8;
            case kMsgState:
                return 28;
            case kMsgInfo:
                return 2056;
            case kMsgAdcPosition:
                return 24;
            case kMsgDacPosition:
                return 16;
            case kReqOpen:
            case kReqClose:
            case kReqPutData:
            case kReqGetInfo:
            case kReqPutInfo:
            case kReqLock:
            case kReqUnlock:
            case kReqStart:
            case kReqStop:
            case kReqSendCommand:
                return 12;
            case kReqDigInput:
            case kReqDigOutput:
            case kReqDigOutEnable:
                return 24;
            case kReqReceiveCommand:
                return 520;
            case kReqProcessCommand:
            case kReqPassThrough:
                // Refused before the module saw the block.
                return 12;
            default:
                return 0;
        }
    }
    return 0;
}

bool FrameWellFormed(const Frame& f) {
    const std::uint16_t expected = ExpectedFrameLength(f.Type(), f.Class());
    // A zero expectation marks an unknown type or class, so it is refused even when the length
    // field is also zero.
    return expected != 0 && f.Length() == expected;
}

void MakeResult(Frame& f, std::uint8_t type, std::uint32_t index, std::uint32_t result) {
    f.Begin(type, kFromServer, index, 12);
    // The result occupies the only word after the 8-byte header, which is what makes 12 the reply
    // length.
    f.SetU32(8, result);
}

void MakeDigital(Frame& f, std::uint8_t type, std::uint32_t index, std::uint32_t result,
                 std::uint32_t outEnable, std::uint32_t input, std::uint32_t output) {
    f.Begin(type, kFromServer, index, 24);
    f.SetU32(8, result);
    f.SetU32(12, outEnable);
    f.SetU32(16, input);
    f.SetU32(20, output);
}

void MakeState(Frame& f, std::uint32_t index, std::int32_t state, const SockAddr16& addr) {
    f.Begin(kMsgState, kFromServer, index, 28);
    f.SetU32(8, static_cast<std::uint32_t>(state));
    std::memcpy(f.bytes.data() + 12, addr.bytes, 16);
}

void MakeInfo(Frame& f, std::uint8_t type, std::uint8_t cls, std::uint32_t index,
              const AdcInfo& info) {
    f.Begin(type, cls, index, 2056);
    std::memcpy(f.Payload(), &info, sizeof info);
}

void MakeAdcPosition(Frame& f, std::uint32_t index, std::uint32_t pointer, std::uint64_t flag) {
    f.Begin(kMsgAdcPosition, kFromServer, index, 24);
    // Offset 8 is left as the zero Begin wrote, and the pointer starts at 12.
    f.SetU32(12, pointer);
    f.SetU64(16, flag);
}

void MakeDacPosition(Frame& f, std::uint32_t index, std::uint32_t pointer) {
    f.Begin(kMsgDacPosition, kFromServer, index, 16);
    f.SetU32(12, pointer);
}

void MakeBlock(Frame& f, std::uint8_t type, std::uint8_t cls, std::uint32_t index,
               const std::uint8_t* block512) {
    f.Begin(type, cls, index, 520);
    // With no block given, the 512-byte payload stays zero from Begin.
    if (block512 != nullptr)
        std::memcpy(f.Payload(), block512, kCommandBlock);
}

bool FrameReader::Commit(std::size_t n) {
    have_ += n;
    // The length can only be checked once its two bytes have arrived. After that, broken_ stays
    // set, and every later call returns false.
    if (have_ >= 2 && !broken_) {
        const std::size_t len = frame_.Length();
        if (len < kFrameHeader || len > kFrameMax)
            broken_ = true;
    }
    return !broken_;
}

std::size_t FrameReader::Feed(const std::uint8_t* data, std::size_t size) {
    std::size_t used = 0;
    // The loop stops at a complete frame, so the bytes it does not consume belong to the next
    // frame. The returned count tells the caller where they start.
    while (used < size && !broken_ && !Ready()) {
        const std::size_t n = std::min(SpaceSize(), size - used);
        std::memcpy(Space(), data + used, n);
        used += n;
        Commit(n);
    }
    return used;
}

}  // namespace knet
