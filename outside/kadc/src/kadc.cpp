// The C interface: finds the device a (type, number) pair names, checks the
// arguments, and runs the operation on the device's information block.
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "ConfigPublication.h"
#include "KadcConfig.h"
#include "KnetDevice.h"
#include "SimDevice.h"
#include "velkor/kadc/KadcLibrary.h"
#include "velkor/kadc/kadc.h"

namespace velkor::kadc {

namespace {

// Text that Version copies into the caller's library-version buffer, cut by CopyVersion to
// KADC_VERSION_SIZE - 1 characters.
constexpr const char* kLibraryVersion = "KADC 1.0 (Linux)";

// There is one Slot for each (type, number) pair. Its mutex guards all four fields, so opens and
// closes of the same pair run one at a time while different pairs proceed in parallel.
struct Slot {
    std::mutex Mutex;
    std::shared_ptr<Device> Dev;
    // Counts KOpen calls not yet matched by a close. Dev holds the device only while this is above
    // zero; the first open creates it and the last close closes it.
    int Opens = 0;
    std::string OpenError;  // why the last open failed, when the device could tell
};

// The default driver folder: the folder this library was loaded from, where
// an installation puts the drivers beside it. The build tree's library takes
// the build tree's drivers, which are built in a folder of their own.
std::string DefaultDriverFolder() {
    // dladdr on the address of this very function names the shared object that contains it, so the
    // folder follows where this library was loaded rather than the program's working folder.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DefaultDriverFolder), &info) == 0 ||
        info.dli_fname == nullptr)
        return {};
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    // A relative name, or one without a slash, has no folder to build on. The result is then
    // empty, and Load leaves the configuration's DriverFolder empty as well.
    if (slash == std::string::npos || path[0] != '/')
        return {};
#if defined(VELKOR_KADC_BUILD_FILE) && defined(VELKOR_KNET_BUILD_FOLDER)
    // The error_code form of equivalent reports a missing path through ec and returns false
    // instead of throwing, so an absent build file just falls through to the loaded folder.
    std::error_code ec;
    if (std::filesystem::equivalent(path, VELKOR_KADC_BUILD_FILE, ec))
        return VELKOR_KNET_BUILD_FOLDER;
#endif
    // For example, a library loaded as "/usr/lib/libk.so" gives "/usr/lib".
    return path.substr(0, slash);
}

class Library {
public:
    // A function-local static is built on first use; the language makes that first construction
    // thread-safe, so concurrent first calls see one Library.
    static Library& Instance() {
        static Library library;
        return library;
    }

    // Returns a shared_ptr copy, so the caller keeps the device alive for the whole operation even
    // if another thread's last Close empties the slot meanwhile. It returns null for out-of-range
    // pairs and for pairs that are not open.
    std::shared_ptr<Device> Opened(int type, int number) {
        if (!Valid(type, number))
            return nullptr;
        Slot& slot = slots_[Index(type, number)];
        std::lock_guard lock(slot.Mutex);
        return slot.Opens > 0 ? slot.Dev : nullptr;
    }

    // Opens are counted: a second open of an open pair only counts up and never reaches the device
    // again. The first open builds the device from the configuration and opens it under the slot
    // lock. Only a successful open is stored, so a failed one leaves Opens at zero and keeps the
    // device's reason for KGetOpenError.
    std::int32_t Open(int type, int number) {
        if (!Valid(type, number))
            return KADC_E_NO_DEVICE;
        Slot& slot = slots_[Index(type, number)];
        std::lock_guard lock(slot.Mutex);
        if (slot.Opens > 0) {
            ++slot.Opens;
            return KADC_OK;
        }
        // Cleared only on a first open, so KGetOpenError reports just the latest real attempt; a
        // count-up open returns earlier and keeps the old text.
        slot.OpenError.clear();
        // Make returns null when the pair is neither a simulated device nor a configured module,
        // or when the type's driver library cannot load. Either way OpenError stays empty.
        std::shared_ptr<Device> dev = Make(type, number);
        if (!dev)
            return KADC_E_NO_DEVICE;
        const std::int32_t rc = dev->Open();
        if (rc != KADC_OK) {
            slot.OpenError = dev->OpenError();
            return rc;
        }
        slot.Dev = std::move(dev);
        slot.Opens = 1;
        return KADC_OK;
    }

    // For example, after two KOpen calls the first KClose only drops Opens to one and returns
    // KADC_OK; the second takes the device out of the slot. Close runs after the slot lock is
    // released, while Opened already sees the pair as closed.
    std::int32_t Close(int type, int number) {
        if (!Valid(type, number))
            return KADC_E_NO_DEVICE;
        Slot& slot = slots_[Index(type, number)];
        std::shared_ptr<Device> dev;
        {
            std::lock_guard lock(slot.Mutex);
            if (slot.Opens <= 0)
                return KADC_E_NOT_OPEN;
            if (--slot.Opens > 0)
                return KADC_OK;
            dev = std::move(slot.Dev);
        }
        // A thread still holding a pointer from Opened keeps the object alive until it finishes,
        // but the device is closed now all the same.
        return dev->Close();
    }

    // Works without an open and answers for the type's network modules: 1 for a place no module
    // can take, KADC_E_NO_TYPE when the type has none, otherwise the driver's own answer.
    std::int32_t Ready(int type, int number) {
        if (!Valid(type, number))
            return KADC_E_NO_TYPE;
        // A simulated device is no network module: it answers for its type
        // below, so that it never hides the type's modules from a watcher
        // that stops at "no such type".
        if (auto dev = Opened(type, number)) {
            // SimDevice::Ready always returns KADC_E_NO_TYPE, so an open simulated device falls
            // through to the configuration checks below instead of ending the answer.
            const std::int32_t state = dev->Ready();
            if (state != KADC_E_NO_TYPE)
                return state;
        }
        // Asked for every type and number by a server's watcher: no look for
        // another server's configuration here.
        const auto held = Configuration(false);
        const Config& config = *held;
        const auto t = config.Types.find(type);
        if (t == config.Types.end() || t->second.Kind != TypeConfig::Backend::Knet)
            return KADC_E_NO_TYPE;
        // Checked before the driver is loaded, so a simulated place answers even when the type's
        // library is missing.
        if (config.Sims.count({type, number}) != 0)
            return 1;  // closed: a simulated device holds the place, no module
        const auto m = config.Modules.find({type, number});
        auto driver = Driver(type);
        if (!driver)
            return KADC_E_NO_TYPE;
        // A module entry supplies its own index. Otherwise the index is the number minus
        // kFirstNetworkNumber: for example, kFirstNetworkNumber + 2 gives index 2, and any number
        // below kFirstNetworkNumber gives a negative index, which the next check answers with 1.
        const int index =
            m != config.Modules.end() ? m->second.Index : number - kFirstNetworkNumber;
        if (index < 0 || index > 137)
            return 1;  // closed: no module can be there
        // The driver's answer is returned unchanged.
        return driver->GetReady(index);
    }

