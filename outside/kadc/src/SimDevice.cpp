#include "SimDevice.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include "velkor/ipc/MappingGuard.h"
#include "velkor/ipc/ProcessIdentity.h"
#include "velkor/platform/clock.h"

namespace velkor::kadc {

namespace {

constexpr std::uint32_t kStateMagic = 0x4B53494D;  // "KSIM"
constexpr double kPi = 3.14159265358979323846;
constexpr std::uint16_t kFeatureRecorder = 0x08;
constexpr std::uint16_t kFeatureGps = 0x200;
// The longest any process holds a device's lock is a moment; one held longer
// is not a holder's (a damaged or foreign object).
constexpr auto kLockWait = std::chrono::seconds(2);
// How long a device's object may stay without its size or its magic word
// while its creator sets it up.
constexpr int kSetUpWaitMs = 2000;

std::int64_t NowNs() {
    return platform::Clock().SteadyNow().count();
}

std::int64_t WallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               platform::Clock().WallNow().time_since_epoch())
        .count();
}

std::uint64_t FileTimeNow() {
    const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               platform::Clock().WallNow().time_since_epoch())
                               .count();
    return static_cast<std::uint64_t>(since1970 / 100) + 116444736000000000ULL;
}

std::uint32_t AllBits(int count) {
    return count >= 32 ? 0xFFFFFFFFu : ((1u << count) - 1u);
}

double Nearest(const std::vector<double>& list, double wanted) {
    if (list.empty())
        return wanted;
    double best = list.front();
    for (double v : list)
        if (std::fabs(v - wanted) < std::fabs(best - wanted))
            best = v;
    return best;
}

void CopyText(char* out, std::size_t size, const std::string& text) {
    if (size == 0)
        return;
    const std::size_t n = std::min(size - 1, text.size());
    std::memcpy(out, text.data(), n);
    std::memset(out + n, 0, size - n);
}

}  // namespace

namespace {

void DropDeadOpeners(SimDevice::State& s) {
    for (auto& o : s.Openers)
        if (o.Pid != 0 && !ipc::ProcessAlive(o))
            o = {};
}

}  // namespace

bool SimDevice::AddOpener(State& s) {
    DropDeadOpeners(s);
    const ipc::ProcessIdentity self = ipc::CurrentProcess();
    for (auto& o : s.Openers)
        if (o.Pid == 0) {
            o = self;
            return true;
        }
    return false;
}

// False when no live process has the device open any more.
bool SimDevice::RemoveOpener(State& s) {
    const std::int32_t self = ipc::CurrentProcess().Pid;
    for (auto& o : s.Openers)
        if (o.Pid == self) {
            o = {};
            break;
        }
    DropDeadOpeners(s);
    for (const auto& o : s.Openers)
        if (o.Pid != 0)
            return true;
    return false;
}

// The device's object as this process maps it, with the file it was opened
// from, so that a closer removes the name only while it still names this one.
// The mapping is guarded: another process of the user can cut the object
// short under it, which then reads as zeros instead of ending this process.
struct SimDevice::Mapping {
    void* Data = nullptr;
    std::size_t Size = 0;
    dev_t Device = 0;
    ino_t Inode = 0;
    ipc::MappingGuard Guard;
    void Map(void* data, std::size_t size, const struct stat& st) {
        Data = data;
        Size = size;
        Device = st.st_dev;
        Inode = st.st_ino;
        Guard = ipc::MappingGuard(data, size);
    }
    ~Mapping() {
        Guard.Release();
        if (Data != nullptr)
            munmap(Data, Size);
    }
};

// Holds the device's process-shared lock; a holder that died leaves the state
// as it was, which is consistent at every point a holder can stop. The wait
// has an end: a lock word that another process spoiled (a live process's id
// in it) is never released, and the call then fails instead of hanging. An
// object cut short under the mapping holds no state any more (the mapping
// reads as zeros): it is no device's either, and the lock is not taken.
class SimDevice::Locked {
public:
    Locked(State& s, const Mapping& map) : s_(s) {
        if (!map.Guard.Intact()) {
            cut_ = true;
            return;
        }
        // The wall clock, as every thread checker knows this call.
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += std::chrono::duration_cast<std::chrono::seconds>(kLockWait).count();
        const int rc = pthread_mutex_timedlock(&s_.Mutex, &until);
        held_ = rc == 0 || rc == EOWNERDEAD;
        if (rc == EOWNERDEAD)
            pthread_mutex_consistent(&s_.Mutex);
        // A wait may end because the object was cut under it.
        cut_ = !held_ && !map.Guard.Intact();
    }
    // The open device's own state.
    explicit Locked(SimDevice& device) : Locked(*device.state_, *device.shm_) {}
    ~Locked() {
        if (held_)
            pthread_mutex_unlock(&s_.Mutex);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    explicit operator bool() const { return held_; }
    // The lock is not held because the object was cut short.
    bool Cut() const { return cut_; }
    // Why the lock is not held: the device is lost with its object cut
    // short (as a device not open), or its lock was never let go.
    std::int32_t Failure() const { return cut_ ? KADC_E_NOT_OPEN : KADC_E_TIMEOUT; }

private:
    State& s_;
    bool held_ = false;
    bool cut_ = false;
};

namespace {

// The devices this process has open, for a process that must end without
// closing them (see ReleaseOpenSimDevices).
std::mutex g_openMutex;
std::set<SimDevice*> g_open;

std::string ShmPath(const std::string& name) {
    return "/dev/shm" + name;
}

// True while `name` is still the file `st` describes.
bool StillNamed(const std::string& name, const struct stat& st) {
    struct stat now {};
    return lstat(ShmPath(name).c_str(), &now) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
}

// FNV-1a over what the configuration puts into a fresh object.
class Fingerprint {
public:
    template <class T>
    Fingerprint& operator<<(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        Bytes(&value, sizeof value);
        return *this;
    }
    Fingerprint& operator<<(const std::string& text) {
        *this << text.size();
        Bytes(text.data(), text.size());
        return *this;
    }
    Fingerprint& operator<<(const std::vector<double>& list) {
        *this << list.size();
        for (double v : list)
            *this << v;
        return *this;
    }
    std::uint64_t Value() const { return hash_; }

private:
    void Bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i)
            hash_ = (hash_ ^ p[i]) * 0x100000001B3ULL;
    }
    std::uint64_t hash_ = 0xCBF29CE484222325ULL;
};

}  // namespace

