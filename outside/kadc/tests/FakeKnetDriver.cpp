// A module driver library with the family suffix FAKE: what KADC must find and
// call by name. It keeps one block per device index and records the last open.
#include <knet/AdcInfo.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Taken by every exported call that reads or writes the state below, the test hooks included, so
// the library under test and the test itself may call from different threads.
std::mutex g_mutex;
// One block per driver index from 0 to 137; Bad() refuses any other index before these arrays are
// indexed.
knet::AdcInfo g_info[138];
bool g_open[138];
bool g_silent[138];  // a module that does not answer an open
// Written by every open, even one that is then refused, for FakeKnetLastOpen to report.
std::string g_lastAddress;
int g_lastPort = 0;
int g_lastConnect = 0;
// One command buffer for all indexes: a block sent through any module is what a receive on any
// module returns.
std::uint8_t g_command[512];

bool Bad(std::int32_t index) {
    return index < 0 || index > 137;
}

}  // namespace

extern "C" {

// Returns 0 for an open module, 1 for a closed one and 0x800 for an index out of range.
__attribute__((visibility("default"))) std::int32_t KnetGetReady_FAKE(std::int32_t index) {
    std::lock_guard lock(g_mutex);
    return Bad(index) ? 0x800 : (g_open[index] ? 0 : 1);
}

__attribute__((visibility("default"))) std::int32_t KnetOpen_FAKE(std::int32_t index,
                                                                  std::int32_t connect,
                                                                  std::int32_t, const char* address,
                                                                  std::uint16_t port) {
    std::lock_guard lock(g_mutex);
    if (Bad(index))
        return 0x800;
    g_lastAddress = address;
    g_lastPort = port;
    g_lastConnect = connect;
    // Succeeds only where the port is 4000 + index: index 0 needs 4000 and index 2 needs 4002, so
    // port 4444 at index 1 is refused; a silent module is refused whatever its port.
    if (port != 4000 + index || g_silent[index])
        return 0x800;
    g_open[index] = true;
    knet::AdcInfo& b = g_info[index];
    // Clearing first makes each open, even of an index already open, start from the same block,
    // with Modify and both start flags at 0.
    b = {};
    b.EnableADC = 1;
    b.TypeConnection = knet::kTypeConnectionEthernet;
    b.QuantityChannelADC = 8;
    b.Channel = 0xFF;
    b.QuantityChannelADCWork = 8;
    b.FreqADC = 1000;
    b.IdentExt = 5150;
    std::strcpy(b.Name, "FAKE-8");
    std::strcpy(b.VersionDriver, "fake driver 1");
    return 0;
}

__attribute__((visibility("default"))) std::int32_t KnetClose_FAKE(std::int32_t index,
                                                                   std::int32_t) {
    // A module that is not open is refused, so a second close of one index returns 0x800.
    std::lock_guard lock(g_mutex);
    if (Bad(index) || !g_open[index])
        return 0x800;
    g_open[index] = false;
    return 0;
}

// Each generated call ignores its second argument; under the lock it refuses a bad index, a closed
// module or a null info with 0x800, binds b to that module's block, runs body and returns 0 unless
// body returned first.
#define FAKE_INFO_CALL(name, body)                                                             \
    __attribute__((visibility("default"))) std::int32_t name(std::int32_t index, std::int32_t, \
                                                             knet::AdcInfo* info) {            \
        std::lock_guard lock(g_mutex);                                                         \
        if (Bad(index) || !g_open[index] || info == nullptr)                                   \
            return 0x800;                                                                      \
        [[maybe_unused]] knet::AdcInfo& b = g_info[index];                                     \
        body;                                                                                  \
        return 0;                                                                              \
    }

// PutInfo refuses a mask outside the low 8 bits with 3 and changes nothing, else recounts working
// channels (0x3 gives 2) and bumps Modify; the command calls copy 512 bytes through Command64;
// Buffer hands every module one static ring of 4096 samples; Start and Stop pick the ADC or DAC
// flag by typeADC.
FAKE_INFO_CALL(KnetGetData_FAKE, *info = b)
FAKE_INFO_CALL(KnetGetInfo_FAKE, *info = b)
FAKE_INFO_CALL(KnetPutData_FAKE, b = *info)
FAKE_INFO_CALL(KnetPutInfo_FAKE, {
    if ((info->Channel & ~0xFFu) != 0)
        return 3;
    b.Channel = info->Channel;
    b.QuantityChannelADCWork = static_cast<std::uint16_t>(__builtin_popcount(b.Channel));
    b.FreqADC = info->FreqADC;
    std::memcpy(b.StartValue, info->StartValue, sizeof b.StartValue);
    ++b.Modify;
})
FAKE_INFO_CALL(KnetSendCommand_FAKE,
               std::memcpy(g_command, reinterpret_cast<void*>(info->Command64), 512))
FAKE_INFO_CALL(KnetReceiveCommand_FAKE, {
    std::memcpy(reinterpret_cast<void*>(info->Command64), g_command, 512);
    info->SizeCommand = 512;
})
FAKE_INFO_CALL(KnetBuffer_FAKE, {
    static std::int16_t ring[4096];
    info->BufferADC64 = reinterpret_cast<std::uint64_t>(ring);
    info->SizeBufferADC = 4096;
})
FAKE_INFO_CALL(KnetRemBuffer_FAKE, (void)b)
FAKE_INFO_CALL(KnetStart_FAKE, {
    if (info->typeADC == 0)
        b.StartADC = 1;
    else
        b.StartDAC = 1;
})
FAKE_INFO_CALL(KnetStop_FAKE, {
    if (info->typeADC == 0)
        b.StartADC = 0;
    else
        b.StartDAC = 0;
})
FAKE_INFO_CALL(KnetGetDigInput_FAKE, info->DigitalInput = b.DigitalInput = 0x5A)
FAKE_INFO_CALL(KnetSetDigOutput_FAKE, b.DigitalOutput = info->DigitalOutput)
FAKE_INFO_CALL(KnetSetDigOutEnable_FAKE, b.DigitalOutEnable = info->DigitalOutEnable)

__attribute__((visibility("default"))) std::int32_t KnetLockCommands_FAKE(std::int32_t) {
    // Neither lock call takes the mutex or touches any state; both always return 0.
    return 0;
}
__attribute__((visibility("default"))) std::int32_t KnetUnLockCommands_FAKE(std::int32_t) {
    return 0;
}

// For the tests: module `index` answers an open (0) or does not (1).
__attribute__((visibility("default"))) void FakeKnetSetSilent(int index, int silent) {
    // An index out of range is dropped without any result; any nonzero value marks the module
    // silent.
    std::lock_guard lock(g_mutex);
    if (!Bad(index))
        g_silent[index] = silent != 0;
}

// For the tests: the arguments of the last open.
__attribute__((visibility("default"))) const char* FakeKnetLastOpen(int* port, int* connect) {
    // Both pointers are written unchecked; the returned text lives in g_lastAddress and changes
    // with the next open.
    std::lock_guard lock(g_mutex);
    *port = g_lastPort;
    *connect = g_lastConnect;
    return g_lastAddress.c_str();
}

}  // extern "C"
