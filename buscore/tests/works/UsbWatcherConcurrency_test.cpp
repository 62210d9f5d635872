// The USB converter watcher creating and deleting masters while the facade's
// callers run operations on them: converters are plugged in and pulled out
// from one thread, two callers open, search, query and close whatever masters
// exist. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../masters/UsbSimSupport.h"
#include "buscore/works/ModbusWork.h"
#include "buscore/works/UsbConverterWatcher.h"
#include "velkor/testing/Wait.h"

namespace {

using namespace std::chrono_literals;
namespace simftdi = velkor::sim::ftdi;

// Runs the facade with only a USB converter watcher and works 8 and 6 for two seconds, while one
// thread attaches and detaches simulated USB-RS485 and USB-CAN converters and two callers list
// whatever masters exist and run operations on each. Masters can vanish between listing and use,
// so results are ignored; the test checks that nothing crashes or races. The searcher leaves
// masters open and searching, while the closer closes each one. Afterwards the simulator is reset,
// and the test waits for the watcher to delete every master before Stop.
class UsbWatcherConcurrencyTest : public usb_test::SimFtdiTest {};

TEST_F(UsbWatcherConcurrencyTest, MastersComeAndGoUnderRoutedOperations) {
    // The empty first maker means no Ethernet watcher, so only USB converters ever get masters.
    CModbusWork facade{CModbusWork::ConverterWatchers{
        {}, [] { return std::make_unique<CUsbConverterWatcher>(5.0); }}};
    ASSERT_EQ(facade.Start(), 0);
    ASSERT_EQ(facade.AddWork(8), 0);
    ASSERT_EQ(facade.AddWork(6), 0);

    const auto until = std::chrono::steady_clock::now() + 2s;
    const auto running = [&] { return std::chrono::steady_clock::now() < until; };
    std::atomic<int> created{0};

    std::thread plugger([&] {
        const std::string line = usb_test::Line("115200", "none", {1});
        for (int round = 0; running(); ++round) {
            // Serials cycle 50–52 and 60–61, and CAN is detached only on odd rounds, so round 2
            // attaches 60 while round 0's 60 is still present.
            const std::string rs = std::to_string(50 + round % 3);
            const std::string can = std::to_string(60 + round % 2);
            if (simftdi::Attach({VELKOR_FTDI_SIM_RS485, rs, "KivN106", 115200, line, 0}).empty())
                ++created;
            simftdi::Attach({VELKOR_FTDI_SIM_CAN, can, "KivN104", 0, line, 0});
            std::this_thread::sleep_for(8ms);
            VelkorFtdiSim_Detach(rs.c_str());
            if (round % 2 == 1)
                VelkorFtdiSim_Detach(can.c_str());
            std::this_thread::sleep_for(4ms);
        }
    });
    const auto caller = [&](bool search) {
        while (running()) {
            std::vector<DeviceIdentity> masters;
            std::uint32_t count = 0;
            facade.GetMasters(masters, count);
            for (const DeviceIdentity& m : masters) {
                facade.OpenMaster(m);
                if (search)
                    facade.StartSlaveSearch(m);
                std::vector<DeviceIdentity> slaves;
                facade.GetSlaves(m, slaves);
                std::uint8_t value = 0;
                facade.IsMasterActive(m, value);
                facade.GetProcessState(m, value);
                std::int32_t baud = 0;
                // A master's own identity answers device queries as the line device {line, line}.
                facade.GetDeviceBaudRate({m, m}, baud);
                facade.HasMaster(m);
                if (!search)
                    facade.CloseMaster(m);
            }
            std::vector<LogEntry> log;
            facade.TakeLog(log);
            std::this_thread::sleep_for(1ms);
        }
    };
    std::thread searcher(caller, true);
    std::thread closer(caller, false);
    plugger.join();
    searcher.join();
    closer.join();
    EXPECT_GT(created.load(), 0);

    VelkorFtdiSim_Reset();
    ASSERT_TRUE(velkor::testing::WaitUntil(
        [&] {
            // Starting at 1 means a result that left n unchanged cannot pass as zero masters.
            std::uint32_t n = 1;
            return facade.GetMasterCount(n) == 0 && n == 0;
        },
        10s));
    EXPECT_EQ(facade.Stop(), 0);
}

}  // namespace