SimDevice::SimDevice(int type, int number, SimDeviceConfig config)
    : type_(type), number_(number), config_(std::move(config)) {
    profile_.AdcRates = config_.Frequencies;
    profile_.DacRates = config_.DacFrequencies;
    profile_.Gains = config_.Gains;
    profile_.PreGains = config_.PreGains;
    profile_.DigitalLines = config_.DigitalLines;
    profile_.Icp = config_.Icp;
    name_ =
        ipc::SharedMemoryName("kadc-sim-" + std::to_string(type_) + "-" + std::to_string(number_));
    const SimDeviceConfig& c = config_;
    Fingerprint f;
    f << sizeof(State) << c.Name << c.Connection << c.Channels << c.Bits << c.Frequencies
      << c.Frequency << c.ChannelMask << c.Resolution << c.Gains << c.PreGains << c.DigitalLines
      << c.DigitalInput << c.DacChannels << c.DacFrequencies << c.DacFrequency << c.DacResolution
      << c.RingWords << c.DacRingWords << c.Ip << c.Mask << c.Gateway << c.IpPort << c.Mac
      << c.IpTimeout << c.FullDuplex << c.Speed100 << c.EthernetExtra << c.PtpMaster << c.PtpSlave
      << c.PtpDomain << c.PtpPriority1 << c.PtpPriority2 << c.Gps << c.Recorder.Recorder;
    configHash_ = f.Value();
    ::sim::recorder::RecorderConfig recorder = config_.Recorder;
    recorder.DeviceType = type_;
    recorder_ = std::make_unique<::sim::recorder::StandaloneRecorder>(std::move(recorder));
}

SimDevice::~SimDevice() {
    if (open_)
        Close();
}

std::size_t SimDevice::ObjectSize() const {
    const std::uint32_t dacWords = config_.DacChannels > 0 ? config_.DacRingWords : 0;
    return sizeof(State) + (static_cast<std::size_t>(config_.RingWords) + dacWords) * 2;
}

std::int32_t SimDevice::Open() {
    if (open_)
        return KADC_OK;
    openError_.clear();
    if (name_.empty()) {
        openError_ = "VELKOR_SHM_PREFIX gives no valid name for its object";
        return KADC_E_NO_DEVICE;
    }
    // A closer may remove the object between our open and our lock, another
    // opener may replace a stale one, a creator may still be setting its one
    // up: each time the name is looked at again.
    int setUpWaits = 0;
    // Each attempt may wait a moment on a lock; an object spoiled again and
    // again ends the open within a bounded time all the same.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int attempt = 0; attempt < 4000 && std::chrono::steady_clock::now() < giveUp; ++attempt) {
        auto map = std::make_unique<Mapping>();
        bool created = false;
        const Found found = MapObject(*map, &created, &setUpWaits);
        if (found == Found::Failed)
            return KADC_E_NO_DEVICE;
        if (found == Found::Again)
            continue;
        auto* s = static_cast<State*>(map->Data);
        if (!created) {
            Locked lock(*s, *map);
            if (!lock) {
                // Its lock is never let go, or it was cut short: no holder's,
                // so the object is no device's any more.
                RemoveObject(*map);
                continue;
            }
            // Its last user marks it removed and takes its name away under
            // this lock: one still named is a stale one, never used again.
            if (s->Removed != 0) {
                RemoveObject(*map);
                continue;
            }
            if (!AddOpener(*s)) {
                openError_ = "its object " + ShmPath(name_) + " has " +
                             std::to_string(kMaxOpeners) + " live openers already";
                return KADC_E_NO_DEVICE;
            }
        }
        shm_ = std::move(map);
        state_ = s;
        adcRing_ =
            reinterpret_cast<std::int16_t*>(reinterpret_cast<std::uint8_t*>(s) + sizeof(State));
        dacRing_ = config_.DacChannels > 0 ? adcRing_ + config_.RingWords : nullptr;
        left_ = false;
        {
            std::lock_guard lock(g_openMutex);
            g_open.insert(this);
        }
        open_ = true;
        return KADC_OK;
    }
    openError_ = "its object " + ShmPath(name_) + " could not be taken within 10 s";
    return KADC_E_NO_DEVICE;
}

