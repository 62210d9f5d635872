// The four line diagnostics through the facade, on simulated lines in this
// process and the virtual clock: each runs over three devices for simulated
// minutes, and what the facade reads is checked against what the devices
// really served.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "../TestLog.h"
#include "DiagnosticLines.h"
#include "buscore/config/ConfigurationImage.h"
#include "buscore/diagnostics/DiagnosticKinds.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/Wait.h"

namespace diag_test {
namespace {

using namespace std::chrono_literals;
using modbus::diagnostic::IsMissingSample;
using velkor::platform::ScopedClock;
using velkor::platform::SteadyMilliseconds;
using velkor::platform::VirtualClock;
using velkor::testing::WaitUntil;

// kPlain shares kRs485's first field, which SetUp registers with AddWork, so the third line needs
// no AddWork of its own.
constexpr DeviceIdentity kRs485{46, 0x4600};
constexpr DeviceIdentity kCan{25, 0x2500};
constexpr DeviceIdentity kPlain{46, 0x4601};

// Keeps only the text of each entry, for Contains below.
std::vector<std::string> Texts(const std::vector<LogEntry>& lines) {
    std::vector<std::string> texts;
    for (const auto& l : lines)
        texts.push_back(l.text);
    return texts;
}

// True when some text starts with "Мастер " and ends with `ending`; rfind at position 0 tests only
// the start, and the size check keeps compare from beginning before the text.
bool Contains(const std::vector<std::string>& texts, const std::string& ending) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
        return t.rfind("Мастер ", 0) == 0 && t.size() >= ending.size() &&
               t.compare(t.size() - ending.size(), ending.size(), ending) == 0;
    });
}

// What the diagnostics must show for a device: the figures of the structures
// it has, as it last served them; nothing for a kind whose structure it lacks.
std::map<std::uint8_t, double> Figures(const ConfigurationImage& image) {
    // Tells whether the image holds a structure of `type`; the cursor starts at 0, so the search
    // covers the whole image.
    const auto has = [&](std::uint16_t type) {
        std::uint16_t cursor = 0;
        return FindStructure(image, type, cursor).Found();
    };
    // Reads a 32-bit field as signed before widening, so 0xFFFFFFFF becomes -1.0, not
    // 4294967295.0.
    const auto s32 = [](std::uint32_t v) {
        return static_cast<double>(static_cast<std::int32_t>(v));
    };
    // Keys are diagnostic kinds, and a kind is entered only when its structure exists, so
    // EXPECT_FIGURES expects nullopt for every other kind.
    std::map<std::uint8_t, double> f;
    if (has(StructureTypes::Rs485Interface))
        f[13] = s32(GetRs485Time(image));
    if (has(StructureTypes::CanInterface)) {
        f[14] = s32(GetCanTime(image));
        // The offset is widened through int64_t rather than through s32.
        f[15] = static_cast<double>(static_cast<std::int64_t>(GetCanOffset(image)));
        f[18] = s32(GetCanSyncState(image));
    }
    if (has(StructureTypes::Status)) {
        // Duty and temperature are taken as the getters return them, with no signed
        // reinterpretation.
        f[19] = GetSavedPwmDuty(image);
        f[20] = GetCurrentPwmDuty(image);
        f[21] = GetTemperature(image);
        f[31] = s32(GetPowerQuality(image));
        f[32] = s32(GetDataQuality(image));
        f[33] = s32(GetSyncQuality(image));
        f[34] = s32(GetSensorState(image));
    }
    if (has(StructureTypes::LineSynchronization)) {
        f[22] = s32(GetGpsState(image));
        f[23] = s32(GetGpsTime(image));
        f[24] = s32(GetPpsOffset(image));
        f[25] = s32(GetGpsSatellites(image));
    }
    if (has(StructureTypes::NetSynchronization)) {
        f[26] = s32(GetPtpState(image));
        f[27] = s32(GetPtpTime(image));
        f[28] = s32(GetPtpOffset(image));
        f[29] = s32(GetPtpSyncState(image));
        f[30] = s32(GetPtpNetworkDelay(image));
    }
    return f;
}

class LineDiagnostics : public ::testing::Test {
protected:
    // Every test needs the facade started and both line types registered before a master is
    // plugged; a fatal failure here keeps the test body from running.
    void SetUp() override {
        ASSERT_EQ(facade.Start(), 0);
        ASSERT_EQ(facade.AddWork(kRs485.type), 0);
        ASSERT_EQ(facade.AddWork(kCan.type), 0);
    }
    // Every freezer is released, whether or not the test held it, before the members are
    // destroyed, so no line stays frozen while the facade is torn down.
    void TearDown() override {
        rs485.freezer.Release();
        can.freezer.Release();
        plain.freezer.Release();
    }