    // Closes every open device exactly once, whatever its open count, with each Close called
    // outside its slot lock. It then forgets the configuration, its source, the publication and
    // all loaded drivers, so the next call loads everything anew.
    void Reset() {
        for (auto& slot : slots_) {
            std::shared_ptr<Device> dev;
            {
                std::lock_guard lock(slot.Mutex);
                if (slot.Opens > 0)
                    dev = std::move(slot.Dev);
                // A slot at zero opens should already hold no device; reset clears it either way.
                slot.Dev.reset();
                slot.Opens = 0;
            }
            if (dev)
                dev->Close();
        }
        // The configuration lock is taken only after every slot is done, never while a slot lock
        // is held here.
        std::lock_guard lock(configMutex_);
        loaded_ = false;
        config_.reset();
        source_.reset();
        ownText_ = {};
        read_ = {};
        serving_ = false;
        publication_.reset();
        drivers_.clear();
        driverErrors_.clear();
        problems_.clear();
        driverError_.clear();
    }

    std::string ConfigurationError() {
        // Called for its side effect: it loads the configuration if needed, so problems_ is
        // filled. The result is the first parse problem, else the first driver library that failed
        // to load, else empty.
        Configuration();
        std::lock_guard lock(configMutex_);
        return !problems_.empty() ? problems_.front() : driverError_;
    }

    ConfigurationReport Describe() {
        // Held across the report so the device lists come from the same configuration whose read
        // state is described.
        const auto held = Configuration();
        std::lock_guard lock(configMutex_);
        ConfigurationReport report;
        report.Path = read_.Path;
        if (read_.Missing) {
            // A missing file is reported with the system's text for ENOENT rather than the stored
            // read error.
            report.Unread = std::strerror(ENOENT);
        } else if (!read_.Error.empty()) {
            // rfind(named, 0) == 0 is a starts-with test. For example, with Path "/etc/k.conf" and
            // Error "/etc/k.conf: Permission denied", Unread becomes "Permission denied"; an error
            // without that prefix is kept whole.
            const std::string named = read_.Path + ": ";
            report.Unread =
                read_.Error.rfind(named, 0) == 0 ? read_.Error.substr(named.size()) : read_.Error;
        } else if (read_.Empty && !read_.Path.empty()) {
            // Said only when a path was actually read, so an absent path with no bytes leaves
            // Unread empty.
            report.Unread = "it is empty";
        }
        report.Problems = problems_;
        // Simulated devices come first, then network modules, each in its map's key order.
        for (const auto& [key, sim] : held->Sims)
            report.Devices.push_back({key.first, key.second, true, {}, 0});
        for (const auto& [key, module] : held->Modules)
            report.Devices.push_back({key.first, key.second, false, module.Address, module.Port});
        return report;
    }

    void SetReporter(std::function<void(const std::string&)> say) {
        std::lock_guard lock(configMutex_);
        // An empty function restores SayOnStandardError, so a caller cannot silence the problem
        // lines by passing nothing.
        reporter_ = say ? std::move(say) : SayOnStandardError;
    }

    bool Serve(std::string* error) {
        std::lock_guard lock(configMutex_);
        // From now on Configuration never looks for another server's publication, and Load reads
        // only this process's file.
        serving_ = true;
        // A configuration taken from another server is dropped and reloaded from the own file,
        // because only ownText_ from that file is published.
        if (loaded_ && source_)
            loaded_ = false;  // another server's: this process's own file counts now
        if (!loaded_)
            Load();
        // The previous publication is released before the new one is made, so the two never exist
        // at once.
        publication_.reset();
        publication_ = ConfigPublication::Publish(ownText_, error);
        // False when Publish returns null; any reason is whatever Publish wrote into *error.
        return publication_ != nullptr;
    }

    void Withdraw() {
        std::lock_guard lock(configMutex_);
        publication_.reset();
    }

private:
    static bool Valid(int type, int number) {
        return type >= 0 && type < kTypes && number >= 0 && number < kNumbers;
    }
    // Slots are laid out row by row: type 2, number 5 uses slot 2 * kNumbers + 5.
    static std::size_t Index(int type, int number) {
        return static_cast<std::size_t>(type) * kNumbers + static_cast<std::size_t>(number);
    }

    // Two absent identities match. Identities are compared by both Pid and StartTicks, so a new
    // process that reuses a dead server's pid counts as a different source and forces a reload.
    static bool SameSource(const std::optional<ipc::ProcessIdentity>& a,
                           const std::optional<ipc::ProcessIdentity>& b) {
        if (!a || !b)
            return !a && !b;
        return a->Pid == b->Pid && a->StartTicks == b->StartTicks;
    }

    // The configuration in use. A process that does not serve takes the
    // running data server's; with `look` it first checks whether that is
    // still the one it loaded (a server started, ended or was replaced).
    std::shared_ptr<const Config> Configuration(bool look = true) {
        std::lock_guard lock(configMutex_);
        // Only a non-serving process with look set asks who publishes now; a changed, new or
        // vanished publisher clears loaded_ so the configuration is read again.
        if (loaded_ && look && !serving_ && !SameSource(ConfigPublisher(), source_))
            loaded_ = false;
        if (!loaded_)
            Load();
        return config_;
    }

