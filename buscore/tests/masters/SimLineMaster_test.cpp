// A master through the simulated RS-485 line on the virtual clock: a whole
// device search, the timing of the worker's cycle, and a line that never
// falls silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <utility>

#include "SimPortLink.h"
#include "TestMasters.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/modules/ModbusFunctionModule.h"
#include "buscore/modules/ModuleKinds.h"
#include "sim/nxxx/SimInProcessPort.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/platform/clock.h"

namespace {

using namespace std::chrono_literals;
using test::LogTexts;
using test::TestRs485Master;
using test::WaitUntil;
using velkor::platform::ScopedClock;
using velkor::platform::SteadyMilliseconds;
using velkor::platform::VirtualClock;
using velkor::sim::SimDevice;
using velkor::sim::SimInProcessPort;
using velkor::sim::SimLine;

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
    SimPortLink link(port, PortWait::UntilArrival);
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
        ASSERT_GE(log.size(), 5u);
        // The search says why address 9 gave nothing, and which addresses were silent.
        EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end()),
                  (std::vector<std::string>{
                      "Мастер COM3: окончание поиска слейвов, найдено устройств: 2",
                      "Мастер COM3: найдено устройство с адресом 3: Kiv N109i № 1a2b",
                      "Мастер COM3: поиск: адрес 9, функция 69: неполный или неверный ответ "
                      "(получено байт: 25, результат декодера -6)",
                      "Мастер COM3: найдено устройство с адресом 40: Kiv N114 № 42",
                      "Мастер COM3: поиск: без ответа адреса 1, 2, 4-8, 10-39, 41-63",
                  }));
    }
}

// Notes the virtual time at which each request goes out.
class TimedLink : public SimPortLink {
public:
    explicit TimedLink(SimInProcessPort& port) : SimPortLink(port, PortWait::UntilArrival) {}
    int Write(const std::uint8_t* data, std::size_t n) override {
        {
            std::lock_guard lock(mutex_);
            writes_.push_back(SteadyMilliseconds());
        }
        return SimPortLink::Write(data, n);
    }
    std::vector<double> TakeWrites() {
        std::lock_guard lock(mutex_);
        return std::exchange(writes_, {});
    }

private:
    std::mutex mutex_;
    std::vector<double> writes_;
};

// What a timed module saw, in virtual ms.
struct Timeline {
    std::mutex mutex;
    double firstAsked = -1;       // the worker first asked for a request
    std::vector<double> fills;    // each request asked for (after the gate)
    std::vector<double> handled;  // each answer handled
    std::vector<std::uint8_t> kinds;
    // Holds the first request until the starter has returned, so that from then
    // on only the worker moves the clock.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
};

// Reads register 0 of each given address once; may ask for one local pause first.
class TimedReader : public CModbusFunctionModule {
public:
    TimedReader(Timeline& timeline, const std::vector<std::uint8_t>& addresses, std::int32_t pause,
                bool localPauseFirst)
        : timeline_(timeline), localPause_(localPauseFirst) {
        kind_ = ModuleKind::ErrorReader;
        for (std::uint8_t a = 1; a <= 63; ++a)
            SetAddressSelected(a,
                               std::find(addresses.begin(), addresses.end(), a) != addresses.end());
        SetPause(pause);
        Start();
    }
    int FillRequest(ExchangePackage& package) override {
        {
            std::lock_guard lock(timeline_.mutex);
            if (timeline_.firstAsked < 0)
                timeline_.firstAsked = SteadyMilliseconds();
        }
        timeline_.opened.wait_for(30s);
        {
            std::lock_guard lock(timeline_.mutex);
            timeline_.fills.push_back(SteadyMilliseconds());
        }
        if (localPause_) {
            localPause_ = false;
            CFunctionModule::FillRequest(package);
            package.kind = ModuleKind::LocalPause;
            return 0;
        }
        return CModbusFunctionModule::FillRequest(package);
    }
    void OnResponse(const ExchangePackage& answer) override {
        if (answer.kind != ModuleKind::LocalPause)
            NextAddress();
        CFunctionModule::OnResponse(answer);
        std::lock_guard lock(timeline_.mutex);
        timeline_.handled.push_back(SteadyMilliseconds());
        timeline_.kinds.push_back(answer.kind);
    }
    void BeginDevice() override {
        function_ = 3;
        register_ = 0;
        count_ = 1;
    }
    void EndDevice() override {}
    void FillSlave(CModbusSlave&) override {}
    void ApplyResult(CModbusDevice&) override {}

private:
    Timeline& timeline_;
    bool localPause_;
};

class MasterTiming : public ::testing::Test {
protected:
    MasterTiming() {
        for (std::uint8_t a = 1; a <= 3; ++a)
            EXPECT_EQ(line_.AddDevice(Sensor(11, a, a, false)), 0);
        master_.Start();
        master_.Open();
    }

