#include "velkor/dataserver/AcquisitionControl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "DeviceNumbers.h"
#include "velkor/controls/SrvInfoLookups.h"
#include "velkor/dataserver/ChannelRings.h"
#include "velkor/dataserver/ChannelTable.h"
#include "velkor/dataserver/DevicesConfig.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/atomic_file.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/text.h"

namespace velkor::dataserver {

namespace {

constexpr std::uint16_t kReadClock = 0x108;
constexpr std::uint16_t kSetClock = 0x109;
constexpr std::uint16_t kRecorderSettings = 0x131;
constexpr std::uint16_t kSensorProfile = 0x139;
constexpr std::uint64_t kFileTimeEpoch = 116444736000000000ULL;

template <class T>
T Get(const std::uint8_t* block, std::size_t offset) {
    T value{};
    std::memcpy(&value, block + offset, sizeof value);
    return value;
}

template <class T>
void Put(std::uint8_t* block, std::size_t offset, T value) {
    std::memcpy(block + offset, &value, sizeof value);
}

// Sends a command block and takes the reply into the same block; true when
// both calls succeeded and the reply's status word is 0.
bool Exchange(int type, int number, std::uint8_t* block) {
    std::uint32_t size = KADC_COMMAND_SIZE;
    if (KSendCommand(type, number, block, &size) != KADC_OK)
        return false;
    size = KADC_COMMAND_SIZE;
    if (KReceiveCommand(type, number, block, &size) != KADC_OK)
        return false;
    return Get<std::uint16_t>(block, 2) == 0;
}

std::int64_t WallMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               platform::Clock().WallNow().time_since_epoch())
        .count();
}

std::int64_t WallSeconds() {
    const std::int64_t ms = WallMilliseconds();
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// A time record of `seconds` since 1970 and `millis`, with the machine's
// time-zone bias (minutes, UTC = local + bias) and daylight flag.
SrvTime TimeRecord(std::int64_t seconds, int millis = 0) {
    SrvTime t{};
    t.Seconds = seconds;
    t.Milliseconds = static_cast<std::uint16_t>(std::clamp(millis, 0, 999));
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&when, &local) != nullptr) {
        t.Bias = static_cast<std::int16_t>(-local.tm_gmtoff / 60);
        t.Daylight = static_cast<std::int16_t>(local.tm_isdst > 0 ? 1 : 0);
    }
    return t;
}

double SafeRate(const SrvInfo& info, int slot) {
    const double rate = SlotRate(info, slot);
    return std::isfinite(rate) && rate > 0 && rate < 1e9 ? rate : 20000.0;
}

std::int64_t Samples(double value) {
    return static_cast<std::int64_t>(std::clamp(value, -9.0e18, 9.0e18));
}

void FetchInto(const SrvModule& module, knet::AdcInfo* block) {
    knet::AdcInfo fresh{};
    if (KGetDataExt(module.typeADC, module.nDSP, &fresh) == KADC_OK)
        *block = fresh;
}

// Generators of DAC module `d`: sets Running from Enable and says whether any
// enabled one is bound.
bool RunGenerators(ServerContext& ctx, int d) {
    SrvInfo& info = *ctx.Info;
    bool counted = false;
    const SrvModule& mod = info.ModuleDAC[d];
    const int n = std::min<int>(mod.Info.QuantityChannelDAC, 32);
    for (int c = 0; c < n; ++c) {
        // By identity and whole serial: a twin's DAC never runs this one's.
        const int g = GeneratorOfChannel(ctx, d, c);
        if (g < 0)
            continue;
        SrvGenerator& gen = info.Generator[g];
        const std::int32_t enable = SrvLoad(gen.Enable, std::memory_order_relaxed);
        gen.Running = enable;
        if (enable != 0 && gen.ModuleIndex != -1)
            counted = true;
    }
    return counted;
}

// "dd.mm.yyyy hh:mm:ss", as the device's time or the computer's.
std::string FormatTime(const std::tm& tm, bool device) {
    char text[64];
    if (device)
        std::snprintf(text, sizeof text, "%02u.%02u.%04u %02u:%02u:%02u",
                      static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_mon + 1),
                      static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_hour),
                      static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
    else
        std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// The kinds of slot a device writes or holds: its channels (enabled,
// disabled or absent) and its port lines.
bool DeviceKind(std::int32_t kind) {
    return kind == 0 || kind == 3 || kind == 4 || kind == 5;
}

// A module's stream starts again: its read position and time-marker scan
// begin anew.
void ForgetStreamPosition(SrvModule& m) {
    m.Info.Pointer = 0;
    m.MarkerScan = 0;
    m.MarkerPending = 0;
    m.MarkerTime = 0;
    m.MarkerStatus = 0;
    m.MarkerBit = 0;
    m.MarkerStart = -1;
}

// The largest list copied aside: a copy is made on the reader's thread.
constexpr std::uint64_t kMaxCopiedList = std::uint64_t{1} << 30;