// The object under the device's name, mapped: a fresh one made for this
// configuration when there is none. What is in the way and is no sound
// object of this configuration (another size or kind of file, a damaged
// head, another configuration's) or that no live process holds open (its
// last user died) is removed, and Again says to look anew. One that is not
// this user's private object is refused.
SimDevice::Found SimDevice::MapObject(Mapping& map, bool* created, int* setUpWaits) {
    const std::size_t size = ObjectSize();
    int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The umask may have taken bits away; the object must be exactly 0600.
        fchmod(fd, 0600);
        struct stat st {};
        void* data = MAP_FAILED;
        if (fstat(fd, &st) == 0 && ftruncate(fd, static_cast<off_t>(size)) == 0)
            data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        const int error = errno;
        close(fd);
        if (data == MAP_FAILED) {
            shm_unlink(name_.c_str());
            openError_ =
                "its object " + ShmPath(name_) + " cannot be made: " + std::strerror(error);
            return Found::Failed;
        }
        map.Map(data, size, st);
        state_ = static_cast<State*>(data);
        InitialiseState();
        *created = true;
        return Found::Mapped;
    }
    const std::string path = ShmPath(name_);
    if (errno != EEXIST) {
        openError_ = "its object " + path + " cannot be made: " + std::strerror(errno);
        return Found::Failed;
    }
    // Never waits: a FIFO in the object's place opens at once.
    fd = shm_open(name_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return Found::Again;  // removed between the two calls
        // A link or a folder: no object, removed where it can be.
        if (shm_unlink(name_.c_str()) == 0)
            return Found::Again;
        struct stat there {};
        openError_ = "its object " + path +
                     (lstat(path.c_str(), &there) == 0 && S_ISDIR(there.st_mode)
                          ? std::string(" is a folder, which cannot be removed")
                          : " cannot be opened: " + std::string(std::strerror(error)));
        return Found::Failed;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        openError_ = "its object " + path + " cannot be looked at: " + std::strerror(errno);
        close(fd);
        return Found::Failed;
    }
    const auto setUpWait = [&] {
        if (++*setUpWaits > kSetUpWaitMs)
            return false;
        usleep(1000);
        return true;
    };
    // An object others can reach is refused, never taken over: whoever made
    // it so may still use it.
    if (S_ISREG(st.st_mode) && (st.st_uid != geteuid() || (st.st_mode & 0077) != 0)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        openError_ =
            "its object " + path +
            (st.st_uid != geteuid() ? " belongs to another user (" + std::to_string(st.st_uid) + ")"
                                    : std::string(" is open to other users (mode ") + mode + ")") +
            "; it is left alone";
        close(fd);
        return Found::Failed;
    }
    bool sound = S_ISREG(st.st_mode);
    if (sound && st.st_size == 0 && setUpWait()) {
        close(fd);  // its creator has not sized it yet
        return Found::Again;
    }
    sound = sound && static_cast<std::size_t>(st.st_size) == size;
    void* data =
        sound ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (data != MAP_FAILED) {
        map.Map(data, size, st);
        auto& state = *static_cast<State*>(data);
        bool ready = false;
        for (;;) {
            ready = std::atomic_ref<std::uint32_t>(state.Magic).load(std::memory_order_acquire) ==
                    kStateMagic;
            if (ready || !setUpWait())
                break;
        }
        if (ready && state.ConfigHash == configHash_ && state.RingWords == config_.RingWords &&
            state.DacRingWords == (config_.DacChannels > 0 ? config_.DacRingWords : 0) &&
            std::any_of(std::begin(state.Openers), std::end(state.Openers),
                        [](const ipc::ProcessIdentity& o) { return ipc::ProcessAlive(o); })) {
            close(fd);
            return Found::Mapped;
        }
    }
    RemoveObject(fd, st);
    close(fd);
    return Found::Again;
}

// Removes the name of a stale object. Two openers that found the same one
// take turns; the second finds the name holding another object by then.
void SimDevice::RemoveObject(int fd, const struct stat& st) {
    for (int i = 0; i < 2000 && flock(fd, LOCK_EX | LOCK_NB) != 0; ++i)
        usleep(1000);
    if (StillNamed(name_, st))
        shm_unlink(name_.c_str());
}

void SimDevice::RemoveObject(const Mapping& map) {
    const int fd = shm_open(name_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_dev == map.Device && st.st_ino == map.Inode)
        RemoveObject(fd, st);
    close(fd);
}

std::int32_t SimDevice::Close() {
    if (!open_.exchange(false))
        return KADC_E_NOT_OPEN;
    Leave();
    std::lock_guard lock(g_openMutex);
    g_open.erase(this);
    // The mapping stays until destruction: another thread of this process may
    // still be inside a call that began before the close.
    return KADC_OK;
}

// This process lets go of the shared state: its command lock, its opener
// entry, and the object's name when no live process has it open any more
// (and the name still names it).
void SimDevice::Leave() {
    if (left_.exchange(true))
        return;
    recorder_->DropReplies();
    Locked lock(*this);
    if (!lock) {
        // A spoiled lock is left to the next opener, which replaces the
        // object. One cut short is lost to every user alike, openers and
        // all: its name goes now, so that the next open makes it anew at
        // once instead of waiting for it to be sized.
        if (lock.Cut())
            RemoveObject(*shm_);
        return;
    }
    const ipc::ProcessIdentity self = ipc::CurrentProcess();
    if (state_->LockPid == self.Pid)
        state_->LockPid = 0;
    if (!RemoveOpener(*state_)) {
        state_->Removed = 1;
        // Under the object's flock, as an opener replacing a stale one takes
        // it: the name is removed only while it still names this object.
        RemoveObject(*shm_);
    }
}