    // Runs the reader to its end; returns the virtual time at which it was started.
    double Run(Timeline& timeline, const std::vector<std::uint8_t>& addresses, std::int32_t pause,
               bool localPauseFirst) {
        CModbusMaster::ProcessStart start;
        start.startText = ": начало чтения лога ошибок";
        start.create = [&](const std::vector<CModbusDevice*>&,
                           std::unique_ptr<CFunctionModule>& m) {
            m = std::make_unique<TimedReader>(timeline, addresses, pause, localPauseFirst);
            return 0;
        };
        const double started = SteadyMilliseconds();
        EXPECT_EQ(master_.StartProcess(start), 0);
        timeline.gate.set_value();
        EXPECT_TRUE(WaitUntil([&] { return master_.GetProcessState() == ProcessState::Idle; }));
        return started;
    }

    VirtualClock clock_;
    ScopedClock scoped_{clock_};
    SimLine line_{{19200, 1}};
    SimInProcessPort port_{line_};
    TimedLink link_{port_};
    TestRs485Master master_{link_, 3, 19200};
};

// Each request leaves the pause after the previous answer was handled, plus the
// worker's millisecond between exchanges; a negative pause counts as none.
TEST_F(MasterTiming, RequestsLeaveThePauseAfterTheLastAnswer) {
    for (const std::int32_t pause : {200, 0, -5}) {
        SCOPED_TRACE(pause);
        Timeline timeline;
        const double started = Run(timeline, {1, 2, 3}, pause, false);
        const auto writes = link_.TakeWrites();
        std::lock_guard lock(timeline.mutex);
        ASSERT_EQ(writes.size(), 3u);
        ASSERT_EQ(timeline.handled.size(), 3u);
        EXPECT_EQ(timeline.kinds, (std::vector<std::uint8_t>{3, 3, 3}));
        // The first request no earlier than 100 ms after the process started
        // (instants are doubles of milliseconds: their difference may miss the
        // exact figure in the last bits, here as below).
        EXPECT_GE(timeline.firstAsked - started, 100.0 - 1e-6);
        const double slept = std::max(pause, 0);
        EXPECT_NEAR(writes[0] - timeline.fills[0], slept, 1e-6);
        EXPECT_NEAR(writes[1] - timeline.handled[0], slept + 1, 1e-6);
        EXPECT_NEAR(writes[2] - timeline.handled[1], slept + 1, 1e-6);
    }
}