    // configMutex_ held.
    void Load() {
        // Both error lists are cleared, so the results of ConfigurationError and Describe come
        // from this load only.
        problems_.clear();
        driverError_.clear();
        ConfigText text;
        source_.reset();
        // A non-server first takes the published configuration. Only when nothing is published
        // does it read its own file, and source_ stays empty to mark that.
        if (!serving_)
            if (auto published = ReadPublishedConfig()) {
                text = std::move(published->Text);
                source_ = published->Publisher;
            }
        if (!source_)
            text = ReadConfigText(ConfigPath());
        auto config = std::make_shared<Config>(ParseConfig(text, &problems_));
        // An empty DriverFolder from the file is filled with the library's own folder, which may
        // itself be empty.
        if (config->DriverFolder.empty())
            config->DriverFolder = DefaultDriverFolder();
        config_ = std::move(config);
        // Empty is true when no bytes were read, whatever the reason.
        read_ = {text.Path, text.Error, text.Missing, text.Bytes.empty()};
        if (reporter_)
            for (const std::string& line : problems_)
                reporter_(line);
        // Only text from this process's own file is kept for Serve; text taken from another server
        // is never republished.
        ownText_ = source_ ? ConfigText{} : std::move(text);
        loaded_ = true;
    }

    std::shared_ptr<KnetDriver> Driver(int type) {
        // Called before configMutex_ is taken, because Configuration locks that same mutex itself.
        const auto held = Configuration(false);
        const Config& config = *held;
        std::lock_guard lock(configMutex_);
        const auto t = config.Types.find(type);
        if (t == config.Types.end() || t->second.Kind != TypeConfig::Backend::Knet)
            return nullptr;
        // Each Library|Family pair is loaded once and cached, so types sharing a library and
        // family share one KnetDriver.
        const std::string key = t->second.Library + "|" + t->second.Family;
        auto found = drivers_.find(key);
        if (found != drivers_.end())
            return found->second;
        std::string error;
        std::shared_ptr<KnetDriver> driver =
            KnetDriver::Load(config.DriverFolder, t->second.Library, t->second.Family, &error);
        // Only the first failure since the last Load is kept here; ConfigurationError falls back
        // to it.
        if (!driver && driverError_.empty())
            driverError_ = error;
        if (driver) {
            drivers_[key] = driver;
            // Failures are not cached in drivers_, so each later call tries to load the library
            // again; a success clears the type's stored reason.
            driverErrors_.erase(type);
        } else {
            driverErrors_[type] = error;
        }
        return driver;
    }

public:
    // Why the last open of the device failed, when it could tell.
    std::string OpenError(int type, int number) {
        if (!Valid(type, number))
            return {};
        Slot& slot = slots_[Index(type, number)];
        std::lock_guard lock(slot.Mutex);
        return slot.OpenError;
    }

    // KADC_OK when the family's library of `type` is loaded (or loads now),
    // KADC_E_DRIVER with the reason when it cannot be, KADC_E_NO_TYPE when
    // the type has no network modules.
    std::int32_t DriverError(int type, std::string* why) {
        // Cleared first, so every return leaves *why defined.
        why->clear();
        // Number 0 is passed only to check the type's range.
        if (!Valid(type, 0))
            return KADC_E_NO_TYPE;
        {
            // Scoped so this configuration pointer is released before Driver takes its own.
            const auto held = Configuration();
            const auto t = held->Types.find(type);
            if (t == held->Types.end() || t->second.Kind != TypeConfig::Backend::Knet)
                return KADC_E_NO_TYPE;
        }
        if (Driver(type))
            return KADC_OK;
        std::lock_guard lock(configMutex_);
        const auto found = driverErrors_.find(type);
        *why = found != driverErrors_.end() ? found->second : "it cannot be loaded";
        return KADC_E_DRIVER;
    }

private:
    std::shared_ptr<Device> Make(int type, int number) {
        const auto held = Configuration();
        const Config& config = *held;
        // A simulated entry takes precedence over a module entry for the same pair.
        if (const auto sim = config.Sims.find({type, number}); sim != config.Sims.end())
            return std::make_shared<SimDevice>(type, number, sim->second);
        const auto module = config.Modules.find({type, number});
        if (module == config.Modules.end())
            return nullptr;
        auto driver = Driver(type);
        if (!driver)
            return nullptr;
        // at() finds the type here, because Driver has just found it in the same configuration.
        return std::make_shared<KnetDevice>(driver, config.Types.at(type), module->second);
    }