// A copy of the file at `path` as it is now, streamed into a new file beside
// `target` and given the first free name "<target><suffix>", "-2" ... "-100"
// once whole (a link never replaces a name that is taken). The new name, or
// empty with `why` saying what failed.
std::string CopyFileAside(const std::string& path, const std::string& target,
                          const std::string& suffix, mode_t mode, std::string* why) {
    const platform::OpenedFile from = platform::OpenRegularFile(path);
    if (!from) {
        *why =
            platform::FileReadFailureInEnglish({from.status, {}, from.error, from.size, from.type});
        return {};
    }
    if (from.size > kMaxCopiedList) {
        ::close(from.fd);
        *why = "at " + std::to_string(from.size) + " bytes it is larger than the " +
               std::to_string(kMaxCopiedList >> 20) + " MiB that are copied aside";
        return {};
    }
    const auto slash = target.rfind('/');
    std::string temp = target.substr(0, slash == std::string::npos ? 0 : slash + 1) + "." +
                       target.substr(slash == std::string::npos ? 0 : slash + 1) + ".copy.XXXXXX";
    const int to = mkostemp(temp.data(), O_CLOEXEC);
    if (to < 0) {
        *why = std::strerror(errno);
        ::close(from.fd);
        return {};
    }
    bool copied = fchmod(to, mode) == 0;
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t done = 0; copied && done < from.size;) {
        const ssize_t n = ::read(from.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // cut meanwhile: what there was is kept
        for (ssize_t put = 0; copied && put < n;) {
            const ssize_t w = ::write(to, buffer.data() + put, static_cast<std::size_t>(n - put));
            if (w < 0 && errno == EINTR)
                continue;
            copied = w > 0;
            put += std::max<ssize_t>(w, 0);
        }
        done += static_cast<std::uint64_t>(n);
    }
    copied = copied && fsync(to) == 0;
    if (copied)
        errno = 0;
    const int error = errno;
    ::close(to);
    ::close(from.fd);
    std::string aside;
    for (int n = 1; copied && aside.empty() && n <= 100; ++n) {
        const std::string name = target + suffix + (n == 1 ? "" : "-" + std::to_string(n));
        if (::link(temp.c_str(), name.c_str()) == 0)
            aside = name;
        else if (errno != EEXIST)
            break;
    }
    if (aside.empty())
        *why = std::strerror(copied ? errno : (error != 0 ? error : EIO));
    ::unlink(temp.c_str());
    return aside;
}

}  // namespace

ServerContext::FileWatch LookAtListFile(const std::string& path) {
    return ListWatchOf(platform::StampFile(path));
}

ServerContext::FileWatch ListWatchOf(const platform::FileStamp& stamp) {
    ServerContext::FileWatch watch;
    watch.Stamp = stamp;
    if (watch.Stamp.Exists) {
        if (watch.Stamp.Type == S_IFREG) {
            watch.Exists = true;
            watch.ModifiedNs = watch.Stamp.ModifiedNs;
        } else {
            watch.NotAFile = true;
        }
    }
    return watch;
}

bool ListFileChanged(const ServerContext::FileWatch& before, const ServerContext::FileWatch& now) {
    // The size too: a writer's second piece may come within the time stamp's
    // step of the first (a coarse file system, a network share).
    return now.Exists != before.Exists || now.ModifiedNs != before.ModifiedNs ||
           now.Stamp.Size != before.Stamp.Size || now.Stamp.Inode != before.Stamp.Inode ||
           now.Stamp.Device != before.Stamp.Device;
}