    // The RS-485 line: sensors at 3 and 5 with status, 9 without.
    void BringRs485() {
        // Defaults except the two fields set here; the devices at 3 and 5 get the same values.
        ImageBuilder::StatusValues status;
        status.savedPwmDuty = 47.5f;
        status.sensorState = 3;
        // The device at 3 has two channels, a status and a line-synchronization structure.
        ASSERT_EQ(rs485.line.AddDevice(MovingDevice(11, 0x3, 3,
                                                    [&](ImageBuilder& b) {
                                                        b.Rs485Interface(115200, 1)
                                                            .Channel("к1")
                                                            .Channel("к2")
                                                            .Status(status)
                                                            .LineSynchronization(1, 0, 0, 0);
                                                    })),
                  0);
        // The device at 5 has one channel and a status, but no synchronization structure.
        ASSERT_EQ(rs485.line.AddDevice(
                      MovingDevice(13, 0x5, 5,
                                   [&](ImageBuilder& b) {
                                       b.Rs485Interface(115200, 1).Channel("к1").Status(status);
                                   })),
                  0);
        // The device at 9 has the interface and a channel only, so Figures gives it kind 13 alone.
        ASSERT_EQ(
            rs485.line.AddDevice(MovingDevice(
                20, 0x9, 9, [](ImageBuilder& b) { b.Rs485Interface(115200, 1).Channel("к1"); })),
            0);
        // The maker builds a simulated master bound to this fixture's rs485 bus, which it captures
        // by reference.
        hub.Plug(kRs485, [&] { return std::make_unique<SimRs485Master>(rs485, kRs485); });
        // The search must find all three devices before any diagnostic starts.
        OpenAndSearch(kRs485, 3);
    }

    // The CAN line: its converter at 1, sensors at 2, 4 and 6.
    void BringCan() {
        ImageBuilder::StatusValues status;
        status.savedPwmDuty = 52.0f;
        // The converter is added first; the tests read it at address 1.
        ASSERT_EQ(can.line.AddDevice(SynchronisingCanConverter(status)), 0);
        ASSERT_EQ(can.line.AddDevice(MovingDevice(
                      11, 0xA, 2,
                      [&](ImageBuilder& b) { b.CanInterface(500).Channel("к1").Status(status); })),
                  0);
        // The device at 4 has no status, which the duty check in
        // LineSynchronizationShowsWhatTheDevicesServed relies on.
        ASSERT_EQ(
            can.line.AddDevice(MovingDevice(
                14, 0xB, 4,
                [](ImageBuilder& b) { b.CanInterface(500).LineSynchronization(0, 0, 0, 0); })),
            0);
        // The device at 6 has both synchronization and status; its temperature series is the one
        // expected to rise.
        ASSERT_EQ(can.line.AddDevice(MovingDevice(
                      20, 0xC, 6,
                      [&](ImageBuilder& b) {
                          b.CanInterface(500).LineSynchronization(0, 0, 0, 0).Status(status);
                      })),
                  0);
        hub.Plug(kCan, [&] { return std::make_unique<SimCanMaster>(can, kCan); });
        OpenAndSearch(kCan, 3);
    }

    // Forwards to the shared helpers, so test bodies need not pass the facade.
    void OpenAndSearch(const DeviceIdentity& master, std::size_t slaves) {
        diag_test::OpenAndSearch(facade, master, slaves);
    }
    std::uint8_t State(const DeviceIdentity& master) { return StateOf(facade, master); }

    // Returns nullopt when the facade answers -14; any other nonzero code fails the test, and on
    // -14 the output must be reset to 0 from the -1 put in here.
    std::optional<double> Value(const DeviceIdentity& master, std::uint8_t address,
                                std::uint8_t kind) {
        double v = -1;
        const int r = facade.GetDiagnosticValue(master, address, kind, v);
        EXPECT_TRUE(r == 0 || r == -14) << r;
        if (r != 0) {
            EXPECT_EQ(v, 0.0);
            return std::nullopt;
        }
        return v;
    }

    // The call must succeed even when the series is empty.
    std::vector<float> Series(const DeviceIdentity& master, int address, int kind) {
        std::vector<float> v;
        EXPECT_EQ(facade.GetDiagnosticHistoryValues(master, address, kind, v), 0);
        return v;
    }

