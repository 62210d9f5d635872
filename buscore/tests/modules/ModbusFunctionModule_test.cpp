/*
 * Tests the common Modbus function module through ReaderModule, a minimal subclass that fixes
 * function 3, register 7, count 1 and records each BeginDevice and the address of each EndDevice.
 * The fixture installs a virtual clock, so sleeps the module makes show as exact differences of
 * SteadyNow. The tests walk addresses 1..63 through NextAddress, Retry and selection changes,
 * check what FillRequest copies into the package and when it gives -1, and read the progress
 * figures. The last test checks the high-byte-first conversion between register bytes and words.
 */
#include "buscore/modules/ModbusFunctionModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "buscore/modules/RegisterWords.h"
#include "velkor/platform/clock.h"

namespace {

using namespace std::chrono_literals;
using velkor::platform::ScopedClock;
using velkor::platform::VirtualClock;

// A module that reads register 7 of every address and notes what it is told.
class ReaderModule : public CModbusFunctionModule {
public:
    // kind_, keepKind_ and answerTimeout_ are copied into every request. The constructor runs
    // BeginDevice itself, so begun starts at 1.
    ReaderModule() {
        kind_ = 3;
        keepKind_ = 1;
        answerTimeout_ = 250;
        BeginDevice();
    }
    void FillSlave(CModbusSlave&) override {}
    void ApplyResult(CModbusDevice&) override {}
    void BeginDevice() override {
        function_ = 3;
        register_ = 7;
        count_ = 1;
        ++begun;
    }
    void EndDevice() override { ended.push_back(GetCurrentAddress()); }
    // Fills the whole data area, not just length bytes, so a test can see that bytes past the
    // length are copied too.
    void SetData(std::uint16_t length, std::uint8_t fill) {
        requestDataLength_ = length;
        std::fill(std::begin(requestData_), std::end(requestData_), fill);
    }

    int begun = 0;
    std::vector<std::uint8_t> ended;
};

class ModuleTest : public ::testing::Test {
protected:
    VirtualClock clock_;
    ScopedClock scoped_{clock_};
};

TEST_F(ModuleTest, FreshModuleWalksAllAddresses) {
    ReaderModule m;
    EXPECT_EQ(m.GetProgress(), 0);
    ExchangePackage p;
    ASSERT_EQ(m.FillRequest(p), 0);
    EXPECT_EQ(p.kind, 3);
    EXPECT_EQ(p.keepKind, 1);
    EXPECT_EQ(p.answerTimeout, 250u);
    EXPECT_EQ(p.address, 1);
    EXPECT_EQ(p.function, 3);
    EXPECT_EQ(p.reg, 7);
    EXPECT_EQ(p.count, 1);
    EXPECT_FALSE(m.IsReady());
    // Handing the request back as its answer is enough to make the module ready.
    m.OnResponse(p);
    EXPECT_TRUE(m.IsReady());

    // Each call ends the current address and begins the next: 63 calls go from 1 to 64, the value
    // that marks the walk done, with 63 EndDevice calls.
    for (int i = 0; i < 63; ++i)
        m.NextAddress();
    EXPECT_EQ(m.GetCurrentAddress(), 64);
    EXPECT_EQ(m.GetProgress(), 100);
    EXPECT_EQ(m.ended.size(), 63u);
    // The constructor's BeginDevice, one per move, and one more at 64.
    EXPECT_EQ(m.begun, 64);
    m.NextAddress();  // nothing more once done
    EXPECT_EQ(m.ended.size(), 63u);
    EXPECT_EQ(m.begun, 64);
    EXPECT_EQ(m.FillRequest(p), -1);
    // p still held kind 3 from the first request, so a finished module clears the package it is
    // given.
    EXPECT_EQ(p.kind, 0);
}

TEST_F(ModuleTest, RequestCarriesTheWholeDataAreaAndMovesTakeAMillisecond) {
    ReaderModule m;
    m.SetData(3, 0x5A);
    ExchangePackage p;
    // Set before the fill, so the check below shows the module overwrote it.
    p.data[ExchangePackage::kDataSize - 1] = 0x11;
    ASSERT_EQ(m.FillRequest(p), 0);
    EXPECT_EQ(p.dataLength, 3);
    // Bytes past the length travel too: a module may fill them before the length.
    EXPECT_EQ(p.data[0], 0x5A);
    EXPECT_EQ(p.data[ExchangePackage::kDataSize - 1], 0x5A);

    const auto before = clock_.SteadyNow();
    m.NextAddress();
    const double slept =
        std::chrono::duration<double, std::milli>(clock_.SteadyNow() - before).count();
    // Each move to the next address sleeps exactly 1 ms on the clock.
    EXPECT_EQ(slept, 1.0);
}

TEST_F(ModuleTest, NothingSelectedEndsAtOnce) {
    ReaderModule m;
    for (std::uint8_t a = 1; a <= 63; ++a)
        m.SetAddressSelected(a, false);
    m.Start();
    EXPECT_EQ(m.GetCurrentAddress(), 64);
    EXPECT_EQ(m.GetProgress(), 100);
    ExchangePackage p;
    EXPECT_EQ(m.FillRequest(p), -1);
}

// Progress is whole percent over the three selected addresses: 100·1/3 = 33 and 100·2/3 = 66.
TEST_F(ModuleTest, ProgressOverThreeSelectedAddresses) {
    ReaderModule m;
    for (std::uint8_t a = 4; a <= 63; ++a)
        m.SetAddressSelected(a, false);
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
        seen.push_back(m.GetProgress());
        m.NextAddress();
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 33, 66, 100}));
}

