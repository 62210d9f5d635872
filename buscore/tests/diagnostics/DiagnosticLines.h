// Test support of the line diagnostics through the facade: simulated lines in
// this process (an RS-485 line and a CAN line with its converter at address
// 1), masters over them that a test watcher brings to the facade's works, and
// a way to hold a line's worker so that a diagnostic stands still.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "../masters/TestMasters.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/masters/CANMaster.h"
#include "buscore/masters/RS485Master.h"
#include "buscore/records/DeviceTypeNames.h"
#include "buscore/records/PackageManagerRS485RTU.h"
#include "buscore/works/ConverterWatcher.h"
#include "buscore/works/MasterWork.h"
#include "buscore/works/ModbusWork.h"
#include "sim/nxxx/MovingFigures.h"
#include "sim/nxxx/SimInProcessPort.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/Wait.h"

namespace diag_test {

using velkor::sim::SimDevice;

// Holds the worker of a line at its next request while the test reads: every
// answer before has been handed to the diagnostic, and the devices have not
// seen the held request.
class Freezer {
public:
    // Run by the worker before each request leaves.
    void Pass() {
        std::unique_lock lock(mutex_);
        if (!held_)
            return;
        waiting_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        waiting_ = false;
    }
    // Holds the worker and returns once it waits (false when it never came).
    bool Hold() {
        std::unique_lock lock(mutex_);
        held_ = true;
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    bool waiting_ = false;
};

// One simulated line: its devices, the in-process port and the master's link.
class SimBus : public IByteLink {
public:
    explicit SimBus(std::uint32_t baud = 115200) : line({baud, 1}), port_(line) {}
    ~SimBus() override { freezer.Release(); }

    int Write(const std::uint8_t* data, std::size_t n) override {
        freezer.Pass();
        return port_.Write(data, n);
    }
    int Available() override { return port_.Available(); }
    int Read(std::uint8_t* data, std::size_t n) override { return port_.Read(data, n); }
    // Waits as a port with a slow poll would: what is on its way is taken in
    // one piece once it is all there, and a wait with nothing on its way lasts
    // to its end in one step of the clock. Each wait costs real time on the
    // virtual clock; a millisecond's poll would make a simulated minute long.
    int Wait(velkor::platform::Nanoseconds timeout, velkor::platform::WakeEvent& wake) override {
        const std::size_t coming = port_.InFlight();
        if (coming == 0) {
            port_.WaitForArrival(timeout, wake);
            return 0;
        }
        const auto rest = std::chrono::duration<double, std::milli>(
            static_cast<double>(coming) * line.CharMs() + 1.0);
        wake.WaitFor(std::min(timeout, std::chrono::ceil<velkor::platform::Nanoseconds>(rest)));
        return 0;
    }

    // A copy of a device as it is now (what each structure was last read as).
    SimDevice Device(std::uint8_t address) {
        std::optional<SimDevice> copy;
        line.ModifyDevice(address, [&](SimDevice& d) { copy = d; });
        return *copy;
    }