void SimDevice::ReleaseAll() {
    std::lock_guard lock(g_openMutex);
    for (SimDevice* device : g_open)
        device->Leave();
}

void SimDevice::InitialiseState() {
    State& s = *state_;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&s.Mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    s.ConfigHash = configHash_;
    // Its maker is its first user before anyone can see it whole, so that a
    // sound object always has a live opener.
    s.Openers[0] = ipc::CurrentProcess();
    s.RingWords = config_.RingWords;
    s.DacRingWords = config_.DacChannels > 0 ? config_.DacRingWords : 0;

    AdcInfo& b = s.Info;
    const int channels = config_.Channels;
    b.EnableADC = channels > 0 ? 1 : 0;
    b.EnableDAC = config_.DacChannels > 0 ? 1 : 0;
    b.TypeConnection = static_cast<std::uint16_t>(config_.Connection);
    b.QuantityChannelADC = static_cast<std::uint16_t>(channels);
    b.QuantityChannelDAC = static_cast<std::uint16_t>(config_.DacChannels);
    b.Channel = config_.ChannelMask & AllBits(channels);
    b.ChannelDAC = AllBits(config_.DacChannels);
    for (int c = 0; c < 32; ++c) {
        b.Amplify[c] = config_.Gains.front();
        b.AmplifyPRUS[c] = config_.PreGains.empty() ? 1.0 : config_.PreGains.front();
        b.ResolutionChannel[c] = static_cast<float>(config_.Resolution);
    }
    for (int c = 0; c < 4; ++c) {
        b.AttenFactor[c] = 1.0;
        b.ResolutionChannelDAC[c] = static_cast<float>(config_.DacResolution);
    }
    b.FreqADC = Nearest(config_.Frequencies, config_.Frequency);
    b.FreqDAC = config_.DacChannels > 0 ? Nearest(config_.DacFrequencies, config_.DacFrequency) : 0;
    b.BitsADC = static_cast<std::uint16_t>(config_.Bits);
    b.WordsADC = static_cast<std::uint16_t>(config_.Bits / 16);
    b.BitsDAC = 16;
    b.WordsDAC = 1;
    b.ModeBits = 8;
    b.DigitalResolution = config_.Resolution;
    b.DigitalResolutionDAC = config_.DacResolution;
    b.DigitalInput = config_.DigitalInput & AllBits(config_.DigitalLines);
    b.CounterFrequency = 10'000'000;
    b.VersionInterface = 0x0004000B;
    b.SamplesPerBlockADC = 504;
    b.MaxSamplesPerBlockADC = 504;
    b.SamplesPerBlockDAC = 512;
    b.MaxSamplesPerBlockDAC = 512;
    b.BlocksADC = 1;
    b.BlocksDAC = 1;
    b.MaxBlocksADC = 64;
    b.MaxBlocksDAC = 64;
    b.MaxSizeInterruptADC = 32256;
    b.MaxSizeInterruptDAC = 32768;
    b.SizeBufferDAC = s.DacRingWords;
    b.sizeInterruptDAC = 512;
    CopyText(b.Name, sizeof b.Name, config_.Name);
    CopyText(b.VersionDriver, sizeof b.VersionDriver, "kadc-sim 1.0");
    Relayout(s);
    if (config_.Gps)
        b.Features |= kFeatureGps;
    if (config_.Recorder.Recorder)
        b.Features |= kFeatureRecorder;
    EthernetSettings& e = s.Ethernet;
    std::memcpy(e.Ip, config_.Ip.data(), 4);
    std::memcpy(e.Mask, config_.Mask.data(), 4);
    std::memcpy(e.Gateway, config_.Gateway.data(), 4);
    std::memcpy(e.Mac, config_.Mac.data(), 6);
    e.Port = config_.IpPort;
    e.Timeout = config_.IpTimeout;
    e.FullDuplex = config_.FullDuplex ? 1 : 0;
    e.Speed100 = config_.Speed100 ? 1 : 0;
    e.Extra = config_.EthernetExtra;
    s.Ptp.Master = config_.PtpMaster ? 1 : 0;
    s.Ptp.Slave = config_.PtpSlave ? 1 : 0;
    s.Ptp.Domain = config_.PtpDomain;
    s.Ptp.Priority1 = config_.PtpPriority1;
    s.Ptp.Priority2 = config_.PtpPriority2;
    std::atomic_ref<std::uint32_t>(s.Magic).store(kStateMagic, std::memory_order_release);
}

// Channel count or sample width changed: the ring holds whole frames again
// and a running stream starts over at the ring's start.
void SimDevice::Relayout(State& s) {
    AdcInfo& b = s.Info;
    b.Channel &= AllBits(b.QuantityChannelADC);
    b.QuantityChannelADCWork = static_cast<std::uint16_t>(std::popcount(b.Channel));
    b.ChannelDAC &= AllBits(b.QuantityChannelDAC);
    b.QuantityChannelDACWork = static_cast<std::uint16_t>(std::popcount(b.ChannelDAC));
    const std::uint32_t frame = std::max<std::uint32_t>(1, b.QuantityChannelADCWork * b.WordsADC);
    b.SizeBufferADC = s.RingWords / frame * frame;
    b.sizeInterrupt = std::min<std::uint32_t>(b.SizeBufferADC, frame * 64);
    b.Pointer = 0;
    s.AdcFrames = 0;
    s.AdcBaseNs = NowNs();
}