void StartAcquisition(ServerContext& ctx, std::int32_t keep) {
    SrvInfo& info = *ctx.Info;
    ResetChannelCounters(ctx, keep);
    for (SrvModule& m : info.Module)
        ForgetStreamPosition(m);
    for (SrvModule& m : info.ModuleDAC)
        m.Info.PointerDAC = 0;
    const int dacModules = DacModuleCount(info);
    for (int d = 0; d < dacModules; ++d) {
        SrvModule& m = info.ModuleDAC[d];
        knet::AdcInfo block{};
        if (KGetDataExt(m.typeADC, m.nDSP, &block) == KADC_OK) {
            m.Info.PointerDAC = block.PointerDAC;
            if (block.StartDAC != 0) {
                AdcStopDac(m.typeADC, m.nDSP);
                if (KGetDataExt(m.typeADC, m.nDSP, &block) == KADC_OK)
                    m.Info.PointerDAC = block.PointerDAC;
            }
        }
    }
    if (SrvLoad(info.DacActive, std::memory_order_relaxed) == 1) {
        platform::SleepMs(10);
        for (int d = 0; d < dacModules; ++d) {
            SrvModule& m = info.ModuleDAC[d];
            const ServerContext::ModuleLocal& ring = ctx.Dac[static_cast<std::size_t>(d)];
            if (ring.Ring != nullptr)
                std::memset(ring.Ring, 0,
                            std::min<std::size_t>(m.Info.SizeBufferDAC,
                                                  static_cast<std::size_t>(ring.RingWords)) *
                                sizeof(std::int16_t));
            if (RunGenerators(ctx, d)) {
                AdcStartDac(m.typeADC, m.nDSP);
                FetchInto(m, &m.Info);
            }
        }
    }

    platform::SleepMs(10);
    const std::int64_t nowMs = WallMilliseconds();
    const std::int64_t now = WallSeconds();
    std::int64_t start = now + SrvLoad(info.SyncDelay, std::memory_order_relaxed);
    std::atomic_ref<std::int64_t> request(info.SyncStartRequest);
    if (const std::int64_t wanted = request.exchange(0); wanted != 0)
        start = wanted;
    const bool sync = SrvLoad(info.SyncEnabled, std::memory_order_relaxed) != 0 &&
                      SrvLoad(info.SyncMode, std::memory_order_relaxed) > 0;
    // Modules that start on their own start now, to the millisecond: a
    // restart keeping the positions numbers their samples on from the time
    // it really happened, so the gap shows and no number is given twice.
    // Synchronised ones start on the whole second they are given.
    info.StartTime = TimeRecord(now, sync ? 0 : static_cast<int>(nowMs - now * 1000));
    if (keep == 0)
        info.StartTimeFirst = info.StartTime;
    const int modules = ModuleCount(info);
    for (int m = 0; m < modules; ++m) {
        const SrvModule& mod = info.Module[m];
        KSetStartTime(mod.typeADC, mod.nDSP, 0, 0);
        if (sync) {
            const std::uint64_t filetime =
                static_cast<std::uint64_t>(start) * 10'000'000ULL + kFileTimeEpoch;
            KSetStartTime(mod.typeADC, mod.nDSP, static_cast<std::uint32_t>(filetime),
                          static_cast<std::uint32_t>(filetime >> 32));
            info.StartTime = TimeRecord(start);
            if (keep == 0)
                info.StartTimeFirst = info.StartTime;
        }
    }
    if (info.StartTimeFirst.Seconds == 0 && info.StartTimeFirst.Milliseconds == 0)
        info.StartTimeFirst = info.StartTime;

    // Module 0 last: it is the master the others follow.
    const bool demo = SrvLoad(info.Demo, std::memory_order_relaxed) != 0;
    for (int i = 1; i <= modules; ++i) {
        const int m = i % modules;
        if (m == 0 && demo)
            continue;
        SrvModule& mod = info.Module[m];
        std::int32_t dacOn = 0;
        AdcGetStartDac(mod.typeADC, mod.nDSP, &dacOn);
        knet::AdcInfo scratch{};
        if (KGetDataExt(mod.typeADC, mod.nDSP, &scratch) == KADC_OK)
            dacOn = scratch.StartDAC != 0 ? 1 : 0;
        if (dacOn != 0)
            AdcStop(mod.typeADC, mod.nDSP);
        std::int32_t on = 0;
        const std::int32_t rc = AdcGetStart(mod.typeADC, mod.nDSP, &on);
        if (rc != KADC_OK && m != 0) {
            // Clients see that this module did not start until the next poll.
            ++mod.Info.Modify;
            KGetDataExt(mod.typeADC, mod.nDSP, &scratch);
            continue;
        }
        if (rc == KADC_OK && on == 0) {
            if (dacOn != 0)
                AdcStartDac(mod.typeADC, mod.nDSP);
            AdcStart(mod.typeADC, mod.nDSP);
            if (m == 0)
                AdcGetStartDac(mod.typeADC, mod.nDSP, &dacOn);
        }
    }

    // Sample numbers of the common start time on each channel's count.
    std::int64_t seconds = info.StartTime.Seconds - info.StartTimeFirst.Seconds;
    int millis = int{info.StartTime.Milliseconds} - int{info.StartTimeFirst.Milliseconds};
    if (millis < 0) {
        --seconds;
        millis += 1000;
    }
    const double elapsed = static_cast<double>(seconds) + (sync ? 0.0 : millis / 1000.0);
    const int count = ChannelCount(info);
    for (int s = 0; s < count; ++s) {
        SrvPhysChan& p = info.PhysChan[s];
        const double due = SafeRate(info, s) * elapsed;
        p.TotalAtStart = 0;
        if (DeviceKind(info.Chan[s].Kind))
            info.Chan[s].Level = 0;  // levels start anew with the devices
        if (info.Chan[s].Kind != 1) {
            // Total is in the clients' reach: the difference wraps, never overflows.
            p.StartSample = static_cast<std::int64_t>(static_cast<std::uint64_t>(Samples(due)) -
                                                      static_cast<std::uint64_t>(p.Total));
            continue;
        }
        // A generator's monitor starts counting from the start itself.
        p.StartSample = Samples(due + 0.5);
        p.Total = 0;
        p.OldPointFile = 0;
        std::memset(p.PointFile, 0, sizeof p.PointFile);
        EmptyLevel0(p);
        info.Chan[s].Level = 0;
        for (int k = 0; k < kLevels; ++k)
            ctx.ZeroRing(ctx.RingOf(p, k));
    }
}

void StopAcquisition(ServerContext& ctx) {
    SrvInfo& info = *ctx.Info;
    if (SrvLoad(info.DacActive, std::memory_order_relaxed) == 1) {
        const int dacModules = DacModuleCount(info);
        for (int d = 0; d < dacModules; ++d) {
            SrvModule& m = info.ModuleDAC[d];
            if (!RunGenerators(ctx, d))
                continue;
            std::int32_t on = 0;
            AdcGetStartDac(m.typeADC, m.nDSP, &on);
            knet::AdcInfo block{};
            if (KGetDataExt(m.typeADC, m.nDSP, &block) == KADC_OK && block.StartDAC != 0) {
                AdcStopDac(m.typeADC, m.nDSP);
                KGetDataExt(m.typeADC, m.nDSP, &block);
            }
        }
    }
    // Asked of the module itself: the record's block may be older than the
    // start that set it running.
    for (int m = ModuleCount(info) - 1; m >= 0; --m) {
        const SrvModule& mod = info.Module[m];
        std::int32_t on = 0;
        const bool running = AdcGetStart(mod.typeADC, mod.nDSP, &on) == KADC_OK && on != 0;
        if (running || mod.Info.StartADC != 0)
            AdcStop(mod.typeADC, mod.nDSP);
    }
}