    // A fixed array, because a Slot holds a mutex that cannot move; references into it stay valid
    // for the process's life.
    std::array<Slot, static_cast<std::size_t>(kTypes) * kNumbers> slots_;
    std::mutex configMutex_;
    bool loaded_ = false;
    std::shared_ptr<const Config> config_;
    // The data server whose configuration this is; none for this process's own file.
    std::optional<ipc::ProcessIdentity> source_;
    ConfigText ownText_;  // this process's own file as read, for a server to publish
    bool serving_ = false;
    std::unique_ptr<ConfigPublication> publication_;
    // What the configuration in use was read from, and what of it is not used.
    struct ReadState {
        std::string Path;
        std::string Error;
        bool Missing = false;
        bool Empty = true;
    } read_;
    std::vector<std::string> problems_;
    std::string driverError_;  // the first library that could not be loaded
    // Says each problem of a configuration taken up; standard error unless
    // the program says them itself.
    static void SayOnStandardError(const std::string& line) {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
    }
    std::function<void(const std::string&)> reporter_ = SayOnStandardError;
    std::map<std::string, std::shared_ptr<KnetDriver>> drivers_;
    std::map<int, std::string> driverErrors_;  // why a type's library did not load
};

// Runs `op` on the open device, or answers that it is not open.
template <class Op>
std::int32_t With(std::int32_t type, std::int32_t number, Op op) {
    // Looked up on every call, so an operation on a pair closed in the meantime gets
    // KADC_E_NOT_OPEN rather than a released device.
    auto dev = Library::Instance().Opened(type, number);
    if (!dev)
        return KADC_E_NOT_OPEN;
    return op(*dev);
}

// Reads the block, lets `change` edit it and writes it back when it says so.
template <class Change>
std::int32_t Edit(Device& dev, Change change) {
    // Read, change, write: any error from GetData, from change or from PutInfo is returned as is,
    // and nothing is written when change refuses.
    AdcInfo info{};
    std::int32_t rc = dev.GetData(info);
    if (rc != KADC_OK)
        return rc;
    rc = change(info);
    if (rc != KADC_OK)
        return rc;
    return dev.PutInfo(info);
}

bool AdcChannel(const AdcInfo& info, std::int32_t channel) {
    // The limit is the smaller of 32 and the device's ADC channel count, since channel masks are
    // 32-bit. For example, 8 channels accept 0 to 7, and 40 accept 0 to 31.
    return channel >= 0 && channel < std::min<int>(32, info.QuantityChannelADC);
}

void CopyVersion(char* out, const char* text) {
    // Copies at most KADC_VERSION_SIZE - 1 characters and zero-fills the rest, so the buffer
    // always ends in a zero byte.
    const std::size_t n = std::min<std::size_t>(std::strlen(text), KADC_VERSION_SIZE - 1);
    std::memcpy(out, text, n);
    std::memset(out + n, 0, KADC_VERSION_SIZE - n);
}

std::int32_t Version(std::int32_t type, std::int32_t number, char* dsp, char* drv, char* lib) {
    if (dsp == nullptr || drv == nullptr || lib == nullptr)
        return KADC_E_ARGUMENT;
    // Emptied before the open check, so even a KADC_E_NOT_OPEN answer leaves three empty strings.
    // lib is filled only when the device's Version succeeds.
    dsp[0] = 0;
    drv[0] = 0;
    lib[0] = 0;
    return With(type, number, [&](Device& d) {
        const std::int32_t rc = d.Version(dsp, drv);
        if (rc == KADC_OK)
            CopyVersion(lib, kLibraryVersion);
        return rc;
    });
}

std::int32_t Info(std::int32_t type, std::int32_t number, AdcInfo* info, bool refresh) {
    if (info == nullptr)
        return KADC_E_ARGUMENT;
    // For a SimDevice, GetInfo is GetData, so both paths read the same block.
    return With(type, number,
                [&](Device& d) { return refresh ? d.GetInfo(*info) : d.GetData(*info); });
}

template <class Read>
std::int32_t ReadBlock(std::int32_t type, std::int32_t number, Read read) {
    // Gives read a fresh copy of the block. The block is read only, and read's code is returned.
    return With(type, number, [&](Device& d) {
        AdcInfo info{};
        const std::int32_t rc = d.GetData(info);
        return rc == KADC_OK ? read(info) : rc;
    });
}

std::int32_t SetFrequency(std::int32_t type, std::int32_t number, bool dac, double wanted,
                          double* set) {
    // NaN, infinite, zero and negative rates are refused before the device is looked up.
    if (set == nullptr || !std::isfinite(wanted) || wanted <= 0)
        return KADC_E_ARGUMENT;
    return With(type, number, [&](Device& d) {
        std::int32_t rc = Edit(d, [&](AdcInfo& info) {
            if (dac && info.QuantityChannelDAC == 0)
                return KADC_E_UNSUPPORTED;
            (dac ? info.FreqDAC : info.FreqADC) = wanted;
            return KADC_OK;
        });
        if (rc != KADC_OK)
            return rc;
        AdcInfo after{};
        // Read back after PutInfo, so *set reports the rate the device holds now, which may differ
        // from wanted.
        rc = d.GetData(after);
        if (rc == KADC_OK)
            *set = dac ? after.FreqDAC : after.FreqADC;
        return rc;
    });
}

std::int32_t ListFrequency(std::int32_t type, std::int32_t number, bool dac, std::int32_t index,
                           double* frequency) {
    if (frequency == nullptr)
        return KADC_E_ARGUMENT;
    *frequency = 0;
    return With(type, number, [&](Device& d) {
        const auto& list = dac ? d.DeviceProfile().DacRates : d.DeviceProfile().AdcRates;
        // For example, a list of three rates accepts indices 0 to 2, and index 3 is
        // KADC_E_ARGUMENT.
        if (index < 0 || static_cast<std::size_t>(index) >= list.size())
            return KADC_E_ARGUMENT;
        *frequency = list[static_cast<std::size_t>(index)];
        return KADC_OK;
    });
}

std::int32_t SetMaskBit(std::int32_t type, std::int32_t number, std::int32_t channel, bool on,
                        std::uint32_t AdcInfo::*mask) {
    return With(type, number, [&](Device& d) {
        std::int32_t rc = Edit(d, [&](AdcInfo& info) {
            if (!AdcChannel(info, channel))
                return KADC_E_ARGUMENT;
            // For example, channel 3 gives bit 0x8; switching it on ORs that in, and switching it
            // off clears it.
            const std::uint32_t bit = 1u << channel;
            info.*mask = on ? (info.*mask | bit) : (info.*mask & ~bit);
            return KADC_OK;
        });
        if (rc != KADC_OK)
            return rc;
        // A driver that takes the block but not this setting (an E622 module
        // has no differential inputs) must not make the call look done.
        AdcInfo after{};
        rc = d.GetData(after);
        if (rc != KADC_OK)
            return rc;
        // The bit is checked after the device took the block; a setting the device ignored gives
        // KADC_E_UNSUPPORTED.
        return (((after.*mask >> channel) & 1u) != 0) == on ? KADC_OK : KADC_E_UNSUPPORTED;
    });
}

std::int32_t GetMaskBit(std::int32_t type, std::int32_t number, std::int32_t channel,
                        std::int32_t* out, std::uint32_t AdcInfo::*mask) {
    if (out == nullptr)
        return KADC_E_ARGUMENT;
    return ReadBlock(type, number, [&](const AdcInfo& info) {
        if (!AdcChannel(info, channel))
            return KADC_E_ARGUMENT;
        *out = static_cast<std::int32_t>((info.*mask >> channel) & 1);
        return KADC_OK;
    });
}

// Gain codes index the device's gain list; a step moves one code up or down.
std::int32_t StepGain(std::int32_t type, std::int32_t number, std::int32_t channel,
                      std::int32_t step, double* gain, bool pre) {
    // Only steps of +1 and -1 are accepted.
    if (gain == nullptr || (step != 1 && step != -1))
        return KADC_E_ARGUMENT;
    return With(type, number, [&](Device& d) {
        const auto& list = pre ? d.DeviceProfile().PreGains : d.DeviceProfile().Gains;
        std::int32_t rc = Edit(d, [&](AdcInfo& info) {
            if (!AdcChannel(info, channel))
                return KADC_E_ARGUMENT;
            std::uint16_t& code = pre ? info.PRUS[channel] : info.KodAmplify[channel];
            const int next = static_cast<int>(code) + step;
            // For example, with a gain list of {1, 10, 100} and code 1, step +1 sets code 2 and
            // gain 100; a further +1 gives 3, which is KADC_E_RANGE, and since Edit then writes
            // nothing the code stays at 2. An empty list always gives KADC_E_RANGE.
            if (list.empty() || next < 0 || static_cast<std::size_t>(next) >= list.size())
                return KADC_E_RANGE;
            code = static_cast<std::uint16_t>(next);
            (pre ? info.AmplifyPRUS : info.Amplify)[channel] = list[static_cast<std::size_t>(next)];
            return KADC_OK;
        });
        if (rc != KADC_OK)
            return rc;
        AdcInfo after{};
        rc = d.GetData(after);
        if (rc == KADC_OK)
            *gain = pre ? after.AmplifyPRUS[channel] : after.Amplify[channel];
        return rc;
    });
}

std::int32_t DigitalBit(std::int32_t type, std::int32_t number, std::int32_t bit, bool on) {
    // Checked before the device is looked up, since 1u << 32 is not defined.
    if (bit < 0 || bit >= 32)
        return KADC_E_ARGUMENT;
    return With(type, number, [&](Device& d) {
        AdcInfo info{};
        const std::int32_t rc = d.GetData(info);
        if (rc != KADC_OK)
            return rc;
        // For example, an output of 0x5 with bit 1 switched on becomes 0x7. The new mask goes
        // through SetDigitalOutput rather than PutInfo.
        const std::uint32_t mask =
            on ? (info.DigitalOutput | (1u << bit)) : (info.DigitalOutput & ~(1u << bit));
        return d.SetDigitalOutput(mask);
    });
}

}  // namespace