// Every process that has the device open writes its state, and a damaged
// one may hold anything: before the state is used, what the configuration
// fixes is put back, and what is laid out from it is laid out again when it
// does not fit the ring.
void SimDevice::Sanitize(State& s) {
    AdcInfo& b = s.Info;
    s.RingWords = config_.RingWords;
    s.DacRingWords = config_.DacChannels > 0 ? config_.DacRingWords : 0;
    b.QuantityChannelADC = static_cast<std::uint16_t>(config_.Channels);
    b.QuantityChannelDAC = static_cast<std::uint16_t>(config_.DacChannels);
    b.WordsADC = static_cast<std::uint16_t>(config_.Bits / 16);
    b.SizeBufferDAC = s.DacRingWords;
    const auto rate = [](const std::vector<double>& list, double now, double fallback) {
        if (!std::isfinite(now) || now <= 0)
            now = fallback;
        return Nearest(list, now);
    };
    b.FreqADC = rate(config_.Frequencies, b.FreqADC, config_.Frequency);
    b.FreqDAC =
        config_.DacChannels > 0 ? rate(config_.DacFrequencies, b.FreqDAC, config_.DacFrequency) : 0;
    for (int c = 0; c < 32; ++c) {
        if (b.KodAmplify[c] >= config_.Gains.size())
            b.KodAmplify[c] = 0;
        b.Amplify[c] = config_.Gains.empty() ? 1.0 : config_.Gains[b.KodAmplify[c]];
        if (b.PRUS[c] >= std::max<std::size_t>(1, config_.PreGains.size()))
            b.PRUS[c] = 0;
        b.AmplifyPRUS[c] = config_.PreGains.empty() ? 1.0 : config_.PreGains[b.PRUS[c]];
        if (!std::isfinite(b.ResolutionChannel[c]) || b.ResolutionChannel[c] <= 0)
            b.ResolutionChannel[c] = static_cast<float>(config_.Resolution);
    }
    const std::uint32_t channels = b.Channel & AllBits(b.QuantityChannelADC);
    const std::uint32_t work = static_cast<std::uint32_t>(std::popcount(channels));
    const std::uint32_t frame = std::max<std::uint32_t>(1, work * b.WordsADC);
    const std::int64_t now = NowNs();
    std::int64_t elapsed = 0;
    if (channels != b.Channel || b.QuantityChannelADCWork != work ||
        b.SizeBufferADC != s.RingWords / frame * frame || s.AdcFrames < 0 ||
        __builtin_sub_overflow(now, s.AdcBaseNs, &elapsed) || elapsed < 0 ||
        (b.ChannelDAC & ~AllBits(b.QuantityChannelDAC)) != 0)
        Relayout(s);
    if (__builtin_sub_overflow(now, s.DacBaseNs, &elapsed) || elapsed < 0) {
        s.DacBaseNs = now;
        s.DacPlayed = 0;
    }
    // Readers index the rings with these.
    if (b.Pointer >= b.SizeBufferADC)
        b.Pointer = 0;
    if (b.PointerDAC >= std::max<std::uint32_t>(1, s.DacRingWords))
        b.PointerDAC = 0;
}

void SimDevice::Advance(State& s) {
    Sanitize(s);
    AdcInfo& b = s.Info;
    const std::int64_t now = NowNs();
    if (b.StartDAC != 0 && b.FreqDAC > 0 && s.DacRingWords > 0) {
        s.DacPlayed =
            static_cast<std::int64_t>(static_cast<double>(now - s.DacBaseNs) * b.FreqDAC / 1e9);
        b.PointerDAC = static_cast<std::uint32_t>(s.DacPlayed % s.DacRingWords);
    }
    if (b.StartADC == 0 || !(b.FreqADC > 0) || b.QuantityChannelADCWork == 0)
        return;
    const std::int64_t frameWords =
        static_cast<std::int64_t>(b.QuantityChannelADCWork) * b.WordsADC;
    const std::int64_t ringFrames = b.SizeBufferADC / frameWords;
    const std::int64_t due =
        static_cast<std::int64_t>(static_cast<double>(now - s.AdcBaseNs) * b.FreqADC / 1e9);
    std::int64_t first = s.AdcFrames;
    if (due - first > ringFrames)
        first = due - ringFrames;  // nobody read for a whole ring: only the latest ring survives
    for (std::int64_t f = first; f < due; ++f) {
        const double t = static_cast<double>(f) / b.FreqADC;
        std::int64_t word = (f * frameWords) % b.SizeBufferADC;
        for (int c = 0; c < b.QuantityChannelADC; ++c) {
            if ((b.Channel & (1u << c)) == 0)
                continue;
            double volts =
                config_.SignalAmplitude * std::sin(2 * kPi * config_.SignalHz * (c + 1) * t);
            if (c == config_.DacLoopback) {
                volts = 0;
                const double dacT = (s.AdcBaseNs - s.DacBaseNs) / 1e9 + t;
                if (b.StartDAC != 0 && dacT >= 0 && s.DacRingWords > 0) {
                    const auto played = static_cast<std::int64_t>(dacT * b.FreqDAC);
                    volts = dacRing_[played % s.DacRingWords] * b.DigitalResolutionDAC;
                }
            }
            const double gain = b.Amplify[c] * (b.AmplifyPRUS[c] > 0 ? b.AmplifyPRUS[c] : 1.0);
            const double resolution =
                b.ResolutionChannel[c] > 0 ? b.ResolutionChannel[c] : b.DigitalResolution;
            double counts = std::round(volts * gain / resolution);
            if (!std::isfinite(counts))
                counts = 0;
            if (b.WordsADC == 2) {
                counts = std::clamp(counts, -2147483648.0, 2147483647.0);
                const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(counts));
                adcRing_[word] = static_cast<std::int16_t>(v & 0xFFFF);
                adcRing_[word + 1] = static_cast<std::int16_t>(v >> 16);
                word += 2;
            } else {
                adcRing_[word] = static_cast<std::int16_t>(std::clamp(counts, -32768.0, 32767.0));
                word += 1;
            }
        }
    }
    // Frames past what is due (a damaged count) were never made.
    s.AdcFrames = due;
    b.Pointer = static_cast<std::uint32_t>((s.AdcFrames * frameWords) % b.SizeBufferADC);
    b.Flag = static_cast<std::uint64_t>(s.AdcFrames);
}

