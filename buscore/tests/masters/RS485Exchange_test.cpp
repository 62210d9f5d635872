#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "TestMasters.h"
#include "velkor/platform/clock.h"

namespace {

using namespace std::chrono_literals;
using test::TestRs485Master;
using velkor::platform::ScopedClock;
using velkor::platform::VirtualClock;

// A link that plays back chunks at given times after each write.
class ScriptedLink : public IByteLink {
public:
    struct Chunk {
        double atMs;
        std::vector<std::uint8_t> bytes;
    };

    explicit ScriptedLink(VirtualClock& clock) : clock_(clock), madeTime_(clock.SteadyNow()) {}

    std::vector<Chunk> script;
    // Chunks timed from the link's making, whatever is written: a transmission
    // already on the line when the exchange begins.
    std::vector<Chunk> before;
    bool failWrite = false;
    bool failAvailable = false;
    // A wait that returns this much later than asked: a thread the machine
    // did not run for a while.
    double stallMs = 0;
    std::vector<std::uint8_t> written;
    // When the request was written, in ms from the link's making.
    double wroteAtMs = -1;

    int Write(const std::uint8_t* data, std::size_t n) override {
        if (failWrite)
            return -1;
        written.assign(data, data + n);
        writeTime_ = clock_.SteadyNow();
        wroteAtMs = SinceMs(madeTime_);
        return static_cast<int>(n);
    }
    int Available() override {
        if (failAvailable)
            return -1;
        Release();
        return static_cast<int>(pending_.size());
    }
    int Read(std::uint8_t* data, std::size_t n) override {
        Release();
        const std::size_t k = std::min(n, pending_.size());
        std::copy(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k), data);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
        return static_cast<int>(k);
    }

    int Wait(velkor::platform::Nanoseconds timeout, velkor::platform::WakeEvent& wake) override {
        if (stallMs > 0) {
            clock_.SleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double, std::milli>(stallMs)));
            return 0;
        }
        return IByteLink::Wait(timeout, wake);
    }

private:
    double SinceMs(std::chrono::nanoseconds from) const {
        return std::chrono::duration<double, std::milli>(clock_.SteadyNow() - from).count();
    }
    void Release() {
        const double sinceMade = SinceMs(madeTime_);
        while (nextBefore_ < before.size() && before[nextBefore_].atMs <= sinceMade) {
            const auto& b = before[nextBefore_++].bytes;
            pending_.insert(pending_.end(), b.begin(), b.end());
        }
        if (wroteAtMs < 0)
            return;
        const double now = SinceMs(writeTime_);
        while (next_ < script.size() && script[next_].atMs <= now) {
            const auto& b = script[next_++].bytes;
            pending_.insert(pending_.end(), b.begin(), b.end());
        }
    }

    VirtualClock& clock_;
    std::chrono::nanoseconds madeTime_;
    std::chrono::nanoseconds writeTime_{0};
    std::size_t next_ = 0;
    std::size_t nextBefore_ = 0;
    std::vector<std::uint8_t> pending_;
};