void ResetLibrary() {
    Library::Instance().Reset();
}

std::string ConfigError() {
    return Library::Instance().ConfigurationError();
}

ConfigurationReport DescribeConfiguration() {
    return Library::Instance().Describe();
}

void SetConfigProblemsReporter(std::function<void(const std::string& line)> say) {
    Library::Instance().SetReporter(std::move(say));
}

bool ServeConfiguration(std::string* error) {
    return Library::Instance().Serve(error);
}

void WithdrawConfiguration() {
    Library::Instance().Withdraw();
}

void ReleaseSharedObjects() {
    // Lets go of every simulated device this process has open. Library slots are left as they are.
    SimDevice::ReleaseAll();
}

}  // namespace velkor::kadc

using velkor::kadc::AdcInfo;
using velkor::kadc::Device;
using velkor::kadc::Library;
using velkor::kadc::With;

extern "C" {

int32_t KOpen(int32_t type, int32_t number) {
    // Succeeds at once when the pair is already open in this process and only counts up.
    return Library::Instance().Open(type, number);
}

int32_t KGetDriverError(int32_t type, char* text, int32_t size) {
    if (text == nullptr || size <= 0)
        return KADC_E_ARGUMENT;
    std::string why;
    const int32_t rc = Library::Instance().DriverError(type, &why);
    // Cut to size - 1 characters with a zero byte after them. With size 1 the text is empty, but
    // the return code still gives the driver's state.
    const std::size_t n = std::min(why.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(text, why.data(), n);
    text[n] = 0;
    return rc;
}

int32_t KGetOpenError(int32_t type, int32_t number, char* text, int32_t size) {
    if (text == nullptr || size <= 0)
        return KADC_E_ARGUMENT;
    const std::string why = Library::Instance().OpenError(type, number);
    const std::size_t n = std::min(why.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(text, why.data(), n);
    text[n] = 0;
    // KADC_E_NO_DEVICE means a reason is stored; KADC_OK means there is none, including for
    // out-of-range pairs.
    return why.empty() ? KADC_OK : KADC_E_NO_DEVICE;
}

int32_t KClose(int32_t type, int32_t number) {
    return Library::Instance().Close(type, number);
}

int32_t AdcClose(int32_t type, int32_t number) {
    // Another name for KClose, sharing its open count.
    return Library::Instance().Close(type, number);
}

int32_t AdcGetVersion(int32_t type, int32_t number, char* verDSP, char* verDRV, char* verLIB) {
    return velkor::kadc::Version(type, number, verDSP, verDRV, verLIB);
}

int32_t KGetVersion(int32_t type, int32_t number, char* verDSP, char* verDRV, char* verLIB) {
    return velkor::kadc::Version(type, number, verDSP, verDRV, verLIB);
}

int32_t AdcGetEnableAdc(int32_t type, int32_t number, int32_t* enabled) {
    if (enabled == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        *enabled = info.EnableADC != 0 ? 1 : 0;
        // A disabled ADC sets *enabled to 0 and also returns KADC_E_UNSUPPORTED.
        return *enabled != 0 ? KADC_OK : KADC_E_UNSUPPORTED;
    });
}

int32_t AdcGetEnableDac(int32_t type, int32_t number, int32_t* enabled) {
    if (enabled == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        *enabled = info.EnableDAC != 0 ? 1 : 0;
        return *enabled != 0 ? KADC_OK : KADC_E_UNSUPPORTED;
    });
}

int32_t KGetDataExt(int32_t type, int32_t number, KadcInfo* info) {
    // Reads the block without refresh, like KGetData.
    return velkor::kadc::Info(type, number, info, false);
}

int32_t KGetData(int32_t type, int32_t number, KadcInfo* info) {
    return velkor::kadc::Info(type, number, info, false);
}

int32_t KGetInfo(int32_t type, int32_t number, KadcInfo* info) {
    return velkor::kadc::Info(type, number, info, true);
}

int32_t AdcGetInfo(int32_t type, int32_t number, KadcInfo* info) {
    return velkor::kadc::Info(type, number, info, true);
}

int32_t AdcPutInfo(int32_t type, int32_t number, KadcInfo* info) {
    if (info == nullptr)
        return KADC_E_ARGUMENT;
    // The whole block goes to the device unchanged; only the device's PutInfo decides what is
    // accepted.
    return With(type, number, [&](Device& d) { return d.PutInfo(*info); });
}

int32_t AdcGetModify(int32_t type, int32_t number, int32_t* modify) {
    if (modify == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        *modify = info.Modify;
        return KADC_OK;
    });
}

int32_t KnetGetReady(int32_t type, int32_t number) {
    // Does not need the pair to be open.
    return Library::Instance().Ready(type, number);
}