std::int32_t SimDevice::Version(char* dsp, char* drv) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    CopyText(dsp, KADC_VERSION_SIZE, "SIM DSP 1.0 " + config_.Name);
    CopyText(drv, KADC_VERSION_SIZE, "kadc-sim 1.0");
    return KADC_OK;
}

std::int32_t SimDevice::GetData(AdcInfo& info) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    Advance(*state_);
    info = state_->Info;
    if (config_.Gps) {
        // A receiver that keeps the device clock: seconds since 1970 in the
        // first two words, the PPS byte toggling with every second.
        const auto seconds = static_cast<std::uint64_t>(WallSeconds() + config_.GpsOffset);
        info.SyncState[0] = static_cast<std::uint32_t>(seconds);
        info.SyncState[1] = static_cast<std::uint32_t>(seconds >> 32);
        info.SyncFlags[1] = config_.GpsSynchronized ? 1 : 0;
        info.SyncFlags[2] = config_.GpsSatellites;
        info.SyncWord = static_cast<std::uint16_t>(config_.GpsPps ? seconds & 1 : 0);
    }
    info.CurrentCounter = FileTimeNow();
    info.Error = 0;
    info.BufferADC64 = reinterpret_cast<std::uint64_t>(adcRing_);
    info.BufferDAC64 = reinterpret_cast<std::uint64_t>(dacRing_);
    return KADC_OK;
}

std::int32_t SimDevice::PutInfo(const AdcInfo& in) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    State& s = *state_;
    Advance(s);
    AdcInfo& b = s.Info;
    if ((in.Channel & ~AllBits(b.QuantityChannelADC)) != 0)
        return KADC_E_RANGE;
    if ((in.ChannelDAC & ~AllBits(b.QuantityChannelDAC)) != 0)
        return 4;
    for (int c = 0; c < 32; ++c) {
        if (in.KodAmplify[c] >= config_.Gains.size())
            return KADC_E_RANGE;
        if (in.PRUS[c] >= std::max<std::size_t>(1, config_.PreGains.size()))
            return KADC_E_RANGE;
    }
    if (!config_.Icp && in.HCPChannel != 0)
        return KADC_E_RANGE;
    if (Refuses(kRefuseFrequency) &&
        ((in.FreqADC > 0 && Nearest(config_.Frequencies, in.FreqADC) != b.FreqADC) ||
         (in.FreqDAC > 0 && b.QuantityChannelDAC > 0 &&
          Nearest(config_.DacFrequencies, in.FreqDAC) != b.FreqDAC)))
        return KADC_E_DEVICE;
    if (Refuses(kRefuseSync) &&
        (in.EnaExtStart != b.EnaExtStart || in.EnaExtFreq != b.EnaExtFreq ||
         in.EnaExtStartDAC != b.EnaExtStartDAC || in.EnaExtFreqDAC != b.EnaExtFreqDAC ||
         in.ExtOporFreq != b.ExtOporFreq))
        return KADC_E_DEVICE;
    if (Refuses(kRefuseDigital) &&
        ((in.DigitalOutput ^ b.DigitalOutput) & AllBits(config_.DigitalLines)) != 0)
        return KADC_E_DEVICE;
    if (Refuses(kRefuseDigital) &&
        ((in.DigitalOutEnable ^ b.DigitalOutEnable) & AllBits(config_.DigitalLines)) != 0)
        return KADC_E_DEVICE;
    const AdcInfo before = b;
    b.Channel = in.Channel;
    b.HCPChannel = in.HCPChannel & AllBits(b.QuantityChannelADC);
    b.ChannelAux = in.ChannelAux;
    std::memcpy(b.KodAmplify, in.KodAmplify, sizeof b.KodAmplify);
    std::memcpy(b.PRUS, in.PRUS, sizeof b.PRUS);
    std::memcpy(b.Atten, in.Atten, sizeof b.Atten);
    std::memcpy(b.AttenFactor, in.AttenFactor, sizeof b.AttenFactor);
    for (int c = 0; c < 32; ++c) {
        b.Amplify[c] = config_.Gains[b.KodAmplify[c]];
        b.AmplifyPRUS[c] = config_.PreGains.empty() ? 1.0 : config_.PreGains[b.PRUS[c]];
    }
    b.EnaExtStart = in.EnaExtStart;
    b.EnaExtFreq = in.EnaExtFreq;
    b.ModeAux1 = in.ModeAux1;
    b.ModeAux2 = in.ModeAux2;
    b.ModaADC = in.ModaADC;
    b.EnaExtStartDAC = in.EnaExtStartDAC;
    b.EnaExtFreqDAC = in.EnaExtFreqDAC;
    if (in.FreqADC > 0)
        b.FreqADC = Nearest(config_.Frequencies, in.FreqADC);
    b.FreqADC2 = in.FreqADC2;
    b.FreqADC3 = in.FreqADC3;
    b.ExtOporFreq = in.ExtOporFreq;
    b.Rate = in.Rate;
    b.ChannelDAC = in.ChannelDAC;
    b.ModeAux3 = in.ModeAux3;
    b.ModeAux4 = in.ModeAux4;
    if (in.FreqDAC > 0 && b.QuantityChannelDAC > 0)
        b.FreqDAC = Nearest(config_.DacFrequencies, in.FreqDAC);
    b.FreqDAC2 = in.FreqDAC2;
    b.FreqDAC3 = in.FreqDAC3;
    b.FreqDAC4 = in.FreqDAC4;
    b.RateDAC = in.RateDAC;
    b.DigitalOutput = in.DigitalOutput & AllBits(config_.DigitalLines);
    b.DigitalOutEnable = in.DigitalOutEnable & AllBits(config_.DigitalLines);
    b.ChannelDiff = in.ChannelDiff & AllBits(b.QuantityChannelADC);
    b.DeviceParam = in.DeviceParam;
    std::memcpy(b.StartValue, in.StartValue, sizeof b.StartValue);
    const bool layout = before.Channel != b.Channel || before.FreqADC != b.FreqADC;
    if (layout)
        Relayout(s);
    if (std::memcmp(&before, &b, sizeof b) != 0)
        ++b.Modify;
    return KADC_OK;
}