// A local pause takes 20 ms, sends nothing and comes back as its own answer;
// the next request follows at once.
TEST_F(MasterTiming, ALocalPauseTakesTwentyMilliseconds) {
    Timeline timeline;
    Run(timeline, {2}, 0, true);
    const auto writes = link_.TakeWrites();
    std::lock_guard lock(timeline.mutex);
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(timeline.fills.size(), 3u);  // the pause, the read, the end
    EXPECT_EQ(timeline.kinds, (std::vector<std::uint8_t>{ModuleKind::LocalPause, 3}));
    EXPECT_NEAR(timeline.handled[0] - timeline.fills[0], 20.0, 1e-6);
    EXPECT_EQ(timeline.fills[1], timeline.handled[0]);
    EXPECT_EQ(writes[0], timeline.fills[1]);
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

ExchangePackage ReadRequest(std::uint8_t address, std::uint16_t count, std::uint32_t timeout = 0) {
    ExchangePackage request;
    request.kind = 3;
    request.address = address;
    request.function = 3;
    request.count = count;
    request.answerTimeout = timeout;
    return request;
}

double MsSince(VirtualClock& clock, std::chrono::nanoseconds start) {
    return std::chrono::duration<double, std::milli>(clock.SteadyNow() - start).count();
}

TEST(SimLineExchange, ABabblingDeviceIsCutOffAtTheHardLimit) {
    // A device that sends garbage without a pause keeps the line from falling
    // silent. The exchange stops taking bytes once the answer time-out, the
    // silence limit and the line time of the largest frame at the line's rate
    // have passed after the transmission, ends with -2 and keeps no more than
    // the largest frame. What the device still sends is read away until the
    // line falls silent, for at most another largest frame, so that it never
    // reaches the next exchange.
    struct Case {
        std::uint32_t baud;
        std::uint32_t answerTimeout;
        double transmitMs;  // of the 8-byte request, before listening starts
        double silenceMs;   // the silence limit
        double largestMs;   // line time of the largest frame
        bool stops;         // falls silent half a largest frame after the cut
    };
    const Case cases[] = {
        {600, 0, 211, 114, 37776, false}, {2400, 0, 53, 66, 9444, true},
        {19200, 0, 7, 52, 1180, true},    {19200, 1000, 7, 52, 1180, false},
        {230400, 0, 2, 52, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        SCOPED_TRACE(c.answerTimeout);
        SCOPED_TRACE(c.stops ? "falls silent after the cut" : "never falls silent");
        VirtualClock clock;
        ScopedClock scoped(clock);
        SimLine line({c.baud, 1});
        const double charMs = 11 * 1000.0 / c.baud;
        const double hardLimitMs = c.answerTimeout + c.silenceMs + c.largestMs;
        // Garbage from 1 ms after the request's end (the device's delay).
        const double firstByteMs = 8 * charMs + 1;
        const double babbleMs =
            c.transmitMs + hardLimitMs + (c.stops ? c.largestMs / 2 : c.largestMs + 1000);
        SimDevice babbler(11, 0x5, {5});
        babbler.faults.garbageBytes = static_cast<std::size_t>(babbleMs / charMs);
        babbler.faults.remaining = 1;
        ASSERT_EQ(line.AddDevice(std::move(babbler)), 0);
        ASSERT_EQ(line.AddDevice(Sensor(11, 0x6, 6, false)), 0);
        SimInProcessPort port(line);
        SimPortLink link(port, PortWait::UntilArrival);
        ExchangeProbe master(link, c.baud);

        CPackageManagerRS485RTU manager;
        ExchangePackage answer;
        modbus::diagnostic::CExchangeInfo info;
        const auto start = clock.SteadyNow();
        EXPECT_EQ(master.Run(manager, ReadRequest(5, 10, c.answerTimeout), answer, info),
                  ExchangeResult::InvalidAnswer);
        const double took = MsSince(clock, start);
        EXPECT_EQ(answer.kind, 0);
        EXPECT_EQ(info.ExchangeResult(), ExchangeResult::InvalidAnswer);
        // The bytes taken are those that came before the hard limit (to
        // within the poller's millisecond).
        const double takenMs = c.transmitMs + hardLimitMs - firstByteMs;
        EXPECT_NEAR(info.BytesReceived(), takenMs / charMs, 1 + 1 / charMs);
        EXPECT_EQ(manager.ReceivedCount(),
                  std::min<std::size_t>(info.BytesReceived(), CPackageManager::kMaxFrameSize));

        if (!c.stops) {
            EXPECT_GE(took, c.transmitMs + hardLimitMs + c.largestMs);
            EXPECT_LE(took, c.transmitMs + hardLimitMs + c.largestMs + 2 + charMs);
            EXPECT_GT(port.InFlight(), 0u);  // the device was still sending
            continue;
        }
        // Drained until the silence limit passed after the last byte; the next
        // exchange starts on a clean line.
        const double lastByteMs = firstByteMs + babbleMs - std::fmod(babbleMs, charMs);
        EXPECT_GT(took, lastByteMs + c.silenceMs);
        EXPECT_LE(took, lastByteMs + c.silenceMs + 2 + charMs);
        EXPECT_EQ(port.InFlight(), 0u);
        CPackageManagerRS485RTU next;
        EXPECT_EQ(master.Run(next, ReadRequest(6, 4), answer, info), ExchangeResult::Answered);
        EXPECT_EQ(info.BytesReceived(), 13u);
    }
}

TEST(SimLineExchange, ALargeAnswerOnASlowLineArrivesWhole) {
    // 245 bytes take 4.5 s at 600 baud, far longer than the silence limit:
    // only the silence between bytes counts, and the hard limit leaves room
    // for the largest frame.
    for (const std::uint32_t baud : {600u, 1200u}) {
        SCOPED_TRACE(baud);
        VirtualClock clock;
        ScopedClock scoped(clock);
        SimLine line({baud, 1});
        ASSERT_EQ(line.AddDevice(Sensor(11, 0x6, 6, false)), 0);
        SimInProcessPort port(line);
        SimPortLink link(port, PortWait::UntilArrival);
        ExchangeProbe master(link, baud);
        CPackageManagerRS485RTU manager;
        ExchangePackage answer;
        modbus::diagnostic::CExchangeInfo info;
        const auto start = clock.SteadyNow();
        ASSERT_EQ(master.Run(manager, ReadRequest(6, 120), answer, info), ExchangeResult::Answered);
        EXPECT_EQ(answer.dataLength, 240);
        EXPECT_EQ(info.BytesReceived(), 245u);
        EXPECT_GT(MsSince(clock, start), 245 * 11 * 1000.0 / baud);
        // The next exchange starts on a clean line.
        ASSERT_EQ(master.Run(manager, ReadRequest(6, 4), answer, info), ExchangeResult::Answered);
        EXPECT_EQ(info.BytesReceived(), 13u);
    }
}

}  // namespace