bool ModulesRestartAlone(const ServerContext& ctx, const std::vector<int>& modules,
                         std::string* why) {
    const SrvInfo& info = *ctx.Info;
    const auto cannot = [&](const std::string& reason) {
        if (why != nullptr)
            *why = reason;
        return false;
    };
    if (SrvLoad(info.SyncEnabled, std::memory_order_relaxed) != 0 &&
        SrvLoad(info.SyncMode, std::memory_order_relaxed) > 0)
        return cannot("the modules start together on a common time");
    const bool generators = SrvLoad(info.DacActive, std::memory_order_relaxed) == 1;
    for (int m : modules) {
        if (m < 0 || m >= ModuleCount(info))
            return cannot("the modules changed meanwhile");
        const SrvModule& mod = info.Module[m];
        const std::string name = "module " +
                                 platform::Cp1251FieldToUtf8(mod.Info.Name, sizeof mod.Info.Name) +
                                 " (type " + std::to_string(mod.typeADC) + ", serial " +
                                 std::to_string(mod.SerialNumber) + ")";
        if (mod.Info.EnaExtStart != 0)
            return cannot(name +
                          " starts on an external start, which only a start of every "
                          "module gives it");
        if (generators)
            for (int d = 0; d < DacModuleCount(info); ++d)
                if (info.ModuleDAC[d].typeADC == mod.typeADC && info.ModuleDAC[d].nDSP == mod.nDSP)
                    return cannot(name + " plays generators, which start only with every module");
    }
    return true;
}

std::vector<ModuleRestart> RestartModules(ServerContext& ctx, const std::vector<int>& modules,
                                          bool stop) {
    SrvInfo& info = *ctx.Info;
    std::vector<ModuleRestart> started;
    for (int m : modules) {
        if (m < 0 || m >= ModuleCount(info))
            continue;
        SrvModule& mod = info.Module[m];
        if (stop) {
            std::int32_t on = 0;
            if (AdcGetStart(mod.typeADC, mod.nDSP, &on) == KADC_OK && on != 0)
                AdcStop(mod.typeADC, mod.nDSP);
            continue;
        }
        ForgetStreamPosition(mod);
        KSetStartTime(mod.typeADC, mod.nDSP, 0, 0);
        std::int32_t dacOn = 0;
        AdcGetStartDac(mod.typeADC, mod.nDSP, &dacOn);
        knet::AdcInfo scratch{};
        if (KGetDataExt(mod.typeADC, mod.nDSP, &scratch) == KADC_OK)
            dacOn = scratch.StartDAC != 0 ? 1 : 0;
        std::int32_t on = 0;
        if (AdcGetStart(mod.typeADC, mod.nDSP, &on) != KADC_OK) {
            // Clients see that this module did not start until the next poll.
            ++mod.Info.Modify;
            continue;
        }
        if (on == 0) {
            if (dacOn != 0)
                AdcStartDac(mod.typeADC, mod.nDSP);
            AdcStart(mod.typeADC, mod.nDSP);
        }
        // The module's first new sample is numbered by the time it starts.
        started.push_back(
            {m, std::chrono::duration_cast<std::chrono::milliseconds>(
                    platform::Clock().WallNow().time_since_epoch())
                        .count() -
                    (info.StartTimeFirst.Seconds * 1000 + info.StartTimeFirst.Milliseconds)});
    }
    return started;
}

void NumberRestartedChannels(ServerContext& ctx, const std::vector<ModuleRestart>& started) {
    SrvInfo& info = *ctx.Info;
    const int count = ChannelCount(info);
    for (const ModuleRestart& r : started) {
        const double elapsed = static_cast<double>(r.SinceFirstStartMs) / 1000.0;
        for (int s = 0; s < count; ++s) {
            const SrvChannel& c = info.Chan[s];
            if (c.ModuleIndex != r.Module || (c.Kind != 0 && c.Kind != 4))
                continue;
            SrvPhysChan& p = info.PhysChan[s];
            p.TotalAtStart = 0;
            info.Chan[s].Level = 0;
            p.StartSample = static_cast<std::int64_t>(
                static_cast<std::uint64_t>(Samples(SafeRate(info, s) * elapsed)) -
                static_cast<std::uint64_t>(p.Total));
        }
    }
}

void WaitPauseRequest(ServerContext& ctx, std::int32_t keep, CClientHolds* holds,
                      const std::function<void()>& supervise) {
    SrvInfo& info = *ctx.Info;
    if (SrvLoad(info.PauseRequest) != 1)
        return;
    // The stop and the start wait on the modules: aside, so that the
    // clients are answered meanwhile.
    ctx.Aside([&] {
        if (holds != nullptr)
            holds->PauseBegins();
        StopAcquisition(ctx);
    });
    while (SrvLoad(info.PauseRequest) == 1 && ctx.Run.load() != 0) {
        platform::SleepMs(20);
        if (supervise)
            supervise();
        if (holds != nullptr && !holds->PauseGoesOn())
            break;
    }
    ctx.Aside([&] {
        if (holds != nullptr)
            holds->PauseEnds();
        StartAcquisition(ctx, keep);
    });
}