std::int32_t SimDevice::Buffer(bool dac, void** ring, std::int32_t* size) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    if (dac && dacRing_ == nullptr)
        return KADC_E_UNSUPPORTED;
    Sanitize(*state_);
    *ring = dac ? static_cast<void*>(dacRing_) : static_cast<void*>(adcRing_);
    *size =
        static_cast<std::int32_t>(dac ? state_->Info.SizeBufferDAC : state_->Info.SizeBufferADC);
    return KADC_OK;
}

std::int32_t SimDevice::RemBuffer(bool dac) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    return dac && dacRing_ == nullptr ? KADC_E_UNSUPPORTED : KADC_OK;
}

std::int32_t SimDevice::Start(bool dac) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    State& s = *state_;
    AdcInfo& b = s.Info;
    Advance(s);
    if (dac) {
        if (b.StartDAC != 0 || b.QuantityChannelDACWork == 0)
            return KADC_E_RUNNING;
        b.StartDAC = 1;
        s.DacBaseNs = NowNs();
        s.DacPlayed = 0;
        b.PointerDAC = 0;
        return KADC_OK;
    }
    if (b.StartADC != 0 || b.QuantityChannelADCWork == 0)
        return KADC_E_RUNNING;
    b.StartADC = 1;
    s.AdcBaseNs = NowNs();
    s.AdcFrames = 0;
    b.Pointer = 0;
    b.Flag = 0;
    return KADC_OK;
}

std::int32_t SimDevice::Stop(bool dac) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    Advance(*state_);
    if (dac)
        state_->Info.StartDAC = 0;
    else
        state_->Info.StartADC = 0;
    return KADC_OK;
}

std::int32_t SimDevice::Serial(std::int32_t* serial) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    *serial = config_.Serial;
    return KADC_OK;
}

std::int32_t SimDevice::Name(char* name, std::int32_t size) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    CopyText(name, static_cast<std::size_t>(size), config_.Name);
    return KADC_OK;
}

std::int32_t SimDevice::DigitalMode(std::int32_t* mode) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    *mode = config_.DigitalMode ? 1 : 0;
    return KADC_OK;
}

std::int32_t SimDevice::SetStartTime(std::uint32_t low, std::uint32_t high) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    state_->StartLow = low;
    state_->StartHigh = high;
    state_->Info.StartValue[0] = low;
    state_->Info.StartValue[1] = high;
    return KADC_OK;
}

std::int32_t SimDevice::SetMasterSync(std::int16_t role) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    if (Refuses(kRefuseSync))
        return KADC_E_DEVICE;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    state_->MasterSync = role;
    return KADC_OK;
}

std::int32_t SimDevice::GetMasterSync(std::int32_t* role) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    *role = state_->MasterSync;
    return KADC_OK;
}

std::int32_t SimDevice::ExtFreqDac(double* frequency) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    *frequency = state_->ExtFreqDac;
    return KADC_OK;
}

std::int32_t SimDevice::GetOutputDac(int channel, std::int32_t* on) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    if (channel < 0 || channel >= config_.DacChannels)
        return KADC_E_ARGUMENT;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    *on = (state_->OutputDac >> channel) & 1;
    return KADC_OK;
}

std::int32_t SimDevice::SetOutputDac(int channel, bool on) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    if (channel < 0 || channel >= config_.DacChannels)
        return KADC_E_ARGUMENT;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    if (on)
        state_->OutputDac |= 1u << channel;
    else
        state_->OutputDac &= ~(1u << channel);
    return KADC_OK;
}