    // The history's time stamps: one per second at most, in order. A step is
    // taken between exchanges, so how many seconds get one depends on how long
    // the exchanges took; on the auto-advancing clock an answer that the loaded
    // machine delivers late costs a whole silence of virtual time. Hence only a
    // loose lower bound: the history keeps growing.
    std::uint32_t CheckTimes(const DeviceIdentity& master, double seconds) {
        std::uint32_t length = 0;
        EXPECT_EQ(facade.GetDiagnosticHistoryLength(master, length), 0);
        std::vector<double> times;
        EXPECT_EQ(facade.GetDiagnosticHistoryTimes(master, times), 0);
        EXPECT_EQ(times.size(), length);
        // Example: 150 s of diagnostic allows between 37.5 and 150 samples.
        EXPECT_LE(length, seconds);
        EXPECT_GE(length, seconds / 4);
        for (std::size_t i = 1; i < times.size(); ++i)
            EXPECT_GE((times[i] - times[i - 1]) * 86400, 0.999) << i;
        return length;
    }

    // The clocks are declared first, so the ScopedClock is installed before the buses, hub and
    // facade are built and removed only after they are destroyed.
    VirtualClock clock;
    ScopedClock scoped{clock};
    SimBus rs485;
    SimBus can;
    SimBus plain;  // sensors without a status structure
    SimHub hub;
    // The facade gets the hub's makers, so it opens the simulated masters plugged into the hub.
    CModbusWork facade{hub.Makers()};
};