std::int32_t CheckDeviceClock(ServerContext& ctx, int type, int number) {
    // Recorders keep local time, modules UTC.
    const std::time_t now = static_cast<std::time_t>(WallSeconds());
    std::tm computer{};
    if (type == 12)
        localtime_r(&now, &computer);
    else
        gmtime_r(&now, &computer);
    const std::string computerText = FormatTime(computer, false);

    knet::AdcInfo block{};
    if (KGetInfo(type, number, &block) == KADC_OK && KGetDataExt(type, number, &block) == KADC_OK) {
        const std::uint64_t device =
            (std::uint64_t{block.SyncState[1]} << 32) | std::uint64_t{block.SyncState[0]};
        if (device == 0) {
            std::uint8_t command[KADC_COMMAND_SIZE] = {};
            Put<std::uint16_t>(command, 0, kReadClock);
            Put<std::uint32_t>(command, 4, KADC_COMMAND_SIZE);
            if (Exchange(type, number, command) && Get<std::uint16_t>(command, 0) == kReadClock) {
                const auto word = Get<std::uint32_t>(command, 8);
                char text[64];
                std::snprintf(text, sizeof text, "%02u.%02u.%04u %02u:%02u:%02u",
                              unsigned{Get<std::uint16_t>(command, 12)},
                              unsigned{Get<std::uint16_t>(command, 14)},
                              static_cast<unsigned>(Get<std::int32_t>(command, 16) + 1980),
                              (word >> 11) & 0x1Fu, (word >> 5) & 0x3Fu, (word & 0x1Fu) * 2);
                ctx.Log(kCategoryClock, kCodeInfo,
                        "Computer Time " + computerText + ", Device Time " + text);
            } else {
                ctx.Log(kCategoryClock, kCodeNoTimeReading, "Device not support time reading.");
            }
        } else {
            const std::time_t deviceSeconds =
                static_cast<std::time_t>(std::min<std::uint64_t>(device, 1ULL << 40));
            std::tm tm{};
            gmtime_r(&deviceSeconds, &tm);
            std::tm copy = computer;
            const std::int64_t delta =
                static_cast<std::int64_t>(timegm(&copy)) - static_cast<std::int64_t>(deviceSeconds);
            ctx.Log(kCategoryClock, kCodeInfo,
                    "Computer Time " + computerText + ", Device Time " + FormatTime(tm, true) +
                        ", Delta " + std::to_string(delta) + " seconds");
        }
    }

    std::uint8_t command[KADC_COMMAND_SIZE] = {};
    Put<std::uint16_t>(command, 0, kSetClock);
    Put<std::uint32_t>(command, 4, 10);
    Put<std::uint32_t>(command, 8,
                       static_cast<std::uint32_t>(computer.tm_sec + 64 * computer.tm_min +
                                                  4096 * computer.tm_hour));
    Put<std::uint16_t>(command, 12, static_cast<std::uint16_t>(computer.tm_mday));
    Put<std::uint16_t>(command, 14, static_cast<std::uint16_t>(computer.tm_mon + 1));
    Put<std::uint16_t>(command, 16, static_cast<std::uint16_t>(computer.tm_year + 1900 - 1980));
    std::uint32_t size = KADC_COMMAND_SIZE;
    if (KSendCommand(type, number, command, &size) != KADC_OK)
        return 1;
    size = KADC_COMMAND_SIZE;
    return KReceiveCommand(type, number, command, &size) == KADC_OK ? 0 : 1;
}

bool SendReceive305(int type, int number, std::uint8_t* out68) {
    std::uint8_t block[KADC_COMMAND_SIZE] = {};
    Put<std::uint16_t>(block, 0, kRecorderSettings);
    Put<std::uint32_t>(block, 4, KADC_COMMAND_SIZE);
    if (!Exchange(type, number, block))
        return false;
    std::memcpy(out68, block + 8, 68);
    return true;
}

bool SendReceive313(int type, int number, int group, int profile, std::uint8_t* out188) {
    std::uint8_t block[KADC_COMMAND_SIZE] = {};
    Put<std::uint16_t>(block, 0, kSensorProfile);
    Put<std::uint32_t>(block, 4, KADC_COMMAND_SIZE);
    Put<std::uint16_t>(block, 8, static_cast<std::uint16_t>(group));
    Put<std::uint16_t>(block, 10, static_cast<std::uint16_t>(profile));
    if (!Exchange(type, number, block))
        return false;
    std::memcpy(out188, block + 8, 188);
    return true;
}

namespace {

// A name or unit longer than the channel's record is shown cut: said once
// (the list's log repeats nothing while the file stays as it is), and the
// device manager keeps the list's whole text when it saves.
void NoteCutTexts(ServerContext& ctx, const SrvModule& mod, int channel, const ChannelRecord& r) {
    std::string cut;
    const auto note = [&](const char* what, const std::string& text, std::size_t units) {
        if (devlist::ChannelTextAsHeld(text, units) == text)
            return;
        if (!cut.empty())
            cut += " and its ";
        cut += std::string(what) + " \"" + platform::Printable(text) + "\" (" +
               std::to_string(platform::Utf8Length(text)) + " characters; the record holds " +
               std::to_string(units - 1) + " UTF-16 units)";
    };
    note("name", r.Name, devlist::kChannelNameUnits);
    note("unit", r.Units, devlist::kChannelUnitsUnits);
    if (cut.empty())
        return;
    ctx.ListLog()("KivServer: devices.cfg, device type " + std::to_string(mod.typeADC) +
                  " serial " + std::to_string(mod.SerialNumber) + ", channel " +
                  std::to_string(channel) + ": its " + cut +
                  " is longer than the channel holds; the channel shows it cut, the list keeps "
                  "it whole");
}

}  // namespace

