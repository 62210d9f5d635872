// Test support of the works and the facade: converter masters over in-process
// lines, and converter watchers that the test drives (a converter is plugged
// in or pulled out when the test says so).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../TestGate.h"
#include "../masters/TestMasters.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/records/DeviceTypeNames.h"
#include "buscore/works/ConverterWatcher.h"
#include "buscore/works/MasterWork.h"
#include "buscore/works/ModbusWork.h"

namespace works_test {

using test::WaitUntil;

// A sensor's image as the search reads it.
inline ConfigurationImage Sensor(std::int32_t type, std::uint64_t serial, std::uint8_t address) {
    return ImageBuilder()
        .Identification(type, serial, 0, address)
        .Rs485Interface(115200, 2)
        .Channel("канал")
        .Configuration();
}

// Devices on a converter's line: bus address -> image.
using Devices = std::map<std::uint8_t, ConfigurationImage>;

// Every converter master alive: a call that reached a deleted one fails the test.
class AliveMasters {
public:
    static void Add(const void* m) {
        std::lock_guard lock(Mutex());
        Set().insert(m);
    }
    static void Remove(const void* m) {
        std::lock_guard lock(Mutex());
        Set().erase(m);
    }
    static bool Contains(const void* m) {
        std::lock_guard lock(Mutex());
        return Set().count(m) != 0;
    }
    static std::atomic<int>& DeadCalls() {
        static std::atomic<int> calls{0};
        return calls;
    }

private:
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::set<const void*>& Set() {
        static std::set<const void*> s;
        return s;
    }
};

class ConverterHub;

struct LineHolder {
    test::FakeRtuLine line;
};

// The master of one converter: an RS-485 master over its own in-process line,
// with the converter's identity. Open and GetLinkText note a call that reached
// a deleted master; Open can be held by the test.
class ConverterMaster : private LineHolder, public test::TestRs485Master {
public:
    ConverterMaster(ConverterHub& hub, DeviceIdentity id, const Devices& devices);
    ~ConverterMaster() override;

    std::string GetDisplayName() const override { return CModbusDevice::GetDisplayName(); }
    test::FakeRtuLine& Line() { return line; }
    int Open() override;
    int GetLinkText(std::string& out) override {
        CheckAlive();
        return CModbusMaster::GetLinkText(out);
    }

private:
    void CheckAlive() const {
        if (!AliveMasters::Contains(this))
            AliveMasters::DeadCalls().fetch_add(1);
    }

    ConverterHub& hub_;
};

// The test's side of the converter watchers: which works are registered, what
// the facade asked of the watchers, and the converters present.
class ConverterHub {
public:
    // The USB watcher's lock.
    std::mutex mutex;

    // A converter appears (as a poll finds it): watcher lock, then work lock.
    bool Plug(DeviceIdentity id, const Devices& devices = {}) {
        std::lock_guard lock(mutex);
        const auto it = works_.find(id.type);
        if (it == works_.end())
            return false;
        it->second->EditMasters([&](CMasterWork::MasterMap& masters) {
            if (masters.count(id.serial) == 0)
                masters.emplace(id.serial, std::make_unique<ConverterMaster>(*this, id, devices));
        });
        return true;
    }
    bool Unplug(DeviceIdentity id) {
        std::lock_guard lock(mutex);
        const auto it = works_.find(id.type);
        if (it == works_.end())
            return false;
        it->second->EditMasters([&](CMasterWork::MasterMap& masters) { masters.erase(id.serial); });
        return true;
    }
    // Runs `fn` on a converter's master under the work's lock; false when absent.
    template <class Fn>
    bool WithMaster(DeviceIdentity id, Fn fn) {
        std::lock_guard lock(mutex);
        const auto it = works_.find(id.type);
        if (it == works_.end())
            return false;
        bool found = false;
        it->second->EditMasters([&](CMasterWork::MasterMap& masters) {
            if (const auto m = masters.find(id.serial); m != masters.end()) {
                fn(dynamic_cast<ConverterMaster&>(*m->second));
                found = true;
            }
        });
        return found;
    }