TEST_F(LineDiagnostics, DataExchangeCountsWhatEachDeviceAnswered) {
    // Device 5 answers this many requests and then falls silent.
    constexpr double kAnswersBeforeSilence = 150;
    BringRs485();
    // Device 9 answers only every other request.
    rs485.line.ModifyDevice(9, [](SimDevice& d) { velkor::sim::DropEveryOtherAnswer(d); });
    rs485.line.ModifyDevice(5, [&](SimDevice& d) {
        d.faults.silent = true;
        d.faults.after = static_cast<int>(kAnswersBeforeSilence);
    });
    // The command and data requests a device has taken in.
    const auto asked = [&](std::uint8_t address) {
        const auto counts = rs485.Device(address).RequestCounts();
        double n = 0;
        // Functions 3 and 4 are summed; a function never seen counts 0 instead of throwing from
        // at().
        for (std::uint8_t f : {3, 4})
            n += counts.count(f) != 0 ? counts.at(f) : 0;
        return n;
    };
    // Requests taken in during the search; they are subtracted below so that only the diagnostic's
    // own exchanges are compared.
    std::map<std::uint8_t, double> bySearch;
    for (std::uint8_t a : {3, 5, 9})
        bySearch[a] = asked(a);

    // The elapsed virtual seconds bound the history length in CheckTimes.
    const double start = SteadyMilliseconds();
    ASSERT_EQ(facade.StartLineDiagnostics(kRs485), 0);
    RunFor(150);
    // Holding the line freezes the counters, so device and facade counts are read at the same
    // point.
    ASSERT_TRUE(rs485.freezer.Hold());
    const double seconds = (SteadyMilliseconds() - start) / 1000;

    std::vector<std::uint8_t> kinds;
    ASSERT_EQ(facade.GetDiagnosticKinds(kRs485, kinds), 0);
    // The data-exchange diagnostic reports kinds 0 to 8 in ascending order.
    EXPECT_EQ(kinds, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

    // Every request a device took in is one exchange of the diagnostic.
    for (std::uint8_t a : {3, 5, 9})
        EXPECT_EQ(Value(kRs485, a, 0), asked(a) - bySearch[a]) << int(a);
    // The dereferences rely on the loop above having found these values.
    const double asked3 = *Value(kRs485, 3, 0);
    const double asked5 = *Value(kRs485, 5, 0);
    const double asked9 = *Value(kRs485, 9, 0);
    EXPECT_GT(asked3, 1000);
    // 3 answers everything, 9 every other request, 5 fell silent.
    EXPECT_EQ(Value(kRs485, 3, 1), asked3);
    EXPECT_EQ(Value(kRs485, 3, 2), 0.0);
    // About half, within one for an odd number of requests.
    EXPECT_NEAR(*Value(kRs485, 9, 1), asked9 / 2, 1);
    EXPECT_EQ(*Value(kRs485, 9, 1) + *Value(kRs485, 9, 2), asked9);
    // Exactly the answers given before the silence; every later request counts as unanswered.
    EXPECT_EQ(Value(kRs485, 5, 1), kAnswersBeforeSilence);
    EXPECT_EQ(Value(kRs485, 5, 2), asked5 - kAnswersBeforeSilence);
    // Address 2 is always asked, and nobody is there.
    EXPECT_GT(*Value(kRs485, 2, 0), 100);
    // Address 2 is selected though empty, so every request to it is unanswered and kind 2 equals
    // kind 0.
    EXPECT_EQ(Value(kRs485, 2, 2), Value(kRs485, 2, 0));
    // Kinds 3 to 7 stay zero at every asked address, including the one with no device.
    for (std::uint8_t a : {2, 3, 5, 9}) {
        for (std::uint8_t k = 3; k <= 7; ++k)
            EXPECT_EQ(Value(kRs485, a, k), 0.0) << int(a) << " kind " << int(k);
    }
    // 4 is not selected, so it has no value at all, unlike a selected address that shows zeros.
    EXPECT_EQ(Value(kRs485, 4, 0), std::nullopt);

    // The line's figures.
    double rate = 0, flow = 0;
    // Line values 12 and 8 must match the request-rate and data-flow calls, which give them
    // truncated to their integer types.
    ASSERT_EQ(facade.GetDiagnosticLineValue(kRs485, 12, rate), 0);
    ASSERT_EQ(facade.GetDiagnosticLineValue(kRs485, 8, flow), 0);
    EXPECT_GT(rate, 10);
    EXPECT_GT(flow, 100);
    std::uint32_t rate32 = 0;
    std::uint64_t flow64 = 0;
    EXPECT_EQ(facade.GetDiagnosticRequestRate(kRs485, 0, rate32), 0);
    EXPECT_EQ(facade.GetDiagnosticDataFlow(kRs485, 0, flow64), 0);
    EXPECT_EQ(rate32, static_cast<std::uint32_t>(rate));
    EXPECT_EQ(flow64, static_cast<std::uint64_t>(flow));
    EXPECT_GT(*Value(kRs485, 3, 8), 0);

    // History: one sample a second of every kind of every address.
    const std::uint32_t length = CheckTimes(kRs485, seconds);
    // Every kind of every address, including 40 which is never asked, has one sample per time
    // stamp.
    for (int kind = 0; kind <= 8; ++kind)
        for (int a : {2, 3, 5, 9, 40})
            EXPECT_EQ(Series(kRs485, a, kind).size(), length) << a << " kind " << kind;
    const auto requests = Series(kRs485, 3, 0);
    // Request counts only grow, and the last sample, taken before the hold, cannot exceed the
    // final count.
    EXPECT_TRUE(std::is_sorted(requests.begin(), requests.end()));
    EXPECT_LE(requests.back(), asked3);
    const auto silent = Series(kRs485, 5, 2);
    // 5 was still answering when the first sample was taken, so its unanswered count starts at 0
    // and then grows.
    EXPECT_EQ(silent.front(), 0.0f);
    EXPECT_GT(silent.back(), silent.front());
    // 40's series is all zeros at full length.
    EXPECT_EQ(Series(kRs485, 40, 0), std::vector<float>(length, 0.0f));
    // 9 is no kind of this diagnostic, so its series is empty.
    EXPECT_TRUE(Series(kRs485, 3, 9).empty());
    // Released here as well, so the line runs on until teardown.
    rs485.freezer.Release();
}

// Checks the values of `kinds` at every address against what the device
// there last served.
#define EXPECT_FIGURES(bus, master, addresses, kinds)                                      \
    for (std::uint8_t a : addresses) {                                                     \
        const auto want = Figures(bus.Device(a).configuration);                            \
        for (std::uint8_t k : kinds) {                                                     \
            const auto it = want.find(k);                                                  \
            EXPECT_EQ(Value(master, a, k),                                                 \
                      it == want.end() ? std::nullopt : std::optional<double>(it->second)) \
                << "address " << int(a) << " kind " << int(k);                             \
        }                                                                                  \
    }

TEST_F(LineDiagnostics, DataExchangeFollowsSelectionsRequestKindsAndRestarts) {
    BringRs485();
    ASSERT_EQ(facade.StartLineDiagnostics(kRs485), 0);
    RunFor(5);
    // 9 is a sentinel that each query must overwrite.
    std::uint8_t flag = 9;
    // 4 lies in the scan range but is not selected, while the empty 2 is selected; 64 is outside
    // the range.
    EXPECT_EQ(facade.IsScanAddress(kRs485, 4, flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(facade.IsAddressSelected(kRs485, 4, flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(facade.IsAddressSelected(kRs485, 2, flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(facade.IsScanAddress(kRs485, 64, flag), 0);
    EXPECT_EQ(flag, 0);
    std::int32_t delay = -1;
    // The delay starts at 0.
    EXPECT_EQ(facade.GetRequestDelay(kRs485, delay), 0);
    EXPECT_EQ(delay, 0);

    // Requests after the one held and the few its device had prepared.
    const auto after = [&](std::size_t skip) {
        // Lets the line run 5 s, holds it again and returns the requests taken in, minus the first
        // `skip`, which were already under way before the change; min keeps the erase inside the
        // log.
        rs485.freezer.Release();
        RunFor(5);
        EXPECT_TRUE(rs485.freezer.Hold());
        auto log = rs485.line.TakeRequestLog();
        // More than skip + 20 requests, so at least 20 made after the change are checked.
        EXPECT_GT(log.size(), skip + 20);
        log.erase(log.begin(),
                  log.begin() + static_cast<std::ptrdiff_t>(std::min(skip, log.size())));
        return log;
    };
    const auto addresses = [](const std::vector<velkor::sim::SeenRequest>& log) {
        std::set<std::uint8_t> out;
        for (const auto& r : log)
            out.insert(r.request.address);
        return out;
    };

    // Deselected, 5 is asked no more.
    ASSERT_TRUE(rs485.freezer.Hold());
    // The line is held while the selection changes and the log is emptied next, so after() sees
    // only requests made afterwards.
    ASSERT_EQ(facade.SelectAddress(kRs485, 5, false), 0);
    rs485.line.TakeRequestLog();
    // Skipping 4 leaves out the requests to 5 that were already prepared.
    EXPECT_EQ(addresses(after(4)), (std::set<std::uint8_t>{2, 3, 9}));

    // Command requests only; the last kind cannot be switched off.
    ASSERT_EQ(facade.EnableDiagnosticKind(kRs485, 4, false), 0);
    // With kind 4 off, switching off 3 returns 0 but leaves it on, as the flags below show.
    ASSERT_EQ(facade.EnableDiagnosticKind(kRs485, 3, false), 0);
    EXPECT_EQ(facade.IsDiagnosticKindEnabled(kRs485, 3, flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(facade.IsDiagnosticKindEnabled(kRs485, 4, flag), 0);
    EXPECT_EQ(flag, 0);
    // 16 is no kind of this diagnostic: the call succeeds and the flag reads 0.
    EXPECT_EQ(facade.IsDiagnosticKindEnabled(kRs485, 16, flag), 0);
    EXPECT_EQ(flag, 0);
    rs485.line.TakeRequestLog();
    for (const auto& r : after(2))
        EXPECT_EQ(r.request.function, 3);
    // Data requests only.
    ASSERT_EQ(facade.EnableDiagnosticKind(kRs485, 4, true), 0);
    // Now 3 can be switched off, because 4 is on again.
    ASSERT_EQ(facade.EnableDiagnosticKind(kRs485, 3, false), 0);
    rs485.line.TakeRequestLog();
    for (const auto& r : after(2))
        EXPECT_EQ(r.request.function, 4);

    // A restart empties the diagnostic and begins at the first selected address.
    ASSERT_EQ(facade.RestartDiagnostics(kRs485), 0);
    std::uint32_t length = 9;
    // The restart keeps the process running; the history, the values and line value 12 stay empty
    // or -14 until new samples arrive.
    EXPECT_EQ(facade.GetDiagnosticHistoryLength(kRs485, length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Value(kRs485, 3, 0), std::nullopt);
    double rate = 0;
    EXPECT_EQ(facade.GetDiagnosticLineValue(kRs485, 12, rate), -14);
    rs485.line.TakeRequestLog();
    const auto restarted = after(1);
    // The first request after the restart goes to 2, the first selected address, and is a data
    // request because only kind 4 is enabled.
    EXPECT_EQ(restarted.front().request.address, 2);
    EXPECT_EQ(restarted.front().request.function, 4);
    EXPECT_EQ(restarted.front().request.reg, 20);

    // The window's rate slider: 100 ms before every request.
    ASSERT_EQ(facade.SetRequestDelay(kRs485, 100), 0);
    EXPECT_EQ(facade.GetRequestDelay(kRs485, delay), 0);
    EXPECT_EQ(delay, 100);
    rs485.line.TakeRequestLog();
    // after(0) keeps every request from the 5 s run.
    const auto slowed = after(0).size();
    // 100 ms before each request allows at most 51 requests in 5 s; the lower bound of 10 is loose
    // to allow for late answers.
    EXPECT_LE(slowed, 5 / 0.1 + 1);
    EXPECT_GE(slowed, 10u);
    rs485.freezer.Release();

    // With no address left the process ends by itself.
    facade.TakeLog(*std::make_unique<std::vector<LogEntry>>());
    // Deselecting 2, 3 and 9 leaves no address, so the process stops by itself; the log was
    // emptied just before, so the end line found below comes from this stop.
    for (int a : {2, 3, 9})  // the last ones selected
        ASSERT_EQ(facade.SelectAddress(kRs485, a, false), 0);
    // The stop is not immediate, so the test waits for Idle.
    ASSERT_TRUE(WaitUntil([&] { return State(kRs485) == ProcessState::Idle; }));
    std::vector<LogEntry> log;
    ASSERT_EQ(facade.TakeLog(log), 0);
    EXPECT_TRUE(Contains(Texts(log), ": окончание диагностики линии"));
    // Once idle, diagnostic queries and restart answer -12.
    EXPECT_EQ(facade.GetDiagnosticHistoryLength(kRs485, length), -12);
    EXPECT_EQ(facade.RestartDiagnostics(kRs485), -12);
}

TEST_F(LineDiagnostics, LineSynchronizationShowsWhatTheDevicesServed) {
    BringCan();
    const double start = SteadyMilliseconds();
    ASSERT_EQ(facade.StartLineSynchronizationDiagnostics(kCan), 0);
    RunFor(120);
    ASSERT_TRUE(can.freezer.Hold());
    const double seconds = (SteadyMilliseconds() - start) / 1000;

    // No RS-485 interface on a CAN line.
    std::vector<std::uint8_t> kinds;
    ASSERT_EQ(facade.GetDiagnosticKinds(kCan, kinds), 0);
    // The CAN line lists no kind 13, and 23 is reported before 22.
    EXPECT_EQ(kinds, (std::vector<std::uint8_t>{14, 15, 16, 17, 18, 19, 20, 21, 23, 22, 24, 25}));
    // 13 is included anyway, and because Figures finds no RS-485 structure on these devices,
    // nullopt is expected for it.
    const std::vector<std::uint8_t> read = {13, 14, 15, 18, 19, 20, 21, 22, 23, 24, 25};
    // Address 1 is the converter; each address is compared with the image it last served.
    EXPECT_FIGURES(can, kCan, (std::vector<std::uint8_t>{1, 2, 4, 6}), read);
    // The converter's network synchronisation is read, but not shown here.
    EXPECT_EQ(Value(kCan, 1, 28), std::nullopt);

    // The offset figures cover each device's whole offset history.
    const std::uint32_t length = CheckTimes(kCan, seconds);
    for (std::uint8_t a : {1, 2, 4, 6}) {
        const auto offsets = Series(kCan, a, 15);
        ASSERT_EQ(offsets.size(), length);
        // More than 10 distinct offsets show that the history moves, so the mean and deviation
        // checks cannot pass trivially.
        EXPECT_GT(std::set<float>(offsets.begin(), offsets.end()).size(), 10u) << int(a);
        double mean = 0;
        for (float o : offsets)
            mean += o;
        mean /= static_cast<double>(offsets.size());
        double squares = 0;
        for (float o : offsets)
            squares += (o - mean) * (o - mean);
        // Kind 16 is the mean of the offset history and kind 17 its sample standard deviation over
        // n - 1; offsets 1, 2, 3 give mean 2 and deviation sqrt(2 / 2) = 1.
        EXPECT_FLOAT_EQ(static_cast<float>(*Value(kCan, a, 16)), static_cast<float>(mean));
        EXPECT_FLOAT_EQ(static_cast<float>(*Value(kCan, a, 17)),
                        static_cast<float>(std::sqrt(squares / (offsets.size() - 1))));
    }
    // A device without a status structure: its duty history is all markers,
    // after the 0.0 of samples taken before it was first read.
    const auto duty = Series(kCan, 4, 20);
    ASSERT_EQ(duty.size(), length);
    // The first nonzero sample is the first one taken after device 4 was read, and it must come
    // within the first three.
    const auto read4 = std::find_if(duty.begin(), duty.end(), [](float d) { return d != 0.0f; });
    EXPECT_LT(read4 - duty.begin(), 3);
    EXPECT_TRUE(std::all_of(read4, duty.end(), IsMissingSample));
    const auto temperature = Series(kCan, 6, 21);
    EXPECT_FALSE(std::any_of(temperature.begin(), temperature.end(), IsMissingSample));
    EXPECT_LT(temperature.front(), temperature.back());  // it warms up
    // Device 2's series for these kinds run the full length.
    for (int kind : {15, 20, 21, 24, 25})
        EXPECT_EQ(Series(kCan, 2, kind).size(), length) << kind;
    // Kind 14 is listed, yet it keeps no series.
    EXPECT_TRUE(Series(kCan, 2, 14).empty());
}

TEST_F(LineDiagnostics, LineSynchronizationOfAnRs485Line) {
    BringRs485();
    ASSERT_EQ(facade.StartLineSynchronizationDiagnostics(kRs485), 0);
    RunFor(60);
    ASSERT_TRUE(rs485.freezer.Hold());
    std::vector<std::uint8_t> kinds;
    ASSERT_EQ(facade.GetDiagnosticKinds(kRs485, kinds), 0);
    // The RS-485 line lists 13 but none of the CAN kinds 14 to 18.
    EXPECT_EQ(kinds, (std::vector<std::uint8_t>{13, 19, 20, 21, 23, 22, 24, 25}));
    // 14 and 15 are checked too, and are expected absent because these devices have no CAN
    // structure.
    EXPECT_FIGURES(rs485, kRs485, (std::vector<std::uint8_t>{3, 5, 9}),
                   (std::vector<std::uint8_t>{13, 14, 15, 19, 20, 21, 22, 23, 24, 25}));
}

TEST_F(LineDiagnostics, NetSynchronizationReadsTheConverterOnly) {
    // An RS-485 line has no converter of its own to ask.
    BringRs485();
    // Drops earlier log entries, so the check below sees only this attempt.
    facade.TakeLog(*std::make_unique<std::vector<LogEntry>>());
    // -13 means refused: the process never starts, and no start line is logged.
    EXPECT_EQ(facade.StartNetSynchronizationDiagnostics(kRs485), -13);
    EXPECT_EQ(State(kRs485), ProcessState::Idle);
    std::vector<LogEntry> log;
    facade.TakeLog(log);
    EXPECT_FALSE(Contains(Texts(log), ": начало процесса диагностики синхронизации сети"));
    // One line at a time on the virtual clock: an idle worker's waits move it too.
    hub.Unplug(kRs485);

    BringCan();
    ASSERT_EQ(facade.StartNetSynchronizationDiagnostics(kCan), 0);
    RunFor(120);
    ASSERT_TRUE(can.freezer.Hold());
    std::vector<std::uint8_t> kinds;
    ASSERT_EQ(facade.GetDiagnosticKinds(kCan, kinds), 0);
    // Kind 20 comes after the network kinds.
    EXPECT_EQ(kinds, (std::vector<std::uint8_t>{26, 27, 28, 29, 30, 20}));
    // Only the converter at 1 is read.
    EXPECT_FIGURES(can, kCan, (std::vector<std::uint8_t>{1}),
                   (std::vector<std::uint8_t>{20, 26, 27, 28, 29, 30}));
    // The sensors get no value, not even kind 20, although 2 and 6 serve a status.
    for (std::uint8_t a : {2, 4, 6})
        EXPECT_EQ(Value(kCan, a, 20), std::nullopt);
    std::uint32_t length = 0;
    ASSERT_EQ(facade.GetDiagnosticHistoryLength(kCan, length), 0);
    // The converter's kind 28 keeps a full-length history.
    EXPECT_EQ(Series(kCan, 1, 28).size(), length);
    can.freezer.Release();

    // The interrupt ends the process; its end line is logged, and kinds then answer -12.
    ASSERT_EQ(facade.InterruptProcess(kCan), 0);
    facade.TakeLog(log);
    EXPECT_TRUE(Contains(Texts(log), ": окончание диагностики"));
    EXPECT_EQ(facade.GetDiagnosticKinds(kCan, kinds), -12);
}

TEST_F(LineDiagnostics, DataQualityReadsEveryStatus) {
    BringRs485();
    // Emptied, so the log read later holds only requests made by the diagnostic.
    rs485.line.TakeRequestLog();
    ASSERT_EQ(facade.StartDataQualityDiagnostics(kRs485), 0);
    RunFor(120);
    ASSERT_TRUE(rs485.freezer.Hold());
    std::vector<std::uint8_t> kinds;
    ASSERT_EQ(facade.GetDiagnosticKinds(kRs485, kinds), 0);
    EXPECT_EQ(kinds, (std::vector<std::uint8_t>{31, 32, 33, 34}));
    // 9 has no status structure and is never asked.
    EXPECT_FIGURES(rs485, kRs485, (std::vector<std::uint8_t>{3, 5, 9}),
                   (std::vector<std::uint8_t>{31, 32, 33, 34}));
    // No request in the whole run went to 9.
    for (const auto& r : rs485.line.TakeRequestLog())
        EXPECT_NE(r.request.address, 9);
    // Samples are taken, though no kind of this diagnostic keeps a history.
    std::uint32_t length = 0;
    ASSERT_EQ(facade.GetDiagnosticHistoryLength(kRs485, length), 0);
    // More than 100 samples in about 120 s.
    EXPECT_GT(length, 100u);
    // Kind 31 keeps no series, even at a device that has values.
    EXPECT_TRUE(Series(kRs485, 3, 31).empty());
}

TEST_F(LineDiagnostics, DataQualityRefusesALineWithoutStatus) {
    // The line's only device has no status structure.
    ASSERT_EQ(plain.line.AddDevice(MovingDevice(
                  20, 0x77, 7, [](ImageBuilder& b) { b.Rs485Interface(115200, 1).Channel("к1"); })),
              0);
    // kPlain shares kRs485's first field, which SetUp registered.
    hub.Plug(kPlain, [&] { return std::make_unique<SimRs485Master>(plain, kPlain); });
    OpenAndSearch(kPlain, 1);
    facade.TakeLog(*std::make_unique<std::vector<LogEntry>>());
    // Refused with -13, but unlike the net-synchronization refusal, the start line is logged
    // first.
    EXPECT_EQ(facade.StartDataQualityDiagnostics(kPlain), -13);
    std::vector<LogEntry> log;
    facade.TakeLog(log);
    EXPECT_TRUE(Contains(Texts(log), ": начало процесса диагностики качества данных"));
    EXPECT_EQ(State(kPlain), ProcessState::Idle);
    std::uint8_t kind = 9;
    // No process remains, so asking for its kind answers -12.
    EXPECT_EQ(facade.GetProcessKind(kPlain, kind), -12);
}

TEST_F(LineDiagnostics, QueriesWithoutADiagnosticsProcess) {
    BringRs485();
    // The outputs start nonzero and non-empty, so the clearing that goes with -12 is visible.
    double value = 5;
    std::uint32_t u32 = 5;
    std::uint64_t u64 = 5;
    std::uint8_t flag = 5;
    std::vector<std::uint8_t> kinds{1};
    std::vector<double> times{1};
    std::vector<float> series{1};
    // Each call runs as the array is built, before any check.
    const struct {
        const char* what;
        int result;
    } cases[] = {
        {"kinds", facade.GetDiagnosticKinds(kRs485, kinds)},
        {"length", facade.GetDiagnosticHistoryLength(kRs485, u32)},
        {"times", facade.GetDiagnosticHistoryTimes(kRs485, times)},
        {"values", facade.GetDiagnosticHistoryValues(kRs485, 3, 0, series)},
        {"value", facade.GetDiagnosticValue(kRs485, 3, 0, value)},
        {"line value", facade.GetDiagnosticLineValue(kRs485, 12, value)},
        {"rate", facade.GetDiagnosticRequestRate(kRs485, 0, u32)},
        {"flow", facade.GetDiagnosticDataFlow(kRs485, 0, u64)},
        {"enabled", facade.IsDiagnosticKindEnabled(kRs485, 3, flag)},
        {"enable", facade.EnableDiagnosticKind(kRs485, 3, true)},
        {"restart", facade.RestartDiagnostics(kRs485)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, -12) << c.what;
    EXPECT_EQ(value, 0.0);
    EXPECT_EQ(u32, 0u);
    EXPECT_EQ(u64, 0u);
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(kinds.empty() && times.empty() && series.empty());
    // {46, 1} is a master never plugged in: both a query and a start answer -4.
    EXPECT_EQ(facade.GetDiagnosticValue({46, 1}, 3, 0, value), -4);
    EXPECT_EQ(facade.StartLineDiagnostics({46, 1}), -4);

    // A search is no diagnostics process either.
    ASSERT_EQ(facade.StartSlaveSearch(kRs485), 0);
    // While a search runs, the diagnostic queries still answer -12.
    EXPECT_EQ(facade.GetDiagnosticHistoryLength(kRs485, u32), -12);
    EXPECT_EQ(facade.IsDiagnosticKindEnabled(kRs485, 3, flag), -12);
    ASSERT_EQ(facade.InterruptProcess(kRs485), 0);

    // A series that does not exist is empty, and no error.
    ASSERT_EQ(facade.StartLineDiagnostics(kRs485), 0);
    RunFor(3);
    // Kind 300 and address -1 lie outside every series: the result is 0 and the series is empty.
    EXPECT_EQ(facade.GetDiagnosticHistoryValues(kRs485, 3, 300, series), 0);
    EXPECT_TRUE(series.empty());
    EXPECT_EQ(facade.GetDiagnosticHistoryValues(kRs485, -1, 0, series), 0);
    EXPECT_TRUE(series.empty());
    // Kind 30 is no kind of this diagnostic, so the value query answers -14.
    EXPECT_EQ(facade.GetDiagnosticValue(kRs485, 3, 30, value), -14);
}

}  // namespace
}  // namespace diag_test