int32_t KGetBufferADC(int32_t type, int32_t number, void** ring, int32_t* size) {
    if (ring == nullptr || size == nullptr)
        return KADC_E_ARGUMENT;
    // Passes false to select the ADC ring; KGetBufferDAC passes true.
    return With(type, number, [&](Device& d) { return d.Buffer(false, ring, size); });
}

int32_t KGetBufferDAC(int32_t type, int32_t number, void** ring, int32_t* size) {
    if (ring == nullptr || size == nullptr)
        return KADC_E_ARGUMENT;
    return With(type, number, [&](Device& d) { return d.Buffer(true, ring, size); });
}

int32_t AdcRemBuffer(int32_t type, int32_t number, void** ring) {
    return With(type, number, [&](Device& d) {
        const int32_t rc = d.RemBuffer(false);
        // The caller's pointer is nulled only when the device let go of the ring; a null ring
        // argument is allowed.
        if (rc == KADC_OK && ring != nullptr)
            *ring = nullptr;
        return rc;
    });
}

int32_t AdcRemBufferDac(int32_t type, int32_t number, void** ring) {
    return With(type, number, [&](Device& d) {
        const int32_t rc = d.RemBuffer(true);
        if (rc == KADC_OK && ring != nullptr)
            *ring = nullptr;
        return rc;
    });
}

int32_t KGetSerialNumberDSP(int32_t type, int32_t number, int32_t* serial) {
    if (serial == nullptr)
        return KADC_E_ARGUMENT;
    return With(type, number, [&](Device& d) { return d.Serial(serial); });
}

int32_t KGetDigitalMode(int32_t type, int32_t number, int32_t* mode) {
    if (mode == nullptr)
        return KADC_E_ARGUMENT;
    return With(type, number, [&](Device& d) { return d.DigitalMode(mode); });
}

int32_t KGetTypeConnection(int32_t type, int32_t number, int32_t* connection) {
    if (connection == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        *connection = info.TypeConnection;
        return KADC_OK;
    });
}

int32_t KGetNameDevice(int32_t type, int32_t number, char* name, int32_t size) {
    if (name == nullptr || size <= 0)
        return KADC_E_ARGUMENT;
    // Emptied first, so a not-open device still leaves an empty string.
    name[0] = 0;
    return With(type, number, [&](Device& d) { return d.Name(name, size); });
}

int32_t AdcStart(int32_t type, int32_t number) {
    return With(type, number, [](Device& d) { return d.Start(false); });
}

int32_t AdcStop(int32_t type, int32_t number) {
    return With(type, number, [](Device& d) { return d.Stop(false); });
}

int32_t AdcStartDac(int32_t type, int32_t number) {
    return With(type, number, [](Device& d) { return d.Start(true); });
}

int32_t AdcStopDac(int32_t type, int32_t number) {
    return With(type, number, [](Device& d) { return d.Stop(true); });
}

int32_t KStartADC(int32_t type, int32_t number) {
    return AdcStart(type, number);
}

int32_t KStopADC(int32_t type, int32_t number) {
    return AdcStop(type, number);
}

int32_t AdcGetStart(int32_t type, int32_t number, int32_t* running) {
    if (running == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        *running = info.StartADC != 0 ? 1 : 0;
        return KADC_OK;
    });
}

int32_t AdcGetStartDac(int32_t type, int32_t number, int32_t* running) {
    if (running == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        *running = info.StartDAC != 0 ? 1 : 0;
        return KADC_OK;
    });
}

int32_t KSetStartTime(int32_t type, int32_t number, uint32_t low, uint32_t high) {
    // Both halves go to the device unchanged; no check is made here.
    return With(type, number, [&](Device& d) { return d.SetStartTime(low, high); });
}

int32_t KSetMasterSynchr(int32_t type, int32_t number, int16_t role) {
    return With(type, number, [&](Device& d) { return d.SetMasterSync(role); });
}

int32_t KGetMasterSynchr(int32_t type, int32_t number, int32_t* role) {
    if (role == nullptr)
        return KADC_E_ARGUMENT;
    return With(type, number, [&](Device& d) { return d.GetMasterSync(role); });
}

int32_t KGetExtFreqDAC(int32_t type, int32_t number, double* frequency) {
    if (frequency == nullptr)
        return KADC_E_ARGUMENT;
    return With(type, number, [&](Device& d) { return d.ExtFreqDac(frequency); });
}

int32_t KGetOutputDAC(int32_t type, int32_t number, int32_t channel, int32_t* on) {
    if (on == nullptr)
        return KADC_E_ARGUMENT;
    return With(type, number, [&](Device& d) { return d.GetOutputDac(channel, on); });
}

int32_t KSetOutputDAC(int32_t type, int32_t number, int32_t channel, int32_t on) {
    // Any nonzero value counts as on.
    return With(type, number, [&](Device& d) { return d.SetOutputDac(channel, on != 0); });
}

int32_t KExclusive1Open(int32_t type, int32_t number) {
    // Takes the device's command lock; KExclusive1Close releases it.
    return With(type, number, [](Device& d) { return d.LockCommands(); });
}

int32_t KExclusive1Close(int32_t type, int32_t number) {
    return With(type, number, [](Device& d) { return d.UnlockCommands(); });
}

int32_t KSendCommand(int32_t type, int32_t number, void* block, uint32_t* size) {
    if (block == nullptr || size == nullptr)
        return KADC_E_ARGUMENT;
    // A block smaller than KADC_COMMAND_SIZE is refused before the device is looked up.
    if (*size < KADC_COMMAND_SIZE)
        return KADC_E_BUFFER;
    return With(type, number, [&](Device& d) { return d.SendCommand(block, size); });
}

int32_t KReceiveCommand(int32_t type, int32_t number, void* block, uint32_t* size) {
    if (block == nullptr || size == nullptr)
        return KADC_E_ARGUMENT;
    if (*size < KADC_COMMAND_SIZE) {
        *size = 0;
        return KADC_E_BUFFER;
    }
    return With(type, number, [&](Device& d) { return d.ReceiveCommand(block, size); });
}

int32_t KSetDigOutEnable(int32_t type, int32_t number, int32_t mask) {
    return With(type, number,
                [&](Device& d) { return d.SetDigitalOutputEnable(static_cast<uint32_t>(mask)); });
}