void SyncDeviceConfig(ServerContext& ctx) {
    SrvInfo& live = *ctx.Info;
    // The records are made up aside and each put in place once, and only when
    // it changed: clients reading a channel meanwhile never see a default
    // where the list names it.
    struct Records {
        SrvChanParam ChanParam[kSrvMaxChannels];
    };
    auto made = std::make_unique<Records>();
    std::memcpy(made->ChanParam, live.ChanParam, sizeof made->ChanParam);
    struct View {
        SrvChanParam* ChanParam;
        SrvModule* Module;
    } info{made->ChanParam, live.Module};
    const int modules = ModuleCount(live);
    // Whether the list did not parse at its last reading here.
    std::optional<bool> unparsed;
    int index = 0;
    for (int m = 0; m < modules; ++m) {
        const int channels = std::min<int>(info.Module[m].Info.QuantityChannelADC, 32);
        for (int c = 0; c < channels && index < kSrvMaxChannels; ++c, ++index) {
            SrvChanParam& p = info.ChanParam[index];
            p.Sense = 0.001;
            p.Shift = 0;
            p.Amplify = 1.0;
            p.Preamplifier = 0;
            p.Reference = 0.001;
            std::memset(p.Text, 0, sizeof p.Text);
            platform::Utf8ToUtf16Field("Sig_" + std::to_string(m + 1) + "_" + std::to_string(c + 1),
                                       p.Name, 400);
            platform::Utf8ToUtf16Field("mV", p.Units, 200);
        }
    }

    int first = 0;
    for (int m = 0; m < modules; ++m) {
        SrvModule& mod = info.Module[m];
        const int channels = std::min<int>(mod.Info.QuantityChannelADC, 32);
        const int i = first;
        first += channels;
        if (i >= kSrvMaxChannels)
            break;
        const int room = std::min(channels, kSrvMaxChannels - i);
        if (mod.typeADC != 12) {
            CDevicesConfig list;
            bool found =
                list.FindDevice(ctx.ListPath, mod.typeADC, mod.SerialNumber, ctx.ListLog());
            unparsed = list.Loaded() == ListLoad::Unreadable;
            if (list.Loaded() == ListLoad::Loaded) {
                ctx.ListGood = list.List();
            } else if (list.Loaded() == ListLoad::Unreadable) {
                // Being written, or damaged: the channels keep what the last
                // list that parsed gave them, and no entry is written over it.
                found = ctx.ListGood && list.FindDeviceIn(ctx.ListGood, mod.typeADC,
                                                          mod.SerialNumber, ctx.ListLog());
                if (!found)
                    continue;
            }
            if (found) {
                std::vector<ChannelRecord> records;
                const int n = std::min(list.ReadChannels(records), room);
                for (int c = 0; c < n; ++c) {
                    const ChannelRecord& r = records[static_cast<std::size_t>(c)];
                    SrvChanParam& p = info.ChanParam[i + c];
                    NoteCutTexts(ctx, mod, c, r);
                    platform::Utf8ToUtf16Field(r.Name, p.Name, 400);
                    platform::Utf8ToUtf16Field(r.Units, p.Units, 200);
                    p.Sense = r.Sense;
                    p.Amplify = r.Amplify;
                    p.Preamplifier = r.Preamplifier;
                    p.Reference = r.Reference;
                    p.Shift = r.Shift;
                }
                continue;
            }
            knet::AdcInfo block = mod.Info;
            KGetData(mod.typeADC, mod.nDSP, &block);
            double extFreqDac = 0;
            KGetExtFreqDAC(mod.typeADC, mod.nDSP, &extFreqDac);
            std::int32_t master = 0;
            KGetMasterSynchr(mod.typeADC, mod.nDSP, &master);
            CDevicesConfig writer;
            platform::FileStamp written;
            // Our own write is not a change to react to, but a write another
            // program makes right after it is: the list is known by the stamp
            // of the file the save left, not by what stands there later.
            if (writer.Save(ctx.ListPath, block, extFreqDac, master, mod.typeADC, mod.SerialNumber,
                            i, made->ChanParam, kSrvMaxChannels, ctx.ListLog(), &written) &&
                written.Exists)
                ctx.ListWatch = ListWatchOf(written);
            else
                ctx.ListWatch = LookAtListFile(ctx.ListPath);
            continue;
        }
        // A recorder: the sensor it reports for its active group, as last
        // read (ReadRecorderSensor waits on the recorder: it runs aside).
        const auto kept = ctx.RecorderSensors.find({mod.typeADC, mod.SerialNumber});
        if (kept == ctx.RecorderSensors.end() || !kept->second.Read)
            continue;
        const RecorderSensorKept& sensor = kept->second;
        SrvChanParam& p = info.ChanParam[i];
        p.Sense = sensor.Sense;
        platform::Utf8ToUtf16Field(sensor.Name, p.Name, 400);
        platform::Utf8ToUtf16Field(sensor.Units, p.Units, 200);
        p.Shift = 0;
        p.Amplify = 1.0;
        p.Preamplifier = sensor.Preamplifier;
        p.Reference = sensor.Reference;
    }
    for (int r = 0; r < kSrvMaxChannels; ++r)
        if (std::memcmp(&live.ChanParam[r], &made->ChanParam[r], sizeof(SrvChanParam)) != 0)
            live.ChanParam[r] = made->ChanParam[r];
    if (unparsed)
        ctx.ListUnparsed = *unparsed;
}

