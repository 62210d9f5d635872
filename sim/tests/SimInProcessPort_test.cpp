/*
 * Exercises SimInProcessPort, which puts a SimLine behind a serial-port interface. Write hands a
 * request frame to the line; the answer bytes become readable only once the virtual clock reaches
 * their moment on the wire. Because the fixture runs an auto-advancing virtual clock, SleepMs and
 * WaitForBurst move virtual time, so the timings can be checked almost exactly. The tests cover
 * byte timing, split answers and Purge, burst waits and wake-ups, a bounded receive queue and a
 * failing port. A last test is a whole device search driven through the bus core's RTU codec. The
 * devices sit at addresses 1, 5 and 9, with images of 50, 200 and 240 words.
 */
#include "sim/nxxx/SimInProcessPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "buscore/records/PackageManagerRS485RTU.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/wake_event.h"

namespace velkor::sim {
namespace {

using platform::SleepMs;
using platform::SteadyMilliseconds;

class InProcessPortTest : public ::testing::Test {
protected:
    InProcessPortTest() {
        SimDevice a(11, 0xA1, {1});
        a.configuration.assign(50, 0x0101);
        line.AddDevice(std::move(a));
        SimDevice b(11, 0x1a2b, {5});
        b.configuration.assign(200, 0x0505);
        line.AddDevice(std::move(b));
        SimDevice c(11, 0xC3, {9});
        c.configuration.assign(240, 0x0909);  // exactly two full blocks
        line.AddDevice(std::move(c));
    }

