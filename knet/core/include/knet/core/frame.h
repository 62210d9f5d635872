// Frames on the family's local socket between the serving process and its
// clients (and from the serving process to itself, without the socket).
// Header: uint16 total length, uint8 type, uint8 class, uint32 device index.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "knet/AdcInfo.h"

namespace knet {

inline constexpr std::size_t kFrameHeader = 8;
inline constexpr std::size_t kFrameMax = 2056;
inline constexpr std::uint32_t kDevices = 138;
inline constexpr std::size_t kCommandBlock = 512;
inline constexpr std::size_t kModuleBlock = 1024;

enum FrameClass : std::uint8_t { kFromServer = 1, kFromClient = 2 };

enum FrameType : std::uint8_t {
    kMsgSnapshotEnd = 1,
    kMsgState = 2,
    kMsgInfo = 3,
    kMsgAdcPosition = 4,
    kMsgDacPosition = 5,
    kReqOpen = 16,
    kReqClose = 17,
    kReqPutData = 18,
    kReqGetInfo = 19,
    kReqPutInfo = 20,
    kReqLock = 21,
    kReqUnlock = 22,
    kReqStart = 23,
    kReqStop = 24,
    kReqDigInput = 25,
    kReqDigOutput = 26,
    kReqDigOutEnable = 27,
    kReqSendCommand = 28,
    kReqReceiveCommand = 29,  // also the device's command reply sent to a process
    kReqProcessCommand = 30,
    kReqPassThrough = 31,
};

// IPv4 socket address as the 16-byte Windows socket address structure.
struct SockAddr16 {
    std::uint8_t bytes[16] = {};
    std::uint16_t Family() const { return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8); }
    std::uint16_t Port() const { return static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]); }
    const std::uint8_t* Address() const { return bytes + 4; }
    static SockAddr16 Make(const std::uint8_t address[4], std::uint16_t port);
    bool operator==(const SockAddr16& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
};

struct Frame {
    std::array<std::uint8_t, kFrameMax> bytes{};

    std::uint16_t Length() const { return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8); }
    std::uint8_t Type() const { return bytes[2]; }
    std::uint8_t Class() const { return bytes[3]; }
    std::uint32_t Index() const;
    std::uint8_t* Payload() { return bytes.data() + kFrameHeader; }
    const std::uint8_t* Payload() const { return bytes.data() + kFrameHeader; }
    std::uint32_t U32(std::size_t at) const;
    std::uint64_t U64(std::size_t at) const;

    // Starts a frame: header filled, payload zeroed.
    void Begin(std::uint8_t type, std::uint8_t cls, std::uint32_t index, std::uint16_t length);
    void SetU32(std::size_t at, std::uint32_t v);
    void SetU64(std::size_t at, std::uint64_t v);
};

// The exact length a frame of this type and class must have; `alt` receives a
// second admissible length (answers of types 30 and 31 may be a 12-byte
// refusal as well as the 520-byte block), 0 when none. Returns 0 for an
// unknown type/class pair.
std::uint16_t ExpectedFrameLength(std::uint8_t type, std::uint8_t cls,
                                  std::uint16_t* alt = nullptr);

// A frame whose length matches its type and class exactly.
bool FrameWellFormed(const Frame& f);

// Builders of the frames the processes exchange.
void MakeResult(Frame& f, std::uint8_t type, std::uint32_t index, std::uint32_t result);
void MakeDigital(Frame& f, std::uint8_t type, std::uint32_t index, std::uint32_t result,
                 std::uint32_t outEnable, std::uint32_t input, std::uint32_t output);
void MakeState(Frame& f, std::uint32_t index, std::int32_t state, const SockAddr16& addr);
void MakeInfo(Frame& f, std::uint8_t type, std::uint8_t cls, std::uint32_t index,
              const AdcInfo& info);
void MakeAdcPosition(Frame& f, std::uint32_t index, std::uint32_t pointer, std::uint64_t flag);
void MakeDacPosition(Frame& f, std::uint32_t index, std::uint32_t pointer);
void MakeBlock(Frame& f, std::uint8_t type, std::uint8_t cls, std::uint32_t index,
               const std::uint8_t* block512);

// Collects frames from a byte stream. Feed() consumes as many bytes as it can
// and returns after each complete frame (Ready()) or when the input is used
// up. A length outside 8..2056 is a broken stream: Broken() stays true.
class FrameReader {
public:
    std::size_t Feed(const std::uint8_t* data, std::size_t size);
    bool Ready() const { return !broken_ && have_ >= kFrameHeader && have_ == Need(); }
    bool Broken() const { return broken_; }
    const Frame& Current() const { return frame_; }
    void Next() { have_ = 0; }
    // Where the next bytes should go (lets a socket read straight into the
    // frame) and how many may go there.
    std::uint8_t* Space() { return frame_.bytes.data() + have_; }
    std::size_t SpaceSize() const { return (have_ < 2 ? 2 : Need()) - have_; }
    // Counts bytes written into Space(); returns false on a broken length.
    bool Commit(std::size_t n);

private:
    std::size_t Need() const { return frame_.Length(); }
    Frame frame_;
    std::size_t have_ = 0;
    bool broken_ = false;
};

}  // namespace knet
