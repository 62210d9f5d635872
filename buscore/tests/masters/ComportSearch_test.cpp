// The device search run by a serial-port master over a simulated line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>

#include "ComportTestSupport.h"
#include "buscore/modules/ModbusFunctionModule.h"
#include "buscore/records/DeviceTypeNames.h"
#include "buscore/records/ResultCodes.h"
#include "velkor/platform/serial_port.h"
#include "velkor/testing/ChildProcess.h"

namespace comport_test {
namespace {

using velkor::sim::HandlerAnswer;
using velkor::sim::SeenRequest;
using velkor::sim::SimDevice;
using velkor::sim::SlaveRequest;

struct Sent {
    std::uint8_t address, function;
    std::uint16_t reg, count;
    friend bool operator==(const Sent&, const Sent&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Sent& s) {
        return os << int(s.address) << ":" << int(s.function) << "@" << s.reg << "x" << s.count;
    }
};

class ComportSearchTest : public ComportLineTest {
protected:
    void SetUp() override {
        ComportLineTest::SetUp();
        master = std::make_unique<CComportMaster>(kCom);
        ASSERT_EQ(master->Open(), Result::Done);
    }
    void TearDown() override {
        master.reset();
        ComportLineTest::TearDown();
    }

    // Starts a search limited to addresses 1..last (the worker waits 100 ms
    // before the first request, so the selection is in place before it).
    void StartSearch(std::uint8_t last) {
        LogTexts(*master);
        line.TakeRequestLog();
        ASSERT_EQ(master->StartSlaveSearch(), Result::Done);
        Deselect(static_cast<std::uint8_t>(last + 1), 63);
    }
    void Deselect(std::uint8_t from, std::uint8_t to) {
        master->WithRunningModule([&](CFunctionModule& m) {
            auto& finder = dynamic_cast<CModbusFunctionModule&>(m);
            for (unsigned a = from; a <= to; ++a)
                finder.SetAddressSelected(static_cast<std::uint8_t>(a), false);
            return 0;
        });
    }
    std::uint8_t CurrentAddress() {
        std::uint8_t current = 0;
        master->WithRunningModule([&](CFunctionModule& m) {
            current = dynamic_cast<CModbusFunctionModule&>(m).GetCurrentAddress();
            return 0;
        });
        return current;
    }
    void WaitForIdle() {
        ASSERT_TRUE(WaitUntil([&] { return master->GetProcessState() == ProcessState::Idle; },
                              std::chrono::seconds(30)));
    }
    // A whole search of 1..last until it has found `devices` devices, at
    // the addresses `at`; the requests the line saw in that search. Tried
    // again only when the line lost answers.
    std::vector<SeenRequest> SearchFinding(std::uint8_t last, std::size_t devices,
                                           const std::vector<std::uint8_t>& at) {
        std::vector<SeenRequest> seen;
        std::vector<std::string> log;
        EXPECT_TRUE(UntilTheLineKeepsUp([&] {
            const LineMark mark(line, server);
            StartSearch(last);
            WaitForIdle();
            seen = line.TakeRequestLog();
            if (NotFoundAt(*master, at).empty() && master->GetSlaveCount() == devices)
                return LineAttempt::Done();  // its log is left to the test
            log = LogTexts(*master);
            return LineAttempt::Lagged(mark.Lag(log));
        })) << ::testing::PrintToString(log)
            << "\n"
            << seen.size() << " requests: " << Asked(seen);
        return seen;
    }
    // Each request the line saw, as address:function, and whether it was answered.
    static std::string Asked(const std::vector<SeenRequest>& log) {
        std::string out;
        for (const auto& s : log)
            out += std::to_string(s.request.address) + ":" + std::to_string(s.request.function) +
                   (s.answered ? "+ " : "- ");
        return out;
    }
    std::vector<Sent> SentTo(const std::vector<SeenRequest>& log, std::uint8_t address) {
        std::vector<Sent> out;
        for (const auto& s : log) {
            if (s.request.address == address)
                out.push_back(
                    {s.request.address, s.request.function, s.request.reg, s.request.count});
        }
        return out;
    }

