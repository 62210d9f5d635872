// The facade under the threads that meet in it: the user interface issuing
// commands and switching connection types, a bridge thread issuing routed
// queries, and a watcher whose converters come and go. Run under
// ThreadSanitizer too: no data race, no lock-order inversion, no call into a
// deleted master.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "WorksTestSupport.h"

namespace works_test {
namespace {

constexpr int kCommandRounds = 120;

bool Listed(const std::vector<DeviceIdentity>& masters, std::uint32_t count) {
    if (count != masters.size())
        return false;
    for (std::size_t i = 0; i < masters.size(); ++i) {
        const auto type = masters[i].type;
        if (type != 6 && type != 8 && type != 46)
            return false;
        if (i > 0 && !(masters[i - 1] < masters[i]))
            return false;
    }
    return true;
}

TEST(FacadeConcurrency, CommandsQueriesAndConvertersAtOnce) {
    ConverterHub hub;
    CModbusWork facade(hub.Makers());
    ASSERT_EQ(facade.Start(), 0);
    ASSERT_EQ(facade.AddWork(8), 0);
    ASSERT_EQ(facade.AddWork(6), 0);

    std::atomic<bool> done{false};
    std::atomic<int> badLists{0};
    std::atomic<long> answered{0};
    std::atomic<int> watcherRounds{0};

    // Converters plugged in and pulled out, as the USB watcher's polls find them.
    std::thread watcher([&] {
        for (std::uint64_t round = 0; !done.load(); ++round) {
            const std::uint64_t serial = 1 + round % 4;
            hub.Plug({8, serial}, {{2, Sensor(11, 0x100 + serial, 2)}});
            hub.Plug({6, serial});
            hub.Plug({46, serial});  // refused while the work is not there
            if (round % 3 == 0) {
                hub.Unplug({8, 1 + (round + 2) % 4});
                hub.Unplug({6, 1 + (round + 1) % 4});
            }
            watcherRounds.fetch_add(1);
            std::this_thread::yield();
        }
    });

    // The bridge: routed queries on whatever masters the list shows.
    std::thread bridge([&] {
        std::vector<DeviceIdentity> masters, slaves;
        std::string text;
        DeviceVersionInfo version;
        while (!done.load()) {
            std::uint32_t count = 0;
            if (facade.GetMasters(masters, count) != 0 || !Listed(masters, count))
                badLists.fetch_add(1);
            for (const auto& m : masters) {
                std::uint8_t flag = 0;
                if (facade.HasMaster(m) == 0)
                    answered.fetch_add(1);
                facade.IsMasterActive(m, flag);
                facade.GetProcessState(m, flag);
                facade.GetLinkText(m, text);
                facade.GetSlaves(m, slaves);
                for (const auto& s : slaves)
                    facade.GetDeviceVersion({m, s}, version);
                if (m.type == 8)
                    facade.OpenMaster(m);  // under the watcher's lock
            }
            std::uint32_t percent = 0;
            facade.GetProgress(percent);
        }
    });

    // The user interface: commands, logs, and a type switched off and on.
    std::vector<LogEntry> log;
    for (int round = 0; round < kCommandRounds; ++round) {
        // In step with the watcher, so that every round meets new converters.
        if (!WaitUntil([&] { return watcherRounds.load() > round; })) {
            ADD_FAILURE() << "the watcher stalled at round " << round;
            break;
        }
        std::vector<DeviceIdentity> masters;
        std::uint32_t count = 0;
        facade.GetMasters(masters, count);
        for (const auto& m : masters) {
            switch ((round + m.serial) % 4) {
                case 0:
                    facade.OpenMaster(m);
                    facade.StartSlaveSearch(m);
                    break;
                case 1:
                    facade.InterruptProcess(m);
                    break;
                case 2:
                    facade.CloseMaster(m);
                    break;
                default:
                    facade.SelectAddress(m, 3, false);
                    break;
            }
        }
        facade.TakeLog(log);
        if (round % 10 == 3)
            facade.RemoveWork(round % 20 == 3 ? 6 : 46);
        if (round % 10 == 7)
            facade.AddWork(round % 20 == 7 ? 6 : 46);
    }
    done.store(true);
    watcher.join();
    bridge.join();

    EXPECT_EQ(badLists.load(), 0);
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(facade.Stop(), 0);
    EXPECT_EQ(AliveMasters::DeadCalls().load(), 0);
}

}  // namespace
}  // namespace works_test
