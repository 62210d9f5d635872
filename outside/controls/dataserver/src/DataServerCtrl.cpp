/*
 * Connects a process to the data server's shared block in one of two roles: the server, which
 * creates and stamps the block, or a client, which opens it and claims a client record. Reads go
 * through Live(), which trusts the block only while the process named in it still holds the data
 * server's lock, and caches that check for up to 100 ms. Channel and module getters follow the
 * slot, parameter and module indices stored in the block, checking each range first. Device
 * requests are written into the client's record, and the client then polls until the server clears
 * the pending word; events travel the other way through each record's ring. Public methods take
 * mutex_; Live, Claim, Release, Request and Post expect the caller to hold it.
 */
#include "velkor/controls/DataServerCtrl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

#include "velkor/controls/SrvInfoLookups.h"
#include "velkor/ipc/InstanceLock.h"
#include "velkor/ipc/ProcessIdentity.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/kadc/KadcLibrary.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/text.h"

namespace velkor::controls {

namespace {

// Bounds how often Live() repeats the process and lock check for an unchanged pid; a new pid in
// the block is checked at once.
constexpr auto kLiveCheckInterval = std::chrono::milliseconds(100);
// Caps PutGpsData's count, so one call pushes at most 4096 events into each client's ring.
constexpr std::int32_t kMaxGpsCharacters = 4096;

// Client records claimed by controls of this process: virtual channels are
// the process's, freed when its last control disconnects.
std::atomic<int> g_connected{0};

// Base name of this executable, read from /proc/self/exe. readlink adds no NUL, so the byte count
// n builds the string: "/opt/x/viewer" gives "viewer", a path without a slash comes back whole,
// and an unreadable link gives "unknown".
std::string ProgramName() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "unknown";
    std::string full(path, static_cast<std::size_t>(n));
    const auto slash = full.rfind('/');
    return slash == std::string::npos ? full : full.substr(slash + 1);
}

// Rebuilds the 64-bit start ticks that the block stores as two 32-bit words: hi 1 and lo 5 give
// 4294967301.
std::uint64_t Join(std::uint32_t lo, std::uint32_t hi) {
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

// Slot kinds 0, 3 and 4 index the ADC module table; ModuleOf sends kind 1 to the DAC table.
bool AdcKind(std::int32_t kind) {
    return kind == 0 || kind == 3 || kind == 4;
}

// Whether the process a block names serves it. The lock decides who serves:
// a live process that does not hold the data server's lock (the block is
// stale and its id reused, or a damaged record names some process) is no
// server. This process is taken at its word only with its own start time:
// a control of its own filled the block.
bool Serving(std::int32_t pid, std::uint64_t start) {
    if (pid <= 0)
        return false;
    if (pid == getpid())
        return start != 0 && start == ipc::CurrentProcess().StartTicks;
    // Another process passes only when both hold: it is alive with the recorded start, and it is
    // the pid holding the data server's lock.
    return ipc::ProcessAlive({pid, start}) &&
           ipc::InstanceLock::HolderPid(kadc::kDataServerLockName) == pid;
}

// Request arguments and results travel as int32 words, so a float crosses as its IEEE bits and not
// as a rounded integer.
float FromBits(std::int32_t bits) {
    return std::bit_cast<float>(bits);
}

std::int32_t ToBits(float value) {
    return std::bit_cast<std::int32_t>(value);
}

}  // namespace

CDataServerCtrl::CDataServerCtrl() = default;

// A client gives its record back. A server stores 0 in ServerWindow first, so a client's Live()
// returns null on its next call without waiting for the 100 ms check, then clears Alive and
// unlinks the block's name, so a later GetInfoPointer creates a new block.
CDataServerCtrl::~CDataServerCtrl() {
    std::lock_guard lock(mutex_);
    if (role_ == Role::Client) {
        Release();
    } else if (role_ == Role::Server && info_ != nullptr) {
        SrvStore(info_->ServerWindow, 0);
        SrvStore(info_->Alive, 0);
        ipc::SharedMemory::Unlink(shm_->Name());
    }
}

// Makes this control the server and hands out the block. A null out-pointer gives kDsrvNoChannel,
// a client control cannot become the server, and a second call as server returns the same block
// without stamping it again. Magic is stored last, after the layout version, start words and pid:
// ConnectNumbered trusts none of the other stamps until Magic matches.
std::int32_t CDataServerCtrl::GetInfoPointer(SrvInfo** info) {
    if (info == nullptr)
        return kDsrvNoChannel;
    std::lock_guard lock(mutex_);
    if (role_ == Role::Client)
        return kDsrvNoServer;
    if (role_ == Role::None) {
        // A block whose server still runs is that server's: never replaced.
        if (const std::int32_t running = RunningServer(); running != 0) {
            lastError_ = "the data server of process " + std::to_string(running) + " holds it";
            return kDsrvNoServer;
        }
        const std::string name = ipc::SharedMemoryName(kSrvInfoName);
        auto shm =
            name.empty() ? nullptr : ipc::SharedMemory::Create(name, sizeof(SrvInfo), &lastError_);
        if (!shm) {
            if (name.empty())
                lastError_ = "VELKOR_SHM_PREFIX gives no valid shared memory name";
            return kDsrvNoServer;
        }
        lastError_.clear();
        info_ = static_cast<SrvInfo*>(shm->Data());
        shm_ = std::move(shm);
        const ipc::ProcessIdentity self = ipc::CurrentProcess();
        info_->LayoutVersion = kSrvLayoutVersion;
        info_->ServerStartLo = static_cast<std::uint32_t>(self.StartTicks);
        info_->ServerStartHi = static_cast<std::uint32_t>(self.StartTicks >> 32);
        SrvStore(info_->ServerWindow, self.Pid);
        SrvStore(info_->Magic, kSrvMagic);
        role_ = Role::Server;
    }
    *info = info_;
    return 0;
}

// Pid of another process that serves the existing block, else 0. No block, a wrong magic, a pid of
// 0 or less, or this process's own pid all give 0, and the caller then creates the block itself.
std::int32_t CDataServerCtrl::RunningServer() {
    auto shm = ipc::SharedMemory::Open(ipc::SharedMemoryName(kSrvInfoName), sizeof(SrvInfo));
    if (!shm)
        return 0;
    const auto* info = static_cast<const SrvInfo*>(shm->Data());
    if (SrvLoad(info->Magic) != kSrvMagic)
        return 0;
    const std::int32_t pid = SrvLoad(info->ServerWindow);
    if (pid <= 0 || pid == getpid())
        return 0;
    const std::uint64_t start = Join(SrvLoad(info->ServerStartLo), SrvLoad(info->ServerStartHi));
    return Serving(pid, start) ? pid : 0;
}

// The block when its server still serves, else null; the server control always gets its own.
// Example: pid 500 checked at t=0 and found serving is reused at t=40 ms and checked again at
// t=100 ms, but if ServerWindow reads 600 at t=40 ms it is checked on that call.
SrvInfo* CDataServerCtrl::Live() {
    if (info_ == nullptr)
        return nullptr;
    if (role_ == Role::Server)
        return info_;
    // A block that another process cut short reads as zeros: no server's.
    if (!shm_->Intact())
        return nullptr;
    // A server that ends clears its word at once; one that dies (or a block
    // whose process never held the lock) is found by its process and the
    // lock, looked at no more often than every 100 ms.
    const std::int32_t pid = SrvLoad(info_->ServerWindow);
    // 0 is what the server's destructor stores when it ends.
    if (pid == 0)
        return nullptr;
    const auto now = std::chrono::steady_clock::now();
    if (pid != livePid_ || now - liveCheckedAt_ >= kLiveCheckInterval) {
        liveAtCheck_ =
            Serving(pid, Join(SrvLoad(info_->ServerStartLo), SrvLoad(info_->ServerStartHi)));
        livePid_ = pid;
        liveCheckedAt_ = now;
    }
    return liveAtCheck_ ? info_ : nullptr;
}

// Lets a caller tell a block cut short from a server that merely stopped; gives false when no
// block is attached.
bool CDataServerCtrl::BlockCut() const {
    std::lock_guard lock(mutex_);
    return shm_ != nullptr && !shm_->Intact();
}

// A record whose Window still reads 0 counts as alive: Claim stores the pid after InUse reads 2,
// and a record caught in that gap must not be freed from under its claimant.
bool CDataServerCtrl::ClientAlive(const SrvClient& client) {
    const std::int32_t pid = SrvLoad(client.Window, std::memory_order_relaxed);
    if (pid == 0)
        return true;
    return ipc::ProcessAlive({pid, Join(SrvLoad(client.StartLo, std::memory_order_relaxed),
                                        SrvLoad(client.StartHi, std::memory_order_relaxed))});
}

// Both Connect forms take an unnumbered record (-1), so GetInstanceNumber counts copies; the id
// passed to ConnectWithId is ignored.
std::int32_t CDataServerCtrl::Connect() {
    return ConnectNumbered(-1);
}

std::int32_t CDataServerCtrl::ConnectWithId(std::int32_t) {
    return ConnectNumbered(-1);
}

// A number of 0 or more is what GetInstanceNumber later returns as it stands. A server control
// cannot connect, and a repeated connect only reports whether the server is still live. Clearing
// liveCheckedAt_ makes the first Live() check the server now. On any failure the control goes back
// to Role::None with no block attached.
std::int32_t CDataServerCtrl::ConnectNumbered(std::int32_t number) {
    std::lock_guard lock(mutex_);
    if (role_ == Role::Server)
        return kDsrvNoServer;
    if (role_ == Role::Client)
        return Live() != nullptr ? 0 : kDsrvNoServer;
    auto shm = ipc::SharedMemory::Open(ipc::SharedMemoryName(kSrvInfoName), sizeof(SrvInfo));
    if (!shm)
        return kDsrvNoServer;
    auto* info = static_cast<SrvInfo*>(shm->Data());
    if (SrvLoad(info->Magic) != kSrvMagic || info->LayoutVersion != kSrvLayoutVersion)
        return kDsrvNoServer;
    shm_ = std::move(shm);
    info_ = info;
    role_ = Role::Client;
    liveCheckedAt_ = {};
    if (Live() == nullptr || Claim(number) != 0) {
        role_ = Role::None;
        info_ = nullptr;
        shm_.reset();
        return kDsrvNoServer;
    }
    return 0;
}

// Takes a free record, with index 0 never offered, by changing InUse from 0 to 2, fills its fields
// and then publishes it with InUse 1. When a full scan finds none, it frees at most one record
// whose program ended and scans once more; 1 means no record was found after both rounds.
std::int32_t CDataServerCtrl::Claim(std::int32_t number) {
    const ipc::ProcessIdentity self = ipc::CurrentProcess();
    for (int round = 0; round < 2; ++round) {
        for (int k = 1; k < kSrvClients; ++k) {
            SrvClient& c = info_->Client[k];
            std::int32_t expected = 0;
            if (!std::atomic_ref<std::int32_t>(c.InUse).compare_exchange_strong(
                    expected, 2, std::memory_order_acq_rel))
                continue;
            // Identity first: a claimant that dies from here on is found by liveness.
            SrvStore(c.StartLo, static_cast<std::uint32_t>(self.StartTicks),
                     std::memory_order_relaxed);
            SrvStore(c.StartHi, static_cast<std::uint32_t>(self.StartTicks >> 32),
                     std::memory_order_relaxed);
            SrvStore(c.Window, self.Pid);
            platform::Utf8ToUtf16Field(ProgramName(), c.Program, 200);
            // A client paces a playback only when it asks to: one that
            // never takes the blocks would hold every playback still.
            SrvStore(c.NoFileSync, 1, std::memory_order_relaxed);
            SrvStore(c.FileAck, 0, std::memory_order_relaxed);
            SrvStore(c.PauseHeld, 0, std::memory_order_relaxed);
            SrvStore(c.PlaybackHeld, 0u, std::memory_order_relaxed);
            SrvStore(c.HeartbeatA, 0, std::memory_order_relaxed);
            SrvStore(c.HeartbeatB, 0, std::memory_order_relaxed);
            SrvStore(c.ReqValid, 0, std::memory_order_relaxed);
            SrvStore(c.ReqPending, 0, std::memory_order_relaxed);
            // Starts the ring empty, so events queued for the record's previous holder are not
            // delivered to this one.
            SrvStore(c.EventTail, SrvLoad(c.EventHead), std::memory_order_relaxed);
            SrvStore(c.EventLost, 0u, std::memory_order_relaxed);
            SrvStore(c.Connect, 1, std::memory_order_relaxed);
            // Published last: Notify, PutGpsData, GetInstanceNumber and ResumeServer count only
            // records reading 1.
            SrvStore(c.InUse, 1);
            client_ = k;
            number_ = number;
            // Counts this process's connected controls; Release frees the process's virtual
            // channels only when it drops to 0.
            ++g_connected;
            return 0;
        }
        // Every record taken: take over one whose program ended; the rest are
        // left for the server, which reports them.
        for (int k = 1; k < kSrvClients; ++k) {
            // The InUse value seen here goes along, so the release fails when another process
            // changed the record in the meantime, for example by claiming it.
            const std::int32_t seen = SrvLoad(info_->Client[k].InUse);
            if (seen != 0 && !ClientAlive(info_->Client[k]) && FreeClient(k, seen))
                break;
        }
    }
    return 1;
}

bool CDataServerCtrl::FreeClient(int index, std::int32_t seen) {
    return ReleaseClientRecord(*info_, index, seen);
}

// Runs with mutex_ held, from the destructor and Disconnect. The last connected control of the
// process frees each virtual channel whose Owner is this pid by a compare-and-swap, so a channel
// now owned by another pid is left alone; VirtChanged is set only when at least one was freed. The
// local state is reset even when no record was held.
void CDataServerCtrl::Release() {
    if (client_ > 0 && info_ != nullptr) {
        SrvClient& c = info_->Client[client_];
        // Withdraws any request still in flight from this record before the record is given up.
        SrvStore(c.ReqValid, 0, std::memory_order_relaxed);
        if (--g_connected == 0) {
            const std::int32_t self = SrvLoad(c.Window, std::memory_order_relaxed);
            bool freed = false;
            for (auto& v : info_->VirtChan) {
                std::int32_t mine = self;
                // A record with no pid stored matches no owner, so nothing is freed.
                if (self != 0 &&
                    std::atomic_ref<std::int32_t>(v.Owner).compare_exchange_strong(mine, 0))
                    freed = true;
            }
            if (freed)
                SrvStore(info_->VirtChanged, 1);
        }
        SrvStore(c.InUse, 0);
    }
    client_ = -1;
    number_ = -1;
    info_ = nullptr;
    shm_.reset();
    role_ = Role::None;
}

// Also gives kDsrvNoServer for a server control or one that never connected.
std::int32_t CDataServerCtrl::Disconnect() {
    std::lock_guard lock(mutex_);
    if (role_ != Role::Client)
        return kDsrvNoServer;
    Release();
    return 0;
}

std::int32_t CDataServerCtrl::DisconnectWithId(std::int32_t) {
    return Disconnect();
}

std::int32_t CDataServerCtrl::DisconnectNumbered() {
    return Disconnect();
}

// Sets *info to Live() and returns the slot only for 0 up to ChannelCount-1; callers tell "no
// server" from "bad channel" by whether *info is null.
const SrvChannel* CDataServerCtrl::Slot(std::int32_t channel, SrvInfo** info) {
    *info = Live();
    if (*info == nullptr || channel < 0 || channel >= ChannelCount(**info))
        return nullptr;
    return &(*info)->Chan[channel];
}

// The parameter index comes from the block, which clients can write, so it is checked against
// kSrvChanParams before use.
const SrvChanParam* CDataServerCtrl::Param(const SrvInfo& info, const SrvChannel& slot) const {
    const std::int32_t p = slot.Param;
    return p >= 0 && p < kSrvChanParams ? &info.ChanParam[p] : nullptr;
}

// ADC kinds index Module and are bounded by ModuleCount; kind 1 indexes ModuleDAC and is bounded
// by DacModuleCount; any other kind, or an index out of range, gives null.
const SrvModule* CDataServerCtrl::ModuleOf(const SrvInfo& info, const SrvChannel& slot) const {
    const std::int32_t m = slot.ModuleIndex;
    if (AdcKind(slot.Kind) && m >= 0 && m < ModuleCount(info))
        return &info.Module[m];
    if (slot.Kind == 1 && m >= 0 && m < DacModuleCount(info))
        return &info.ModuleDAC[m];
    return nullptr;
}

namespace {

// Runs a numeric getter on a channel's slot and parameter record.
template <class T, class F>
T OnChannel(const SrvChannel* slot, SrvInfo* info, const SrvChanParam* param, F get) {
    // The error codes are cast to T, so a float getter returns kDsrvNoServer or kDsrvNoChannel as
    // a float value.
    if (info == nullptr)
        return static_cast<T>(kDsrvNoServer);
    if (slot == nullptr || param == nullptr)
        return static_cast<T>(kDsrvNoChannel);
    return get(*slot, *param);
}

}  // namespace

// Defines a locked getter whose expression can use s, p, info and channel. Every such getter needs
// both a slot and a valid parameter record, even when its expression reads neither.
#define VELKOR_CHANNEL_GETTER(Type, Name, expression)                                    \
    Type CDataServerCtrl::Name(std::int32_t channel) {                                   \
        std::lock_guard lock(mutex_);                                                    \
        SrvInfo* info = nullptr;                                                         \
        const SrvChannel* slot = Slot(channel, &info);                                   \
        const SrvChanParam* param = slot != nullptr ? Param(*info, *slot) : nullptr;     \
        return OnChannel<Type>(slot, info, param,                                        \
                               [&](const SrvChannel& s, const SrvChanParam& p) -> Type { \
                                   (void)s;                                              \
                                   (void)p;                                              \
                                   return expression;                                    \
                               });                                                       \
    }

// GetChannelRange is FullScale times |Scale| (10 and -0.5 give 5). GetChannelStatus is 0 for any
// found channel. A kind outside 0..8 reads as state 2, and GetChannelDevice gives a module index
// only for ADC kinds, so a DAC channel gives -1.
VELKOR_CHANNEL_GETTER(float, GetFrequency, static_cast<float>(SlotRate(*info, channel)))
VELKOR_CHANNEL_GETTER(float, GetChannelRange, static_cast<float>(s.FullScale* std::fabs(s.Scale)))
VELKOR_CHANNEL_GETTER(float, GetChannelReference, static_cast<float>(p.Reference))
VELKOR_CHANNEL_GETTER(float, GetChannelLevel, static_cast<float>(s.Level))
VELKOR_CHANNEL_GETTER(float, GetChannelShift, static_cast<float>(p.Shift))
VELKOR_CHANNEL_GETTER(float, GetChannelSense, static_cast<float>(p.Sense))
VELKOR_CHANNEL_GETTER(float, GetChannelAmplify, static_cast<float>(p.Amplify))
VELKOR_CHANNEL_GETTER(std::int32_t, HasPreamplifier, p.Preamplifier != 0 ? 1 : 0)
VELKOR_CHANNEL_GETTER(std::int32_t, GetChannelNumberOnDevice, s.ChannelIndex)
VELKOR_CHANNEL_GETTER(std::int32_t, GetChannelStatus, 0)
VELKOR_CHANNEL_GETTER(std::int32_t, GetChannelState, s.Kind >= 0 && s.Kind <= 8 ? s.Kind : 2)
VELKOR_CHANNEL_GETTER(std::int32_t, GetChannelDeviceType,
                      ModuleOf(*info, s) != nullptr ? ModuleOf(*info, s)->typeADC : -1)
VELKOR_CHANNEL_GETTER(std::int32_t, GetChannelDspNumber,
                      ModuleOf(*info, s) != nullptr ? ModuleOf(*info, s)->nDSP : -1)
VELKOR_CHANNEL_GETTER(std::int32_t, GetChannelDevice,
                      AdcKind(s.Kind) && ModuleOf(*info, s) != nullptr ? s.ModuleIndex : -1)
#undef VELKOR_CHANNEL_GETTER

std::int32_t CDataServerCtrl::GetChannelCount() {
    std::lock_guard lock(mutex_);
    SrvInfo* info = Live();
    return info != nullptr ? ChannelCount(*info) : kDsrvNoServer;
}

// Gives an empty string both when no server serves and when the channel or its parameter record is
// out of range.
std::string CDataServerCtrl::GetChannelName(std::int32_t channel) {
    std::lock_guard lock(mutex_);
    SrvInfo* info = nullptr;
    const SrvChannel* slot = Slot(channel, &info);
    const SrvChanParam* param = slot != nullptr ? Param(*info, *slot) : nullptr;
    return param != nullptr ? platform::Utf16FieldToUtf8(param->Name, 400) : std::string();
}

std::string CDataServerCtrl::GetChannelUnits(std::int32_t channel) {
    std::lock_guard lock(mutex_);
    SrvInfo* info = nullptr;
    const SrvChannel* slot = Slot(channel, &info);
    const SrvChanParam* param = slot != nullptr ? Param(*info, *slot) : nullptr;
    return param != nullptr ? platform::Utf16FieldToUtf8(param->Units, 200) : std::string();
}

// A module's name comes from its Windows-1251 field. Otherwise the name is found through the
// virtual channel table: an owned entry that points at this slot, then a record in use whose
// Window equals that owner, whose program name is returned.
std::string CDataServerCtrl::GetChannelDeviceName(std::int32_t channel) {
    std::lock_guard lock(mutex_);
    SrvInfo* info = nullptr;
    const SrvChannel* slot = Slot(channel, &info);
    if (slot == nullptr)
        return {};
    if (const SrvModule* m = ModuleOf(*info, *slot))
        return platform::Cp1251FieldToUtf8(m->NameDevice, sizeof m->NameDevice);
    // A client's virtual channel: its owner's program.
    for (const auto& v : info->VirtChan) {
        if (v.Owner == 0 || v.Slot != channel)
            continue;
        for (int k = 1; k < kSrvClients; ++k)
            if (info->Client[k].InUse == 1 && info->Client[k].Window == v.Owner)
                return platform::Utf16FieldToUtf8(info->Client[k].Program, 200);
    }
    return {};
}

// Gives the last word of the slot's 16-byte Guid. When the server built that Guid with
// ChannelIdentity, serial 3, type 2 and ADC channel 5 give 3*65536 + 2*256 + 5 = 196613, and a DAC
// channel adds 100.
std::int32_t CDataServerCtrl::GetDeviceWord(std::int32_t channel, std::int32_t* out) {
    std::lock_guard lock(mutex_);
    SrvInfo* info = nullptr;
    const SrvChannel* slot = Slot(channel, &info);
    if (info == nullptr)
        return kDsrvNoServer;
    if (slot == nullptr || out == nullptr)
        return kDsrvNoChannel;
    *out = GuidLastWord(slot->Guid);
    return 0;
}

std::int32_t CDataServerCtrl::GetDeviceChannelCount(std::int32_t device) {
    std::lock_guard lock(mutex_);
    SrvInfo* info = Live();
    if (info == nullptr)
        return kDsrvNoServer;
    if (device < 0 || device >= ModuleCount(*info))
        return kDsrvNoChannel;
    // Capped at 32, the channel indices that SetChannelEnabled and ChannelDifferential accept.
    return std::min<std::int32_t>(32, info->Module[device].Info.QuantityChannelADC);
}

std::int32_t CDataServerCtrl::GetDeviceListRefused(std::int32_t n) {
    std::lock_guard lock(mutex_);
    SrvInfo* info = Live();
    if (info == nullptr)
        return kDsrvNoServer;
    if (n < 0 || n >= ModuleCount(*info))
        return kDsrvNoChannel;
    // Any nonzero ListRefused word reads as 1.
    return SrvLoad(info->Module[n].ListRefused) != 0 ? 1 : 0;
}

std::int32_t CDataServerCtrl::GetPlayback() {
    std::lock_guard lock(mutex_);
    SrvInfo* info = Live();
    if (info == nullptr)
        return kDsrvNoServer;
    // Any nonzero mode, including the -1 that LeavePlayback writes, reads as 1.
    return SrvLoad(info->FileMode) != 0 ? 1 : 0;
}

// The serial comes from the DAC table for a kind-1 channel and from the ADC table for ADC kinds.
std::int32_t CDataServerCtrl::GetChannelDeviceSerial(std::int32_t channel, std::int32_t* serial) {
    std::lock_guard lock(mutex_);
    SrvInfo* info = nullptr;
    const SrvChannel* slot = Slot(channel, &info);
    if (info == nullptr)
        return kDsrvNoServer;
    const SrvModule* m = slot != nullptr ? ModuleOf(*info, *slot) : nullptr;
    if (m == nullptr || serial == nullptr)
        return kDsrvNoChannel;
    *serial = m->SerialNumber;
    return 0;
}

// A hint that matches is returned even when another module shares its identity. Example: modules 0
// and 2 are both type 1 with serial 7; hint 2 gives 2, while hint -1 scans, finds both and gives
// kDsrvNoChannel.
std::int32_t CDataServerCtrl::FindDevice(std::int32_t type, std::int32_t serial,
                                         std::int32_t hint) {
    std::lock_guard lock(mutex_);
    SrvInfo* info = Live();
    if (info == nullptr)
        return kDsrvNoServer;
    const int modules = ModuleCount(*info);
    const auto is = [&](int m) {
        return info->Module[m].typeADC == type && info->Module[m].SerialNumber == serial;
    };
    if (hint >= 0 && hint < modules && is(hint))
        return hint;
    // Two of one identity cannot be told apart by it: neither is taken.
    std::int32_t found = kDsrvNoChannel;
    for (int m = 0; m < modules; ++m) {
        if (!is(m))
            continue;
        if (found != kDsrvNoChannel)
            return kDsrvNoChannel;
        found = m;
    }
    return found;
}

// A number given at connect wins. Otherwise the result counts the earlier, lower-indexed records
// in use whose Program field matches byte for byte: the same program in records 1 and 3 gives 2 to
// the copy in record 5.
std::int32_t CDataServerCtrl::GetInstanceNumber() {
    std::lock_guard lock(mutex_);
    SrvInfo* info = Live();
    if (info == nullptr || role_ != Role::Client)
        return kDsrvNoServer;
    if (number_ >= 0)
        return number_;
    // Copies of one program count in the order of their records.
    const SrvClient& own = info->Client[client_];
    int copies = 0;
    for (int k = 1; k < client_; ++k) {
        const SrvClient& c = info->Client[k];
        if (SrvLoad(c.InUse) == 1 && std::memcmp(c.Program, own.Program, sizeof own.Program) == 0)
            ++copies;
    }
    return copies;
}

// Server side. head - tail is unsigned, so it stays correct across wrap: head 2 after wrap with
// tail 4294967294 is a gap of 4. A tail written ahead of head reads as a huge gap, so the event is
// dropped and counted as lost. The slot is written before head is published with release.
void CDataServerCtrl::PushEvent(SrvClient& c, std::int32_t kind, std::int32_t value) {
    // Head is ours, tail the client's: whatever the client wrote, the slot
    // index stays inside the queue and a lagging client only loses its own.
    const std::uint32_t head = SrvLoad(c.EventHead, std::memory_order_relaxed);
    const std::uint32_t tail = SrvLoad(c.EventTail);
    if (head - tail >= static_cast<std::uint32_t>(kSrvEventSlots)) {
        SrvStore(c.EventLost, SrvLoad(c.EventLost, std::memory_order_relaxed) + 1,
                 std::memory_order_relaxed);
        return;
    }
    SrvEvent& e = c.Events[head % kSrvEventSlots];
    SrvStore(e.Kind, kind, std::memory_order_relaxed);
    SrvStore(e.Value, value, std::memory_order_relaxed);
    SrvStore(c.EventHead, head + 1);
}

// Only the server may notify. Each record reading 1 receives the event, including those of ended
// programs that have not yet been freed.
std::int32_t CDataServerCtrl::Notify(std::int32_t kind, std::int32_t value) {
    std::lock_guard lock(mutex_);
    if (role_ != Role::Server || info_ == nullptr)
        return kDsrvNoServer;
    for (int k = 1; k < kSrvClients; ++k)
        if (SrvLoad(info_->Client[k].InUse) == 1)
            PushEvent(info_->Client[k], kind, value);
    return 0;
}

// Sends one GPS event per UTF-16 unit, so a surrogate pair costs two. Positions beyond the text
// are sent as 0: text "ab" with count 4 gives 'a', 'b', 0, 0. A negative count sends nothing.
std::int32_t CDataServerCtrl::PutGpsData(const std::string& text, std::int32_t count) {
    std::lock_guard lock(mutex_);
    if (role_ != Role::Server || info_ == nullptr)
        return kDsrvNoServer;
    const std::u16string units = platform::Utf8ToUtf16(text);
    const std::int32_t n = std::clamp(count, 0, kMaxGpsCharacters);
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t code =
            static_cast<std::size_t>(i) < units.size() ? units[static_cast<std::size_t>(i)] : 0;
        for (int k = 1; k < kSrvClients; ++k)
            if (SrvLoad(info_->Client[k].InUse) == 1)
                PushEvent(info_->Client[k], kSrvEventGps, code);
    }
    return 0;
}