RecorderReading ReadRecorderSensor(int type, int number, std::int32_t serial) {
    RecorderReading reading;
    // The device known as `serial`, whatever answers at its place now.
    std::int32_t now = 0;
    if (KGetSerialNumberDSP(type, number, &now) != KADC_OK || now != serial) {
        reading.Result = RecorderReading::Outcome::Replaced;
        return reading;
    }
    const std::int32_t locked = KExclusive1Open(type, number);
    if (locked == KADC_E_LOCKED) {
        reading.Result = RecorderReading::Outcome::Held;
        return reading;
    }
    if (locked != KADC_OK)
        return reading;
    std::uint8_t settings[68];
    std::uint8_t profile[188];
    if (SendReceive305(type, number, settings)) {
        const int group = Get<std::uint16_t>(settings, 58);
        const int chosen = group < 3 ? Get<std::uint16_t>(settings, 52 + 2 * group) : -1;
        if (chosen >= 0 && SendReceive313(type, number, group, chosen, profile)) {
            RecorderSensorKept& sensor = reading.Sensor;
            sensor.Read = true;
            sensor.Sense = Get<float>(profile, 172);
            sensor.Name = platform::Cp1251FieldToUtf8(profile + 28, 128);
            sensor.Units = platform::Cp1251FieldToUtf8(profile + 156, 16);
            sensor.Preamplifier = Get<std::uint16_t>(profile, 20);
            sensor.Reference = Get<float>(profile, 180);
            reading.Result = RecorderReading::Outcome::Read;
        }
    }
    KExclusive1Close(type, number);
    return reading;
}

bool TakeRecorderReading(ServerContext& ctx, const SrvModule& mod, const RecorderReading& reading) {
    using Outcome = RecorderReading::Outcome;
    if (reading.Result == Outcome::Replaced)
        return false;  // taken up as a device change
    RecorderSensorKept& kept = ctx.RecorderSensors[{mod.typeADC, mod.SerialNumber}];
    const std::string name =
        "KivServer: module " +
        platform::Printable(platform::Cp1251FieldToUtf8(mod.Info.Name, sizeof mod.Info.Name)) +
        " (type " + std::to_string(mod.typeADC) + ", serial " + std::to_string(mod.SerialNumber) +
        "): ";
    if (reading.Result == Outcome::Held) {
        // The recorder is in use, not at fault: its channel keeps what it has.
        if (!kept.HeldSaid)
            ctx.Log(kCategoryInfo, kCodeInfo,
                    name +
                        "the sensor of the recorder cannot be read now: another program holds "
                        "the recorder's commands (its command lock); the channel keeps " +
                        (kept.Read ? std::string("the sensor read before")
                                   : std::string("its default parameters")) +
                        ", and the sensor is read once that program lets the recorder go");
        kept.HeldSaid = true;
        return false;
    }
    const RecorderSensorKept before = kept;
    if (reading.Result == Outcome::Read) {
        kept = reading.Sensor;
        if (before.HeldSaid)
            ctx.Log(kCategoryInfo, kCodeInfo,
                    name +
                        "the sensor of the recorder is read, now that the other program has "
                        "let the recorder go");
    } else {
        kept = RecorderSensorKept{};
    }
    return before.Read != kept.Read ||
           (kept.Read &&
            (before.Name != kept.Name || before.Units != kept.Units || before.Sense != kept.Sense ||
             before.Reference != kept.Reference || before.Preamplifier != kept.Preamplifier));
}

void ReadRecorders(ServerContext& ctx) {
    const SrvInfo& info = *ctx.Info;
    for (int m = 0; m < ModuleCount(info); ++m) {
        const SrvModule& mod = info.Module[m];
        if (mod.typeADC == 12)
            TakeRecorderReading(ctx, mod,
                                ReadRecorderSensor(mod.typeADC, mod.nDSP, mod.SerialNumber));
    }
}

