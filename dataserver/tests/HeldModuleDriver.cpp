// A module driver library (family suffix HELD) for the data server's tests:
// modules whose commands another program can hold. Held waiting, every call
// that goes to the serving process (a setting, the digital inputs, a start or
// stop, a command block, the command lock) waits until the hold ends, as the
// real drivers make it wait while the hold is young; held refusing, those
// calls are refused with 17 at once, as the real drivers do once a hold has
// lasted their lock wait. The block the library keeps (GetData) is read at
// any time. A module answers the recorder's settings and sensor-profile
// commands (0x131, 0x139) with one sensor the test names.
#include <knet/AdcInfo.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr int kModules = 8;
constexpr std::int32_t kRefused = 0x800;
constexpr std::int32_t kLockedElsewhere = 17;

std::mutex g_mutex;
std::condition_variable g_changed;
knet::AdcInfo g_info[kModules];
bool g_open[kModules];
int g_hold[kModules];     // 0 free, 1 held waiting, 2 held refusing
int g_waiting[kModules];  // calls waiting for the hold to end
int g_calls[kModules];    // calls that went to the serving process
std::uint8_t g_command[kModules][512];
std::string g_sensor[kModules];

bool Bad(std::int32_t index) {
    return index < 0 || index >= kModules;
}

// A call that goes to the serving process: 0 to go on, else its refusal.
std::int32_t Pass(std::unique_lock<std::mutex>& lock, std::int32_t index) {
    ++g_calls[index];
    if (g_hold[index] == 2)
        return kLockedElsewhere;
    ++g_waiting[index];
    g_changed.notify_all();
    g_changed.wait(lock, [index] { return g_hold[index] != 1; });
    --g_waiting[index];
    g_changed.notify_all();
    if (g_hold[index] == 2)
        return kLockedElsewhere;
    return g_open[index] ? 0 : kRefused;
}

template <class T>
void Put(std::uint8_t* block, std::size_t at, T value) {
    std::memcpy(block + at, &value, sizeof value);
}

