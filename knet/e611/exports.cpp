// Exports of libKnetE611: the common table, the command block with reply and
// the module's own pass-through functions (UART, quartz synchronisation,
// registrator mode). A pass-through block is {uint16 code, uint16 0,
// uint32 length, data from 8}; the reply has the same layout.
#include <time.h>

#include <algorithm>
#include <cstring>

#include "knet/core/library.h"
#include "knet/core/wire.h"

// Exports the E611 library: the common set generated by the macro for kFamilyE611, a raw
// command-block pass-through, and module calls that each wrap one request code in a 512-byte
// Block. Each module call refuses a null info, clears Error, fills the Block and sends it through
// Send. The reply is then read back from the same bytes. Results reach the caller through
// SizeCommand, the counter and KodAmplify fields, and the buffer addressed by Command64.
KNET_COMMON_EXPORTS(E611, knet::kFamilyE611)

namespace {

using knet::AdcInfo;

// 512 bytes less the 8-byte header; every request length and reply copy is capped at this.
constexpr std::uint32_t kDataMax = 504;

// A stored 0 gives nullptr, which the callers below check before touching the buffer.
std::uint8_t* CommandOf(AdcInfo* info) {
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(info->Command64));
}

// Nanoseconds, e.g. 2 s and 5 ns give 2000000005, which is why CounterFrequency is reported as
// 1000000000.
std::uint64_t PerformanceCounter() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// Zero-initialised, so the unused header word and any unwritten data go out as 0.
struct Block {
    std::uint8_t bytes[512] = {};
    Block(std::uint16_t code, std::uint32_t length) {
        knet::Put16(bytes, 0, code);
        knet::Put32(bytes, 4, length);
    }
    std::uint32_t ReplyLength() const { return knet::Get32(bytes, 4); }
    std::uint8_t* Data() { return bytes + 8; }
};

// On failure the whole block is zeroed, so a later ReplyLength() reads 0 rather than the request's
// own length word.
std::int32_t Send(std::uint32_t index, std::uint32_t ms, Block& b) {
    const std::int32_t r = Drv().CommandBlock(index, ms, b.bytes, false);
    if (r != knet::kOk)
        std::memset(b.bytes, 0, sizeof b.bytes);
    return r;
}

std::uint32_t RequestLength(const AdcInfo* info) {
    return std::min(info->SizeCommand, kDataMax);
}

// Copies reply data into the caller's buffer, never more than the buffer
// holds (its SizeCommand on entry) nor than a block carries.
std::int32_t CopyReply(AdcInfo* info, Block& b, std::uint32_t capacity, std::int32_t r,
                       bool alsoOnFailure) {
    // With alsoOnFailure a failed exchange still reaches the copy, but the block Send zeroed gives
    // length 0, so SizeCommand ends at 0 either way.
    if (r != knet::kOk && !alsoOnFailure) {
        info->SizeCommand = 0;
        return r;
    }
    std::uint8_t* dest = CommandOf(info);
    std::uint32_t n = std::min({b.ReplyLength(), kDataMax, capacity});
    if (dest == nullptr)
        n = 0;
    if (n > 0)
        std::memcpy(dest, b.Data(), n);
    info->SizeCommand = n;
    return r;
}

// Sends a header whose length word is the clamped SizeCommand and no data. SizeCommand comes back
// as the reply's length, at most 504, and the caller's buffer is untouched.
std::int32_t LengthOnly(std::uint32_t i, std::uint32_t t, AdcInfo* info, std::uint16_t code) {
    if (info == nullptr)
        return knet::kRefused;
    info->Error = 0;
    Block b(code, RequestLength(info));
    const std::int32_t r = Send(i, t, b);
    info->SizeCommand = std::min(b.ReplyLength(), kDataMax);
    return r;
}

std::int32_t ReadInto(std::uint32_t i, std::uint32_t t, AdcInfo* info, std::uint16_t code,
                      bool alsoOnFailure) {
    if (info == nullptr)
        return knet::kRefused;
    info->Error = 0;
    // Saved first because CopyReply overwrites SizeCommand with the copied count.
    const std::uint32_t capacity = info->SizeCommand;
    Block b(code, RequestLength(info));
    return CopyReply(info, b, capacity, Send(i, t, b), alsoOnFailure);
}

// Sends the first `bytes` of the caller's command buffer, length word 0.
std::int32_t FromCommand(std::uint32_t i, std::uint32_t t, AdcInfo* info, std::uint16_t code,
                         std::size_t bytes) {
    // The caller's buffer must hold at least `bytes` bytes; SizeCommand is not checked on entry.
    if (info == nullptr || CommandOf(info) == nullptr)
        return knet::kRefused;
    info->Error = 0;
    Block b(code, 0);
    std::memcpy(b.Data(), CommandOf(info), bytes);
    const std::int32_t r = Send(i, t, b);
    info->SizeCommand = std::min(b.ReplyLength(), kDataMax);
    return r;
}

}  // namespace

// The caller's buffer itself goes to the driver as a whole command block (last argument true,
// unlike Send), so it must hold kCommandBlock bytes or kSmallBuffer is returned.
KNET_EXPORT std::int32_t KnetProcessCommand_E611(std::uint32_t i, std::uint32_t t, AdcInfo* info) {
    if (info == nullptr || info->Command64 == 0)
        return knet::kRefused;
    if (info->SizeCommand < knet::kCommandBlock)
        return knet::kSmallBuffer;
    info->Error = 0;
    info->SizeCommand = knet::kCommandBlock;
    const std::int32_t r = Drv().CommandBlock(i, t, CommandOf(info), true);
    if (r == knet::kOk)
        info->Error = 0;
    return r;
}