// Client side: takes one event. A tail more than kSrvEventSlots behind head, which only a spoiled
// tail can produce, jumps to head - kSrvEventSlots, the oldest slot still holding data. The tail
// is stored with release after the event is read.
bool CDataServerCtrl::NextEvent(SrvEvent* event) {
    std::lock_guard lock(mutex_);
    if (event == nullptr || role_ != Role::Client || info_ == nullptr)
        return false;
    SrvClient& c = info_->Client[client_];
    const std::uint32_t head = SrvLoad(c.EventHead);
    std::uint32_t tail = SrvLoad(c.EventTail, std::memory_order_relaxed);
    if (head == tail)
        return false;
    if (head - tail > static_cast<std::uint32_t>(kSrvEventSlots))
        tail = head - kSrvEventSlots;
    const SrvEvent& e = c.Events[tail % kSrvEventSlots];
    event->Kind = SrvLoad(e.Kind, std::memory_order_relaxed);
    event->Value = SrvLoad(e.Value, std::memory_order_relaxed);
    SrvStore(c.EventTail, tail + 1);
    return true;
}

// The sink is not owned here; PumpEvents reads it under the lock before each event.
void CDataServerCtrl::SetEventSink(IDataServerEvents* sink) {
    std::lock_guard lock(mutex_);
    sink_ = sink;
}