std::int32_t SimDevice::LockCommands() {
    if (!open_)
        return KADC_E_NOT_OPEN;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    const ipc::ProcessIdentity self = ipc::CurrentProcess();
    State& s = *state_;
    if (s.LockPid != 0 && s.LockPid != self.Pid && ipc::ProcessAlive({s.LockPid, s.LockStart}))
        return KADC_E_LOCKED;
    s.LockPid = self.Pid;
    s.LockStart = self.StartTicks;
    return KADC_OK;
}

std::int32_t SimDevice::UnlockCommands() {
    if (!open_)
        return KADC_E_NOT_OPEN;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    if (state_->LockPid != ipc::CurrentProcess().Pid)
        return KADC_E_LOCKED;
    state_->LockPid = 0;
    return KADC_OK;
}

std::int32_t SimDevice::SendCommand(void* block, std::uint32_t* size) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    if (*size < KADC_COMMAND_SIZE)
        return KADC_E_BUFFER;
    // The clock is the device's, shared by every process that drives it.
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    recorder_->SetClockOffset(state_->ClockOffset);
    const bool accepted =
        recorder_->Request(static_cast<const std::uint8_t*>(block), KADC_COMMAND_SIZE);
    state_->ClockOffset = recorder_->ClockOffset();
    return accepted ? KADC_OK : KADC_E_DEVICE;
}

std::int32_t SimDevice::ReceiveCommand(void* block, std::uint32_t* size) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    const std::uint32_t room = *size;
    *size = 0;
    if (room < KADC_COMMAND_SIZE)
        return KADC_E_BUFFER;
    // A reply that is owed but late is waited for, up to ReplyWait.
    platform::IClock& clock = platform::Clock();
    const auto deadline = clock.SteadyNow() + std::chrono::milliseconds(config_.ReplyWaitMs);
    for (;;) {
        if (auto reply = recorder_->Reply()) {
            std::memcpy(block, reply->data(), KADC_COMMAND_SIZE);
            *size = KADC_COMMAND_SIZE;
            return KADC_OK;
        }
        const auto due = recorder_->NextReplyDue();
        if (!due || *due > deadline || !open_)
            return KADC_E_TIMEOUT;
        clock.SleepFor(std::max(*due - clock.SteadyNow(), std::chrono::nanoseconds(100'000)));
    }
}

std::int32_t SimDevice::DigitalInput(std::uint32_t* mask) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    if (config_.DigitalLines == 0)
        return KADC_E_UNSUPPORTED;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    AdcInfo& b = state_->Info;
    // Lines driven as outputs read back what they drive.
    b.DigitalInput =
        ((config_.DigitalInput & ~b.DigitalOutEnable) | (b.DigitalOutput & b.DigitalOutEnable)) &
        AllBits(config_.DigitalLines);
    *mask = b.DigitalInput;
    return KADC_OK;
}

std::int32_t SimDevice::SetDigitalOutput(std::uint32_t mask) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    if (config_.DigitalLines == 0)
        return KADC_E_UNSUPPORTED;
    if ((mask & ~AllBits(config_.DigitalLines)) != 0)
        return KADC_E_RANGE;
    if (Refuses(kRefuseDigital))
        return KADC_E_DEVICE;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    state_->Info.DigitalOutput = mask;
    return KADC_OK;
}

std::int32_t SimDevice::SetDigitalOutputEnable(std::uint32_t mask) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    if (config_.DigitalLines == 0)
        return KADC_E_UNSUPPORTED;
    if ((mask & ~AllBits(config_.DigitalLines)) != 0)
        return KADC_E_RANGE;
    if (Refuses(kRefuseDigital))
        return KADC_E_DEVICE;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    state_->Info.DigitalOutEnable = mask;
    return KADC_OK;
}

// Settings the device keeps for whoever asks, when it has them at all.
template <class T>
std::int32_t SimDevice::Settings(bool has, T State::*kept, T& out, bool save) {
    if (!open_)
        return KADC_E_NOT_OPEN;
    if (!has)
        return KADC_E_UNSUPPORTED;
    Locked lock(*this);
    if (!lock)
        return lock.Failure();
    if (save)
        (*state_).*kept = out;
    else
        out = (*state_).*kept;
    return KADC_OK;
}

std::int32_t SimDevice::ReadEthernet(EthernetSettings& settings) {
    return Settings(config_.Ethernet, &State::Ethernet, settings, false);
}

std::int32_t SimDevice::SaveEthernet(const EthernetSettings& settings) {
    if (config_.Ethernet && Refuses(kRefuseEthernet))
        return open_ ? KADC_E_DEVICE : KADC_E_NOT_OPEN;
    EthernetSettings copy = settings;
    return Settings(config_.Ethernet, &State::Ethernet, copy, true);
}

std::int32_t SimDevice::ReadPtp(PtpSettings& settings) {
    return Settings(config_.Ptp, &State::Ptp, settings, false);
}

std::int32_t SimDevice::SavePtp(const PtpSettings& settings) {
    if (config_.Ptp && Refuses(kRefusePtp))
        return open_ ? KADC_E_DEVICE : KADC_E_NOT_OPEN;
    PtpSettings copy = settings;
    return Settings(config_.Ptp, &State::Ptp, copy, true);
}

}  // namespace velkor::kadc
