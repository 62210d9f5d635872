// Test support of the facade over a simulated line in-process: the USB-RS485
// converter of the device operations' tests, whose master drives a SimLine
// through an in-process port on the suite's clock (a virtual one makes the
// protocols' long windows pass at once).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "DeviceOperationsSupport.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/works/ModbusWork.h"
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

// A started facade with the USB-RS485 work and one converter over `line`, on
// the virtual clock.
class SimFacadeTest : public ::testing::Test {
protected:
    explicit SimFacadeTest(velkor::sim::LineSettings settings = {115200, 1}) : line(settings) {}

    void SetUp() override {
        ASSERT_EQ(facade.Start(), 0);
        ASSERT_EQ(facade.AddWork(DeviceTypes::UsbRs485), 0);
        converter = watcher->Plug(master, line);
        ASSERT_NE(converter, nullptr);
        ASSERT_EQ(facade.OpenMaster(master), 0);
        Log();
    }

    // A whole firmware update takes about ten seconds on an idle machine
    // under the sanitizers: the limit leaves room for a loaded one.
    bool WaitIdle() {
        return WaitUntil(
            [&] {
                std::uint8_t state = 0;
                return facade.GetProcessState(master, state) == 0 && state == ProcessState::Idle;
            },
            std::chrono::minutes(3));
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

    std::string MasterName() { return converter->GetDisplayName(); }

    // Devices as this line holds them.
    LineDevice OnLine(const DeviceIdentity& device) const { return {master, device}; }
    std::vector<LineDevice> OnLine(const std::vector<DeviceIdentity>& devices) const {
        std::vector<LineDevice> entries;
        for (const DeviceIdentity& device : devices)
            entries.push_back(OnLine(device));
        return entries;
    }

    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock scoped{clock};
    velkor::sim::SimLine line;
    devops_test::SimWatcher* watcher = nullptr;
    devops_test::SimLineMaster* converter = nullptr;
    CModbusWork facade{{{}, [this] {
                            auto w = std::make_unique<devops_test::SimWatcher>();
                            watcher = w.get();
                            return w;
                        }}};
    const DeviceIdentity master{DeviceTypes::UsbRs485, 0x51};
};

}  // namespace simworks