    velkor::sim::SimLine line;
    Freezer freezer;

private:
    velkor::sim::SimInProcessPort port_;
};

// A device with the identification at its address and what `build` adds,
// serving its diagnostic figures as they move.
inline SimDevice MovingDevice(std::int32_t type, std::uint64_t serial, std::uint8_t address,
                              const std::function<void(ImageBuilder&)>& build) {
    SimDevice d(type, serial, {address});
    ImageBuilder b;
    b.Identification(type, serial, 1'700'000'000, address);
    build(b);
    d.configuration = b.Configuration();
    d.version.board = "board";
    // Input registers behind every channel register an image of this size has.
    d.inputRegisters.resize(1024);
    for (std::size_t i = 0; i < d.inputRegisters.size(); ++i)
        d.inputRegisters[i] = static_cast<std::uint16_t>(i * 7);
    velkor::sim::MoveDiagnosticFigures(d);
    return d;
}

// A CAN converter at address 1 with the network and line synchronisation
// structures, as the network diagnostics read it.
inline SimDevice SynchronisingCanConverter(const ImageBuilder::StatusValues& status) {
    return MovingDevice(25, 0xC0, 1, [&](ImageBuilder& b) {
        b.CanInterface(500)
            .NetSynchronization(0, 0, 0, 0, 0)
            .Status(status)
            .LineSynchronization(0, 0, 0, 0);
    });
}

// An RS-485 converter's master over a simulated line.
class SimRs485Master : public test::TestRs485Master {
public:
    SimRs485Master(SimBus& bus, DeviceIdentity id) : TestRs485Master(bus) {
        identity_ = id;
        modelName_ = DeviceTypeNames::NameOr(id.type);
        Start();
    }
    // The worker calls our virtuals: it stops before anything of us goes.
    ~SimRs485Master() override { StopWorker(); }
    std::string GetDisplayName() const override { return CModbusDevice::GetDisplayName(); }
};

// A CAN converter's master over a simulated line, with the exchange of an
// RS-485 line; the converter found at address 1 becomes its own device.
class SimCanMaster : public test::SwitchedMaster<CCANMaster>, public CRS485Master {
public:
    SimCanMaster(SimBus& bus, DeviceIdentity id) : bus_(bus) {
        identity_ = id;
        modelName_ = DeviceTypeNames::NameOr(id.type);
        SetLineSettings(115200, 255);
        modbusManager_ = std::make_unique<CPackageManagerRS485RTU>();
        Start();
    }
    ~SimCanMaster() override { StopWorker(); }

    int Start() override {
        CRS485Master::Start();
        StartWorker();
        return 0;
    }
    int SetBaudRate(std::uint32_t baud) override { return CCANMaster::SetBaudRate(baud); }
    int RestoreBaudRate() override { return CCANMaster::RestoreBaudRate(); }
    void AdoptFoundSlaves() override { CCANMaster::AdoptFoundSlaves(); }

protected:
    int Exchange(CPackageManager& manager, const ExchangePackage& request, ExchangePackage& answer,
                 modbus::diagnostic::CExchangeInfo& info) override {
        return ExchangeOverLink(bus_, manager, request, answer, info);
    }

private:
    SimBus& bus_;
};

// The converter watcher of the test: it serves every type and brings the
// masters the test plugs in. On the virtual clock, run one line at a time: an
// idle worker's waits move the clock under another line's exchanges.
class SimHub {
public:
    void Plug(DeviceIdentity id, std::function<std::unique_ptr<CModbusMaster>()> make) {
        std::lock_guard lock(mutex_);
        works_.at(id.type)->EditMasters(
            [&](CMasterWork::MasterMap& masters) { masters.emplace(id.serial, make()); });
    }

    void Unplug(DeviceIdentity id) {
        std::lock_guard lock(mutex_);
        works_.at(id.type)->EditMasters(
            [&](CMasterWork::MasterMap& masters) { masters.erase(id.serial); });
    }

    CModbusWork::ConverterWatchers Makers() {
        return {[this] { return std::make_unique<Watcher>(*this); }, {}};
    }

private:
    class Watcher : public CConverterWatcher {
    public:
        explicit Watcher(SimHub& hub) : hub_(hub) {}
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
        SimHub& hub_;
    };

    std::mutex mutex_;
    std::map<std::int32_t, CMasterWork*> works_;
};

inline std::uint8_t StateOf(CModbusWork& work, const DeviceIdentity& master) {
    std::uint8_t state = 0;
    work.GetProcessState(master, state);
    return state;
}

// Opens the master and searches its line; `slaves` devices must be found.
inline void OpenAndSearch(CModbusWork& work, const DeviceIdentity& master, std::size_t slaves) {
    ASSERT_EQ(work.OpenMaster(master), 0);
    ASSERT_EQ(work.StartSlaveSearch(master), 0);
    ASSERT_TRUE(velkor::testing::WaitUntil(
        [&] { return StateOf(work, master) == ProcessState::Idle; }, std::chrono::seconds(120)));
    std::vector<DeviceIdentity> found;
    ASSERT_EQ(work.GetSlaves(master, found), 0);
    ASSERT_EQ(found.size(), slaves);
}

// Lets the lines' workers run for `seconds` of the (virtual) clock.
inline void RunFor(double seconds) {
    const double end = velkor::platform::SteadyMilliseconds() + seconds * 1000;
    ASSERT_TRUE(velkor::testing::WaitUntil(
        [&] { return velkor::platform::SteadyMilliseconds() >= end; }, std::chrono::seconds(300)));
}

}  // namespace diag_test