    std::unique_ptr<CComportMaster> master;
};

TEST_F(ComportSearchTest, FindsEveryKindOfDeviceOnAMixedLine) {
    line.AddDevice(Device({1}, 11, 0x11));
    SimDevice shortVersion = Device({3}, 11, 0x33);
    shortVersion.SetHandler(69, [](SimDevice&, const SlaveRequest&) {
        velkor::sim::Bytes body(1, 18);
        body.resize(19, 0x20);
        return HandlerAnswer::WithBody(body);
    });
    line.AddDevice(std::move(shortVersion));
    line.AddDevice(Device({5}, 11, 0x1a2b, 200));
    // One identity answering at two addresses.
    line.AddDevice(Device({6}, 12, 0x77));
    line.AddDevice(Device({7}, 12, 0x77));

    const auto seen = SearchFinding(8, 3, {1, 5, 6, 7});

    // Address 1 gets no closing command; address 5 reads its 200 registers in
    // a full and a short block; the short version answer skips address 3.
    ASSERT_FALSE(SentTo(seen, 1).empty());
    EXPECT_EQ(SentTo(seen, 1).back().function, 3);
    EXPECT_EQ(SentTo(seen, 3), (std::vector<Sent>{{3, 69, 0, 4}}));
    EXPECT_EQ(SentTo(seen, 5),
              (std::vector<Sent>{{5, 69, 0, 4}, {5, 3, 0, 120}, {5, 3, 120, 120}, {5, 71, 0, 0}}));
    EXPECT_EQ(SentTo(seen, 8), (std::vector<Sent>{{8, 69, 0, 4}}));
    EXPECT_TRUE(SentTo(seen, 9).empty());

    ASSERT_EQ(master->GetSlaveCount(), 3u);
    const auto slaves = master->CopySlaves();
    ASSERT_TRUE(slaves.count({11, 0x1a2b}));
    std::vector<std::uint8_t> addresses;
    slaves.at({11, 0x1a2b}).GetBusAddresses(addresses);
    EXPECT_EQ(addresses, std::vector<std::uint8_t>{5});
    EXPECT_EQ(slaves.at({11, 0x1a2b}).Configuration().size(), 200u);
    ASSERT_TRUE(slaves.count({12, 0x77}));
    slaves.at({12, 0x77}).GetBusAddresses(addresses);
    EXPECT_EQ(addresses, (std::vector<std::uint8_t>{6, 7}));
    EXPECT_TRUE(slaves.count({11, 0x11}));
    EXPECT_FALSE(slaves.count({11, 0x33}));

    const auto log = LogTexts(*master);
    EXPECT_TRUE(Contains(log, "Мастер COM7: начало поиска слейвов"));
    EXPECT_TRUE(Contains(log, "Мастер COM7: найдено устройство с адресом 5: " +
                                  DeviceTypeNames::NameOr(11) + " № 1a2b"));
    EXPECT_TRUE(Contains(log, "Мастер COM7: окончание поиска слейвов, найдено устройств: 3"));
}

TEST_F(ComportSearchTest, AnEmptyLineLeavesNoSlaves) {
    line.AddDevice(Device({2}, 11, 0x22));
    SearchFinding(3, 1, {2});
    ASSERT_EQ(master->GetSlaveCount(), 1u);

    line.SetDevicePresent(2, false);
    // Every address asked once; tried again only when the line itself lagged
    // (requests it read run together are one dropped frame).
    std::vector<SeenRequest> seen;
    std::vector<std::string> log;
    EXPECT_TRUE(UntilTheLineKeepsUp([&] {
        const LineMark mark(line, server);
        StartSearch(3);
        WaitForIdle();
        seen = line.TakeRequestLog();
        log = LogTexts(*master);
        if (seen.size() == 3)
            return LineAttempt::Done();
        return LineAttempt::Lagged(mark.Lag(log));
    }));
    ASSERT_EQ(seen.size(), 3u) << Asked(seen) << "\n" << ::testing::PrintToString(log);
    for (const auto& s : seen) {
        EXPECT_EQ(s.request.function, 69);
        EXPECT_FALSE(s.answered);
    }
    EXPECT_EQ(master->GetSlaveCount(), 0u);
    EXPECT_TRUE(Contains(log, "Мастер COM7: окончание поиска слейвов, найдено устройств: 0"));
}

// A port that goes away while the line is idle (the converter unplugged, here
// the pseudo-terminal) and comes back on the same number: the next operation
// opens it again first, and the line keeps its devices. While it cannot be
// opened, one line says so and the line is off.
TEST_F(ComportSearchTest, APortThatGoesAwayWhileIdleIsOpenedAgainByTheNextOperation) {
    line.AddDevice(Device({2}, 11, 0x22));
    SearchFinding(3, 1, {2});
    LogTexts(*master);

    server.Stop();
    ASSERT_EQ(server.Start(kCom, ports.Path()), 0) << server.Error();
    ASSERT_EQ(master->StartErrorReading({{11, 0x22}}), Result::Done);
    WaitForIdle();
    EXPECT_EQ(master->GetLastProcessEnd(), ProcessEnd::Done);
    const auto log = LogTexts(*master);
    std::string all;
    for (const auto& text : log)
        all += text + "\n";
    EXPECT_EQ(log.front(), "Мастер COM7: порт пропал и открыт снова") << all;
    EXPECT_TRUE(Contains(log, "Мастер COM7: окончание чтения лога ошибок")) << all;
    EXPECT_FALSE(Contains(log, "Мастер COM7: порт пропал, процесс прерван")) << all;
    EXPECT_EQ(master->CopySlaves().count({11, 0x22}), 1u);

    // Gone and not back: the next operation finds it so, says it once, and
    // the line is off.
    server.Stop();
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(master->StartSlaveSearch(), Result::MasterInactive) << attempt;
    EXPECT_FALSE(master->IsActive());
    EXPECT_EQ(LogTexts(*master),
              (std::vector<std::string>{
                  "Мастер COM7: деактивирован",
                  "Мастер COM7: порт пропал и не открывается снова, линия отключена до его "
                  "возвращения"}));

    ASSERT_EQ(server.Start(kCom, ports.Path()), 0) << server.Error();
    SearchFinding(3, 1, {2});
    EXPECT_TRUE(master->IsActive());
    EXPECT_TRUE(Contains(LogTexts(*master), "Мастер COM7: активирован"));

    // A line closed on purpose stays closed.
    server.Stop();
    EXPECT_EQ(master->Close(), Result::Done);
    ASSERT_EQ(server.Start(kCom, ports.Path()), 0) << server.Error();
    EXPECT_EQ(master->StartSlaveSearch(), Result::MasterInactive);
    EXPECT_FALSE(master->IsActive());
}

// A line kept connected is asked to open every second, and says why it does
// not once per reason; a lost port that does not open again before a process
// is said once too. A port that opened again, before a process or at the
// window's asking, ends both: when it goes again, they are said again.
TEST_F(ComportSearchTest, ALossAndAFailureAreSaidAgainOnceThePortOpenedAgain) {
    line.AddDevice(Device({2}, 11, 0x22));
    SearchFinding(3, 1, {2});
    const std::vector<std::string> lost{
        "Мастер COM7: деактивирован",
        "Мастер COM7: порт пропал и не открывается снова, линия отключена до его возвращения"};
    const std::string missing =
        "Мастер COM7: порт COM7 не открыт: его нет среди портов машины, линия не подключена";
    for (const bool byTheWindow : {false, true, false}) {
        SCOPED_TRACE(byTheWindow ? "opened again by the window" : "opened again before a search");
        LogTexts(*master);
        server.Stop();
        EXPECT_EQ(master->StartSlaveSearch(), Result::MasterInactive);
        EXPECT_EQ(LogTexts(*master), lost);
        for (int ask = 0; ask < 2; ++ask)
            EXPECT_EQ(master->Open(), Result::PortOpenFailed) << ask;
        EXPECT_EQ(LogTexts(*master), std::vector<std::string>{missing});

        ASSERT_EQ(server.Start(kCom, ports.Path()), 0) << server.Error();
        if (byTheWindow) {
            EXPECT_EQ(master->Open(), Result::Done);
        }
        SearchFinding(3, 1, {2});
        EXPECT_TRUE(master->IsActive());
        EXPECT_EQ(master->GetOpenFailure(), "");
    }
}

// A port that goes away during a search ends it there, with one line naming
// the line, instead of a port failure for every address left; what it found
// so far is kept.
TEST_F(ComportSearchTest, ASearchThatMeetsALostPortEndsWithOneLine) {
    line.AddDevice(Device({2}, 11, 0x22));
    bool stopped = false;
    EXPECT_TRUE(UntilTheLineKeepsUp([&] {
        if (stopped) {
            EXPECT_EQ(server.Start(kCom, ports.Path()), 0) << server.Error();
        }
        const LineMark mark(line, server);
        StartSearch(63);
        EXPECT_TRUE(WaitUntil([&] { return CurrentAddress() >= 4; }, std::chrono::seconds(60)));
        server.Stop();
        stopped = true;
        WaitForIdle();
        if (master->GetSlaveCount() == 1)
            return LineAttempt::Done();
        return LineAttempt::Lagged(mark.Lag(LogTexts(*master)));
    }));
    EXPECT_EQ(master->GetLastProcessEnd(), ProcessEnd::LineLost);
    const auto log = LogTexts(*master);
    std::string all;
    std::size_t failures = 0;
    for (const auto& text : log) {
        all += text + "\n";
        failures += text.find("сбой порта") != std::string::npos;
    }
    EXPECT_EQ(failures, 0u) << all;
    const auto lost =
        std::find(log.begin(), log.end(), "Мастер COM7: порт пропал, процесс прерван");
    EXPECT_NE(lost, log.end()) << all;
    EXPECT_EQ(log.back(), "Мастер COM7: прерывание поиска слейвов, найдено устройств: 1") << all;
    EXPECT_EQ(master->CopySlaves().count({11, 0x22}), 1u);

    // The next search closes the port and says once that it cannot be opened.
    EXPECT_EQ(master->StartSlaveSearch(), Result::MasterInactive);
    EXPECT_EQ(LogTexts(*master),
              (std::vector<std::string>{
                  "Мастер COM7: деактивирован",
                  "Мастер COM7: порт пропал и не открывается снова, линия отключена до его "
                  "возвращения"}));
}

TEST_F(ComportSearchTest, InterruptionAdoptsWhatWasFoundSoFar) {
    line.AddDevice(Device({2}, 11, 0x22));
    line.AddDevice(Device({12}, 11, 0x1212));
    EXPECT_TRUE(UntilTheLineKeepsUp([&] {
        const LineMark mark(line, server);
        StartSearch(63);
        EXPECT_TRUE(WaitUntil([&] { return CurrentAddress() >= 11; }, std::chrono::seconds(60)));
        EXPECT_EQ(master->Interrupt(), Result::Done);
        if (master->GetSlaveCount() == 1)
            return LineAttempt::Done();
        return LineAttempt::Lagged(mark.Lag(LogTexts(*master)));
    }));
    EXPECT_EQ(master->GetProcessState(), ProcessState::Idle);
    const auto slaves = master->CopySlaves();
    EXPECT_EQ(slaves.size(), 1u);
    EXPECT_TRUE(slaves.count({11, 0x22}));
    EXPECT_TRUE(Contains(LogTexts(*master),
                         "Мастер COM7: прерывание поиска слейвов, найдено устройств: 1"));
}

TEST_F(ComportSearchTest, DeselectionWhileRunningEndsTheWalkEarly) {
    line.AddDevice(Device({25}, 11, 0x25));
    StartSearch(63);
    ASSERT_TRUE(WaitUntil([&] { return CurrentAddress() >= 5; }, std::chrono::seconds(20)));
    Deselect(20, 63);
    WaitForIdle();
    std::uint8_t highest = 0;
    for (const auto& s : line.TakeRequestLog())
        highest = std::max(highest, s.request.address);
    EXPECT_EQ(highest, 19);
    EXPECT_EQ(master->GetSlaveCount(), 0u);
}

}  // namespace
}  // namespace comport_test

