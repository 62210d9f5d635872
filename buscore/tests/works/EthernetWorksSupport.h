// Test support of the Ethernet works: a facade whose Ethernet converter
// watcher the test can reach, device events of the test's own, and waits on
// the facade's view of a line.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include "../masters/EthernetTestSupport.h"
#include "buscore/works/EthernetConverterWatcher.h"
#include "buscore/works/ModbusWork.h"

// Hands the watcher a device event as if the library had delivered it.
class EthernetWatcherProbe {
public:
    static void Event(CEthernetConverterWatcher& watcher, const EthLibDeviceId& id, int state,
                      int flags) {
        watcher.OnDeviceEvent(watcher.Context(), id, state, flags);
    }
};

namespace ethtest {

// Options of a library that finds nothing and sends nothing: no adapters.
inline EthLibOptions Silent() {
    EthLibOptions o;
    o.addresses = [](std::vector<EthLibAdapterAddress>& out) {
        out.clear();
        return true;
    };
    o.watchAddressChanges = false;
    return o;
}

// A facade whose Ethernet watcher discovers with `options`; the watcher of
// the moment is `watcher` (the facade makes a new one at every Start).
class EthernetFacade {
public:
    explicit EthernetFacade(EthLibOptions options = nettest::LoopbackOptions(),
                            std::size_t maxMasters = CEthernetConverterWatcher::kDefaultMaxMasters)
        : facade(Makers(std::move(options), maxMasters)) {}
    ~EthernetFacade() { facade.Stop(); }

    CModbusWork facade;
    CEthernetConverterWatcher* watcher = nullptr;

    std::vector<DeviceIdentity> Masters() {
        std::vector<DeviceIdentity> masters;
        std::uint32_t count = 0;
        facade.GetMasters(masters, count);
        return masters;
    }
    bool WaitMasters(const std::vector<DeviceIdentity>& want) {
        return WaitUntil([&] { return Masters() == want; });
    }
    bool Active(const DeviceIdentity& master) {
        std::uint8_t active = 0;
        return facade.IsMasterActive(master, active) == 0 && active == 1;
    }
    bool Idle(const DeviceIdentity& master) {
        std::uint8_t state = 0;
        return facade.GetProcessState(master, state) == 0 && state == ProcessState::Idle;
    }
    // Opens the master and waits until its link is up.
    bool Open(const DeviceIdentity& master) {
        return facade.OpenMaster(master) == 0 && WaitUntil([&] { return Active(master); });
    }
    // Searches the line; addresses past `last` are left out of the walk.
    bool Search(const DeviceIdentity& master, int last = 63) {
        if (facade.StartSlaveSearch(master) != 0)
            return false;
        for (int a = last + 1; a <= 63; ++a)
            facade.SelectAddress(master, a, false);
        return WaitUntil([&] { return Idle(master); });
    }
    std::vector<DeviceIdentity> Slaves(const DeviceIdentity& master) {
        std::vector<DeviceIdentity> slaves;
        facade.GetSlaves(master, slaves);
        return slaves;
    }
    std::vector<std::string> LogTexts() {
        std::vector<LogEntry> lines;
        facade.TakeLog(lines);
        std::vector<std::string> texts;
        for (auto& l : lines)
            texts.push_back(l.text);
        return texts;
    }

private:
    CModbusWork::ConverterWatchers Makers(EthLibOptions options, std::size_t maxMasters) {
        CModbusWork::ConverterWatchers makers;
        makers.ethernet =
            [this, make = CEthernetConverterWatcher::Maker(std::move(options), maxMasters)] {
                auto w = make();
                watcher = static_cast<CEthernetConverterWatcher*>(w.get());
                return w;
            };
        return makers;
    }
};

// Threads of this process.
inline int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Whether the process gets back to at most `threads` threads. A thread whose
// join has returned can stay listed for a moment while the kernel finishes its
// exit, on a loaded machine for a while: when the first count was taken (so
// the process may end with fewer) as much as when the last one is.
inline bool ThreadsBackTo(int threads) {
    return WaitUntil([&] { return ThreadCount() <= threads; });
}

}  // namespace ethtest
