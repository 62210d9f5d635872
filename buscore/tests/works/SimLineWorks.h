// Test support of the facade over simulated lines in-process: a USB-RS485 work
// whose masters each drive a SimLine through an in-process port, on the suite's
// clock (a virtual one makes the protocols' long windows pass at once). The
// test plugs and pulls converters through the hub, as the converter watcher
// would.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "../masters/SimPortLink.h"
#include "../masters/TestMasters.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/records/DeviceTypeNames.h"
#include "buscore/works/ConverterWatcher.h"
#include "buscore/works/MasterWork.h"
#include "buscore/works/ModbusWork.h"
#include "sim/nxxx/SimInProcessPort.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/platform/clock.h"

namespace simworks {

using test::WaitUntil;

// A sensor of type 11 with a small image as the search reads it.
inline velkor::sim::SimDevice SimSensor(std::uint64_t serial, std::uint8_t address) {
    velkor::sim::SimDevice d(11, serial, {address});
    d.configuration = ImageBuilder()
                          .Identification(11, serial, 0, address)
                          .Rs485Interface(115200, 1)
                          .PadTo(100)
                          .Configuration();
    return d;
}

struct PortHolder {
    explicit PortHolder(velkor::sim::SimLine& line) : port(line), link(port) {}
    velkor::sim::SimInProcessPort port;
    SimPortLink link;
};

// A converter's master over its simulated line, at the line's baud rate.
class SimLineMaster : private PortHolder, public test::TestRs485Master {
public:
    SimLineMaster(velkor::sim::SimLine& line, DeviceIdentity id)
        : PortHolder(line),
          TestRs485Master(PortHolder::link, static_cast<std::uint32_t>(id.serial),
                          line.Settings().baud) {
        identity_ = id;
        modelName_ = DeviceTypeNames::NameOr(id.type);
        Start();
    }
    ~SimLineMaster() override { StopWorker(); }

    std::string GetDisplayName() const override { return CModbusDevice::GetDisplayName(); }
    velkor::sim::SimInProcessPort& Port() { return PortHolder::port; }
};

// The USB watcher's stand-in: keeps the works the facade registers.
class SimLineHub {
public:
    // The master's line must outlive the facade's work.
    bool Plug(DeviceIdentity id, velkor::sim::SimLine& line) {
        std::lock_guard lock(mutex_);
        const auto it = works_.find(id.type);
        if (it == works_.end())
            return false;
        it->second->EditMasters([&](CMasterWork::MasterMap& masters) {
            masters[id.serial] = std::make_unique<SimLineMaster>(line, id);
        });
        return true;
    }
    // Runs `fn` on the master under the work's lock, as an operation would.
    template <class Fn>
    bool WithMaster(DeviceIdentity id, Fn fn) {
        std::lock_guard lock(mutex_);
        const auto it = works_.find(id.type);
        if (it == works_.end())
            return false;
        bool found = false;
        it->second->EditMasters([&](CMasterWork::MasterMap& masters) {
            if (const auto m = masters.find(id.serial); m != masters.end()) {
                fn(dynamic_cast<SimLineMaster&>(*m->second));
                found = true;
            }
        });
        return found;
    }

    CModbusWork::ConverterWatchers Makers() {
        return {{}, [this] { return std::make_unique<Watcher>(*this); }};
    }

private:
    class Watcher : public CConverterWatcher {
    public:
        explicit Watcher(SimLineHub& hub) : hub_(hub) {}
        void Start() override {}
        void Stop() override {}
        void AddWork(std::int32_t type, CMasterWork& work) override {
            std::lock_guard lock(hub_.mutex_);
            hub_.works_[type] = &work;
        }
        void RemoveWork(std::int32_t type) override {
            std::lock_guard lock(hub_.mutex_);
            hub_.works_.erase(type);
        }

    private:
        SimLineHub& hub_;
    };

    std::mutex mutex_;
    std::map<std::int32_t, CMasterWork*> works_;
};

}  // namespace simworks

namespace simworks {

// A started facade with the USB-RS485 work and one converter over `line`, on
// the virtual clock.
class SimFacadeTest : public ::testing::Test {
protected:
    explicit SimFacadeTest(velkor::sim::LineSettings settings = {115200, 1}) : line(settings) {}

    void SetUp() override {
        ASSERT_EQ(facade.Start(), 0);
        ASSERT_EQ(facade.AddWork(DeviceTypes::UsbRs485), 0);
        ASSERT_TRUE(hub.Plug(master, line));
        ASSERT_EQ(facade.OpenMaster(master), 0);
        Log();
    }

    bool WaitIdle() {
        return WaitUntil([&] {
            std::uint8_t state = 0;
            return facade.GetProcessState(master, state) == 0 && state == ProcessState::Idle;
        });
    }

    // The facade's pending log lines, without the time stamps.
    std::vector<std::string> Log() {
        std::vector<LogEntry> lines;
        facade.TakeLog(lines);
        std::vector<std::string> texts;
        for (auto& l : lines)
            texts.push_back(l.text);
        return texts;
    }

    std::string MasterName() {
        std::string name;
        hub.WithMaster(master, [&](SimLineMaster& m) { name = m.GetDisplayName(); });
        return name;
    }

    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock scoped{clock};
    velkor::sim::SimLine line;
    SimLineHub hub;
    CModbusWork facade{hub.Makers()};
    const DeviceIdentity master{DeviceTypes::UsbRs485, 0x51};
};

}  // namespace simworks