// Returns the number of sink calls made. A change of sink takes effect from the next event; events
// taken while no sink is set are dropped. Kind 4's value is converted numerically, not
// reinterpreted as bits.
std::int32_t CDataServerCtrl::PumpEvents() {
    std::int32_t raised = 0;
    SrvEvent e{};
    // One event at a time, without the lock: a sink may call the control.
    while (NextEvent(&e)) {
        IDataServerEvents* sink = nullptr;
        {
            std::lock_guard lock(mutex_);
            sink = sink_;
        }
        if (sink == nullptr)
            continue;
        switch (e.Kind) {
            case 1:
                sink->OnServerEvent1(e.Value);
                break;
            case 2:
                sink->OnServerEvent2(e.Value);
                break;
            case 3:
                sink->OnServerEvent3(e.Value);
                break;
            case 4:
                sink->OnServerEvent4(static_cast<float>(e.Value));
                break;
            default:
                continue;  // GPS characters and unknown kinds raise nothing
        }
        ++raised;
    }
    return raised;
}

std::uint32_t CDataServerCtrl::LostEvents() {
    std::lock_guard lock(mutex_);
    if (role_ != Role::Client || info_ == nullptr)
        return 0;
    // Cumulative since the record was claimed; Claim resets it to 0.
    return SrvLoad(info_->Client[client_].EventLost, std::memory_order_relaxed);
}