// The current address 1 was deselected after construction yet is still asked; only the next move
// skips 2 and 3.
TEST_F(ModuleTest, DeselectingTheCurrentAddressKeepsWorkingOnIt) {
    ReaderModule m;
    m.SetAddressSelected(1, false);
    m.SetAddressSelected(2, false);
    m.SetAddressSelected(3, false);
    ExchangePackage p;
    ASSERT_EQ(m.FillRequest(p), 0);
    EXPECT_EQ(p.address, 1);
    m.NextAddress();
    EXPECT_EQ(m.GetCurrentAddress(), 4);

    m.SetAddressSelected(99, false);  // not in the table: ignored
    EXPECT_FALSE(m.HasAddress(99));
    EXPECT_FALSE(m.IsAddressSelected(99));
    EXPECT_FALSE(m.IsAddressSelected(2));
    EXPECT_TRUE(m.IsAddressSelected(5));
}

// Five failures in a row stay at address 1; the sixth moves to 2 and starts the count again.
TEST_F(ModuleTest, RetryGivesUpAfterTheSixthFailureInARow) {
    ReaderModule m;
    for (int i = 0; i < 5; ++i)
        m.Retry();
    EXPECT_EQ(m.GetCurrentAddress(), 1);
    m.Retry();
    EXPECT_EQ(m.GetCurrentAddress(), 2);
    // The counter started again.
    for (int i = 0; i < 5; ++i)
        m.Retry();
    EXPECT_EQ(m.GetCurrentAddress(), 2);
}

TEST_F(ModuleTest, PauseIsSleptBeforeEachRequestAndNeverWhenNegative) {
    struct Case {
        std::int32_t pause;
        double sleptMs;
    };
    // A positive pause is slept in full before the request; 0 and -5 sleep nothing.
    for (const Case c : {Case{200, 200}, Case{0, 0}, Case{-5, 0}}) {
        ReaderModule m;
        m.SetPause(c.pause);
        EXPECT_EQ(m.GetPause(), c.pause);
        ExchangePackage p;
        const auto before = clock_.SteadyNow();
        ASSERT_EQ(m.FillRequest(p), 0);
        const double slept =
            std::chrono::duration<double, std::milli>(clock_.SteadyNow() - before).count();
        EXPECT_EQ(slept, c.sleptMs) << c.pause;
    }
}

TEST(RegisterWords, BytesAreHighFirstOnTheWire) {
    const std::uint8_t bytes[] = {0x00, 0x2A, 0x01, 0x02, 0xFF};
    // The output is replaced, not appended to: four 9s become exactly two words.
    std::vector<std::uint16_t> words{9, 9, 9, 9};
    RegisterBytesToWords(bytes, 4, words);
    EXPECT_EQ(words, (std::vector<std::uint16_t>{0x002A, 0x0102}));
    RegisterBytesToWords(bytes, 5, words);  // a trailing odd byte is ignored
    EXPECT_EQ(words.size(), 2u);
    RegisterBytesToWords(bytes, 0, words);
    EXPECT_TRUE(words.empty());

    const std::uint16_t back[] = {0x002A, 0x0102};
    std::vector<std::uint8_t> out;
    WordsToRegisterBytes(back, 2, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x00, 0x2A, 0x01, 0x02}));
}

}  // namespace
