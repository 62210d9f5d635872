/*
 * Drives CExchangeInfo, a record of one request and its answer, under a virtual clock so that
 * every duration is exact. Begin resets the record and starts timing. FirstByte adds received
 * counts and timestamps only its first call, and End stores the decoder result, exchange result
 * and answer length, then closes the duration.
 */
#include "buscore/records/ExchangeInfo.h"

#include <gtest/gtest.h>

#include <chrono>

#include "velkor/platform/clock.h"

namespace {

using namespace std::chrono_literals;
using modbus::diagnostic::CExchangeInfo;
using velkor::platform::ScopedClock;
using velkor::platform::VirtualClock;

class ExchangeInfoTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so clock_ exists before scoped_ installs it and
    // info_ is created with the virtual clock already in place.
    VirtualClock clock_;
    ScopedClock scoped_{clock_};
    CExchangeInfo info_;
};

TEST_F(ExchangeInfoTest, NewRecordIsZero) {
    EXPECT_EQ(info_.Address(), 0);
    EXPECT_EQ(info_.BytesSent(), 0u);
    EXPECT_EQ(info_.DurationMs(), 0.0);
    EXPECT_FALSE(info_.FirstByteSeen());
}

TEST_F(ExchangeInfoTest, ExchangeWithoutAnswer) {
    info_.Begin(7, 3, 8);
    clock_.Advance(53ms);
    // With no FirstByte call, the first-byte time stays 0 and only the duration runs: 53 ms from
    // Begin to End.
    info_.End(0, -1, 0);
    EXPECT_EQ(info_.Address(), 7);
    EXPECT_EQ(info_.Function(), 3);
    EXPECT_EQ(info_.BytesSent(), 8u);
    EXPECT_EQ(info_.BytesReceived(), 0u);
    EXPECT_EQ(info_.FirstByteMs(), 0.0);
    EXPECT_EQ(info_.DecoderResult(), 0);
    EXPECT_EQ(info_.ExchangeResult(), -1);
    EXPECT_DOUBLE_EQ(info_.DurationMs(), 53.0);
}

TEST_F(ExchangeInfoTest, ChunksAddUpAndOnlyTheFirstIsTimed) {
    info_.Begin(1, 3, 8);
    clock_.Advance(4ms);
    // 3 bytes at 4 ms, then 5 at 6 ms: 8 bytes received, the first-byte time stays 4 ms, and End
    // at 7 ms gives 7 ms.
    info_.FirstByte(3);
    clock_.Advance(2ms);
    info_.FirstByte(5);
    clock_.Advance(1ms);
    info_.End(0, 0, 6);
    EXPECT_EQ(info_.BytesReceived(), 8u);
    EXPECT_DOUBLE_EQ(info_.FirstByteMs(), 4.0);
    EXPECT_DOUBLE_EQ(info_.DurationMs(), 7.0);
    EXPECT_EQ(info_.AnswerDataLength(), 6);
    EXPECT_TRUE(info_.FirstByteSeen());
}

TEST_F(ExchangeInfoTest, BeginClearsThePreviousExchange) {
    info_.Begin(1, 3, 8);
    clock_.Advance(4ms);
    info_.FirstByte(9);
    info_.End(-6, -2, 4);

    // The 100 ms gap would show in any time carried over. After Begin, every field is zero again,
    // and the next first byte times 2 ms from this Begin.
    clock_.Advance(100ms);
    info_.Begin(2, 16, 13);
    EXPECT_EQ(info_.Address(), 2);
    EXPECT_EQ(info_.Function(), 16);
    EXPECT_EQ(info_.BytesSent(), 13u);
    EXPECT_EQ(info_.BytesReceived(), 0u);
    EXPECT_EQ(info_.FirstByteMs(), 0.0);
    EXPECT_EQ(info_.DurationMs(), 0.0);
    EXPECT_EQ(info_.DecoderResult(), 0);
    EXPECT_EQ(info_.ExchangeResult(), 0);
    EXPECT_EQ(info_.AnswerDataLength(), 0);
    EXPECT_FALSE(info_.FirstByteSeen());
    clock_.Advance(2ms);
    info_.FirstByte(1);
    EXPECT_DOUBLE_EQ(info_.FirstByteMs(), 2.0);  // timed from the new Begin
}

}  // namespace
