// The diagnosticians driven as a master's worker drives them: the requests of
// their cycles, selections, request kinds, restarts and pauses.
#include "buscore/diagnostics/Diagnostician.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "DiagnosticTestSupport.h"
#include "buscore/diagnostics/DataExchangeDiagnostician.h"
#include "buscore/diagnostics/DataQualityDiagnostician.h"
#include "buscore/diagnostics/FunctionModuleException.h"
#include "buscore/diagnostics/LineSynchronizationDiagnostician.h"
#include "buscore/diagnostics/NetSynchronizationDiagnostician.h"
#include "buscore/modules/ModuleKinds.h"
#include "velkor/platform/clock.h"

namespace {

using diag_test::Device;
using modbus::diagnostic::CDataExchangeDiagnostic;
using modbus::diagnostic::CDataQualityDiagnostic;
using modbus::diagnostic::CLineSynchronizationDiagnostic;
using modbus::diagnostic::CNetSynchronizationDiagnostic;
using velkor::platform::ScopedClock;
using velkor::platform::VirtualClock;

// One request as seen from outside: the module kind tag, address, Modbus function, first register
// and register count.
struct Request {
    std::uint8_t kind;
    std::uint8_t address;
    std::uint8_t function;
    std::uint16_t reg;
    std::uint16_t count;
    friend bool operator==(const Request&, const Request&) = default;
};

// Prints a request, so a failed comparison shows every field.
std::ostream& operator<<(std::ostream& os, const Request& r) {
    return os << "{kind " << int(r.kind) << ", @" << int(r.address) << ", f" << int(r.function)
              << ", reg " << r.reg << ", count " << r.count << "}";
}

// The devices of a line, answering as the worker would hand their answers on.
class Line {
public:
    // Takes ownership and hands back the device, so a test can still read its channels or
    // structure locations.
    CModbusSlave& Add(std::unique_ptr<CModbusSlave> device) {
        devices_.push_back(std::move(device));
        return *devices_.back();
    }
    // Non-owning pointers: the Line must outlive any module built from them.
    std::vector<CModbusDevice*> Devices() const {
        std::vector<CModbusDevice*> out;
        for (const auto& d : devices_)
            out.push_back(d.get());
        return out;
    }

    // Up to `n` requests of the module, each answered; stops at the end of the process.
    std::vector<Request> Run(CDiagnostician& module, int n) {
        std::vector<Request> seen;
        for (int i = 0; i < n; ++i) {
            ExchangePackage p;
            // A negative result ends the process; only filled requests are kept.
            if (module.FillRequest(p) < 0)
                break;
            seen.push_back({p.kind, p.address, p.function, p.reg, p.count});
            // Each request is answered at once, so the module always has its answer before filling
            // the next one.
            module.OnResponse(Answer(p));
        }
        return seen;
    }

private:
    ExchangePackage Answer(const ExchangePackage& request) const {
        // A pause is handed back unchanged, as the worker does for the module's own pauses.
        if (request.kind == ModuleKind::LocalPause)
            return request;
        ExchangePackage answer;
        answer.reg = request.reg;
        const CModbusSlave* device = nullptr;
        // Every device is searched; if two share an address, the last one wins.
        for (const auto& d : devices_) {
            std::vector<std::uint8_t> addresses;
            d->GetBusAddresses(addresses);
            if (std::count(addresses.begin(), addresses.end(), request.address) != 0)
                device = d.get();
        }
        // With nobody there, the answer keeps only the register; kind, address and function stay
        // at their defaults.
        if (device == nullptr)
            return answer;  // nobody there
        answer.kind = request.kind;
        answer.address = request.address;
        answer.function = request.function;
        // Only function 3 reads carry data: configuration words, high byte first, stopping at the
        // requested count or the end of the image. Every other function gets an answer without
        // data.
        if (request.function == 3) {
            const auto& image = device->Configuration();
            for (std::size_t i = 0; i < request.count && request.reg + i < image.size(); ++i) {
                const std::uint16_t w = image[request.reg + i];
                answer.data[answer.dataLength++] = static_cast<std::uint8_t>(w >> 8);
                answer.data[answer.dataLength++] = static_cast<std::uint8_t>(w);
            }
        }
        return answer;
    }

