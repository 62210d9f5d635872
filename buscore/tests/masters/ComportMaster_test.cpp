#include "buscore/masters/ComportMaster.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ComportTestSupport.h"
#include "buscore/modules/ModbusFunctionModule.h"
#include "buscore/records/PackageManagerRS485RTU.h"
#include "buscore/records/ResultCodes.h"
#include "velkor/platform/serial_port.h"

namespace comport_test {
namespace {

using velkor::sim::DeviceFaults;

// A device search over addresses 1..last, to its end, until it has found a
// device at each of `at`; tried again only when the line lost their answers.
void SearchUpTo(CComportMaster& master, velkor::sim::SimLine& line,
                const velkor::sim::PtyLineServer& server, std::uint8_t last,
                const std::vector<std::uint8_t>& at) {
    ASSERT_TRUE(UntilTheLineKeepsUp([&] {
        const LineMark mark(line, server);
        EXPECT_EQ(master.StartSlaveSearch(), Result::Done);
        master.WithRunningModule([&](CFunctionModule& m) {
            auto& finder = dynamic_cast<CModbusFunctionModule&>(m);
            for (unsigned a = last + 1u; a <= 63; ++a)
                finder.SetAddressSelected(static_cast<std::uint8_t>(a), false);
            return 0;
        });
        EXPECT_TRUE(WaitUntil([&] { return master.GetProcessState() == ProcessState::Idle; },
                              std::chrono::seconds(30)));
        const std::vector<std::uint8_t> missing = NotFoundAt(master, at);
        if (missing.empty() && master.GetSlaveCount() == at.size())
            return LineAttempt::Done();
        return LineAttempt::Lagged(mark.Lag(LogTexts(master)));
    }));
}

TEST(ComportMasterTest, NewMasterIsInactiveWithTheLineDefaults) {
    ScopedPortsDir ports;
    CComportMaster master(7);
    EXPECT_EQ(master.GetIdentity(), (DeviceIdentity{1000, 7}));
    EXPECT_EQ(master.GetDisplayName(), "COM7");
    EXPECT_EQ(master.GetBaudRate(), 19200u);
    EXPECT_EQ(master.GetParity(), 1);
    EXPECT_EQ(master.GetActivationState(), ActivationState::Deactivated);
    EXPECT_EQ(LogTexts(master), std::vector<std::string>{"Мастер COM7: начало работы"});
    // The version record names the port kind.
    EXPECT_EQ(std::string(master.GetVersionInfo().boardName, 3), "COM");
}

TEST_F(ComportLineTest, OpenAndCloseTwice) {
    CComportMaster master(kCom);
    LogTexts(master);
    EXPECT_EQ(master.Open(), Result::Done);
    EXPECT_EQ(master.Open(), Result::SameStateOrAbsent);
    EXPECT_TRUE(master.IsActive());
    EXPECT_EQ(master.TakeActivationChanged(), 1);
    EXPECT_EQ(master.Close(), Result::Done);
    EXPECT_EQ(master.Close(), Result::SameStateOrAbsent);
    EXPECT_FALSE(master.IsActive());
    EXPECT_EQ(master.TakeActivationChanged(), 1);
    EXPECT_EQ(LogTexts(master),
              (std::vector<std::string>{"Мастер COM7: активирован", "Мастер COM7: деактивирован"}));
}

TEST_F(ComportLineTest, BaudRateSetWhileClosedIsUsedByTheNextOpen) {
    CComportMaster master(kCom);
    EXPECT_EQ(master.SetBaudRate(19200), Result::SameStateOrAbsent);
    EXPECT_EQ(master.SetBaudRate(9600), Result::PortOpenFailed);
    EXPECT_EQ(master.GetBaudRate(), 9600u);
    ASSERT_EQ(master.Open(), Result::Done);
    std::uint32_t baud = 0;
    EXPECT_EQ(master.GetPortBaudRate(baud), Result::Done);
    EXPECT_EQ(baud, 9600u);
    // On the open port the change reaches the driver.
    EXPECT_EQ(master.SetBaudRate(38400), Result::Done);
    EXPECT_EQ(master.GetPortBaudRate(baud), Result::Done);
    EXPECT_EQ(baud, 38400u);
    // The rate survives Close and Open.
    master.Close();
    ASSERT_EQ(master.Open(), Result::Done);
    EXPECT_EQ(master.GetPortBaudRate(baud), Result::Done);
    EXPECT_EQ(baud, 38400u);
}

TEST_F(ComportLineTest, OpenFailuresGiveMinusFiveAndLeaveTheMasterInactive) {
    velkor::platform::SerialPort holder;
    ASSERT_EQ(holder.Open(server.LinkPath(), 19200, 1), velkor::platform::kSerialOk);

    // Why, once per reason (a window asks a line it keeps connected to open
    // every second), naming the program that holds a busy port.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename();
    struct Case {
        const char* what;
        std::uint32_t port;
        std::string says;
    };
    for (const Case& c :
         {Case{"missing port", 4000,
               "Мастер COM4000: порт COM4000 не открыт: его нет среди портов машины, линия не "
               "подключена"},
          Case{"port held by another opener", kCom,
               "Мастер COM7: порт COM7 (" + server.LinkPath() + ") занят другой программой: " +
                   self + " (pid " + std::to_string(getpid()) + "), линия не подключена"}}) {
        SCOPED_TRACE(c.what);
        CComportMaster master(c.port);
        master.SetLineSettings(19200, 1);
        LogTexts(master);
        EXPECT_EQ(master.Open(), Result::PortOpenFailed);
        EXPECT_FALSE(master.IsActive());
        EXPECT_EQ(LogTexts(master), std::vector<std::string>{c.says});
        EXPECT_EQ(master.GetOpenFailure() + ", линия не подключена",
                  c.says.substr(c.says.find(": ") + 2));
        EXPECT_EQ(master.Open(), Result::PortOpenFailed);
        EXPECT_TRUE(LogTexts(master).empty());
    }

    // A parity code that is not a line setting is refused even on a free port.
    holder.Close();
    CComportMaster master(kCom);
    master.SetLineSettings(19200, 7);
    EXPECT_EQ(master.Open(), Result::PortOpenFailed);
    master.SetLineSettings(19200, 2);
    EXPECT_EQ(master.Open(), Result::Done);
}

TEST_F(ComportLineTest, APortThatRefusesTheSettingsIsClosedAgainAndSaysSo) {
    CComportMaster master(kCom);
    LogTexts(master);
    master.TakeActivationChanged();
    // Rate 0 is no line speed: the driver refuses it once the port is open.
    EXPECT_EQ(master.SetBaudRate(0), Result::PortOpenFailed);
    EXPECT_EQ(master.Open(), Result::PortOpenFailed);
    EXPECT_FALSE(master.IsActive());
    EXPECT_EQ(master.TakeActivationChanged(), 1);
    EXPECT_EQ(LogTexts(master),
              (std::vector<std::string>{"Мастер COM7: порт COM7 (" + server.LinkPath() +
                                            ") не принял параметры линии, линия не подключена",
                                        "Мастер COM7: деактивирован"}));
    EXPECT_EQ(master.Close(), Result::SameStateOrAbsent);
    // The port was let go.
    velkor::platform::SerialPort next;
    EXPECT_EQ(next.Open(server.LinkPath(), 19200, 1), velkor::platform::kSerialOk);
}

class ComportExchangeTest : public ComportLineTest {
protected:
    void SetUp() override {
        ComportLineTest::SetUp();
        line.AddDevice(Device({5}, 11, 0x1a2b, 200));
        master = std::make_unique<CComportMaster>(kCom);
        ASSERT_EQ(master->Open(), Result::Done);
    }
    void TearDown() override {
        master.reset();
        ComportLineTest::TearDown();
    }