// Param1 1 sends 0x303, but only when Param2 is 1. Param1 2 sends 0x302 with Param2 and Param3 as
// two words, length 4, unless Param3 is 0. Skipped sends return kOk; other Param1 values return
// kRefused.
KNET_EXPORT std::int32_t KnetConfigSynhrQuartz_E611(std::uint32_t i, std::uint32_t t,
                                                    AdcInfo* info) {
    if (info == nullptr)
        return knet::kRefused;
    info->Error = 0;
    if (info->Param1 == 1) {
        if (info->Param2 != 1)
            return knet::kOk;
        Block b(0x303, 0);
        return Send(i, t, b);
    }
    if (info->Param1 == 2) {
        if (info->Param3 == 0)
            return knet::kOk;
        Block b(0x302, 4);
        knet::Put16(b.Data(), 0, info->Param2);
        knet::Put16(b.Data(), 2, info->Param3);
        return Send(i, t, b);
    }
    return knet::kRefused;
}

// Timestamps bracket the exchange and are stored even on failure; e.g. before 1000 and after
// 251000 give CounterDelta 250000 ns. On success six reply words go into KodAmplify[0..5].
KNET_EXPORT std::int32_t KnetGetSynhrTimeQuartz_E611(std::uint32_t i, std::uint32_t t,
                                                     AdcInfo* info) {
    if (info == nullptr)
        return knet::kRefused;
    info->Error = 0;
    Block b(0x301, 0);
    const std::uint64_t before = PerformanceCounter();
    const std::int32_t r = Send(i, t, b);
    const std::uint64_t after = PerformanceCounter();
    info->CurrentCounter = before;
    info->CurrentCounter2 = after;
    info->CounterDelta = after - before;
    info->CounterFrequency = 1000000000ull;
    if (r == knet::kOk)
        for (int k = 0; k < 6; ++k)
            info->KodAmplify[k] = knet::Get16(b.Data(), 2 * k);
    return r;
}

// Param1 other than 1 sends nothing. The low 4 bits of Param2 form word 0, and its bits 0x10, 0x20
// and 0x40 become 0/1 words at offsets 6, 8 and 10; e.g. 0x53 gives 3, then 1, 0, 1.
KNET_EXPORT std::int32_t KnetConfigUART_E611(std::uint32_t i, std::uint32_t t, AdcInfo* info) {
    if (info == nullptr)
        return knet::kRefused;
    info->Error = 0;
    if (info->Param1 != 1)
        return knet::kOk;
    Block b(0x306, 0);
    knet::Put16(b.Data(), 0, info->Param2 & 0xF);
    knet::Put16(b.Data(), 2, info->Param3);
    knet::Put16(b.Data(), 4, info->Param4);
    knet::Put16(b.Data(), 6, (info->Param2 & 0x10) ? 1 : 0);
    knet::Put16(b.Data(), 8, (info->Param2 & 0x20) ? 1 : 0);
    knet::Put16(b.Data(), 10, (info->Param2 & 0x40) ? 1 : 0);
    return Send(i, t, b);
}

// The length word equals the number of bytes sent, but SizeCommand then holds the reply's length,
// not that count.
KNET_EXPORT std::int32_t KnetWriteUART_E611(std::uint32_t i, std::uint32_t t, AdcInfo* info) {
    if (info == nullptr || CommandOf(info) == nullptr)
        return knet::kRefused;
    info->Error = 0;
    const std::uint32_t n = RequestLength(info);
    Block b(0x304, n);
    std::memcpy(b.Data(), CommandOf(info), n);
    const std::int32_t r = Send(i, t, b);
    info->SizeCommand = std::min(b.ReplyLength(), kDataMax);
    return r;
}

KNET_EXPORT std::int32_t KnetReadUART_E611(std::uint32_t i, std::uint32_t t, AdcInfo* info) {
    return ReadInto(i, t, info, 0x305, false);
}

// Unlike KnetReadUART_E611, a failed exchange still goes through CopyReply.
KNET_EXPORT std::int32_t KnetReadFromUART_E611(std::uint32_t i, std::uint32_t t, AdcInfo* info) {
    return ReadInto(i, t, info, 0x308, true);
}

KNET_EXPORT std::int32_t KnetReadUT_E611(std::uint32_t i, std::uint32_t t, AdcInfo* info) {
    return ReadInto(i, t, info, 0x300, false);
}

// Sends the first 4 bytes of the caller's buffer with length word 0.
KNET_EXPORT std::int32_t KnetSwitchUART_E611(std::uint32_t i, std::uint32_t t, AdcInfo* info) {
    return FromCommand(i, t, info, 0x307, 4);
}

KNET_EXPORT std::int32_t KnetAsynchrGate_E611(std::uint32_t i, std::uint32_t t, AdcInfo* info) {
    return FromCommand(i, t, info, 0x309, 2);
}

KNET_EXPORT std::int32_t KnetSetRegistratorMode_E611(std::uint32_t i, std::uint32_t t,
                                                     AdcInfo* info) {
    return LengthOnly(i, t, info, 0x208);
}

KNET_EXPORT std::int32_t KnetResetAM_E611(std::uint32_t i, std::uint32_t t, AdcInfo* info) {
    return LengthOnly(i, t, info, 0x298);
}
