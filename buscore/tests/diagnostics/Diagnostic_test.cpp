// The diagnostic objects: counting exchanges, line values, the history with
// its time stamps and cap, and the values read from structure words.
#include "buscore/diagnostics/Diagnostic.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <optional>

#include "DiagnosticTestSupport.h"
#include "buscore/diagnostics/DataExchangeDiagnostic.h"
#include "buscore/diagnostics/DataQualityDiagnostic.h"
#include "buscore/diagnostics/DiagnosticKinds.h"
#include "buscore/diagnostics/LineSynchronizationDiagnostic.h"
#include "buscore/diagnostics/NetSynchronizationDiagnostic.h"
#include "buscore/diagnostics/StructureInfo.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TimeZone.h"

namespace {

using namespace std::chrono_literals;
using diag_test::Exchange;
using diag_test::Words;
using modbus::diagnostic::CDataExchangeDiagnostic;
using modbus::diagnostic::CDataQualityDiagnostic;
using modbus::diagnostic::CDataQualityInfo;
using modbus::diagnostic::CDiagnostic;
using modbus::diagnostic::CLineSynchronizationDiagnostic;
using modbus::diagnostic::CLineSynchronizationInfo;
using modbus::diagnostic::CNetSynchronizationDiagnostic;
using modbus::diagnostic::CNetSynchronizationInfo;
using modbus::diagnostic::IsMissingSample;
using velkor::platform::ScopedClock;
using velkor::platform::VirtualClock;

// Wall time, in Unix seconds, at which the history checks expect the virtual clock to begin; each
// expected stamp is this plus whole seconds.
constexpr std::int64_t kWallStart = 1'700'000'000;

// Raw bits of a float, so a NaN marker can be compared by its exact pattern, which comparing
// floats cannot do.
std::uint32_t Bits(float f) {
    return std::bit_cast<std::uint32_t>(f);
}

// Any non-zero status from GetAddressValue becomes nullopt, so a test can tell "no value" from a
// value of 0.
std::optional<double> Value(const CDiagnostic& d, std::uint8_t address, std::uint8_t kind) {
    double v = -1;
    if (d.GetAddressValue(address, kind, v) != 0)
        return std::nullopt;
    return v;
}

// Same as Value, for line-wide values read through GetLineValue.
std::optional<double> LineValue(const CDiagnostic& d, std::uint8_t kind) {
    double v = -1;
    if (d.GetLineValue(kind, v) != 0)
        return std::nullopt;
    return v;
}

// A good command exchange: 8 bytes out, 13 back, 8 data bytes.
modbus::diagnostic::CExchangeInfo Command(std::uint8_t address) {
    // Arguments, in the order used all through the file: address, function, result, decoder
    // result, bytes sent, bytes received, data bytes.
    return Exchange(address, 3, 0, 0, 8, 13, 8);
}

class DiagnosticTest : public ::testing::Test {
protected:
    // The diagnostics read their time from this virtual clock through the ScopedClock, so
    // intervals and samples depend only on these steps.
    void Advance(std::chrono::milliseconds ms) { clock_.Advance(ms); }
    // Converts Unix seconds to the OLE Automation date the history stamps come in: days with a
    // fraction, shifted by the day count between the two epochs.
    double OleDate(std::int64_t unixSeconds) { return unixSeconds / 86400.0 + 25569; }