    // Declared before line and port, so the scoped clock is in place for their whole lifetime and
    // is destroyed after them.
    platform::VirtualClock clock{platform::VirtualClock::Mode::AutoAdvance};
    platform::ScopedClock scoped{clock};
    SimLine line;
    SimInProcessPort port{line};
};

TEST_F(InProcessPortTest, BytesArriveAtTheirVirtualTime) {
    const Bytes request = EncodeRequest({5, 69, 0, 4, {}});
    const double t0 = SteadyMilliseconds();
    // Write returns the number of request bytes taken.
    ASSERT_EQ(port.Write(request.data(), request.size()), 8);
    // Nothing is readable yet; InFlight counts the 25 answer bytes still travelling.
    EXPECT_EQ(port.Available(), 0);
    EXPECT_EQ(port.InFlight(), 25u);

    // Request 8 characters, device delay 1 ms, answer 25 characters.
    const double charMs = line.CharMs();
    // The first byte is readable once the 8 request characters have gone, the 1 ms device delay
    // has passed and one character time has elapsed for that byte itself.
    const double firstByte = t0 + 8 * charMs + 1 + charMs;
    const double lastByte = t0 + 8 * charMs + 1 + 25 * charMs;
    std::vector<double> arrivals;
    std::uint8_t buf[64];
    // Bounded at 1000 ms of virtual time, so a lost byte fails the size check rather than hanging
    // the test.
    while (arrivals.size() < 25 && SteadyMilliseconds() < t0 + 1000) {
        const int n = port.Read(buf, sizeof buf);
        for (int i = 0; i < n; ++i)
            arrivals.push_back(SteadyMilliseconds());
        if (n == 0)
            SleepMs(1);
    }
    ASSERT_EQ(arrivals.size(), 25u);
    // A 1 ms poll sees each byte within 1 ms of its arrival.
    EXPECT_GE(arrivals.front(), firstByte);
    EXPECT_LT(arrivals.front(), firstByte + 1.0);
    EXPECT_GE(arrivals.back(), lastByte);
    EXPECT_LT(arrivals.back(), lastByte + 1.0);
}

TEST_F(InProcessPortTest, SplitAnswersLeaveAGapAndPurgeKeepsWhatIsOnTheWire) {
    DeviceFaults f;
    // The 25-byte answer goes out as 20 bytes, a 40 ms gap, then the last 5.
    f.splitChunk = 20;
    f.splitGapMs = 40;
    line.SetDeviceFaults(5, f);
    const Bytes request = EncodeRequest({5, 69, 0, 4, {}});
    port.Write(request.data(), request.size());
    // The first chunk is in after 8 + 20 characters and the 1 ms device delay.
    SleepMs(20);
    EXPECT_EQ(port.Available(), 20);
    SleepMs(20);
    EXPECT_EQ(port.Available(), 20);  // still inside the gap
    // Purge drops only bytes already readable. The 5 still behind the gap stay in flight and
    // arrive later.
    port.Purge();
    EXPECT_EQ(port.Available(), 0);
    // At 70 ms the gap has passed.
    SleepMs(30);
    EXPECT_EQ(port.Available(), 5);  // the rest, behind the gap
}

TEST_F(InProcessPortTest, AWaitForABurstEndsAtItsLastByteOrAtAPause) {
    DeviceFaults f;
    f.splitChunk = 20;
    f.splitGapMs = 40;
    line.SetDeviceFaults(5, f);
    const Bytes request = EncodeRequest({5, 69, 0, 4, {}});
    const double t0 = SteadyMilliseconds();
    port.Write(request.data(), request.size());
    const double charMs = line.CharMs();
    // The end of the first chunk: 8 request characters, the 1 ms delay, then 20 answer characters.
    const double firstChunkEnd = t0 + 8 * charMs + 1 + 20 * charMs;
    platform::WakeEvent wake;
    const auto second = std::chrono::seconds(1);
    const auto pause = std::chrono::milliseconds(1);

    // One wait for the first chunk, which a pause of 40 ms ends.
    port.WaitForBurst(second, pause, wake);
    // The tolerance is tiny because the time is virtual: the wait returns exactly at the chunk's
    // last byte, since the 40 ms gap outlasts the 1 ms pause.
    EXPECT_NEAR(SteadyMilliseconds(), firstChunkEnd, 0.001);
    EXPECT_EQ(port.Available(), 20);
    // Bytes not read yet end a wait at once.
    port.WaitForBurst(second, pause, wake);
    EXPECT_NEAR(SteadyMilliseconds(), firstChunkEnd, 0.001);
    std::uint8_t buf[64];
    ASSERT_EQ(port.Read(buf, sizeof buf), 20);
    // Then the rest behind the pause.
    port.WaitForBurst(second, pause, wake);
    // The second burst ends 40 ms of gap plus 5 character times after the first.
    EXPECT_NEAR(SteadyMilliseconds(), firstChunkEnd + 40 + 5 * charMs, 0.001);
    EXPECT_EQ(port.Read(buf, sizeof buf), 5);
    // Over a silence, the whole time-out; a set wake-up ends it at once.
    const double silent = SteadyMilliseconds();
    port.WaitForBurst(std::chrono::milliseconds(30), pause, wake);
    EXPECT_NEAR(SteadyMilliseconds(), silent + 30, 0.001);
    // A new answer is in flight, but the wake-up is already set, so the wait returns without
    // moving time and nothing has arrived.
    port.Write(request.data(), request.size());
    wake.Set();
    port.WaitForBurst(second, pause, wake);
    EXPECT_NEAR(SteadyMilliseconds(), silent + 30, 0.001);
    EXPECT_EQ(port.Available(), 0);
}

TEST_F(InProcessPortTest, AMasterThatDoesNotReadHoldsABoundedQueue) {
    DeviceFaults f;
    // Each answer is 40000 bytes, so the first answer fills the queue and the next two are
    // dropped, though the line still logs all three requests.
    f.garbageBytes = 40000;
    line.SetDeviceFaults(5, f);
    const Bytes request = EncodeRequest({5, 71, 0, 0, {}});
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(port.Write(request.data(), request.size()), 8);
    EXPECT_EQ(port.InFlight(), 40000u);  // the answers behind the first had no room
    EXPECT_EQ(line.TakeRequestLog().size(), 3u);
}

TEST_F(InProcessPortTest, AFailingPortRefusesEveryCall) {
    // While failing, Write, Available and Read each return -1 and pass nothing to the line;
    // clearing the flag restores normal writes.
    port.SetFailing(true);
    const Bytes request = EncodeRequest({5, 71, 0, 0, {}});
    std::uint8_t buf[8];
    EXPECT_EQ(port.Write(request.data(), request.size()), -1);
    EXPECT_EQ(port.Available(), -1);
    EXPECT_EQ(port.Read(buf, sizeof buf), -1);
    EXPECT_TRUE(line.TakeRequestLog().empty());  // nothing reached the line
    port.SetFailing(false);
    EXPECT_EQ(port.Write(request.data(), request.size()), 8);
}

// The exchange of a serial-port master in miniature: send, wait for the
// transmission, read until the decoder is done or the line stays silent.
int Exchange(SimInProcessPort& port, const SimLine& line, CPackageManagerRS485RTU& codec,
             const ExchangePackage& request, ExchangePackage& answer) {
    // The codec keeps the request, both to encode it and to check the answer against it.
    codec.SetRequest(request);
    std::uint8_t frame[CPackageManager::kMaxFrameSize];
    std::size_t length = 0;
    codec.Encode(frame, sizeof frame, length);
    port.Write(frame, length);
    // Waits out the request's own transmission plus the 3.5-character frame gap before reading.
    SleepMs((static_cast<double>(length) + 3.5) * line.CharMs());
    // Drops anything left from a previous exchange, so the decoder starts from an empty buffer.
    codec.ClearReceived();
    answer.Clear();
    int result = DecodeResult::NeedMore;
    // The silence timer restarts with each chunk received. The exchange gives up after FrameGapMs
    // + 50 ms without bytes and returns the last decoder result, NeedMore if nothing came.
    double silentSince = SteadyMilliseconds();
    const double silenceLimit = line.FrameGapMs() + 50;
    for (;;) {
        std::uint8_t buf[256];
        const int n = port.Read(buf, sizeof buf);
        if (n > 0) {
            silentSince = SteadyMilliseconds();
            codec.AppendReceived(buf, static_cast<std::size_t>(n));
            // Decode runs again after each append, over everything received so far.
            result = codec.Decode(answer);
            if (result == DecodeResult::Complete)
                return result;
            continue;
        }
        SleepMs(1);
        if (SteadyMilliseconds() - silentSince > silenceLimit)
            return result;
    }
}

TEST_F(InProcessPortTest, ASearchWalkReadsEveryImage) {
    CPackageManagerRS485RTU codec;
    std::map<int, std::vector<std::uint16_t>> images;
    std::map<int, int> closing;
    const double t0 = SteadyMilliseconds();
    for (int address = 1; address <= 63; ++address) {
        ExchangePackage request;
        ExchangePackage answer;
        request.kind = 2;
        request.address = static_cast<std::uint8_t>(address);
        request.function = 69;
        request.count = 4;
        // A result other than 0, or a version answer without 20 data bytes, is taken as no device
        // at that address.
        if (Exchange(port, line, codec, request, answer) != 0 || answer.dataLength != 20)
            continue;
        request.function = 3;
        request.count = 120;
        for (request.reg = 0;; request.reg += 120) {
            ASSERT_EQ(Exchange(port, line, codec, request, answer), 0);
            for (int i = 0; i + 1 < answer.dataLength; i += 2)
                images[address].push_back(
                    static_cast<std::uint16_t>((answer.data[i] << 8) | answer.data[i + 1]));
            // A full block of 240 bytes may have more behind it. The 240-word image at 9 needs a
            // third read, which returns an empty block.
            if (answer.dataLength != 240)
                break;
        }
        // Address 1 gets no closing command, so closing holds only 5 and 9.
        if (address == 1)
            continue;
        request.function = 71;
        request.reg = 0;
        request.count = 0;
        closing[address] = Exchange(port, line, codec, request, answer);
    }
    EXPECT_EQ(images[1], std::vector<std::uint16_t>(50, 0x0101));
    EXPECT_EQ(images[5], std::vector<std::uint16_t>(200, 0x0505));
    EXPECT_EQ(images[9], std::vector<std::uint16_t>(240, 0x0909));
    EXPECT_EQ(closing, (std::map<int, int>{{5, 0}, {9, 0}}));
    // 60 silent addresses cost their silence limit each; the whole walk ran on
    // the virtual clock.
    EXPECT_GT(SteadyMilliseconds() - t0, 60 * (line.FrameGapMs() + 50));
    // Every answer was read; nothing is left on the port.
    EXPECT_EQ(port.Available(), 0);
}

}  // namespace
}  // namespace velkor::sim
