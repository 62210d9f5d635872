// The network library's thread makes and deletes the masters of converters
// that come and go while the user interface's thread routes operations to
// them, opens and closes them, searches their lines and switches the
// connection types. Run under ThreadSanitizer too: no data race, no lock-order
// inversion, no call into a deleted master, nothing left running.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EthernetWorksSupport.h"
#include "buscore/records/ResultCodes.h"

namespace {

using namespace velkor::sim;
using ethtest::EthernetFacade;
using ethtest::WaitUntil;

// Number of vanish-and-return cycles. Even cycles use the raw converter and odd ones the CAN
// converter, so with 5 the raw one goes three times and the CAN one twice.
constexpr int kAppearances = 5;

// Results an operation may give while its master comes and goes.
bool Expected(int result) {
    // An operation that races with its master's deletion may find the master absent, inactive or
    // without a running process rather than Done. Any code outside these six counts as unexpected.
    return result == Result::Done || result == Result::SameStateOrAbsent ||
           result == Result::NoSuchObject || result == Result::MasterInactive ||
           result == Result::NoProcess || result == Result::NotStarted;
}

TEST(EthernetConcurrency, MastersComeAndGoWhileOperationsAreRouted) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        const int threads = ethtest::ThreadCount();
        EthLibOptions options = nettest::LoopbackOptions();
        // Short presence, probe and housekeeping times let a hidden converter lose its master, and
        // a shown one regain it, within each WaitUntil.
        options.timings.presenceMs = 300;
        options.timings.probeMs = 60;
        options.timings.housekeepingMs = 50;
        KdcpConverterOptions canOptions =
            ethtest::Converter({0x2530, 25, 0}, "127.0.0.2", LineFraming::EthernetCan,
                               ethtest::Line({"1:25:0x2530:64", "2:11:0x31:64"}));
        canOptions.silenceExceptionMs = 1;
        canOptions.pace = false;
        KdcpConverterOptions rawOptions =
            ethtest::Converter({0x4630, 46, 0}, "127.0.0.3", LineFraming::RawRtu,
                               ethtest::Line({"1:12:0x32:64", "2:13:0x33:64"}));
        rawOptions.pace = false;
        {
            // The inner block destroys the simulators and the facade before the thread count is
            // checked after it.
            KdcpConverterSim can(canOptions), raw(rawOptions);
            ASSERT_TRUE(nettest::Started(can));
            ASSERT_TRUE(nettest::Started(raw));
            EthernetFacade f(options);
            ASSERT_EQ(f.facade.Start(), 0);
            ASSERT_EQ(f.facade.AddWork(25), 0);
            ASSERT_EQ(f.facade.AddWork(46), 0);
            ASSERT_TRUE(f.WaitMasters({{25, 0x2530}, {46, 0x4630}}));

            // The converters vanish and come back: the library's thread deletes
            // and makes their masters.
            std::atomic<bool> done{false};
            std::atomic<int> missed{0};
            std::atomic<int> appeared{0};
            std::thread network([&] {
                for (int i = 0; i < kAppearances; ++i) {
                    KdcpConverterSim& sim = i % 2 == 0 ? raw : can;
                    const DeviceIdentity master{static_cast<std::int32_t>(sim.Id().type),
                                                sim.Id().serial};
                    sim.SetPresent(false);
                    // HasMaster gives 0 while the master exists. The thread first waits for
                    // nonzero after hiding the converter, then for 0 after showing it. Each wait
                    // that fails adds one to missed.
                    missed += WaitUntil([&] { return f.facade.HasMaster(master) != 0; }) ? 0 : 1;
                    sim.SetPresent(true);
                    missed += WaitUntil([&] { return f.facade.HasMaster(master) == 0; }) ? 0 : 1;
                    // Counts finished cycles; the main loop reads it to time the one type switch.
                    appeared = i + 1;
                }
                done = true;
            });

            int unexpected = 0;
            bool switched = false;
            long routed = 0;
            // The loop runs until the network thread sets done. It rereads f.Masters() each round,
            // so masters made or deleted meanwhile are taken up.
            for (int round = 0; !done.load(); ++round) {
                for (const auto& m : f.Masters()) {
                    // Addresses run from 3 to 62, e.g. round 61 selects 4. CloseMaster runs only
                    // every fourth round, so in the other rounds the master stays open between
                    // operations.
                    const int results[] = {
                        f.facade.OpenMaster(m),
                        f.facade.StartSlaveSearch(m),
                        f.facade.SelectAddress(m, 3 + round % 60, false),
                        f.facade.InterruptProcess(m),
                        round % 4 == 0 ? f.facade.CloseMaster(m) : 0,
                    };
                    for (int r : results)
                        unexpected += Expected(r) ? 0 : 1;
                    std::string text;
                    std::uint8_t flag = 0;
                    std::vector<DeviceIdentity> slaves;
                    unexpected += Expected(f.facade.GetLinkText(m, text)) ? 0 : 1;
                    unexpected += Expected(f.facade.IsMasterActive(m, flag)) ? 0 : 1;
                    unexpected += Expected(f.facade.GetSlaves(m, slaves)) ? 0 : 1;
                    // These results are not checked: the slave list can be out of date by the time
                    // each device is read.
                    for (const auto& s : slaves) {
                        ConfigurationImage image;
                        f.facade.GetDeviceConfiguration({m, s}, image);
                    }
                    // Eight calls per master: the five in results and the three getters checked
                    // above.
                    routed += 8;
                }
                f.LogTexts();
                // Once, half-way, the Ethernet-CAN type is switched off and on.
                if (!switched && appeared.load() == kAppearances / 2) {
                    EXPECT_EQ(f.facade.RemoveWork(25), 0);
                    EXPECT_EQ(f.facade.AddWork(25), 0);
                    switched = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // Joining first fixes missed and leaves no master changing while the results are
            // checked and the facade stops.
            network.join();
            EXPECT_EQ(missed, 0) << "every converter went and came back with its master";
            EXPECT_EQ(unexpected, 0);
            EXPECT_GT(routed, 0);
            ASSERT_EQ(f.facade.Stop(), 0);
        }
        // The thread count must return to its value from before the block.
        EXPECT_TRUE(ethtest::ThreadsBackTo(threads))
            << "no thread is left";
    });
}

}  // namespace