    std::vector<std::unique_ptr<CModbusSlave>> devices_;
};

// Distinct addresses asked, to check which ones a run visits.
std::set<std::uint8_t> Addresses(const std::vector<Request>& requests) {
    std::set<std::uint8_t> out;
    for (const auto& r : requests)
        out.insert(r.address);
    return out;
}

class DiagnosticianTest : public ::testing::Test {
protected:
    // FillRequest waits on this virtual clock, so the pauses between requests take no real time.
    VirtualClock clock_;
    ScopedClock scoped_{clock_};
};

TEST_F(DiagnosticianTest, DataExchangeAsksCommandsAndEveryChannelOfEachDevice) {
    Line line;
    auto& three = line.Add(
        Device(11, 0x3, {3}, [](ImageBuilder& b) { b.Channel("a").Channel("b").Channel("c"); }));
    line.Add(Device(20, 0x4, {4}));
    CDataExchangeDiagnostician m(line.Devices(), std::make_unique<CDataExchangeDiagnostic>());
    EXPECT_EQ(m.GetKind(), ModuleKind::DataExchangeDiagnostician);
    EXPECT_EQ(m.GetEndText(), "окончание диагностики линии");

    std::vector<std::uint16_t> channels;
    three.GetChannelRegisters(channels);
    ASSERT_EQ(channels.size(), 3u);
    // For each address: a command request (function 3, 4 registers from 0), then one function 4
    // read of 120 registers per channel, or one read at register 20 for a device without channels.
    // Address 2 is read though no device sits there.
    const std::vector<Request> cycle = {
        {10, 2, 3, 0, 4},
        {10, 2, 4, 20, 120},  // 2: always selected
        {10, 3, 3, 0, 4},
        {10, 3, 4, channels[0], 120},  // every channel of 3
        {10, 3, 4, channels[1], 120},
        {10, 3, 4, channels[2], 120},
        {10, 4, 3, 0, 4},
        {10, 4, 4, 20, 120},  // 4 has no channel
    };
    // 16 requests are exactly two cycles of 8, and the second repeats the first.
    const auto seen = line.Run(m, 16);
    EXPECT_EQ(std::vector<Request>(seen.begin(), seen.begin() + 8), cycle);
    EXPECT_EQ(std::vector<Request>(seen.begin() + 8, seen.end()), cycle);
    // Nothing at address 1: selections are not told to the line.
    EXPECT_EQ(m.PendingSelections(), 0u);
    m.SetAddressSelected(9, true);
    EXPECT_EQ(m.PendingSelections(), 0u);
}

TEST_F(DiagnosticianTest, SelectionsAreToldToALineWithAConverterAtAddressOne) {
    Line line;
    // A type 25 device at address 1 is the converter that selections are sent to.
    line.Add(Device(25, 0x100, {1}));
    line.Add(Device(11, 0x3, {3}));
    line.Add(Device(11, 0x5, {5}));
    CDataExchangeDiagnostician m(line.Devices(), std::make_unique<CDataExchangeDiagnostic>());
    // A deselection for every empty address (2, 4, 6..63) and the selection of 2.
    EXPECT_EQ(m.PendingSelections(), 61u);

    // First the converter's command request, then the first selection message, function 71 to
    // address 2.
    auto seen = line.Run(m, 2);
    // The converter is asked for no data.
    EXPECT_EQ(seen, (std::vector<Request>{{10, 1, 3, 0, 4}, {10, 2, 71, 0, 0}}));
    // Within these 60 requests every pending selection goes out; the last one is the regular
    // command request to 2.
    seen = line.Run(m, 60);
    EXPECT_EQ(seen.back(), (Request{10, 2, 3, 0, 4}));
    EXPECT_EQ(m.PendingSelections(), 0u);

    // Deselecting 5 sends it the closing command before the next regular
    // request; selecting 7 asks it a command request.
    m.SetAddressSelected(5, false);
    m.SetAddressSelected(7, true);
    seen = line.Run(m, 3);
    EXPECT_EQ(seen[1], (Request{10, 5, 71, 0, 0}));
    EXPECT_EQ(seen[2], (Request{10, 7, 3, 0, 4}));
    // From here on 5 is no longer asked and 7 is.
    EXPECT_EQ(Addresses(line.Run(m, 40)), (std::set<std::uint8_t>{1, 2, 3, 7}));
}

TEST_F(DiagnosticianTest, DataCountFollowsTheLine) {
    struct Case {
        std::int32_t addressOneType;
        std::uint16_t sensorCount;
        std::uint16_t converterCount;
    };
    // {type at address 1, count of sensor reads, count of address 1 reads}. A type 6 at address 1
    // makes the sensor reads ask for 500 registers; types 25 and 11 give 120. An expected 0 means
    // any function 4 read of address 1 must ask for no registers.
    const Case cases[] = {{6, 500, 0}, {25, 120, 0}, {11, 120, 120}};
    for (const auto& c : cases) {
        Line line;
        line.Add(Device(c.addressOneType, 0x100, {1}));
        line.Add(Device(11, 0x3, {3}));
        CDataExchangeDiagnostician m(line.Devices(), std::make_unique<CDataExchangeDiagnostic>());
        const auto seen = line.Run(m, 100);
        for (const auto& r : seen) {
            if (r.function == 4 && (r.address == 1 || r.address == 3)) {
                EXPECT_EQ(r.count, r.address == 1 ? c.converterCount : c.sensorCount)
                    << c.addressOneType << " @" << int(r.address);
            }
        }
    }
}

TEST_F(DiagnosticianTest, RequestKindsSwitchButOneStaysOn) {
    Line line;
    line.Add(Device(11, 0x3, {3}));
    CDataExchangeDiagnostician m(line.Devices(), std::make_unique<CDataExchangeDiagnostic>());
    // IsKindEnabled answers 1 or 0; functions 3 and 4 are this module's request kinds, and both
    // start enabled.
    EXPECT_EQ(m.IsKindEnabled(3), 1);
    EXPECT_EQ(m.IsKindEnabled(4), 1);
    EXPECT_EQ(m.IsKindEnabled(16), 0);

    m.EnableKind(4, false);
    m.EnableKind(3, false);  // the last one: ignored
    m.EnableKind(16, true);  // not a request kind of the module
    EXPECT_EQ(m.IsKindEnabled(3), 1);
    EXPECT_EQ(m.IsKindEnabled(16), 0);
    auto seen = line.Run(m, 10);
    // The first request was prepared before the switch and is skipped; after it only command
    // requests go out.
    EXPECT_TRUE(std::all_of(seen.begin() + 1, seen.end(),
                            [](const Request& r) { return r.function == 3 && r.count == 4; }));
    // With only command requests, each cycle visits 2 and 3.
    EXPECT_EQ(Addresses(seen), (std::set<std::uint8_t>{2, 3}));

    m.EnableKind(4, true);
    // Enabling 4 first lets 3 be switched off, since one kind then stays on.
    m.EnableKind(3, false);
    seen = line.Run(m, 10);
    EXPECT_TRUE(std::all_of(seen.begin() + 1, seen.end(),
                            [](const Request& r) { return r.function == 4; }));
}

TEST_F(DiagnosticianTest, StructureDiagnosticiansReadWhatEachDeviceHas) {
    Line line;
    ImageBuilder::StatusValues status;
    status.dataQuality = 7;
    auto& a = line.Add(
        Device(11, 0xA, {3}, [&](ImageBuilder& b) { b.Rs485Interface(19200, 1).Status(status); }));
    auto& b = line.Add(Device(25, 0xB, {1}, [](ImageBuilder& i) {
        i.CanInterface(500).NetSynchronization(1, 2, 3, 4, 5).LineSynchronization(1, 2, 3, 4);
    }));
    // The expected request for one structure type: function 3 at the offset and length the device
    // reports for it; the kind is filled in per case.
    const auto at = [](const CModbusSlave& d, std::uint8_t address, int type) {
        const StructureLocation s = d.GetStructureLocation(type);
        return Request{0, address, 3, s.offset, s.length};
    };
    struct Case {
        std::unique_ptr<CDiagnostician> module;
        std::uint8_t kind;
        std::vector<Request> cycle;
        std::uint8_t address;  // a value the cycle's answers gave the diagnostic
        std::uint8_t valueKind;
        double value;
    };
    // Each module reads, device by device, the structures its diagnostic uses that the device has;
    // address 1 comes before address 3 although its device was added second.
    Case cases[] = {
        {std::make_unique<CLineSynchronizationDiagnostician>(
             line.Devices(), std::make_unique<CLineSynchronizationDiagnostic>()),
         11,
         {at(b, 1, 45), at(b, 1, 530), at(b, 1, 549), at(a, 3, 122), at(a, 3, 328)},
         1,
         24,
         3},
        {std::make_unique<CNetSynchronizationDiagnostician>(
             line.Devices(), std::make_unique<CNetSynchronizationDiagnostic>()),
         12,
         {at(b, 1, 530), at(a, 3, 328)},
         1,
         28,
         3},
        {std::make_unique<CDataQualityDiagnostician>(line.Devices(),
                                                     std::make_unique<CDataQualityDiagnostic>()),
         13,
         {at(a, 3, 328)},
         3,
         32,
         7},
    };
    for (auto& c : cases) {
        CDiagnostician& m = *c.module;
        EXPECT_EQ(m.GetEndText(), "окончание диагностики синхронизации");
        EXPECT_TRUE(m.HasDevicesToDiagnose());
        auto cycle = c.cycle;
        for (auto& r : cycle)
            r.kind = c.kind;
        // Two full cycles, the second identical to the first.
        const auto seen = line.Run(m, static_cast<int>(2 * cycle.size()));
        ASSERT_EQ(seen.size(), 2 * cycle.size());
        EXPECT_EQ(std::vector<Request>(seen.begin(), seen.begin() + cycle.size()), cycle);
        EXPECT_EQ(std::vector<Request>(seen.begin() + cycle.size(), seen.end()), cycle);
        double v = 0;
        // The answers reach the diagnostic: for line and network synchronisation the third value
        // of the structure, for data quality the status data quality.
        EXPECT_EQ(m.Diagnostic().GetAddressValue(c.address, c.valueKind, v), 0);
        EXPECT_EQ(v, c.value) << int(c.kind);
    }
}

TEST_F(DiagnosticianTest, DataQualityRefusesALineWithoutStatus) {
    Line line;
    line.Add(Device(11, 0xA, {3}, [](ImageBuilder& b) { b.Rs485Interface(19200, 1); }));
    // The constructor throws when no device has a status structure; the code -13 and the message
    // are checked.
    try {
        CDataQualityDiagnostician m(line.Devices(), std::make_unique<CDataQualityDiagnostic>());
        FAIL() << "built without a device to diagnose";
    } catch (const modbus::CFunctionModuleException& e) {
        EXPECT_EQ(e.GetCode(), -13);
        EXPECT_STREQ(e.what(), "No devices for diagnosis");
    }
    // An empty line throws as well.
    EXPECT_THROW(
        CDataQualityDiagnostician(Line().Devices(), std::make_unique<CDataQualityDiagnostic>()),
        modbus::CFunctionModuleException);
}

TEST_F(DiagnosticianTest, ACycleWithNothingToReadPausesAndDeselectingAllEndsIt) {
    Line line;
    line.Add(Device(11, 0xA, {3}));  // none of the structures
    line.Add(Device(11, 0xB, {4}, [](ImageBuilder& b) { b.Rs485Interface(19200, 1); }));
    CLineSynchronizationDiagnostician m(line.Devices(),
                                        std::make_unique<CLineSynchronizationDiagnostic>());
    // With 4 deselected only 3 remains, and it has none of the structures.
    m.SetAddressSelected(4, false);
    auto seen = line.Run(m, 3);
    ASSERT_EQ(seen.size(), 3u);
    // The read of 4 prepared before, then only the module's own pauses.
    EXPECT_EQ(seen[0].address, 4);
    EXPECT_EQ(seen[1].kind, ModuleKind::LocalPause);
    EXPECT_EQ(seen[2].kind, ModuleKind::LocalPause);

    m.SetAddressSelected(4, true);
    seen = line.Run(m, 2);
    // Reselecting 4 brings its read back within two requests: kind 11, function 3, 10 registers.
    EXPECT_EQ(seen.back(), (Request{11, 4, 3, seen.back().reg, 10}));

    m.SetAddressSelected(3, false);
    m.SetAddressSelected(4, false);
    seen = line.Run(m, 10);
    // At most the request already prepared goes out; after it FillRequest reports the end.
    EXPECT_LE(seen.size(), 1u);
    ExchangePackage p;
    EXPECT_LT(m.FillRequest(p), 0);
}

TEST_F(DiagnosticianTest, RestartBeginsAgainAtTheFirstSelectedAddress) {
    Line line;
    line.Add(Device(11, 0x3, {3}));
    line.Add(Device(11, 0x4, {4}));
    CDataExchangeDiagnostician m(line.Devices(), std::make_unique<CDataExchangeDiagnostic>());
    // 2 is the current address from construction; three requests later the walk has reached 3.
    m.SetAddressSelected(2, false);
    auto seen = line.Run(m, 3);
    EXPECT_EQ(seen.back().address, 3);
    m.RequestRestart();
    seen = line.Run(m, 1);
    // Address 2 was the current one of the constructor; after the restart the
    // walk starts at the first selected address, 3, with its command request.
    EXPECT_EQ(seen[0], (Request{10, 3, 3, 0, 4}));
    // The restart keeps the selections as they were.
    EXPECT_EQ(m.IsAddressSelected(2), false);
}

TEST_F(DiagnosticianTest, EveryRequestWaitsAtLeastAMillisecond) {
    Line line;
    line.Add(Device(11, 0x3, {3}));
    CDataExchangeDiagnostician m(line.Devices(), std::make_unique<CDataExchangeDiagnostic>());
    struct Case {
        std::int32_t pause;
        double waitMs;
    };
    // {pause set, expected wait in ms}: any pause below 1 waits 1 ms.
    const Case cases[] = {{0, 1}, {-5, 1}, {1, 1}, {7, 7}};
    for (const auto& c : cases) {
        m.SetPause(c.pause);
        ExchangePackage p;
        // Measured on the virtual steady clock, so the difference is exactly the wait made inside
        // FillRequest.
        const double before = velkor::platform::SteadyMilliseconds();
        ASSERT_EQ(m.FillRequest(p), 0);
        EXPECT_DOUBLE_EQ(velkor::platform::SteadyMilliseconds() - before, c.waitMs) << c.pause;
        // The request is answered with itself, just to close the exchange before the next one.
        m.OnResponse(p);
    }
}

}  // namespace