// Server sweep. The program name is copied before the record is freed, because a freed record can
// be claimed again at once. gone is called only for records actually freed, and a record whose
// Window is still 0 counts as alive.
int CDataServerCtrl::ReleaseDeadClients(const std::function<void(const std::string&)>& gone) {
    std::lock_guard lock(mutex_);
    if (role_ != Role::Server || info_ == nullptr)
        return 0;
    int freed = 0;
    for (int k = 1; k < kSrvClients; ++k) {
        SrvClient& c = info_->Client[k];
        const std::int32_t seen = SrvLoad(c.InUse);
        if (seen == 0 || ClientAlive(c))
            continue;
        const std::string program = platform::Utf16FieldToUtf8(c.Program, 200);
        if (FreeClient(k, seen)) {
            ++freed;
            if (gone)
                gone(program);
        }
    }
    return freed;
}

double CDataServerCtrl::GetServerTime() {
    std::lock_guard lock(mutex_);
    if (Live() == nullptr)
        return kDsrvNoServer;
    // This process's wall clock in seconds since the epoch; nothing is read from the block. It
    // only needs the server to be live.
    return std::chrono::duration<double>(platform::Clock().WallNow().time_since_epoch()).count();
}

namespace {

// The status of each thread's latest posted request (LastRequestStatus).
thread_local std::int32_t t_lastStatus = 0;

// Stores the status per thread, so LastRequestStatus reports the calling thread's latest request
// even when several threads share one control.
std::int32_t Noted(std::int32_t status) {
    t_lastStatus = status;
    return status;
}

}  // namespace