namespace comport_test {
namespace {

// nxxx-search in the test's port folder.
class SearchProgram : public velkor::testing::ChildProcess {
public:
    SearchProgram(const std::string& portsDir, std::vector<std::string> args)
        : ChildProcess(NXXX_SEARCH, std::move(args), {"VELKOR_PORTS_DIR=" + portsDir}) {}
};

bool Has(const std::string& out, const std::string& text) {
    return out.find(text) != std::string::npos;
}

TEST_F(ComportLineTest, SearchProgramPrintsTheLogTheDevicesAndWhatItCouldNotRead) {
    // The device at 5 answers its version and first block; its second block
    // comes back with a broken CRC.
    line.AddDevice(Device({5}, 11, 0x1a2b, 200));
    line.AddDevice(Device({3}, 12, 0x77));
    velkor::sim::DeviceFaults spoiled;
    spoiled.corruptCrc = true;
    spoiled.after = 2;
    spoiled.remaining = 1;
    // Only the exchange that failed at an address that answered is reported.
    const std::string notRead =
        "Не прочитано:\n  адрес 5, функция 3: неполный или неверный ответ "
        "(получено байт: 165, результат декодера -6)\n";
    std::string out;
    // A starved simulator may cut an answer short instead (fewer bytes, another
    // reason): that attempt is the line's, when the line says it ran late.
    EXPECT_TRUE(UntilTheLineKeepsUp([&] {
        line.TakeRequestLog();
        const LineMark mark(line, server);
        line.SetDeviceFaults(5, spoiled);
        SearchProgram search(ports.Path(), {"--com=7", "--addresses=1-6"});
        EXPECT_TRUE(search.Started());
        EXPECT_EQ(search.Wait(), 0);
        out = search.Output();
        if (Has(out, "Найдено устройств: 2\n") && Has(out, notRead))
            return LineAttempt::Done();
        return LineAttempt::Lagged(mark.Lag(LinesOf(out)));
    })) << out;
    EXPECT_TRUE(Has(out, "Мастер COM7: найдено устройство с адресом 5: " +
                             DeviceTypeNames::NameOr(11) + " № 1a2b"))
        << out;
    // Serials are written as in the log.
    EXPECT_TRUE(Has(out, "Найдено устройств: 2\n  " + DeviceTypeNames::NameOr(11) +
                             " № 1a2b  тип 11  адреса 5  версия 1.0"))
        << out;
    EXPECT_TRUE(Has(out, "  " + DeviceTypeNames::NameOr(12) + " № 77  тип 12  адреса 3")) << out;
    EXPECT_FALSE(Has(out, "адрес 4,")) << out;
}

TEST_F(ComportLineTest, SearchProgramCutShortBySigtermSaysSo) {
    line.AddDevice(Device({1}, 11, 0x1a2b));
    // The walk over the other 62 addresses lasts seconds; the signal comes as
    // soon as the device at 1 is reported.
    std::string out;
    EXPECT_TRUE(UntilTheLineKeepsUp([&] {
        const LineMark mark(line, server);
        SearchProgram search(ports.Path(), {"--com", "7"});
        EXPECT_TRUE(search.Started());
        if (search.ReadUntil("найдено устройство с адресом 1:")) {
            EXPECT_EQ(search.Stop(SIGTERM), 128 + SIGTERM) << search.Output();
            out = search.Output();
            return LineAttempt::Done();
        }
        search.Stop(SIGTERM);
        out = search.Output();
        return LineAttempt::Lagged(mark.Lag(LinesOf(out)));
    })) << out;
    EXPECT_TRUE(Has(out, "Мастер COM7: прерывание поиска слейвов, найдено устройств: 1")) << out;
    EXPECT_TRUE(Has(out, "Найдено устройств: 1")) << out;
    EXPECT_TRUE(Has(out, "Мастер COM7: деактивирован")) << out;
    // The exchange the signal cut short was at an address nobody answered: it
    // is not a failure to report. Only the device's own address may be listed.
    const std::string own = "  адрес 1,";
    for (std::size_t at = out.find("  адрес "); at != std::string::npos;
         at = out.find("  адрес ", at + 1))
        EXPECT_EQ(out.compare(at, own.size(), own), 0) << out;
}

// A port that goes away during the search: what was found is printed, the
// addresses never asked are named, and the exit status says the search is
// incomplete. The address where the port failed never answered: no device
// there is listed as not read.
TEST_F(ComportLineTest, SearchProgramCutShortByALostPortSaysSoAndExitsThree) {
    line.AddDevice(Device({1}, 11, 0x1a2b));
    std::string out;
    int status = -1;
    bool stopped = false;
    EXPECT_TRUE(UntilTheLineKeepsUp([&] {
        if (stopped) {
            EXPECT_EQ(server.Start(kCom, ports.Path()), 0) << server.Error();
        }
        const LineMark mark(line, server);
        SearchProgram search(ports.Path(), {"--com", "7"});
        EXPECT_TRUE(search.Started());
        // The walk over the other 62 addresses lasts seconds.
        const bool found = search.ReadUntil("найдено устройство с адресом 1:");
        server.Stop();
        stopped = true;
        status = search.Wait();
        out = search.Output();
        if (found)
            return LineAttempt::Done();
        return LineAttempt::Lagged(mark.Lag(LinesOf(out)));
    })) << out;
    EXPECT_EQ(status, 3) << out;
    EXPECT_TRUE(Has(out, "Мастер COM7: порт пропал, процесс прерван\n")) << out;
    EXPECT_TRUE(Has(out, "Мастер COM7: прерывание поиска слейвов, найдено устройств: 1\n")) << out;
    EXPECT_TRUE(Has(out, "Найдено устройств: 1\n")) << out;
    EXPECT_FALSE(Has(out, "Не прочитано")) << out;
    EXPECT_FALSE(Has(out, "сбой порта")) << out;
    std::smatch said;
    ASSERT_TRUE(std::regex_search(
        out, said,
        std::regex("nxxx-search: COM7 went away during the search; addresses ([0-9]+)-63 were "
                   "not searched\n")))
        << out;
    EXPECT_GE(std::stoi(said[1]), 2) << out;
}

// A signal that cuts short an exchange with a device that has answered ends
// the search without listing that exchange: the user stopped it, not the line.
TEST_F(ComportLineTest, SearchProgramDoesNotListTheExchangeASignalCutShort) {
    // The image of the device at 1 is fifty blocks, read back to back for
    // seconds: the signal lands inside one of those exchanges.
    line.AddDevice(Device({1}, 11, 0x1a2b, 6000));
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // A search that a stalled simulator cost the device ends before the
        // signal: that try is the line's.
        EXPECT_TRUE(UntilTheLineKeepsUp([&] {
            line.TakeRequestLog();
            const LineMark mark(line, server);
            SearchProgram search(ports.Path(), {"--com", "7"});
            EXPECT_TRUE(search.Started());
            // The device gave its version: its image is being read.
            EXPECT_TRUE(WaitUntil(
                [&] {
                    for (const SeenRequest& r : line.TakeRequestLog()) {
                        if (r.request.address == 1 && r.request.function == 3)
                            return true;
                    }
                    return !search.Running();
                },
                std::chrono::seconds(60)));
            if (!search.Running()) {
                search.Wait();
                return LineAttempt::Lagged(mark.Lag(LinesOf(search.Output())));
            }
            EXPECT_EQ(search.Stop(signal), 128 + signal) << search.Output();
            const std::string out = search.Output();
            EXPECT_TRUE(Has(out, "Мастер COM7: прерывание поиска слейвов")) << out;
            EXPECT_FALSE(Has(out, "обмен прерван")) << out;
            return LineAttempt::Done();
        }));
    }
}

TEST_F(ComportLineTest, SearchProgramRefusesBadArgumentsInOneLineThatNamesThem) {
    const struct {
        std::vector<std::string> args;
        std::string says;  // the line, before the pointer to --help
    } cases[] = {
        {{}, "--com is required: the port COM<N> to search"},
        {{"--help-me"}, "unknown option --help-me"},
        {{"--bogus=1", "--com", "7"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"--com"}, "option --com needs a value"},
        {{"-c"}, "option -c needs a value"},
        {{"--com", "7", "--help=yes"}, "option --help takes no value"},
        {{"--com", "7", "extra"}, "unexpected argument extra"},
        {{"--com=0"}, "--com 0: not a port number (a whole number from 1)"},
        {{"--com=COM7"}, "--com COM7: not a port number (a whole number from 1)"},
        {{"--com="}, "--com : not a port number (a whole number from 1)"},
        {{"--com=99999999999"}, "--com 99999999999: not a port number (a whole number from 1)"},
        {{"--baud=0", "--com", "7"},
         "--baud 0: not a baud rate (a whole number from 1 to 4000000)"},
        {{"-c", "7", "-b", "4000001"},
         "--baud 4000001: not a baud rate (a whole number from 1 to 4000000)"},
        {{"-c", "7", "-b", "-9600"},
         "--baud -9600: not a baud rate (a whole number from 1 to 4000000)"},
        {{"--com", "7", "--parity=mark"}, "--parity mark: not a parity (none, odd or even)"},
        {{"--com", "7", "-p", "ODD"}, "--parity ODD: not a parity (none, odd or even)"},
        {{"-c", "7", "-a", "9-3"},
         "--addresses 9-3: not an address range (FIRST-LAST within 1-63, FIRST <= LAST)"},
        {{"-c", "7", "--addresses=0-5"},
         "--addresses 0-5: not an address range (FIRST-LAST within 1-63, FIRST <= LAST)"},
        {{"-c", "7", "--addresses=5-64"},
         "--addresses 5-64: not an address range (FIRST-LAST within 1-63, FIRST <= LAST)"},
        {{"-c", "7", "--addresses=5"},
         "--addresses 5: not an address range (FIRST-LAST within 1-63, FIRST <= LAST)"},
    };
    for (const auto& c : cases) {
        SearchProgram search(ports.Path(), c.args);
        ASSERT_TRUE(search.Started());
        EXPECT_EQ(search.Wait(), 2) << c.says;
        // One line, nothing opened, nothing searched.
        EXPECT_EQ(search.Output(), "nxxx-search: " + c.says + " (see nxxx-search --help)\n");
    }
}

TEST_F(ComportLineTest, SearchProgramHelpNamesEveryOption) {
    SearchProgram search(ports.Path(), {"--help"});
    ASSERT_TRUE(search.Started());
    EXPECT_EQ(search.Wait(), 0);
    const std::string out = search.Output();
    for (const char* option :
         {"-c, --com N", "-b, --baud B", "-p, --parity P", "-a, --addresses F-L", "-h, --help",
          "VELKOR_PORTS_DIR", "Exit status", "3 the port went away during the search"})
        EXPECT_TRUE(Has(out, option)) << option << "\n" << out;
}

TEST_F(ComportLineTest, SearchProgramSaysWhyAPortDoesNotOpen) {
    velkor::platform::SerialPort holder;
    ASSERT_EQ(holder.Open(server.LinkPath(), 19200, 1), velkor::platform::kSerialOk);
    std::filesystem::create_symlink(ports.Path() + "/gone", ports.Path() + "/COM8");
    std::filesystem::create_symlink("/dev/null", ports.Path() + "/COM9");
    const struct {
        std::string com;
        std::string says;  // the last line of the output
    } cases[] = {
        // The holder named: here the test itself.
        {"7", "nxxx-search: cannot open COM7 (" + server.LinkPath() + "): " + std::strerror(EBUSY) +
                  " (held by " +
                  std::filesystem::read_symlink("/proc/self/exe").filename().string() + " (pid " +
                  std::to_string(getpid()) + "))"},
        {"8", "nxxx-search: " + ports.Path() + "/COM8 -> " + ports.Path() +
                  "/gone: " + std::strerror(ENOENT) + " (a dangling link)"},
        {"9", "nxxx-search: cannot open COM9 (" + ports.Path() +
                  "/COM9): " + std::strerror(ENOTTY) + " (not a serial port)"},
        {"4000", "nxxx-search: COM4000 is not in the port map (no link in " + ports.Path() +
                     ", no serial device of the machine with that number)"},
    };
    for (const auto& c : cases) {
        SearchProgram search(ports.Path(), {"--com", c.com});
        ASSERT_TRUE(search.Started());
        EXPECT_EQ(search.Wait(), 1) << c.com;
        EXPECT_TRUE(Has(search.Output(), c.says + "\n")) << search.Output();
    }
}

}  // namespace
}  // namespace comport_test