int32_t KSetDigOutput(int32_t type, int32_t number, int32_t mask) {
    return With(type, number,
                [&](Device& d) { return d.SetDigitalOutput(static_cast<uint32_t>(mask)); });
}

int32_t KSetBitDigOutput(int32_t type, int32_t number, int32_t bit) {
    // Reads the current output and sets one bit; see DigitalBit.
    return velkor::kadc::DigitalBit(type, number, bit, true);
}

int32_t KClrBitDigOutput(int32_t type, int32_t number, int32_t bit) {
    return velkor::kadc::DigitalBit(type, number, bit, false);
}

int32_t KGetDigOutEnable(int32_t type, int32_t number, int32_t* mask) {
    if (mask == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        *mask = static_cast<int32_t>(info.DigitalOutEnable);
        return KADC_OK;
    });
}

int32_t KGetDigInput(int32_t type, int32_t number, int32_t* mask) {
    if (mask == nullptr)
        return KADC_E_ARGUMENT;
    return With(type, number, [&](Device& d) {
        uint32_t value = 0;
        // Written to *mask only when the device answered, so a failed read leaves the caller's
        // value untouched.
        const int32_t rc = d.DigitalInput(&value);
        if (rc == KADC_OK)
            *mask = static_cast<int32_t>(value);
        return rc;
    });
}

int32_t KGetDigOutput(int32_t type, int32_t number, int32_t* mask) {
    if (mask == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        *mask = static_cast<int32_t>(info.DigitalOutput);
        return KADC_OK;
    });
}

int32_t KGetQuantityChannelDigPort(int32_t type, int32_t number, int32_t* lines) {
    if (lines == nullptr)
        return KADC_E_ARGUMENT;
    return With(type, number, [&](Device& d) {
        *lines = d.DeviceProfile().DigitalLines;
        return KADC_OK;
    });
}

int32_t KGetFreqADC(int32_t type, int32_t number, double* frequency) {
    if (frequency == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        *frequency = info.FreqADC;
        return KADC_OK;
    });
}

int32_t KGetFreqDAC(int32_t type, int32_t number, double* frequency) {
    if (frequency == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        *frequency = info.FreqDAC;
        return KADC_OK;
    });
}

int32_t KSetFreqADC(int32_t type, int32_t number, double wanted, double* set) {
    return velkor::kadc::SetFrequency(type, number, false, wanted, set);
}

int32_t KSetFreqDAC(int32_t type, int32_t number, double wanted, double* set) {
    return velkor::kadc::SetFrequency(type, number, true, wanted, set);
}

int32_t KGetListFreqADC(int32_t type, int32_t number, int32_t index, double* frequency) {
    return velkor::kadc::ListFrequency(type, number, false, index, frequency);
}

int32_t KGetListFreqDAC(int32_t type, int32_t number, int32_t index, double* frequency) {
    return velkor::kadc::ListFrequency(type, number, true, index, frequency);
}

int32_t KSetInputADC(int32_t type, int32_t number, int32_t channel, int32_t code) {
    return With(type, number, [&](Device& d) {
        // The code is an index into the profile's gain list. For example, with three gains, codes
        // 0 to 2 are taken and code 3 is KADC_E_RANGE; the matching gain value is written with it.
        const auto& gains = d.DeviceProfile().Gains;
        return velkor::kadc::Edit(d, [&](AdcInfo& info) {
            if (!velkor::kadc::AdcChannel(info, channel))
                return KADC_E_ARGUMENT;
            if (code < 0 || static_cast<std::size_t>(code) >= gains.size())
                return KADC_E_RANGE;
            info.KodAmplify[channel] = static_cast<uint16_t>(code);
            info.Amplify[channel] = gains[static_cast<std::size_t>(code)];
            return KADC_OK;
        });
    });
}

int32_t KGetInputADC(int32_t type, int32_t number, int32_t channel, int32_t* code) {
    if (code == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        if (!velkor::kadc::AdcChannel(info, channel))
            return KADC_E_ARGUMENT;
        *code = info.KodAmplify[channel];
        return KADC_OK;
    });
}

int32_t KSetInputDiffADC(int32_t type, int32_t number, int32_t channel, int32_t differential) {
    return velkor::kadc::SetMaskBit(type, number, channel, differential != 0,
                                    &AdcInfo::ChannelDiff);
}

int32_t KGetInputDiffADC(int32_t type, int32_t number, int32_t channel, int32_t* differential) {
    return velkor::kadc::GetMaskBit(type, number, channel, differential, &AdcInfo::ChannelDiff);
}

int32_t KSetHCPADC(int32_t type, int32_t number, int32_t channel, int32_t on) {
    return velkor::kadc::SetMaskBit(type, number, channel, on != 0, &AdcInfo::HCPChannel);
}

int32_t KGetHCPADC(int32_t type, int32_t number, int32_t channel, int32_t* on) {
    return velkor::kadc::GetMaskBit(type, number, channel, on, &AdcInfo::HCPChannel);
}

int32_t KSetChannelADC(int32_t type, int32_t number, uint32_t mask) {
    return With(type, number, [&](Device& d) {
        return velkor::kadc::Edit(d, [&](AdcInfo& info) {
            // The mask is stored as given, with no check against the channel count; the device's
            // PutInfo sees it unchanged.
            info.Channel = mask;
            return KADC_OK;
        });
    });
}

int32_t KGetQuantityChannelADC(int32_t type, int32_t number, int32_t* channels) {
    if (channels == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        *channels = info.QuantityChannelADC;
        return KADC_OK;
    });
}

int32_t KGetNumberInputADC(int32_t type, int32_t number, int32_t* ranges) {
    if (ranges == nullptr)
        return KADC_E_ARGUMENT;
    return With(type, number, [&](Device& d) {
        *ranges = static_cast<int32_t>(d.DeviceProfile().Gains.size());
        return KADC_OK;
    });
}

int32_t KFindHCPADC(int32_t type, int32_t number, int32_t* hasIcp) {
    if (hasIcp == nullptr)
        return KADC_E_ARGUMENT;
    return With(type, number, [&](Device& d) {
        *hasIcp = d.DeviceProfile().Icp ? 1 : 0;
        return KADC_OK;
    });
}

int32_t KGetBitsDAC(int32_t type, int32_t number, int32_t* bits) {
    if (bits == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        *bits = info.BitsDAC;
        return KADC_OK;
    });
}