// The caller holds mutex_. The device index is turned into that module's typeADC and nDSP;
// failures found here are recorded as the thread's status too.
std::int32_t CDataServerCtrl::Request(std::int32_t code, std::int32_t device, std::int32_t arg,
                                      std::int32_t arg2, std::int32_t* result) {
    SrvInfo* info = Live();
    if (info == nullptr || role_ != Role::Client)
        return Noted(kDsrvNoServer);
    if (device < 0 || device >= ModuleCount(*info))
        return Noted(kDsrvNoChannel);
    const SrvModule& m = info->Module[device];
    return Noted(Post(code, m.typeADC, m.nDSP, arg, arg2, result));
}

// Addresses the module by type and number directly, with no module index check.
std::int32_t CDataServerCtrl::PostRequest(std::int32_t code, std::int32_t type, std::int32_t number,
                                          std::int32_t arg, std::int32_t arg2,
                                          std::int32_t* result) {
    std::lock_guard lock(mutex_);
    if (Live() == nullptr || role_ != Role::Client)
        return Noted(kDsrvNoServer);
    return Noted(Post(code, type, number, arg, arg2, result));
}

// Needs no lock: the value is per thread, and 0 before this thread has posted anything.
std::int32_t CDataServerCtrl::LastRequestStatus() {
    return t_lastStatus;
}

