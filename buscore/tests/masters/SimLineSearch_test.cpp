// A whole device search through the simulated RS-485 line, and a line that
// never falls silent, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "TestMasters.h"
#include "buscore/config/ImageBuilder.h"
#include "sim/nxxx/SimInProcessPort.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/platform/clock.h"

namespace {

using test::LogTexts;
using test::TestRs485Master;
using test::WaitUntil;
using velkor::platform::ScopedClock;
using velkor::platform::VirtualClock;
using velkor::sim::SimDevice;
using velkor::sim::SimInProcessPort;
using velkor::sim::SimLine;

class SimPortLink : public IByteLink {
public:
    explicit SimPortLink(SimInProcessPort& port) : port_(port) {}
    int Write(const std::uint8_t* data, std::size_t n) override { return port_.Write(data, n); }
    int Available() override { return port_.Available(); }
    int Read(std::uint8_t* data, std::size_t n) override { return port_.Read(data, n); }

private:
    SimInProcessPort& port_;
};

SimDevice Sensor(std::int32_t type, std::uint64_t serial, std::uint8_t address, bool named) {
    SimDevice d(type, serial, {address});
    ImageBuilder b;
    b.Identification(type, serial, 1700000000, address).Rs485Interface(19200, 1).Channel("T1");
    if (named)
        b.Name("датчик");
    d.configuration = b.PadTo(300).Configuration();
    d.version.board = "board";
    return d;
}

TEST(SimLineSearch, FindsEveryDeviceOnTheLine) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    SimLine line({19200, 1});
    ASSERT_EQ(line.AddDevice(Sensor(11, 0x1A2B, 3, true)), 0);
    ASSERT_EQ(line.AddDevice(Sensor(20, 0x42, 40, false)), 0);
    SimDevice broken = Sensor(14, 0x7, 9, false);
    broken.faults.corruptCrc = true;
    ASSERT_EQ(line.AddDevice(std::move(broken)), 0);

    SimInProcessPort port(line);
    SimPortLink link(port);
    {
        TestRs485Master master(link, 3, 19200);
        master.Start();
        master.Open();
        ASSERT_EQ(master.StartSlaveSearch(), 0);
        ASSERT_TRUE(WaitUntil([&] { return master.GetProcessState() == ProcessState::Idle; }));

        const auto slaves = master.CopySlaves();
        ASSERT_EQ(slaves.size(), 2u);
        const CModbusSlave& named = slaves.at({11, 0x1A2B});
        std::vector<std::uint8_t> addresses;
        named.GetBusAddresses(addresses);
        EXPECT_EQ(addresses, (std::vector<std::uint8_t>{3, 4}));
        EXPECT_EQ(named.GetBuildTime(), 1700000000);
        EXPECT_STREQ(named.GetVersionInfo().boardName, "board");
        EXPECT_EQ(named.Configuration().size(), 300u);
        EXPECT_EQ(slaves.at({20, 0x42}).GetFirstAddress(), 40);

        const auto log = LogTexts(master);
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 3],
                  "Мастер COM3: окончание поиска слейвов, найдено устройств: 2");
        EXPECT_EQ(log[log.size() - 2],
                  "Мастер COM3: найдено устройство с адресом 3: Kiv N109i № 1a2b");
        EXPECT_EQ(log.back(), "Мастер COM3: найдено устройство с адресом 40: Kiv N114 № 42");
    }
}

// A master whose exchange runs with the test's package manager, so that the
// test sees what the exchange kept of the bytes it received.
class ExchangeProbe : public TestRs485Master {
public:
    ExchangeProbe(IByteLink& link, std::uint32_t baud)
        : TestRs485Master(link, 7, baud), link_(link) {
        ArmWithoutWorker();
    }
    int Run(CPackageManager& manager, const ExchangePackage& request, ExchangePackage& answer,
            modbus::diagnostic::CExchangeInfo& info) {
        return ExchangeOverLink(link_, manager, request, answer, info);
    }

private:
    IByteLink& link_;
};

TEST(SimLineExchange, ABabblingDeviceIsCutOffAtTheHardLimit) {
    // A device that sends garbage without a pause keeps the line from falling
    // silent. The exchange ends anyway once the answer time-out, the silence
    // limit and the line time of the largest frame (at most 3 s) have passed
    // after the transmission, with -2, keeping no more than the largest frame.
    struct Case {
        std::uint32_t baud;
        std::uint32_t answerTimeout;
        double transmitMs;  // of the 8-byte request, before listening starts
        double hardLimitMs;
    };
    const Case cases[] = {
        {19200, 0, 7, 52 + 1180},
        {19200, 1000, 7, 1000 + 52 + 1180},
        {230400, 0, 2, 52 + 100},
        {2400, 0, 53, 66 + 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        SCOPED_TRACE(c.answerTimeout);
        VirtualClock clock;
        ScopedClock scoped(clock);
        SimLine line({c.baud, 1});
        const double charMs = 11 * 1000.0 / c.baud;
        SimDevice babbler(11, 0x5, {5});
        // Garbage for a second longer than the exchange may listen.
        babbler.faults.garbageBytes =
            static_cast<std::size_t>((c.transmitMs + c.hardLimitMs + 1000) / charMs);
        ASSERT_EQ(line.AddDevice(std::move(babbler)), 0);
        SimInProcessPort port(line);
        SimPortLink link(port);
        ExchangeProbe master(link, c.baud);

        ExchangePackage request;
        request.kind = 3;
        request.address = 5;
        request.function = 3;
        request.count = 10;
        request.answerTimeout = c.answerTimeout;
        CPackageManagerRS485RTU manager;
        ExchangePackage answer;
        modbus::diagnostic::CExchangeInfo info;
        const auto start = clock.SteadyNow();
        EXPECT_EQ(master.Run(manager, request, answer, info), ExchangeResult::InvalidAnswer);
        const double took =
            std::chrono::duration<double, std::milli>(clock.SteadyNow() - start).count();

        EXPECT_EQ(answer.kind, 0);
        EXPECT_EQ(info.ExchangeResult(), ExchangeResult::InvalidAnswer);
        EXPECT_GE(took, c.transmitMs + c.hardLimitMs);
        EXPECT_LE(took, c.transmitMs + c.hardLimitMs + 2);
        EXPECT_EQ(manager.ReceivedCount(),
                  std::min<std::size_t>(info.BytesReceived(), CPackageManager::kMaxFrameSize));
        EXPECT_GT(port.InFlight(), 0u);  // the device was still sending
    }
}

}  // namespace