    int Run(const ExchangePackage& request, double* ms = nullptr) {
        const double start = NowMs();
        const int r = ComportMasterProbe::Exchange(*master, manager, request, answer, info);
        if (ms != nullptr)
            *ms = NowMs() - start;
        return r;
    }
    // Run, again while no byte of the answer came at all although the line
    // answered (a host that held the simulator up); `prepare` sets up each
    // attempt (a fault that one answer uses up).
    int RunAnswered(const ExchangePackage& request, double* ms = nullptr,
                    const std::function<void()>& prepare = {}) {
        int r = ExchangeResult::NoAnswer;
        UntilTheLineKeepsUp([&] {
            if (prepare)
                prepare();
            line.TakeRequestLog();
            const LineMark mark(line, server);
            r = Run(request, ms);
            if (r != ExchangeResult::NoAnswer || info.BytesReceived() > 0)
                return LineAttempt::Done();
            // A simulator that read the request late answers it after the
            // master gave up: wait for the line to have seen it at all, which
            // is when it counts itself late.
            WaitUntil([&] { return !line.TakeRequestLog().empty(); }, std::chrono::seconds(10));
            return LineAttempt::Lagged(mark.Lag());
        });
        return r;
    }

    std::unique_ptr<CComportMaster> master;
    CPackageManagerRS485RTU manager;
    ExchangePackage answer;
    modbus::diagnostic::CExchangeInfo info;
};

TEST_F(ComportExchangeTest, ACompleteAnswerEndsTheExchangeAtOnce) {
    // The answer time-out would keep a silent exchange listening beyond the
    // test's life; only the complete answer can end it, after its last byte
    // and the line's gap.
    double ms = 0;
    ASSERT_EQ(Run(Request(5, 3, 0, 10, kEndlessMs), &ms), ExchangeResult::Answered);
    EXPECT_EQ(answer.kind, 3);
    EXPECT_EQ(answer.dataLength, 20);
    EXPECT_EQ(info.ExchangeResult(), ExchangeResult::Answered);
    EXPECT_EQ(info.DecoderResult(), DecodeResult::Complete);
    EXPECT_EQ(info.BytesReceived(), 25u);
    RecordProperty("answered_exchange_ms", std::to_string(ms));
    EXPECT_GE(ms, master->TransmitTimeMs(8) + master->SilentIntervalMs());

    // An address without a device ends after the silence limit, answer time-out 0.
    ASSERT_EQ(Run(Request(9, 3, 0, 10), &ms), ExchangeResult::NoAnswer);
    EXPECT_EQ(answer.kind, 0);
    EXPECT_EQ(info.DecoderResult(), 0);
    EXPECT_GE(ms, master->SilentIntervalMs() + 50.0);
}

TEST_F(ComportExchangeTest, AWrongCrcIsAnInvalidAnswerAfterTheSilenceLimit) {
    DeviceFaults faults;
    faults.corruptCrc = true;
    faults.remaining = 1;
    const auto spoil = [&] { line.SetDeviceFaults(5, faults); };
    double ms = 0;
    EXPECT_EQ(RunAnswered(Request(5, 3, 0, 10), &ms, spoil), ExchangeResult::InvalidAnswer);
    EXPECT_EQ(info.ExchangeResult(), ExchangeResult::InvalidAnswer);
    EXPECT_EQ(info.DecoderResult(), DecodeResult::CrcDiffers);
    EXPECT_EQ(answer.kind, 0);
    EXPECT_GE(ms, master->SilentIntervalMs() + 50.0);

    // With the keep-kind flag the module still gets its own kind.
    ExchangePackage keep = Request(5, 3, 0, 10);
    keep.keepKind = 1;
    EXPECT_EQ(RunAnswered(keep, nullptr, spoil), ExchangeResult::InvalidAnswer);
    EXPECT_EQ(answer.kind, 3);
}

TEST_F(ComportExchangeTest, CloseWaitsForAnExchangeToLeaveThePort) {
    // An exchange listening without end; Close returns only once it has
    // ended, and it ends on the port refusing it, not on a closed descriptor.
    int result = 99;
    std::thread exchange([&] { result = Run(Request(9, 3, 0, 10, kEndlessMs)); });
    ASSERT_TRUE(
        WaitUntil([&] { return !line.TakeRequestLog().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(master->Close(), Result::Done);
    exchange.join();
    EXPECT_EQ(result, ExchangeResult::PortFailure);
    EXPECT_EQ(info.ExchangeResult(), ExchangeResult::PortFailure);
    EXPECT_EQ(answer.kind, 0);

    // The port opens again and the next exchange has it to itself.
    ASSERT_EQ(master->Open(), Result::Done);
    EXPECT_EQ(RunAnswered(Request(5, 3, 0, 4)), ExchangeResult::Answered);
    EXPECT_EQ(answer.dataLength, 8);
}

TEST_F(ComportExchangeTest, BytesAfterACompleteAnswerNeverReachTheNextExchange) {
    DeviceFaults faults;
    faults.trailingBytes = 40;
    faults.remaining = 1;
    ASSERT_EQ(RunAnswered(Request(5, 3, 0, 4), nullptr, [&] { line.SetDeviceFaults(5, faults); }),
              ExchangeResult::Answered);
    EXPECT_EQ(answer.dataLength, 8);
    // Some of the garbage may come after the line's gap: let all of it arrive
    // (a simulator that the host holds up sends it late).
    ASSERT_TRUE(WaitUntil([&] { return server.PendingBytes() == 0; }, std::chrono::seconds(30)));

    // The next exchange decodes its own answer from its first byte.
    ASSERT_EQ(RunAnswered(Request(5, 3, 4, 2)), ExchangeResult::Answered);
    EXPECT_EQ(answer.dataLength, 4);
    EXPECT_EQ(info.BytesReceived(), 9u);
}

TEST_F(ComportExchangeTest, ABabblingDeviceCannotHoldTheExchange) {
    // Four seconds of garbage without a pause. Through the port the exchange
    // gives up before the garbage ends (after the answer time-out, the silence
    // limit and a largest frame, and at most another largest frame of
    // draining: 2.4 s at this rate), keeps no more than the largest frame and
    // reports an invalid answer. When exactly it gives up is timed on the
    // virtual clock; a loaded machine may also end it at a pause of the
    // simulator, which is an equally valid end.
    constexpr std::size_t kGarbage = 7'000;
    DeviceFaults faults;
    faults.garbageBytes = kGarbage;
    faults.remaining = 1;
    double ms = 0;
    EXPECT_EQ(RunAnswered(Request(5, 3, 0, 10), &ms, [&] { line.SetDeviceFaults(5, faults); }),
              ExchangeResult::InvalidAnswer);
    EXPECT_EQ(answer.kind, 0);
    EXPECT_EQ(info.ExchangeResult(), ExchangeResult::InvalidAnswer);
    EXPECT_GT(info.BytesReceived(), 0u);
    EXPECT_LT(info.BytesReceived(), kGarbage);
    EXPECT_LE(manager.ReceivedCount(), CPackageManager::kMaxFrameSize);
    EXPECT_LE(answer.dataLength, ExchangePackage::kDataSize);
    RecordProperty("babbling_exchange_ms", std::to_string(ms));
}

TEST_F(ComportLineTest, InterruptEndsALongAnswerWait) {
    CComportMaster master(kCom);
    ASSERT_EQ(master.Open(), Result::Done);
    ASSERT_NO_FATAL_FAILURE(StartLongWait(master));

    // The wait outlasts the test: Interrupt returns only by ending it.
    const double start = NowMs();
    EXPECT_EQ(master.Interrupt(), Result::Done);
    RecordProperty("interrupt_ms", std::to_string(NowMs() - start));
    EXPECT_EQ(master.GetProcessState(), ProcessState::Idle);
    EXPECT_TRUE(master.IsActive());
}

TEST_F(ComportLineTest, CloseDuringAnExchangeStopsTheProcessFirst) {
    line.AddDevice(Device({5}, 11, 0x1a2b));
    CComportMaster master(kCom);
    ASSERT_EQ(master.Open(), Result::Done);
    ASSERT_NO_FATAL_FAILURE(SearchUpTo(master, line, server, 6, {5}));
    ASSERT_NO_FATAL_FAILURE(StartLongWait(master, {{11, 0x1a2b}}));

    const double start = NowMs();
    EXPECT_EQ(master.Close(), Result::Done);
    RecordProperty("close_ms", std::to_string(NowMs() - start));
    EXPECT_FALSE(master.IsActive());
    EXPECT_EQ(master.GetProcessState(), ProcessState::Idle);
    EXPECT_EQ(master.GetSlaveCount(), 0u);
    const auto log = LogTexts(master);
    EXPECT_TRUE(Contains(log, "Мастер COM7: прерывание чтения лога ошибок"));
    EXPECT_EQ(log.back(), "Мастер COM7: деактивирован");

    // The port opens again and serves a new process.
    ASSERT_EQ(master.Open(), Result::Done);
    ASSERT_NO_FATAL_FAILURE(SearchUpTo(master, line, server, 6, {5}));
}

TEST_F(ComportLineTest, DestroyingAMasterDuringALongWaitIsPrompt) {
    auto master = std::make_unique<CComportMaster>(kCom);
    ASSERT_EQ(master->Open(), Result::Done);
    ASSERT_NO_FATAL_FAILURE(StartLongWait(*master));
    const double start = NowMs();
    master.reset();
    RecordProperty("destroy_ms", std::to_string(NowMs() - start));
    // The port is free for the next opener.
    velkor::platform::SerialPort next;
    EXPECT_EQ(next.Open(server.LinkPath(), 19200, 1), velkor::platform::kSerialOk);
}

}  // namespace
}  // namespace comport_test