    std::vector<std::string> Calls() {
        std::lock_guard lock(callsMutex_);
        return calls_;
    }
    void Note(std::string call) {
        std::lock_guard lock(callsMutex_);
        calls_.push_back(std::move(call));
    }

    // Every Open of a converter master passes it (closed: held until opened).
    test::Gate opens;

    // Whether the watcher lock was held by someone when a master of `type` opened.
    std::map<std::int32_t, bool> lockedAtOpen;
    std::mutex lockedAtOpenMutex;

    // Watchers that forward to this hub; `usb` serves 6 and 8 and has the lock.
    CModbusWork::ConverterWatchers Makers();

    void Register(std::int32_t type, CMasterWork& work) {
        std::lock_guard lock(mutex);
        works_[type] = &work;
    }
    void Unregister(std::int32_t type) {
        std::lock_guard lock(mutex);
        works_.erase(type);
    }

private:
    std::map<std::int32_t, CMasterWork*> works_;
    std::mutex callsMutex_;
    std::vector<std::string> calls_;
};

class FakeWatcher : public CConverterWatcher {
public:
    FakeWatcher(ConverterHub& hub, std::string name, std::set<std::int32_t> serves, bool hasLock)
        : hub_(hub), name_(std::move(name)), serves_(std::move(serves)), hasLock_(hasLock) {}
    ~FakeWatcher() override { hub_.Note(name_ + " deleted"); }

    void Start() override { hub_.Note(name_ + " Start"); }
    void Stop() override { hub_.Note(name_ + " Stop"); }
    void AddWork(std::int32_t type, CMasterWork& work) override {
        hub_.Note(name_ + " AddWork " + std::to_string(type));
        if (serves_.count(type) != 0 && held_.insert(type).second)
            hub_.Register(type, work);
    }
    void RemoveWork(std::int32_t type) override {
        hub_.Note(name_ + " RemoveWork " + std::to_string(type));
        if (held_.erase(type) != 0)
            hub_.Unregister(type);
    }
    std::unique_lock<std::mutex> HoldLock() override {
        return hasLock_ ? std::unique_lock(hub_.mutex) : std::unique_lock<std::mutex>{};
    }

private:
    ConverterHub& hub_;
    std::string name_;
    std::set<std::int32_t> serves_;
    std::set<std::int32_t> held_;
    bool hasLock_;
};

inline CModbusWork::ConverterWatchers ConverterHub::Makers() {
    return {[this] {
                return std::make_unique<FakeWatcher>(
                    *this, "ethernet",
                    std::set<std::int32_t>{DeviceTypes::EthernetCan, DeviceTypes::EthernetRs485},
                    false);
            },
            [this] {
                return std::make_unique<FakeWatcher>(
                    *this, "usb",
                    std::set<std::int32_t>{DeviceTypes::UsbCan, DeviceTypes::UsbRs485}, true);
            }};
}

inline ConverterMaster::ConverterMaster(ConverterHub& hub, DeviceIdentity id,
                                        const Devices& devices)
    : TestRs485Master(LineHolder::line, static_cast<std::uint32_t>(id.serial)), hub_(hub) {
    identity_ = id;
    modelName_ = DeviceTypeNames::NameOr(id.type);
    for (const auto& [address, image] : devices)
        line.AddDevice(address, image);
    AliveMasters::Add(this);
    Start();
}

inline ConverterMaster::~ConverterMaster() {
    AliveMasters::Remove(this);
    StopWorker();
}

inline int ConverterMaster::Open() {
    CheckAlive();
    // Another thread finds the watcher lock taken while a USB-RS485 converter opens.
    const bool locked = std::async(std::launch::async, [this] {
                            if (!hub_.mutex.try_lock())
                                return true;
                            hub_.mutex.unlock();
                            return false;
                        }).get();
    {
        std::lock_guard lock(hub_.lockedAtOpenMutex);
        hub_.lockedAtOpen[identity_.type] = locked;
    }
    hub_.opens.Pass();
    CheckAlive();
    return TestRs485Master::Open();
}

}  // namespace works_test