// The recorder's reply to the command block sent last.
void Reply(std::int32_t index, std::uint8_t* out) {
    std::uint8_t* in = g_command[index];
    std::uint16_t code = 0;
    std::memcpy(&code, in, 2);
    std::memset(out, 0, 512);
    Put<std::uint16_t>(out, 0, code);
    Put<std::uint32_t>(out, 4, 512);
    if (code == 0x131) {
        Put<std::uint16_t>(out, 8 + 58, 1);  // the active group
        Put<std::uint16_t>(out, 8 + 54, 3);  // the profile chosen in it
    } else if (code == 0x139) {
        std::uint16_t group = 0, item = 0;
        std::memcpy(&group, in + 8, 2);
        std::memcpy(&item, in + 10, 2);
        if (group != 1 || item != 3) {
            Put<std::uint16_t>(out, 2, 1);
            return;
        }
        Put<std::uint16_t>(out, 8 + 20, 40);  // pre-amplifier
        std::memcpy(out + 8 + 28, g_sensor[index].data(),
                    std::min<std::size_t>(127, g_sensor[index].size()));
        std::memcpy(out + 8 + 156, "m/s", 3);
        Put<float>(out, 8 + 172, 0.25f);  // sensitivity
        Put<float>(out, 8 + 180, 2.5f);   // reference
    } else {
        std::memcpy(out, in, 512);
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t KnetGetReady_HELD(std::int32_t index) {
    std::lock_guard lock(g_mutex);
    return Bad(index) ? kRefused : (g_open[index] ? 0 : 1);
}

// Opens and closes keep their turn, held or not.
__attribute__((visibility("default"))) std::int32_t KnetOpen_HELD(std::int32_t index, std::int32_t,
                                                                  std::int32_t, const char*,
                                                                  std::uint16_t port) {
    std::lock_guard lock(g_mutex);
    if (Bad(index) || port != 4000 + index)
        return kRefused;
    g_open[index] = true;
    knet::AdcInfo& b = g_info[index];
    b = {};
    b.EnableADC = 1;
    b.TypeConnection = knet::kTypeConnectionEthernet;
    b.QuantityChannelADC = 2;
    b.Channel = 0x3;
    b.QuantityChannelADCWork = 2;
    b.FreqADC = 1000;
    b.IdentExt = static_cast<std::uint32_t>(7100 + index);
    std::strcpy(b.Name, "HELD-2");
    std::strcpy(b.VersionDriver, "held driver 1");
    return 0;
}

__attribute__((visibility("default"))) std::int32_t KnetClose_HELD(std::int32_t index,
                                                                   std::int32_t) {
    std::lock_guard lock(g_mutex);
    if (Bad(index) || !g_open[index])
        return kRefused;
    g_open[index] = false;
    g_changed.notify_all();
    return 0;
}

__attribute__((visibility("default"))) std::int32_t KnetGetData_HELD(std::int32_t index,
                                                                     std::int32_t,
                                                                     knet::AdcInfo* info) {
    std::lock_guard lock(g_mutex);
    if (Bad(index) || !g_open[index] || info == nullptr)
        return kRefused;
    *info = g_info[index];
    return 0;
}

#define HELD_CALL(name, body)                                                                  \
    __attribute__((visibility("default"))) std::int32_t name(std::int32_t index, std::int32_t, \
                                                             knet::AdcInfo* info) {            \
        std::unique_lock lock(g_mutex);                                                        \
        if (Bad(index) || !g_open[index] || info == nullptr)                                   \
            return kRefused;                                                                   \
        if (const std::int32_t refused = Pass(lock, index); refused != 0)                      \
            return refused;                                                                    \
        [[maybe_unused]] knet::AdcInfo& b = g_info[index];                                     \
        body;                                                                                  \
        return 0;                                                                              \
    }

HELD_CALL(KnetGetInfo_HELD, *info = b)
HELD_CALL(KnetPutData_HELD, b = *info)
HELD_CALL(KnetPutInfo_HELD, {
    b.Channel = info->Channel & 0x3u;
    b.QuantityChannelADCWork = static_cast<std::uint16_t>(__builtin_popcount(b.Channel));
    b.FreqADC = info->FreqADC;
    std::memcpy(b.StartValue, info->StartValue, sizeof b.StartValue);
    ++b.Modify;
})
HELD_CALL(KnetSendCommand_HELD,
          std::memcpy(g_command[index], reinterpret_cast<void*>(info->Command64), 512))
HELD_CALL(KnetReceiveCommand_HELD, {
    Reply(index, reinterpret_cast<std::uint8_t*>(info->Command64));
    info->SizeCommand = 512;
})
HELD_CALL(KnetStart_HELD, {
    if (info->typeADC == 0)
        b.StartADC = 1;
    else
        b.StartDAC = 1;
})
HELD_CALL(KnetStop_HELD, {
    if (info->typeADC == 0)
        b.StartADC = 0;
    else
        b.StartDAC = 0;
})
HELD_CALL(KnetGetDigInput_HELD, info->DigitalInput = b.DigitalInput = 0x5A)
HELD_CALL(KnetSetDigOutput_HELD, b.DigitalOutput = info->DigitalOutput)
HELD_CALL(KnetSetDigOutEnable_HELD, b.DigitalOutEnable = info->DigitalOutEnable)

__attribute__((visibility("default"))) std::int32_t KnetBuffer_HELD(std::int32_t index,
                                                                    std::int32_t,
                                                                    knet::AdcInfo* info) {
    static std::int16_t ring[kModules][4096];
    std::lock_guard lock(g_mutex);
    if (Bad(index) || !g_open[index] || info == nullptr)
        return kRefused;
    info->BufferADC64 = reinterpret_cast<std::uint64_t>(ring[index]);
    info->SizeBufferADC = 4096;
    return 0;
}

__attribute__((visibility("default"))) std::int32_t KnetRemBuffer_HELD(std::int32_t index,
                                                                       std::int32_t,
                                                                       knet::AdcInfo* info) {
    std::lock_guard lock(g_mutex);
    return Bad(index) || !g_open[index] || info == nullptr ? kRefused : 0;
}

__attribute__((visibility("default"))) std::int32_t KnetLockCommands_HELD(std::int32_t index) {
    std::unique_lock lock(g_mutex);
    if (Bad(index) || !g_open[index])
        return kRefused;
    return Pass(lock, index);
}

__attribute__((visibility("default"))) std::int32_t KnetUnLockCommands_HELD(std::int32_t index) {
    std::lock_guard lock(g_mutex);
    return Bad(index) || !g_open[index] ? kRefused : 0;
}

// For the tests: module `index` held by another program (1 waiting, 2
// refusing) or free (0).
__attribute__((visibility("default"))) void HeldModuleHold(int index, int mode) {
    std::lock_guard lock(g_mutex);
    if (!Bad(index))
        g_hold[index] = mode;
    g_changed.notify_all();
}

// For the tests: the calls of module `index` waiting for its hold to end, and
// every call of it that went to the serving process.
__attribute__((visibility("default"))) int HeldModuleWaiting(int index) {
    std::lock_guard lock(g_mutex);
    return Bad(index) ? 0 : g_waiting[index];
}
__attribute__((visibility("default"))) int HeldModuleCalls(int index) {
    std::lock_guard lock(g_mutex);
    return Bad(index) ? 0 : g_calls[index];
}

// For the tests: the name of the sensor the recorder of module `index` reports.
__attribute__((visibility("default"))) void HeldModuleSensor(int index, const char* name) {
    std::lock_guard lock(g_mutex);
    if (!Bad(index))
        g_sensor[index] = name;
}

}  // extern "C"