std::vector<std::uint8_t> WithCrc(std::vector<std::uint8_t> frame) {
    const std::uint16_t crc = Crc16Modbus(0xFFFF, frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return frame;
}

ExchangePackage ReadRequest(std::uint32_t timeout = 0, std::uint8_t keepKind = 0) {
    ExchangePackage r;
    r.kind = 3;
    r.keepKind = keepKind;
    r.address = 1;
    r.function = 3;
    r.count = 1;
    r.answerTimeout = timeout;
    return r;
}

class ExchangeTest : public ::testing::Test {
protected:
    ExchangeTest() { master_.ArmWithoutWorker(); }

    // Runs one exchange; returns its duration in virtual ms.
    double Run(const ExchangePackage& request) {
        const auto start = clock_.SteadyNow();
        result_ = master_.ExchangeForTest(request, answer_, info_);
        return std::chrono::duration<double, std::milli>(clock_.SteadyNow() - start).count();
    }

    VirtualClock clock_;
    ScopedClock scoped_{clock_};
    ScriptedLink link_{clock_};
    TestRs485Master master_{link_, 7, 19200};  // transmit 7 ms for 8 bytes, silence limit 52 ms
    ExchangePackage answer_;
    modbus::diagnostic::CExchangeInfo info_;
    int result_ = 99;
};

TEST_F(ExchangeTest, ACompleteAnswerEndsAfterTheSilentIntervalNotTheSilenceLimit) {
    // The answer in two chunks, 4 ms apart.
    const auto frame = WithCrc({0x01, 0x03, 0x02, 0x00, 0x2A});
    link_.script = {{5, {frame.begin(), frame.begin() + 2}}, {9, {frame.begin() + 2, frame.end()}}};
    const double took = Run(ReadRequest());
    EXPECT_EQ(result_, ExchangeResult::Answered);
    EXPECT_EQ(link_.written, WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(answer_.kind, 3);
    EXPECT_EQ(answer_.dataLength, 2);
    EXPECT_EQ(answer_.data[1], 0x2A);
    EXPECT_EQ(info_.ExchangeResult(), 0);
    EXPECT_EQ(info_.BytesSent(), 8u);
    EXPECT_EQ(info_.BytesReceived(), 7u);
    EXPECT_GE(info_.FirstByteMs(), 7.0);  // listening starts after the transmission
    EXPECT_LT(took, 7 + 52);
}

TEST_F(ExchangeTest, SilenceAndBrokenAnswers) {
    struct Case {
        const char* name;
        std::vector<ScriptedLink::Chunk> script;
        std::uint8_t keepKind;
        int result;
        int decoder;
        std::uint8_t kind;
    };
    const auto bad = [] {
        auto f = WithCrc({0x01, 0x03, 0x02, 0x00, 0x2A});
        std::swap(f[5], f[6]);
        return f;
    }();
    const Case cases[] = {
        {"silent", {}, 0, ExchangeResult::NoAnswer, 0, 0},
        {"silentKeepKind", {}, 1, ExchangeResult::NoAnswer, 0, 3},
        {"wrongCrc", {{3, bad}}, 0, ExchangeResult::InvalidAnswer, DecodeResult::CrcDiffers, 0},
        {"incomplete",
         {{3, {0x01, 0x03, 0x02}}},
         1,
         ExchangeResult::InvalidAnswer,
         DecodeResult::NeedMore,
         3},
    };
    for (const auto& c : cases) {
        ScriptedLink link(clock_);
        link.script = c.script;
        TestRs485Master master(link, 7, 19200);
        master.ArmWithoutWorker();
        const auto start = clock_.SteadyNow();
        const int r = master.ExchangeForTest(ReadRequest(0, c.keepKind), answer_, info_);
        const double took =
            std::chrono::duration<double, std::milli>(clock_.SteadyNow() - start).count();
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(info_.DecoderResult(), c.decoder) << c.name;
        EXPECT_EQ(answer_.kind, c.kind) << c.name;
        EXPECT_GT(took, 52.0) << c.name;  // ended by the silence limit
    }
}

TEST_F(ExchangeTest, BytesThatCameWhileTheMasterWasNotRunningAreNoSilence) {
    // The master's thread sleeps 80 ms at a time, longer than the silence
    // limit, while the answer arrives in two parts within it.
    const auto frame = WithCrc({0x01, 0x03, 0x02, 0x00, 0x2A});
    link_.script = {{30, {frame.begin(), frame.begin() + 3}},
                    {100, {frame.begin() + 3, frame.end()}}};
    link_.stallMs = 80;
    Run(ReadRequest());
    EXPECT_EQ(result_, ExchangeResult::Answered);
    EXPECT_EQ(answer_.dataLength, 2);

    // A line that stays silent still ends the exchange.
    ScriptedLink silent(clock_);
    silent.stallMs = 80;
    TestRs485Master master(silent, 7, 19200);
    master.ArmWithoutWorker();
    EXPECT_EQ(master.ExchangeForTest(ReadRequest(), answer_, info_), ExchangeResult::NoAnswer);
}

TEST_F(ExchangeTest, AnAnswerTimeOutKeepsListeningAfterTheLineFallsSilent) {
    const double took = Run(ReadRequest(5000));
    EXPECT_EQ(result_, ExchangeResult::NoAnswer);
    EXPECT_GT(took, 5000.0);
}

TEST_F(ExchangeTest, BytesBehindACompleteAnswerAreDrained) {
    auto frame = WithCrc({0x01, 0x03, 0x02, 0x00, 0x2A});
    frame.insert(frame.end(), {0xEE, 0xEE, 0xEE});
    link_.script = {{2, frame}};
    Run(ReadRequest());
    EXPECT_EQ(result_, ExchangeResult::Answered);
    EXPECT_EQ(link_.Available(), 0);
}

TEST_F(ExchangeTest, ARequestWaitsForTheLineToFallSilentAndIsAnsweredWhole) {
    // The line carries the rest of an answer to another master (one byte a
    // millisecond) when the exchange begins.
    const auto frame = WithCrc({0x01, 0x03, 0x02, 0x00, 0x2A});
    struct Case {
        const char* name;
        double tailMs;
        int result;
        double sentFromMs, sentByMs;  // when the request left, from the start
    };
    const Case cases[] = {
        // Sent once the line has been silent for the silence limit (52 ms).
        {"tail", 30, ExchangeResult::Answered, 29 + 52, 29 + 52 + 2},
        // A line that never falls silent holds the request back for at most
        // the largest frame's time (1180 ms); the answer is then lost in it.
        {"babble", 3000, ExchangeResult::InvalidAnswer, 1180, 1180 + 2},
    };
    for (const auto& c : cases) {
        ScriptedLink link(clock_);
        for (int ms = 0; ms < c.tailMs; ++ms)
            link.before.push_back({double(ms), {0xA5}});
        link.script = {{5, frame}};
        TestRs485Master master(link, 7, 19200);
        master.ArmWithoutWorker();
        EXPECT_EQ(master.ExchangeForTest(ReadRequest(), answer_, info_), c.result) << c.name;
        EXPECT_EQ(link.written, WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01})) << c.name;
        EXPECT_GE(link.wroteAtMs, c.sentFromMs) << c.name;
        EXPECT_LE(link.wroteAtMs, c.sentByMs) << c.name;
        if (c.result == ExchangeResult::Answered) {
            EXPECT_EQ(answer_.dataLength, 2) << c.name;
            EXPECT_EQ(answer_.data[1], 0x2A) << c.name;
            EXPECT_EQ(info_.BytesReceived(), frame.size()) << c.name;
        }
    }
}

TEST_F(ExchangeTest, PortFailuresAndUnframeableRequests) {
    link_.failWrite = true;
    Run(ReadRequest(0, 1));
    EXPECT_EQ(result_, ExchangeResult::PortFailure);
    EXPECT_EQ(answer_.kind, 0);

    link_.failWrite = false;
    link_.failAvailable = true;
    Run(ReadRequest(0, 1));
    EXPECT_EQ(result_, ExchangeResult::PortFailure);
    EXPECT_EQ(answer_.kind, 0);

    link_.failAvailable = false;
    link_.written.clear();
    ExchangePackage tooLong = ReadRequest();
    tooLong.function = 16;
    tooLong.dataLength = 300;  // one byte of byte count cannot say so
    Run(tooLong);
    EXPECT_EQ(result_, ExchangeResult::PortFailure);
    EXPECT_TRUE(link_.written.empty());
}

}  // namespace