    VirtualClock clock_;
    // Declared after clock_, so the clock exists when it is installed and outlives its
    // installation.
    ScopedClock scoped_{clock_};
};

TEST_F(DiagnosticTest, EachExchangeOutcomeCountsInItsKind) {
    struct Case {
        int result;
        int decoder;
        int kind;  // -1: counted as a request only
    };
    // Read as {result, decoder result, expected kind}. Result 0 is kind 1 only with decoder 0;
    // result -1 is kind 2 only with decoder 0; result -2 maps decoders -1, -2, -3 and -6 to kinds
    // 3 to 6; result -3 is kind 7 whatever the decoder gave; every other pair counts only in kind
    // 0.
    const Case cases[] = {
        {0, 0, 1},    {-1, 0, 2},   {-2, -1, 3}, {-2, -2, 4},  {-2, -3, 5},
        {-2, -6, 6},  {-3, 0, 7},   {-3, -2, 7}, {0, -1, -1},  {-2, -4, -1},
        {-2, -5, -1}, {-2, -7, -1}, {-4, 0, -1}, {-1, -2, -1},
    };
    for (const auto& c : cases) {
        // A fresh diagnostic per case, so each case sees exactly one exchange.
        CDataExchangeDiagnostic d;
        d.Add(Exchange(5, 4, c.result, c.decoder, 8, 0, 0), true);
        // Kind 0 counts every request, whatever its outcome.
        EXPECT_EQ(Value(d, 5, 0), 1.0) << c.result << "/" << c.decoder;
        for (std::uint8_t k = 1; k <= 7; ++k)
            EXPECT_EQ(Value(d, 5, k), k == c.kind ? 1.0 : 0.0)
                << c.result << "/" << c.decoder << " kind " << int(k);
        // Kind 8 stays absent until an interval has ended, which a single Add at time zero never
        // does.
        EXPECT_EQ(Value(d, 5, 8), std::nullopt);
    }
}

TEST_F(DiagnosticTest, OnlyCommandAndDataExchangesReachTheAddresses) {
    CDataExchangeDiagnostic d;
    // Exchanges of functions 71 and 69 create no address entry, and neither does an info meant for
    // another diagnostic.
    d.Add(Exchange(7, 71, 0, 0, 4, 5, 0), true);
    d.Add(Exchange(7, 69, 0, 0, 8, 25, 20), true);
    CLineSynchronizationInfo notAnExchange;
    notAnExchange.address = 7;
    d.Add(notAnExchange, true);
    double v = 5;
    // Even on kNoAddress the output is written, set to 0.
    EXPECT_EQ(d.GetAddressValue(7, 0, v), CDiagnostic::kNoAddress);
    EXPECT_EQ(v, 0.0);
    d.Add(Command(7), true);
    d.Add(Command(7), true);
    EXPECT_EQ(Value(d, 7, 0), 2.0);
    EXPECT_EQ(Value(d, 7, 1), 2.0);
    // Once the address exists, a kind outside this diagnostic's list reports kNoKind.
    EXPECT_EQ(d.GetAddressValue(7, 13, v), CDiagnostic::kNoKind);
}

TEST_F(DiagnosticTest, LineValuesAreThoseOfTheIntervalJustEnded) {
    CDataExchangeDiagnostic d;
    d.Add(Command(2), true);                           // 21 bytes, 8 command data bytes
    d.Add(Exchange(2, 4, 0, 0, 8, 245, 240), true);    // 253 bytes, 240 data bytes
    d.Add(Exchange(3, 4, -2, -6, 8, 245, 240), true);  // bad CRC: no data
    // No interval has ended yet, so the line values are absent.
    EXPECT_EQ(LineValue(d, 8), std::nullopt);
    Advance(1500ms);
    // This Add, 1.5 s after the start, closes the interval and is counted in it: 4 exchanges and
    // 21 + 253 + 253 + 21 = 548 bytes.
    d.Add(Command(3), true);
    // 4 exchanges, 548 bytes, 16 command and 240 data bytes over 1.5 s.
    EXPECT_EQ(LineValue(d, 8), 40.0);
    EXPECT_DOUBLE_EQ(*LineValue(d, 9), 240.0 / 548 * 100);
    EXPECT_DOUBLE_EQ(*LineValue(d, 10), 16.0 / 548 * 100);
    // Kind 11 is bytes per second: 548 / 1.5 is about 365.3, given as 365. Kind 12 is requests per
    // second: 4 / 1.5 is about 2.67, given as 3.
    EXPECT_EQ(LineValue(d, 11), 365.0);
    EXPECT_EQ(LineValue(d, 12), 3.0);
    // Per address: ceil(240 / 1.5 / 4) for address 2; address 3 got no data.
    EXPECT_EQ(Value(d, 2, 8), 40.0);
    // The bad-CRC exchange added no data bytes, and a command exchange gives kind 8 nothing.
    EXPECT_EQ(Value(d, 3, 8), 0.0);

    // The next interval: 5 requests in 2 s is 2.5, which goes to 3; without
    // data bytes both shares are 0.
    for (int i = 0; i < 4; ++i)
        d.Add(Exchange(2, 71, 0, 0, 4, 0, 0), true);
    Advance(2000ms);
    d.Add(Exchange(2, 71, 0, 0, 4, 0, 0), true);
    EXPECT_EQ(LineValue(d, 12), 3.0);
    // 5 requests of 4 bytes each over 2 s: 20 / 2 = 10 bytes per second.
    EXPECT_EQ(LineValue(d, 11), 10.0);
    EXPECT_EQ(LineValue(d, 9), 0.0);
    EXPECT_EQ(LineValue(d, 8), 0.0);
    // Kind 13 is not a line kind of this diagnostic.
    EXPECT_EQ(LineValue(d, 13), std::nullopt);
}

TEST_F(DiagnosticTest, HistoryTakesOneSamplePerSecondAtMostAndOnlyWhenSomethingComes) {
    CDataExchangeDiagnostic d;
    for (int i = 0; i < 17; ++i) {  // every 300 ms for 5.1 s
        // A sample is taken by the first Add at least 1 s after the previous sample (or the
        // start), and it counts that Add: adds from 0 to 1.2 s give the first sample, holding 5
        // requests.
        d.Add(Command(3), true);
        Advance(300ms);
    }
    // Samples at 1.2, 2.4, 3.6 and 4.8 s.
    EXPECT_EQ(d.GetHistoryLength(), 4u);
    // Time passing alone takes no sample; only the next Add does, here at 15.1 s.
    Advance(10s);
    EXPECT_EQ(d.GetHistoryLength(), 4u);
    d.Add(Command(3), true);
    ASSERT_EQ(d.GetHistoryLength(), 5u);

    std::vector<double> times;
    d.CopyHistoryTimes(times);
    // Stamps keep whole seconds only: the sample at 1.2 s is stamped second 1, the one at 15.1 s
    // second 15.
    const std::int64_t secondsAt[] = {1, 2, 3, 4, 15};  // whole seconds of each sample
    ASSERT_EQ(times.size(), 5u);
    for (std::size_t i = 0; i < times.size(); ++i)
        EXPECT_DOUBLE_EQ(times[i], OleDate(kWallStart + secondsAt[i])) << i;

    std::vector<float> requests;
    ASSERT_TRUE(d.CopyHistoryValues(3, 0, requests));
    // Kind 0 keeps counting across samples, so each value is the total so far; the Add after the
    // pause adds just one.
    EXPECT_EQ(requests, (std::vector<float>{5, 9, 13, 17, 18}));
}

TEST_F(DiagnosticTest, SamplesTellAnAddressThatNeverAnsweredFromAMissingKind) {
    CDataExchangeDiagnostic d;
    d.Add(Command(3), true);
    // Over a second since construction, so the next Add takes the first sample.
    Advance(1100ms);
    d.Add(Command(4), true);  // sample 1: address 4 is new and has no kind 8 yet
    Advance(1100ms);
    d.Add(Command(3), true);  // sample 2: kind 8 computed for 3 and 4
    d.Add(Command(5), true);  // after the sample

    std::vector<float> series;
    ASSERT_TRUE(d.CopyHistoryValues(4, 8, series));
    ASSERT_EQ(series.size(), 2u);
    // An address first seen in the sample's own interval gets the missing-sample marker for a kind
    // not yet computed, not 0.
    EXPECT_TRUE(IsMissingSample(series[0]));
    EXPECT_EQ(Bits(series[0]), 0xFFC00000u);
    EXPECT_EQ(series[1], 0.0f);
    // IsMissingSample checks the exact marker bits, so an ordinary NaN is not taken for a marker.
    EXPECT_FALSE(IsMissingSample(std::nanf("")));
    ASSERT_TRUE(d.CopyHistoryValues(3, 8, series));
    // Address 3 existed before the first sample, so it gets 0 there rather than the marker.
    EXPECT_EQ(series, (std::vector<float>{0, 0}));
    ASSERT_TRUE(d.CopyHistoryValues(4, 0, series));
    EXPECT_EQ(series, (std::vector<float>{1, 1}));

    // Address 5 had no values at either sample, address 9 never: 0.0, not NaN.
    ASSERT_TRUE(d.CopyHistoryValues(5, 0, series));
    EXPECT_EQ(series, (std::vector<float>{0, 0}));
    ASSERT_TRUE(d.CopyHistoryValues(9, 2, series));
    EXPECT_EQ(series, (std::vector<float>{0, 0}));

    // No series: an address outside 1..63, a kind without history or not listed.
    EXPECT_FALSE(d.CopyHistoryValues(0, 0, series));
    EXPECT_FALSE(d.CopyHistoryValues(64, 0, series));
    // Kind 9 is a line kind with no per-address series; kind 15 is not among this diagnostic's
    // kinds.
    EXPECT_FALSE(d.CopyHistoryValues(3, 9, series));
    EXPECT_FALSE(d.CopyHistoryValues(3, 15, series));
    // A refused copy leaves the output vector empty.
    EXPECT_TRUE(series.empty());
}

TEST_F(DiagnosticTest, HistoryKeepsTheNewestSamplesUpToItsCap) {
    // The constructor argument caps the history at 4 samples.
    CDataExchangeDiagnostic d(4);
    for (int i = 0; i < 10; ++i) {
        d.Add(Command(3), true);
        // Address 5 first comes just after the eighth sample is taken, so that sample holds 0 for
        // it.
        if (i == 7)
            d.Add(Command(5), true);
        Advance(1001ms);
    }
    d.Add(Command(3), true);  // the 10th sample
    // Ten samples were taken, stamped seconds 1 to 10; the cap keeps the newest four, 7 to 10.
    ASSERT_EQ(d.GetHistoryLength(), 4u);
    std::vector<double> times;
    d.CopyHistoryTimes(times);
    ASSERT_EQ(times.size(), 4u);
    EXPECT_DOUBLE_EQ(times.front(), OleDate(kWallStart + 7));
    EXPECT_DOUBLE_EQ(times.back(), OleDate(kWallStart + 10));

    std::vector<float> series;
    ASSERT_TRUE(d.CopyHistoryValues(3, 0, series));
    // At the sample stamped second k, address 3 has had k + 1 commands, the first one at time
    // zero.
    EXPECT_EQ(series, (std::vector<float>{8, 9, 10, 11}));
    // Address 5 came at the 8th sample: zeros before, aligned with the stamps.
    ASSERT_TRUE(d.CopyHistoryValues(5, 0, series));
    EXPECT_EQ(series, (std::vector<float>{0, 1, 1, 1}));
}

TEST_F(DiagnosticTest, ClearEmptiesValuesHistoryAndCounters) {
    CDataExchangeDiagnostic d;
    d.Add(Exchange(2, 4, 0, 0, 8, 245, 240), true);
    Advance(1500ms);
    d.Add(Command(2), true);
    ASSERT_EQ(d.GetHistoryLength(), 1u);
    d.Clear();
    EXPECT_EQ(d.GetHistoryLength(), 0u);
    // Line values stay absent until a new interval ends.
    EXPECT_EQ(LineValue(d, 12), std::nullopt);
    double v = 0;
    EXPECT_EQ(d.GetAddressValue(2, 0, v), CDiagnostic::kNoAddress);
    std::vector<float> series{1};
    // A valid address and kind give true even with no samples, and the vector is replaced by an
    // empty one.
    EXPECT_TRUE(d.CopyHistoryValues(2, 0, series));
    EXPECT_TRUE(series.empty());
    // The interval started again at the Clear: nothing of before is counted.
    Advance(500ms);
    d.Add(Command(2), true);
    // 500 ms since the Clear is under a second, so no sample; the next Add at 1.1 s takes one.
    EXPECT_EQ(d.GetHistoryLength(), 0u);
    Advance(600ms);
    d.Add(Command(2), true);
    // 2 requests over 1.1 s is about 1.8, given as 2; command exchanges leave kind 8 at 0.
    EXPECT_EQ(LineValue(d, 12), 2.0);
    EXPECT_EQ(LineValue(d, 8), 0.0);
    // Only the two commands made after the Clear are counted.
    EXPECT_EQ(Value(d, 2, 0), 2.0);
}

TEST_F(DiagnosticTest, StampsTakeTheLocalOffsetOfTheirOwnInstant) {
    // Summer time starts at 01:00:00 UTC on 31 March 2024 in Berlin.
    velkor::testing::ScopedTimeZone berlin("Europe/Berlin");
    constexpr std::int64_t kChange = 1711846800;
    // The wall clock starts 3 s before the change; each Add comes 1.5 s after the last, so each
    // one takes a sample.
    clock_.SetWall(std::chrono::system_clock::from_time_t(kChange - 3));
    CDataExchangeDiagnostic d;
    for (int i = 0; i < 4; ++i) {
        Advance(1500ms);
        d.Add(Command(2), true);
    }
    std::vector<double> times;
    d.CopyHistoryTimes(times);
    // Whole seconds again: the first Add, at kChange - 1.5, is stamped kChange - 2, and the one at
    // kChange + 1.5 is stamped kChange + 1.
    const std::int64_t utc[] = {kChange - 2, kChange, kChange + 1, kChange + 3};
    // Each stamp uses the offset in force at its own instant: one hour before the change, two
    // after it.
    const std::int64_t offset[] = {3600, 7200, 7200, 7200};
    ASSERT_EQ(times.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ(times[i], OleDate(utc[i] + offset[i])) << i;

    // Intervals run on the steady clock: a wall clock set back an hour
    // neither stops the sampling nor speeds it up.
    clock_.SetWall(std::chrono::system_clock::from_time_t(kChange - 3600));
    Advance(900ms);
    d.Add(Command(2), true);
    // Only 0.9 s on the steady clock since the last sample, so none is taken, whatever the wall
    // clock did.
    EXPECT_EQ(d.GetHistoryLength(), 4u);
    Advance(200ms);
    d.Add(Command(2), true);
    // Now 1.1 s have passed, so the Add takes a sample.
    EXPECT_EQ(d.GetHistoryLength(), 5u);
}

struct StructureCase {
    // Label printed with each failure.
    const char* what;
    // Writes the structures into the configuration words fed to the diagnostic.
    std::function<void(ImageBuilder&)> build;
    std::vector<std::pair<std::uint8_t, double>> values;  // empty: the address gets none
};

// Each case gets a fresh diagnostic and one Info for address 12 holding the built words; only the
// listed kinds are checked, and an empty list means the diagnostic must keep no entry for the
// address.
template <class Diagnostic, class Info>
void CheckStructures(const std::vector<StructureCase>& cases) {
    for (const auto& c : cases) {
        Diagnostic d;
        Info info;
        info.address = 12;
        info.words = Words(c.build);
        d.Add(info, true);
        double v = 0;
        if (c.values.empty()) {
            EXPECT_EQ(d.GetAddressValue(12, 0, v), CDiagnostic::kNoAddress) << c.what;
            continue;
        }
        for (const auto& [kind, want] : c.values)
            EXPECT_EQ(Value(d, 12, kind), want) << c.what << " kind " << int(kind);
    }
}

TEST_F(DiagnosticTest, LineSynchronizationReadsItsStructures) {
    ImageBuilder::StatusValues status;
    status.savedPwmDuty = 41.5f;
    status.currentPwmDuty = 42.25f;
    status.temperature = -12.5f;
    // Kind 13 reads the RS-485 third value as signed 32-bit: 0x80000001 gives -2147483647. A
    // structure cut short by ConfigurationLength gives 0 for its lost words. After a zero-length
    // header nothing more is read, and a network synchronisation structure alone gives this
    // diagnostic nothing.
    CheckStructures<CLineSynchronizationDiagnostic, CLineSynchronizationInfo>({
        {"CAN interface",
         [](ImageBuilder& b) {
             // The cast keeps the negative offset's bit pattern, which kind 15 reads back as a
             // signed value.
             b.CanInterface(500, 77, static_cast<std::uint64_t>(-1234567890123LL), 3);
         },
         {{14, 77}, {15, -1234567890123.0}, {18, 3}}},
        {"RS-485 interface",
         [](ImageBuilder& b) { b.Rs485Interface(19200, 1, 0x80000001u); },
         {{13, -2147483647.0}}},
        {"line synchronisation",
         [](ImageBuilder& b) { b.LineSynchronization(2, 1700000123, -350, 9); },
         {{22, 2}, {23, 1700000123}, {24, -350}, {25, 9}}},
        {"status",
         [&](ImageBuilder& b) { b.Status(status); },
         {{19, 41.5}, {20, 42.25}, {21, -12.5}}},
        {"several at once",
         [&](ImageBuilder& b) { b.Rs485Interface(9600, 0, 5).Status(status); },
         {{13, 5}, {20, 42.25}}},
        {"a CAN interface cut after word 9",
         [](ImageBuilder& b) { b.CanInterface(500, 77, 99, 3).ConfigurationLength(10); },
         {{14, 77}, {15, 0}, {18, 0}}},
        {"network synchronisation only",
         [](ImageBuilder& b) { b.NetSynchronization(1, 2, 3, 4, 5); },
         {}},
        {"nothing after a zero-length header",
         [](ImageBuilder& b) { b.Separator().Rs485Interface(9600, 0, 5); },
         {}},
    });
}

TEST_F(DiagnosticTest, NetSynchronizationAndDataQualityReadTheirStructures) {
    ImageBuilder::StatusValues status;
    status.currentPwmDuty = 12.75f;
    status.powerQuality = 1;
    status.dataQuality = 2;
    status.syncQuality = 0xFFFFFFFFu;
    status.sensorState = 4;
    // Network synchronisation reads kinds 26 to 30 and, of the status, only the current PWM duty,
    // as kind 20.
    CheckStructures<CNetSynchronizationDiagnostic, CNetSynchronizationInfo>({
        {"network synchronisation",
         [](ImageBuilder& b) { b.NetSynchronization(3, 1700000555, -40, 1, 2500); },
         {{26, 3}, {27, 1700000555}, {28, -40}, {29, 1}, {30, 2500}}},
        {"status", [&](ImageBuilder& b) { b.Status(status); }, {{20, 12.75}}},
        {"line synchronisation only",
         [](ImageBuilder& b) { b.LineSynchronization(1, 2, 3, 4); },
         {}},
    });
    // A sync quality of all ones comes back as -1, so that field is read as signed 32-bit; cut
    // after word 11, the last two fields read 0.
    CheckStructures<CDataQualityDiagnostic, CDataQualityInfo>({
        {"status",
         [&](ImageBuilder& b) { b.Status(status); },
         {{31, 1}, {32, 2}, {33, -1}, {34, 4}}},
        {"a status cut after word 11",
         [&](ImageBuilder& b) { b.Status(status).ConfigurationLength(12); },
         {{31, 1}, {32, 2}, {33, 0}, {34, 0}}},
        {"CAN interface only", [](ImageBuilder& b) { b.CanInterface(500); }, {}},
    });
}

TEST_F(DiagnosticTest, OffsetMeanAndDeviationCoverTheWholeSeries) {
    CLineSynchronizationDiagnostic d;
    // Feeds one CAN interface structure whose kind 15 is the given offset.
    const auto can = [&](std::uint8_t address, std::int64_t offset) {
        CLineSynchronizationInfo info;
        info.address = address;
        info.words = Words(
            [&](ImageBuilder& b) { b.CanInterface(500, 0, static_cast<std::uint64_t>(offset)); });
        d.Add(info, true);
    };
    // RS-485 only: the address exists but has no kind 15.
    const auto rs485 = [&](std::uint8_t address) {
        CLineSynchronizationInfo info;
        info.address = address;
        info.words = Words([](ImageBuilder& b) { b.Rs485Interface(19200, 1, 1); });
        d.Add(info, true);
    };
    const std::int64_t offsets[] = {120, -80, 40, 300, -10};
    rs485(6);
    // Each offset is added twice, 1.1 s apart, so the second Add of each pair takes a sample
    // holding that offset; five pairs give five samples.
    for (std::int64_t offset : offsets) {
        can(5, offset);
        Advance(1100ms);
        can(5, offset);
    }
    // The last sample of the series is the fifth offset, taken before the
    // figures: the series is exactly the five offsets.
    std::vector<float> series;
    ASSERT_TRUE(d.CopyHistoryValues(5, 15, series));
    ASSERT_EQ(series, (std::vector<float>{120, -80, 40, 300, -10}));
    double mean = 0;
    for (float s : series)
        mean += s;
    mean /= 5;
    double squares = 0;
    for (float s : series)
        squares += (s - mean) * (s - mean);
    // Compared as floats, the type the series is kept in.
    EXPECT_FLOAT_EQ(static_cast<float>(*Value(d, 5, 16)), static_cast<float>(mean));
    // The deviation is that of a sample: the sum of squares divided by n - 1 = 4.
    EXPECT_FLOAT_EQ(static_cast<float>(*Value(d, 5, 17)),
                    static_cast<float>(std::sqrt(squares / 4)));

    // Address 6 has no CAN offset: its series is all markers, so both are NaN;
    // once its offsets come, the one marker sample keeps them NaN.
    EXPECT_TRUE(std::isnan(*Value(d, 6, 16)));
    EXPECT_TRUE(std::isnan(*Value(d, 6, 17)));
    can(6, 10);
    Advance(1100ms);
    can(6, 10);
    EXPECT_TRUE(std::isnan(*Value(d, 6, 16)));
    // The current kind 15 value is given even though the figures stay NaN.
    EXPECT_EQ(Value(d, 6, 15), 10.0);
}

TEST_F(DiagnosticTest, EachDiagnosticListsItsKinds) {
    struct Case {
        std::unique_ptr<CDiagnostic> diagnostic;
        std::vector<std::uint8_t> kinds;
    };
    Case cases[] = {
        {std::make_unique<CDataExchangeDiagnostic>(), {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {std::make_unique<CLineSynchronizationDiagnostic>(),
         {13, 14, 15, 16, 17, 18, 19, 20, 21, 23, 22, 24, 25}},
        {std::make_unique<CNetSynchronizationDiagnostic>(), {26, 27, 28, 29, 30, 20}},
        {std::make_unique<CDataQualityDiagnostic>(), {31, 32, 33, 34}},
    };
    for (auto& c : cases) {
        // Starts non-empty to show that GetKinds replaces the contents rather than appending to
        // them.
        std::vector<std::uint8_t> kinds{99};
        c.diagnostic->GetKinds(kinds);
        // Order counts: line synchronisation lists 23 before 22, and network synchronisation lists
        // 20 last.
        EXPECT_EQ(kinds, c.kinds);
    }
}

}  // namespace
