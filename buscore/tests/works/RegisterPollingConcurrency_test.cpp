// The register store under the threads that meet in it: the bridge reading
// values and emptying the store, the user interface restarting and stopping
// the reading process (each start replaces the store, each stop deletes it),
// another caller changing the blocks, and the worker polling. Also run under
// ThreadSanitizer; AddressSanitizer sees any getter that reaches a deleted store.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SimLineWorks.h"
#include "buscore/config/ImageBuilder.h"

namespace simworks {
namespace {

using modbus::registers::RegisterRef;
using velkor::sim::LiveRegisters;
using velkor::sim::SimDevice;

class PollingConcurrency : public SimFacadeTest {
protected:
    void SetUp() override {
        SimDevice d(11, 0xA, {3});
        d.configuration = ImageBuilder().Identification(11, 0xA, 0, 3).PadTo(80).Configuration();
        d.live = {{100, LiveRegisters::Kind::Counter, 4, 1, 0}};
        ASSERT_EQ(line.AddDevice(std::move(d)), 0);
        SimFacadeTest::SetUp();
    }
};

TEST_F(PollingConcurrency, GettersNeverMeetADeletedStore) {
    constexpr int kRounds = 40;
    const std::uint32_t block = 100 | 4u << 16;
    std::atomic<bool> done{false};
    std::atomic<long> values{0};

    std::thread bridge([&] {
        const RegisterRef ref{100, 4, 0, 3};
        for (long i = 0; !done.load(); ++i) {
            std::uint64_t u64 = 0;
            std::string text;
            velkor::platform::FILETIME time;
            if (facade.GetRegisterUInt64(master, ref, u64) == 0)
                values.fetch_add(1);
            facade.GetRegisterText(master, ref, text);
            facade.GetRegisterTime(master, ref, time);
            if (i % 16 == 0)
                facade.ClearRegisterValues(master);
        }
    });
    std::thread blocks([&] {
        for (long i = 0; !done.load(); ++i) {
            facade.AddPolledRegister(master, 3, block, 1);
            if (i % 8 == 0)
                facade.ClearPolledRegisters(master);
            std::this_thread::yield();
        }
    });

    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(facade.StartRegisterReading(master), 0);
        facade.AddPolledRegister(master, 3, block, 1);
        // Until a value came through (or a short while), then stop or restart.
        WaitUntil(
            [&] {
                std::uint64_t v = 0;
                return facade.GetRegisterUInt64(master, {100, 4, 0, 3}, v) == 0;
            },
            std::chrono::milliseconds(200));
        if (round % 2 == 0)
            facade.InterruptProcess(master);
    }
    done.store(true);
    bridge.join();
    blocks.join();
    EXPECT_GT(values.load(), 0);
}

}  // namespace
}  // namespace simworks