int32_t KGetDigitalResolutionDAC(int32_t type, int32_t number, double* voltsPerCount) {
    if (voltsPerCount == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        *voltsPerCount = info.DigitalResolutionDAC;
        return KADC_OK;
    });
}

int32_t KGetDigitalResolChanDAC(int32_t type, int32_t number, int32_t channel,
                                double* voltsPerCount) {
    if (voltsPerCount == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        // DAC channels are limited to the smaller of 4 and the device's DAC count.
        if (channel < 0 || channel >= std::min<int>(4, info.QuantityChannelDAC))
            return KADC_E_ARGUMENT;
        const float own = info.ResolutionChannelDAC[channel];
        *voltsPerCount = own > 0 ? own : info.DigitalResolutionDAC;
        return KADC_OK;
    });
}

int32_t KGetAmplifyADC(int32_t type, int32_t number, int32_t channel, double* gain) {
    if (gain == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        if (!velkor::kadc::AdcChannel(info, channel))
            return KADC_E_ARGUMENT;
        *gain = info.Amplify[channel];
        return KADC_OK;
    });
}

int32_t KGetPreAmplifyADC(int32_t type, int32_t number, int32_t channel, double* gain) {
    if (gain == nullptr)
        return KADC_E_ARGUMENT;
    return velkor::kadc::ReadBlock(type, number, [&](const AdcInfo& info) {
        if (!velkor::kadc::AdcChannel(info, channel))
            return KADC_E_ARGUMENT;
        *gain = info.AmplifyPRUS[channel];
        return KADC_OK;
    });
}

int32_t KSetNextAmplifyADC(int32_t type, int32_t number, int32_t channel, int32_t step,
                           double* gain) {
    // Pass false to step the main gain list, or true to step the preamplifier list.
    return velkor::kadc::StepGain(type, number, channel, step, gain, false);
}

int32_t KSetNextPreAmplifyADC(int32_t type, int32_t number, int32_t channel, int32_t step,
                              double* gain) {
    return velkor::kadc::StepGain(type, number, channel, step, gain, true);
}

int32_t KReadSettingsEthernet(int32_t type, int32_t number, uint8_t* ip, uint16_t* port,
                              uint8_t* mask, uint8_t* gateway, uint8_t* mac, uint8_t* fullDuplex,
                              uint8_t* speed100, uint16_t* timeout, int32_t* extra) {
    // Every output is required, so a read never half-fills the caller's variables.
    if (ip == nullptr || port == nullptr || mask == nullptr || gateway == nullptr ||
        mac == nullptr || fullDuplex == nullptr || speed100 == nullptr || timeout == nullptr ||
        extra == nullptr)
        return KADC_E_ARGUMENT;
    return With(type, number, [&](Device& d) {
        velkor::kadc::EthernetSettings s{};
        const int32_t rc = d.ReadEthernet(s);
        if (rc != KADC_OK)
            return rc;
        // Fixed widths: four bytes for the address, mask and gateway, and six for the hardware
        // address.
        std::memcpy(ip, s.Ip, 4);
        *port = s.Port;
        std::memcpy(mask, s.Mask, 4);
        std::memcpy(gateway, s.Gateway, 4);
        std::memcpy(mac, s.Mac, 6);
        *fullDuplex = s.FullDuplex;
        *speed100 = s.Speed100;
        *timeout = s.Timeout;
        *extra = s.Extra;
        return KADC_OK;
    });
}

int32_t KSaveSettingsEthernet(int32_t type, int32_t number, const uint8_t* ip, uint16_t port,
                              const uint8_t* mask, const uint8_t* gateway, const uint8_t* mac,
                              const uint8_t* fullDuplex, const uint8_t* speed100, uint16_t timeout,
                              int32_t extra) {
    // Port and timeout are passed by value, so only the pointer arguments are checked.
    if (ip == nullptr || mask == nullptr || gateway == nullptr || mac == nullptr ||
        fullDuplex == nullptr || speed100 == nullptr)
        return KADC_E_ARGUMENT;
    velkor::kadc::EthernetSettings s{};
    std::memcpy(s.Ip, ip, 4);
    s.Port = port;
    std::memcpy(s.Mask, mask, 4);
    std::memcpy(s.Gateway, gateway, 4);
    std::memcpy(s.Mac, mac, 6);
    // Only the first byte behind each flag pointer is read.
    s.FullDuplex = *fullDuplex;
    s.Speed100 = *speed100;
    s.Timeout = timeout;
    s.Extra = extra;
    return With(type, number, [&](Device& d) { return d.SaveEthernet(s); });
}

int32_t KReadSettingsPTP(int32_t type, int32_t number, uint8_t* master, uint8_t* slave,
                         uint8_t* domain, uint8_t* priority1, uint8_t* priority2) {
    if (master == nullptr || slave == nullptr || domain == nullptr || priority1 == nullptr ||
        priority2 == nullptr)
        return KADC_E_ARGUMENT;
    return With(type, number, [&](Device& d) {
        velkor::kadc::PtpSettings s{};
        const int32_t rc = d.ReadPtp(s);
        if (rc != KADC_OK)
            return rc;
        *master = s.Master;
        *slave = s.Slave;
        *domain = s.Domain;
        *priority1 = s.Priority1;
        *priority2 = s.Priority2;
        return KADC_OK;
    });
}

int32_t KSaveSettingsPTP(int32_t type, int32_t number, int32_t master, int32_t slave,
                         int32_t domain, int32_t priority1, int32_t priority2) {
    // Checked before the narrowing casts below, so 256 is refused rather than wrapped to 0.
    for (int32_t v : {domain, priority1, priority2})
        if (v < 0 || v > 255)
            return KADC_E_ARGUMENT;
    velkor::kadc::PtpSettings s{};
    // Any nonzero value is stored as 1.
    s.Master = master != 0 ? 1 : 0;
    s.Slave = slave != 0 ? 1 : 0;
    s.Domain = static_cast<uint8_t>(domain);
    s.Priority1 = static_cast<uint8_t>(priority1);
    s.Priority2 = static_cast<uint8_t>(priority2);
    // The device's SavePtp decides whether the settings are kept.
    return With(type, number, [&](Device& d) { return d.SavePtp(s); });
}

}  // extern "C"