// The caller holds mutex_ for the whole wait, up to requestTimeout_, polling every 1 ms, so other
// calls on this control block meanwhile. ReqResult is zeroed before posting, and result and status
// are read only after the acquire load sees pending at 0.
std::int32_t CDataServerCtrl::Post(std::int32_t code, std::int32_t type, std::int32_t number,
                                   std::int32_t arg, std::int32_t arg2, std::int32_t* result) {
    SrvClient& c = info_->Client[client_];
    SrvStore(c.ReqType, type, std::memory_order_relaxed);
    SrvStore(c.ReqDSP, number, std::memory_order_relaxed);
    SrvStore(c.ReqCode, code, std::memory_order_relaxed);
    SrvStore(c.ReqArg, arg, std::memory_order_relaxed);
    SrvStore(c.ReqArg2, arg2, std::memory_order_relaxed);
    SrvStore(c.ReqResult, 0, std::memory_order_relaxed);
    // Valid, then pending, each with release: the server acquires both
    // before it reads the fields.
    SrvStore(c.ReqValid, 1);
    SrvStore(c.ReqPending, 1);
    const auto deadline = std::chrono::steady_clock::now() + requestTimeout_;
    while (SrvLoad(c.ReqPending) != 0) {
        // The Live() check also ends the wait within 100 ms of the server ending.
        if (std::chrono::steady_clock::now() >= deadline || Live() == nullptr) {
            // Withdrawn: the server serves no request whose valid word is 0.
            SrvStore(c.ReqValid, 0);
            return kDsrvTimeout;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (result != nullptr)
        *result = SrvLoad(c.ReqResult, std::memory_order_relaxed);
    return SrvLoad(c.ReqStatus, std::memory_order_relaxed);
}

// The three control errors come back as floats; any other nonzero status, or a result whose bits
// are NaN or infinite, gives 0.
float CDataServerCtrl::FloatRequest(std::int32_t code, std::int32_t device, std::int32_t arg) {
    std::int32_t result = 0;
    const std::int32_t status = Request(code, device, arg, 0, &result);
    if (status == kDsrvNoServer || status == kDsrvTimeout || status == kDsrvNoChannel)
        return static_cast<float>(status);
    const float value = FromBits(result);
    return status == 0 && std::isfinite(value) ? value : 0.0f;
}

// A positive server status is negated, so a failure always comes back negative.
#define VELKOR_REQUEST_GETTER(Name, code)                                 \
    std::int32_t CDataServerCtrl::Name(std::int32_t device) {             \
        std::lock_guard lock(mutex_);                                     \
        std::int32_t result = 0;                                          \
        const std::int32_t status = Request(code, device, 0, 0, &result); \
        return status == 0 ? result : (status < 0 ? status : -status);    \
    }
// Read codes: 1 output enable, 2 inputs, 3 outputs, 5 port width. The setters below use 0 and 4.
VELKOR_REQUEST_GETTER(GetDigitalOutputEnable, 1)
VELKOR_REQUEST_GETTER(GetDigitalInputs, 2)
VELKOR_REQUEST_GETTER(GetDigitalOutputs, 3)
VELKOR_REQUEST_GETTER(GetDigitalPortWidth, 5)
#undef VELKOR_REQUEST_GETTER

std::int32_t CDataServerCtrl::SetDigitalOutputEnable(std::int32_t device, std::int32_t mask) {
    std::lock_guard lock(mutex_);
    // The status is returned as the server gave it; unlike the getters, a positive one is not
    // negated.
    return Request(0, device, mask, 0, nullptr);
}

std::int32_t CDataServerCtrl::SetDigitalOutputs(std::int32_t device, std::int32_t mask) {
    std::lock_guard lock(mutex_);
    return Request(4, device, mask, 0, nullptr);
}

float CDataServerCtrl::GetDeviceFrequency(std::int32_t n) {
    std::lock_guard lock(mutex_);
    // A negative n uses the odd-numbered code with device -1-n: -1 gives device 0 and -3 gives
    // device 2.
    return n >= 0 ? FloatRequest(8, n, 0) : FloatRequest(9, -1 - n, 0);
}

float CDataServerCtrl::SetDeviceFrequency(std::int32_t n, float rate) {
    std::lock_guard lock(mutex_);
    // A zero, negative or non-finite rate gives 0 and posts nothing.
    if (!std::isfinite(rate) || rate <= 0)
        return 0.0f;
    return n >= 0 ? FloatRequest(10, n, ToBits(rate)) : FloatRequest(11, -1 - n, ToBits(rate));
}

float CDataServerCtrl::GetDeviceFrequencyOption(std::int32_t n, std::int32_t index) {
    std::lock_guard lock(mutex_);
    // An index outside 0..100 gives 0 without posting a request.
    if (index < 0 || index > 100)
        return 0.0f;
    const float f = n >= 0 ? FloatRequest(12, n, index) : FloatRequest(13, -1 - n, index);
    return f > 0 ? f : 0.0f;  // 0 ends the list whatever went wrong
}

std::int32_t CDataServerCtrl::ChannelDifferential(std::int32_t device, std::int32_t channel,
                                                  std::int32_t value) {
    std::lock_guard lock(mutex_);
    // channel must be 0..31 and value -1, 0 or 1, otherwise nothing is posted.
    if (channel < 0 || channel >= 32 || value < -1 || value > 1)
        return kDsrvNoChannel;
    std::int32_t result = 0;
    const std::int32_t status = Request(15, device, channel, value, &result);
    return status == 0 ? result : (status < 0 ? status : -status);
}

namespace {

// Opens the module that device index `device` names, runs `op` on its
// (type, number) and closes it again.
template <class Op>
std::int32_t UnderKadc(SrvInfo* info, std::int32_t device, Op op) {
    // Checks the module index, then reads the module's type and number from the block. If KOpen
    // fails its code is returned and KClose is skipped.
    if (info == nullptr)
        return kDsrvNoServer;
    if (device < 0 || device >= ModuleCount(*info))
        return kDsrvNoChannel;
    const std::int32_t type = info->Module[device].typeADC;
    const std::int32_t number = info->Module[device].nDSP;
    const std::int32_t opened = KOpen(type, number);
    if (opened != KADC_OK)
        return opened;
    const std::int32_t rc = op(type, number);
    KClose(type, number);
    return rc;
}

}  // namespace

// Reads the module's channel mask, sets or clears one bit and writes the mask back. Example: mask
// 0x5 with channel 3 enabled becomes 0xD; disabled, it stays 0x5.
std::int32_t CDataServerCtrl::SetChannelEnabled(std::int32_t device, std::int32_t channel,
                                                std::int32_t enabled) {
    std::lock_guard lock(mutex_);
    if (channel < 0 || channel >= 32)
        return kDsrvNoChannel;
    return UnderKadc(Live(), device, [&](std::int32_t t, std::int32_t n) {
        knet::AdcInfo block{};
        const std::int32_t rc = KGetDataExt(t, n, &block);
        if (rc != KADC_OK)
            return rc;
        const std::uint32_t bit = 1u << channel;
        return KSetChannelADC(t, n, enabled != 0 ? (block.Channel | bit) : (block.Channel & ~bit));
    });
}

std::int32_t CDataServerCtrl::SetChannelMode(std::int32_t device, std::int32_t channel,
                                             std::int32_t value) {
    std::lock_guard lock(mutex_);
    // channel and value are passed through to the library unchecked.
    return UnderKadc(Live(), device, [&](std::int32_t t, std::int32_t n) {
        return KSetHCPADC(t, n, channel, value);
    });
}

std::int32_t CDataServerCtrl::GetChannelMode(std::int32_t device, std::int32_t channel) {
    std::lock_guard lock(mutex_);
    std::int32_t on = 0;
    const std::int32_t rc = UnderKadc(Live(), device, [&](std::int32_t t, std::int32_t n) {
        return KGetHCPADC(t, n, channel, &on);
    });
    // A positive library code is negated, as in the request getters.
    return rc == KADC_OK ? on : (rc < 0 ? rc : -rc);
}

// Items 1 to 4 of a side (n = device: ADC, n = -1 - device: DAC): external
// clock, external start, reference frequency, synchronisation master.
// Negative items read, positive ones write and read back.
std::int32_t CDataServerCtrl::SyncSetting(std::int32_t n, std::int32_t item, std::int32_t* state,
                                          float* frequency) {
    std::lock_guard lock(mutex_);
    // item is -4..-1 or 1..4; 0 and anything else give kDsrvNoChannel before a module is opened.
    if (state == nullptr || frequency == nullptr || item == 0 || item < -4 || item > 4)
        return kDsrvNoChannel;
    const bool dac = n < 0;
    const std::int32_t device = dac ? -1 - n : n;
    return UnderKadc(Live(), device, [&](std::int32_t t, std::int32_t d) {
        knet::AdcInfo block{};
        std::int32_t rc = AdcGetInfo(t, d, &block);
        if (rc != KADC_OK)
            return rc;
        const int which = item < 0 ? -item : item;
        // References into the fetched block, so writes through them go out with AdcPutInfo and the
        // switch below reads the refreshed values.
        std::uint16_t& clock = dac ? block.EnaExtFreqDAC : block.EnaExtFreq;
        std::uint16_t& start = dac ? block.EnaExtStartDAC : block.EnaExtStart;
        if (item > 0) {
            const bool on = *state != 0;
            if (which == 1)
                clock = on ? 1 : 0;
            else if (which == 2)
                start = on ? 1 : 0;
            else if (which == 3 && !dac)
                block.ExtOporFreq = on && std::isfinite(*frequency) ? *frequency : 0.0;
            // The master role is set through its own call, not through the block.
            if (which == 4)
                rc = KSetMasterSynchr(t, d, static_cast<std::int16_t>(on ? 1 : 0));
            else
                rc = AdcPutInfo(t, d, &block);
            if (rc != KADC_OK)
                return rc;
            // Reads the block again, so the state reported is the one the device now holds.
            rc = AdcGetInfo(t, d, &block);
            if (rc != KADC_OK)
                return rc;
        }
        double reference = block.ExtOporFreq;
        // The DAC side reads its reference through a separate call; if that call fails, the
        // reference reads 0.
        if (dac && which == 3 && KGetExtFreqDAC(t, d, &reference) != KADC_OK)
            reference = 0;
        switch (which) {
            case 1:
                *state = clock != 0 ? 1 : 0;
                break;
            case 2:
                *state = start != 0 ? 1 : 0;
                break;
            case 3:
                *state = reference != 0 ? 1 : 0;
                *frequency = static_cast<float>(reference);
                break;
            // Item 4: the master role is read from the device. Its return code becomes the result.
            default: {
                std::int32_t role = 0;
                rc = KGetMasterSynchr(t, d, &role);
                *state = role != 0 ? 1 : 0;
                break;
            }
        }
        return rc;
    });
}

// Runs op under the lock only for a client whose server is live; a server control gets
// kDsrvNoServer.
template <class Op>
std::int32_t CDataServerCtrl::OnClientBlock(Op op) {
    std::lock_guard lock(mutex_);
    SrvInfo* info = role_ == Role::Client ? Live() : nullptr;
    return info != nullptr ? op(*info) : kDsrvNoServer;
}

// Empty when the folder is usable, else the reason as text. The checks run in this order: empty,
// relative, bad UTF-8 or control characters, Windows-1251 round trip, length, then whether the
// path exists and is a directory.
std::string CDataServerCtrl::PlaybackFolderProblem(const std::string& folder) {
    if (folder.empty())
        return "no folder is named";
    if (folder.front() != '/')
        return "not an absolute path";
    // The server's field holds Windows-1251 text: the name must be UTF-8
    // that converts to it and back unchanged.
    for (std::size_t at = 0; at < folder.size();) {
        const std::size_t from = at;
        const char32_t c = platform::NextUtf8(folder, at);
        // NextUtf8 yields U+FFFD for bytes that are not UTF-8; the three-byte encoding of U+FFFD
        // itself is not taken as an error.
        if (c == 0xFFFD && folder.compare(from, at - from, "\xEF\xBF\xBD") != 0)
            return "its name is not UTF-8 text";
        if (c < 0x20 || c == 0x7F)
            return "its name holds a control character";
    }
    std::string path = folder;
    if (path.back() != '/')
        path += '/';
    // Unconvertible characters become '\0', so the round trip comes back different and the name is
    // refused.
    const std::string text = platform::Utf8ToCp1251(path, '\0');
    if (platform::Cp1251ToUtf8(text) != path)
        return "its name holds a character that the data server's folder field (Windows-1251) "
               "cannot hold";
    constexpr std::size_t kLongest = sizeof(SrvInfo::FileFolder) - 2;  // a '/' and the NUL
    // The size minus one leaves out the added '/': "/data/x" becomes "/data/x/", 8 bytes, and 7 is
    // compared with kLongest, leaving room for the slash and the NUL.
    if (text.size() - 1 > kLongest)
        return "its name is " + std::to_string(text.size() - 1) +
               " characters long; the data server takes at most " + std::to_string(kLongest);
    struct stat st {};
    // stat follows links, so a link to a folder passes; a failure returns the system's text for
    // errno.
    if (stat(folder.c_str(), &st) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "not a folder";
    return {};
}

// A bad folder gives kDsrvNoChannel only to a connected client; otherwise OnClientBlock gives
// kDsrvNoServer.
std::int32_t CDataServerCtrl::EnterPlayback(const std::string& folder) {
    if (!PlaybackFolderProblem(folder).empty())
        return OnClientBlock([](SrvInfo&) { return kDsrvNoChannel; });
    return OnClientBlock([&](SrvInfo& info) {
        std::string path = folder;
        if (path.back() != '/')
            path += '/';
        const std::string text = platform::Utf8ToCp1251(path, '\0');
        // This playback's number, held by this client before it is the
        // latest: the server never sees the latest without its holder.
        SrvClient& own = info.Client[client_];
        std::atomic_ref<std::uint32_t> epoch(info.PlaybackEpoch);
        for (std::uint32_t seen = epoch.load();;) {
            // The next epoch number skips 0, which means "none held": a seen value of 4294967295
            // gives 1. A failed compare-and-swap refreshes seen, and the held value is stored
            // again before each retry.
            const std::uint32_t mine = seen + 1 == 0 ? 1 : seen + 1;
            SrvStore(own.PlaybackHeld, mine);
            if (epoch.compare_exchange_weak(seen, mine, std::memory_order_acq_rel))
                break;
        }
        // The whole field is written from a zeroed buffer, so the tail of a longer earlier name is
        // cleared; the folder check guarantees that text fits. FileMode is set last, after the
        // folder.
        char field[sizeof info.FileFolder] = {};
        std::memcpy(field, text.data(), text.size());
        std::memcpy(info.FileFolder, field, sizeof field);
        SrvStore(info.FileMode, 1);
        return 0;
    });
}

// A client holding no playback (held 0) may still end the current one. Any nonzero mode becomes -1
// through a retry loop; a mode already 0 is left alone. The result is always 0 once connected.
std::int32_t CDataServerCtrl::LeavePlayback() {
    return OnClientBlock([&](SrvInfo& info) {
        SrvClient& own = info.Client[client_];
        const std::uint32_t held = SrvLoad(own.PlaybackHeld);
        // Another client's playback replaced this one's: it is not to be ended.
        if (held != 0 && held != SrvLoad(info.PlaybackEpoch))
            return 0;
        SrvStore(own.PlaybackHeld, 0u);
        // On the devices already: nothing to leave.
        std::int32_t mode = SrvLoad(info.FileMode);
        while (mode != 0 && !std::atomic_ref<std::int32_t>(info.FileMode)
                                 .compare_exchange_weak(mode, -1, std::memory_order_acq_rel)) {
        }
        return 0;
    });
}

CDataServerCtrl::PlaybackFate CDataServerCtrl::OwnPlayback() {
    std::lock_guard lock(mutex_);
    SrvInfo* info = role_ == Role::Client ? Live() : nullptr;
    if (info == nullptr)
        return PlaybackFate::None;
    const std::uint32_t held = SrvLoad(info->Client[client_].PlaybackHeld);
    if (held == 0)
        return PlaybackFate::None;
    if (held != SrvLoad(info->PlaybackEpoch))
        return PlaybackFate::Replaced;
    const std::int32_t mode = SrvLoad(info->FileMode);
    // Modes 1 and 2 count as running; 0, -1 and any other value as ended.
    return mode == 1 || mode == 2 ? PlaybackFate::Running : PlaybackFate::Ended;
}

std::int32_t CDataServerCtrl::PlaybackCommand(std::int32_t command, double target) {
    return OnClientBlock([&](SrvInfo& info) {
        // Only commands 1, 3, 4 and -1 are accepted, and the target is checked for every command,
        // even those that ignore it.
        if ((command != 1 && command != 3 && command != 4 && command != -1) ||
            !std::isfinite(target) || target < 0)
            return kDsrvNoChannel;
        // Only open and seek go somewhere: the target first, then the command
        // that takes it (the server reads the target after the command).
        if (command == 1 || command == 3)
            std::atomic_ref<double>(info.FileTarget).store(target, std::memory_order_relaxed);
        // The release store of the command publishes the relaxed store of the target made before
        // it.
        SrvStore(info.FileCommand, command);
        return 0;
    });
}

std::int32_t CDataServerCtrl::SetPlaybackPause(bool pause) {
    return OnClientBlock([&](SrvInfo& info) {
        // One word for the whole block: the latest writer's value holds, whichever client wrote
        // it.
        SrvStore(info.FilePause, pause ? 1 : 0);
        return 0;
    });
}

std::int32_t CDataServerCtrl::SetPlaybackRealTime(bool realTime) {
    return OnClientBlock([&](SrvInfo& info) {
        // Also shared by all clients; the latest write holds.
        SrvStore(info.FileRealTime, realTime ? 1 : 0);
        return 0;
    });
}

std::int32_t CDataServerCtrl::SetPlaybackPacing(bool pacing) {
    return OnClientBlock([&](SrvInfo& info) {
        // Per record: pacing on stores NoFileSync 0, the opposite of the default that Claim sets.
        SrvStore(info.Client[client_].NoFileSync, pacing ? 0 : 1);
        return 0;
    });
}

std::int32_t CDataServerCtrl::AcknowledgeBlock() {
    return OnClientBlock([&](SrvInfo& info) {
        // Sets this record's FileAck word, which Claim starts at 0.
        SrvStore(info.Client[client_].FileAck, 1);
        return 0;
    });
}

std::int32_t CDataServerCtrl::SetPlaybackSteps(std::int32_t channel, std::int32_t steps) {
    return OnClientBlock([&](SrvInfo& info) {
        if (channel < 0 || channel >= kSrvMaxChannels)
            return kDsrvNoChannel;
        // The channel is bounded by kSrvMaxChannels, not by ChannelCount; negative steps are
        // stored as 0.
        SrvStore(info.FileSteps[channel], std::max(steps, 0));
        return 0;
    });
}

std::int32_t CDataServerCtrl::PauseServer() {
    std::lock_guard lock(mutex_);
    // A server control may pause as well; it records no holder.
    SrvInfo* info = Live();
    if (info == nullptr)
        return kDsrvNoServer;
    // Held first: the server never sees this pause without its holder.
    if (role_ == Role::Client)
        SrvStore(info->Client[client_].PauseHeld, 1);
    SrvStore(info->PauseRequest, 1);
    return 0;
}

std::int32_t CDataServerCtrl::ResumeServer() {
    std::lock_guard lock(mutex_);
    SrvInfo* info = Live();
    if (info == nullptr)
        return kDsrvNoServer;
    if (role_ == Role::Client)
        SrvStore(info->Client[client_].PauseHeld, 0);
    // Another live client's pause goes on.
    for (int k = 1; k < kSrvClients; ++k) {
        const SrvClient& c = info->Client[k];
        if (k != client_ && SrvLoad(c.InUse) == 1 && SrvLoad(c.PauseHeld) == 1 && ClientAlive(c))
            return 0;
    }
    SrvStore(info->PauseRequest, 0);
    return 0;
}

}  // namespace velkor::controls