bool JudgeDeviceList(ServerContext& ctx) {
    if (!ctx.ListUnparsed) {
        ctx.ListSettle.Clear();
        return false;
    }
    const platform::FileStamp stamp = platform::StampFile(ctx.ListPath);
    // Said already; or waiting, unchanged, for the settle time to pass (a
    // look at its stamp only).
    if (stamp == ctx.ListJudged || (ctx.ListSettle.Waiting() && stamp == ctx.ListSettle.Stamp() &&
                                    ctx.ListSettle.Left() > platform::Nanoseconds{0}))
        return false;
    const platform::FileReadResult file =
        platform::ReadRegularFile(ctx.ListPath, static_cast<std::size_t>(devlist::kMaxListBytes));
    const bool tooLarge = file.status == platform::FileReadStatus::TooLarge;
    if (!file && !tooLarge)
        return false;  // gone, or not a file: the watcher sees to that
    const std::string why =
        devlist::WhyListDoesNotParse(file.bytes, static_cast<std::int64_t>(file.size));
    if (why.empty()) {
        ctx.ListSettle.Clear();
        return true;
    }
    if (!ctx.ListSettle.Settled(stamp, file.bytes))
        return false;
    ctx.ListSettle.Clear();
    ctx.ListJudged = stamp;
    // The list stays where it is: a writer still at it goes on writing that
    // file, and the user mends it there. A copy of what was judged is kept,
    // of a list too large to read whole as well.
    std::string target = platform::FileBehindLinks(ctx.ListPath);
    if (target.empty())
        target = ctx.ListPath;
    struct stat st {};
    const mode_t mode = stat(target.c_str(), &st) == 0 ? (st.st_mode & 0666) : 0600;
    std::string notCopied;
    const std::string copy =
        tooLarge ? CopyFileAside(ctx.ListPath, target, devlist::ListAsideSuffix(), mode, &notCopied)
                 : platform::CopyToFreeName(target, devlist::ListAsideSuffix(), file.bytes, mode);
    if (copy.empty() && notCopied.empty())
        notCopied = std::strerror(errno);
    const std::string kept = copy.empty()
                                 ? "it is left as it is (no copy could be kept: " + notCopied + ")"
                                 : "it is left as it is and a copy is kept as " + copy;
    ctx.ListLog()(
        "KivServer: " + ctx.ListPath + " does not parse (" + why + ") and has not changed for " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(platform::kFileSettleTime).count()) +
        " s: it is damaged; nothing of it is applied, the devices keep their settings "
        "and the channels theirs, and no entry is written over it; " +
        kept);
    return false;
}

void EthernetWatchThread(ServerContext& ctx) {
    // What the driver libraries report of a module (KnetGetReady).
    constexpr std::int32_t kReady = 0;
    constexpr std::int32_t kClosed = 1;
    // A module that nobody has open is not looked at by its driver: one that
    // did not answer when it was opened is asked again this often, as a lost
    // one is reconnected by its driver.
    constexpr double kProbeMs = 5000;
    // Modules asked for since they last changed: one the server did not take
    // in (no room for it, no answer to the reader) is asked for only once.
    std::set<std::pair<int, int>> asked;
    double lastProbe = platform::SteadyMilliseconds();
    while (ctx.Run.load() != 0) {
        const std::uint64_t reopens = ctx.Reopens.load();
        const bool probe = platform::SteadyMilliseconds() - lastProbe >= kProbeMs;
        // Ready, or answering when asked, while the server does not hold it:
        // a module that came back or came up late.
        std::vector<std::pair<int, int>> come;
        for (int type = 0; type < kTypes && ctx.Run.load() != 0; ++type) {
            platform::SleepMs(20);
            for (int number = 0; number <= kLastNumber; ++number) {
                const std::int32_t state = KnetGetReady(type, number);
                if (state > 255)
                    break;
                const std::pair<int, int> key{type, number};
                if (ctx.IsOpened(type, number)) {
                    asked.erase(key);
                    continue;
                }
                if (state == kReady) {
                    come.push_back(key);
                } else if (state == kClosed && probe && KOpen(type, number) == KADC_OK) {
                    KClose(type, number);
                    come.push_back(key);
                } else if (state != kClosed || probe) {
                    asked.erase(key);  // lost, connecting, or silent when asked
                }
            }
        }
        if (probe)
            lastProbe = platform::SteadyMilliseconds();
        if (ctx.Run.load() == 0)
            break;
        // The server's own closing and opening of the devices during the
        // sweep is no device change: the sweep does not count.
        if (reopens % 2 != 0 || ctx.Reopens.load() != reopens)
            continue;
        bool changed = false;
        for (const auto& key : come)
            changed = asked.insert(key).second || changed;
        if (changed) {
            platform::SleepMs(100);
            ++ctx.DeviceChanges;
        }
    }
}

void UsbFinderThread(ServerContext& ctx) {
    if (ctx.UsbPending.fetch_add(1) > 0)
        return;  // the running finder scans once more for this one
    char dsp[KADC_VERSION_SIZE], drv[KADC_VERSION_SIZE], lib[KADC_VERSION_SIZE];
    do {
        for (int type = 0; type < kTypes && ctx.Run.load() != 0; ++type) {
            platform::SleepMs(10);
            for (int number = 0; number <= kLastNumber; ++number) {
                std::int32_t serial = 0;
                if (ctx.IsOpened(type, number, &serial)) {
                    // A device we hold: still the same one?
                    std::int32_t now = 0;
                    if (KGetSerialNumberDSP(type, number, &now) == KADC_OK &&
                        (type < 8 || now == serial))
                        continue;
                    ++ctx.DeviceChanges;
                }
                if (type < 8)
                    continue;
                if (KOpen(type, number) != KADC_OK) {
                    if (type == 10 || (type >= 14 && type <= 19))
                        continue;
                    break;
                }
                if (AdcGetVersion(type, number, dsp, drv, lib) == KADC_OK && dsp[0] != 0)
                    ++ctx.DeviceChanges;
                KClose(type, number);
            }
        }
    } while (ctx.UsbPending.fetch_sub(1) > 1 && ctx.Run.load() != 0);
    if (ctx.Run.load() == 0)
        ctx.UsbPending.store(0);
}

}  // namespace velkor::dataserver
