// The main window's operations end to end over a serial port: the controller
// over the real bus core with only its serial-port work, against a simulated
// line behind a pseudo-terminal, in real time. The firmware update stays with
// the line test in the process: an image takes minutes on a real-time line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "ServiceWorkLineFixture.h"
#include "buscore/config/ConfigFile.h"
#include "buscore/works/ModbusWork.h"
#include "serviceapp/tree/DeviceCommands.h"
#include "sim/nxxx/PtyLineServer.h"
#include "velkor/testing/Wait.h"

namespace pty_test {
namespace {

using D = CKivNxxxServiceWorkDlg;
using serviceapp_test::FilesIn;
using velkor::sim::SimDevice;
using velkor::testing::LineAttempt;
using velkor::testing::UntilTheLineKeepsUp;
namespace C = DeviceCommands;
namespace fs = std::filesystem;

// Above the numbers of the machine's own ports, in a private port folder.
constexpr unsigned kCom = 722;
constexpr DeviceIdentity kPort{1000, kCom};
constexpr DeviceIdentity kPump{11, 0xA1};
constexpr DeviceIdentity kFan{11, 0xA2};
// The fastest rate the port's devices take: the test stays short. The port is
// set to it before it opens, so the devices need no alignment.
constexpr velkor::sim::LineSettings kLine{115200, 1};

SimDevice Sensor(std::uint8_t address, std::uint64_t serial, std::uint16_t errors = 0) {
    return serviceapp_test::Sensor(kLine, address, serial, errors);
}

class ServiceWorkPtyTest : public serviceapp_test::ServiceWorkLineFixture {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.Path().empty());
        const std::string ports = tmp / "ports";
        fs::create_directories(ports);
        setenv("VELKOR_PORTS_DIR", ports.c_str(), 1);
        ASSERT_EQ(line.AddDevice(Sensor(1, 0xA1, 3)), 0);
        ASSERT_EQ(line.AddDevice(Sensor(2, 0xA2)), 0);
        ASSERT_EQ(server.Start(kCom, ports), 0) << server.Error();
        // The window searches as it opens.
        lastSearch = Begin();

        // The serial ports only: no converter or network of the machine.
        ServiceSettings settings = DefaultServiceSettings();
        settings.UsbRs485Work = settings.UsbCanWork = settings.EthernetRs485Work =
            settings.EthernetCanWork = 0;
        settings.ComPortWork = 1;
        D::Options options = OptionsWith(settings);
        options.makeFacade = [] {
            return std::make_unique<CModbusWorkFacade>(
                std::make_unique<CModbusWork>(CModbusWork::ConverterWatchers{}));
        };
        ASSERT_TRUE(Open(std::move(options)));
        ASSERT_NE(dlg->Facade(), nullptr);
        // The port is still closed (-5): it keeps the rate for its opening.
        dlg->Facade()->SetBaudRate(kPort, static_cast<int>(kLine.baud));
        std::int32_t baud = 0;
        ASSERT_EQ(dlg->Facade()->GetDeviceBaudRate({kPort, kPort}, baud), 0);
        ASSERT_EQ(baud, static_cast<std::int32_t>(kLine.baud));
        dlg->SetConnectFlag(kPort, true);
    }
    void TearDown() override {
        ServiceWorkLineFixture::TearDown();
        server.Stop();
        unsetenv("VELKOR_PORTS_DIR");
    }

    const std::vector<DeviceIdentity>& Found() {
        static const std::vector<DeviceIdentity> none;
        const auto it = dlg->Masters().find(kPort);
        return it == dlg->Masters().end() ? none : it->second;
    }
    bool FoundAll() { return Found() == std::vector<DeviceIdentity>{kPump, kFan}; }

    // Where an attempt at a step began: the window's log, the requests the
    // line has seen and the frames it dropped.
    struct Mark {
        std::size_t log = 0;
        std::size_t requests = 0;
        std::uint64_t badFrames = 0;
        std::uint64_t late = 0;
    };
    Mark Begin() {
        TakeRequests();
        return {dlg ? dlg->LogLines().size() : 0, seen.size(), line.BadFrames(),
                server.LateServes()};
    }
    // What shows that the attempt since `mark` met a host that stalled the
    // simulator, not a fault: the line's own record of it (the simulator ran
    // behind the line's timing, or read requests run together). Empty when
    // there is none; else that and the attempt's log, for the test's output.
    std::string Lag(const Mark& mark) {
        dlg->OnTimer(D::kTimerPollLog);
        // What the simulator has not served yet it has not counted yet.
        velkor::testing::WaitUntil([&] { return server.Settled(); }, std::chrono::seconds(10));
        TakeRequests();
        std::string why;
        if (const std::uint64_t late = server.LateServes(); late > mark.late)
            why += "the simulator ran behind the line's timing " +
                   std::to_string(late - mark.late) + " times\n";
        if (const std::uint64_t bad = line.BadFrames(); bad > mark.badFrames)
            why += "the simulator dropped " + std::to_string(bad - mark.badFrames) +
                   " frames: requests read run together\n";
        std::string log;
        const auto& lines = dlg->LogLines();
        for (std::size_t i = mark.log; i < lines.size(); ++i)
            log += lines[i] + "\n";
        return why.empty() ? why : why + "the attempt's log:\n" + log;
    }
    // A search that did not find both devices is run again only when the
    // line shows that it ran behind; the last search is looked at first.
    bool SearchUntilAllFound() {
        return UntilTheLineKeepsUp([&] {
                   if (FoundAll())
                       return LineAttempt::Done();
                   const std::string lag = Lag(lastSearch);
                   EXPECT_FALSE(lag.empty()) << "the search found " << Found().size()
                                             << " devices, and the line kept up\n"
                                             << LogText();
                   lastSearch = Begin();
                   Run([&] { dlg->OnCommand(D::kSearch); });
                   return LineAttempt::Lagged(lag);
               }) ||
               FoundAll();
    }
    ConfigurationImage ImageOf(std::uint64_t serial) {
        return serviceapp_test::ImageOf(line, serial);
    }
    std::uint32_t RequestsOf(std::uint64_t serial, std::uint8_t function) {
        std::uint32_t n = 0;
        line.ModifyDeviceBySerial(serial, [&](SimDevice& d) {
            const auto it = d.RequestCounts().find(function);
            n = it == d.RequestCounts().end() ? 0 : it->second;
        });
        return n;
    }

    void TakeRequests() {
        for (auto& r : line.TakeRequestLog())
            seen.push_back(r);
    }

    velkor::sim::SimLine line{kLine};
    velkor::sim::PtyLineServer server{line};
    std::vector<velkor::sim::SeenRequest> seen;  // every request of the test so far
    Mark lastSearch;                             // where the last search began
};

TEST_F(ServiceWorkPtyTest, SearchErrorsBackupRestoreAddressTablesAndRestart) {
    // The port opens at the line's rate and its devices are searched.
    ASSERT_TRUE(RunUntil([&] { return searchesEnded > 0 && dlg->Mode() == 0; })) << LogText();
    std::int32_t baud = 0;
    ASSERT_EQ(dlg->Facade()->GetDeviceBaudRate({kPort, kPort}, baud), 0);
    EXPECT_EQ(baud, static_cast<std::int32_t>(kLine.baud));
    ASSERT_TRUE(SearchUntilAllFound()) << LogText();
    // The tree: the port (beside the machine's own, left closed) and its
    // devices in bus-address order.
    const auto port = std::find_if(view.roots.begin(), view.roots.end(),
                                   [&](TreeRow r) { return view.rows[r].cells[0] == "COM722"; });
    ASSERT_NE(port, view.roots.end()) << ::testing::PrintToString(view.Tree());
    std::vector<std::string> devices;
    for (TreeRow r : view.rows[*port].children)
        devices.push_back(view.rows[r].cells[1] + "|" + view.rows[r].cells[2]);
    EXPECT_EQ(devices, (std::vector<std::string>{"1|" + TreeKeyAccessor::FormatSerial(0xA1),
                                                 "2|" + TreeKeyAccessor::FormatSerial(0xA2)}));
    EXPECT_TRUE(dlg->PendingConfigurations().empty());
    const std::string work = dlg->WorkFolder();

    // Each search backed the devices up in the folder of the day.
    const std::vector<std::string> days = FilesIn(work + "ConfigurationBackup");
    ASSERT_EQ(days.size(), 1u);
    const std::string day =
        work + "ConfigurationBackup/" + days[0] + "/COM" + std::to_string(kPort.serial) + "/";
    std::string pumpFile;
    bool fanSaved = false;
    for (const std::string& f : FilesIn(day)) {
        if (f.size() > 6 && f.compare(f.size() - 6, 6, "a1.dat") == 0)
            pumpFile = day + f;
        fanSaved = fanSaved || (f.size() > 6 && f.compare(f.size() - 6, 6, "a2.dat") == 0);
    }
    ASSERT_FALSE(pumpFile.empty()) << day;
    EXPECT_TRUE(fanSaved) << day;

    // Error logs of the checked device, shown for the selected one.
    view.selectedRow = Row(kPump);
    EXPECT_TRUE(UntilTheLineKeepsUp([&] {
        const Mark mark = Begin();
        CheckOnly({kPump});
        EXPECT_EQ(Run([&] { dlg->OnCommand(D::kReadErrors); }).front(), 4);
        dlg->OnTreeItemChanged();
        if (view.errorRows.size() == 3u)
            return LineAttempt::Done();
        return LineAttempt::Lagged(Lag(mark));
    })) << LogText();
    EXPECT_EQ(view.texts[D::kDeviceTitle], "Kiv N109i № a1");
    for (const std::string& row : view.errorRows)
        EXPECT_EQ(std::count(row.begin(), row.end(), '|'), 4) << row;

    // The line's cable pulled and plugged in again while the window is idle
    // (the simulator stopped and started on the same number): the next error
    // reading opens the port again first and reads, and the tree keeps the
    // line's devices.
    server.Stop();
    ASSERT_EQ(server.Start(kCom, tmp / "ports"), 0) << server.Error();
    const std::size_t replugged = dlg->LogLines().size();
    EXPECT_TRUE(UntilTheLineKeepsUp([&] {
        const Mark mark = Begin();
        CheckOnly({kPump});
        EXPECT_EQ(Run([&] { dlg->OnCommand(D::kReadErrors); }).front(), 4);
        dlg->OnTimer(D::kTimerPollLog);
        if (LoggedSince(mark.log, "прочитано ошибок : 3"))
            return LineAttempt::Done();
        return LineAttempt::Lagged(Lag(mark));
    })) << LogText();
    EXPECT_TRUE(LoggedSince(replugged, "Мастер COM722: порт пропал и открыт снова")) << LogText();
    EXPECT_FALSE(LoggedSince(replugged, "процесс прерван")) << LogText();
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_TRUE(FoundAll()) << LogText();

    // A configuration file written into the pump: its backup with the last word
    // changed. The search that follows finds both devices again.
    ConfigurationImage image;
    ASSERT_EQ(LoadConfigImage(pumpFile, image), ConfigFileResult::Ok);
    ASSERT_FALSE(image.empty());
    image.back() ^= 0x5A;
    ASSERT_EQ(SaveConfigImage("restore", image, tmp.Path()), ConfigFileResult::Ok);
    view.fileAnswer = tmp / "restore.dat";
    EXPECT_TRUE(UntilTheLineKeepsUp([&] {
        // The restore ends with a search of the line.
        lastSearch = Begin();
        const std::vector<int> modes = Run([&] { Command(kPump, C::RestoreConfiguration); });
        EXPECT_EQ(modes.front(), 12);
        if (ImageOf(0xA1).back() == image.back())
            return LineAttempt::Done();
        return LineAttempt::Lagged(Lag(lastSearch));
    })) << LogText();
    EXPECT_TRUE(dlg->PendingConfigurations().empty());
    ASSERT_TRUE(SearchUntilAllFound()) << LogText();

    // The address table of one device, and its folder opened once. A run
    // that writes none says why in the log.
    EXPECT_TRUE(UntilTheLineKeepsUp([&] {
        const Mark mark = Begin();
        EXPECT_EQ(Run([&] { Command(kPump, C::AddressTable); }), (std::vector<int>{9, 0}));
        if (!view.openedFolders.empty())
            return LineAttempt::Done();
        EXPECT_TRUE(Logged("Таблица адресов не сгенерирована")) << LogText();
        return LineAttempt::Lagged(Lag(mark));
    })) << LogText();
    EXPECT_EQ(view.openedFolders, (std::vector<std::string>{work + "AddressTables/"})) << LogText();
    EXPECT_FALSE(FilesIn(work + "AddressTables").empty());

    // The fan restarts and the line is searched again. A restart command that
    // did not reach the fan is said in the log.
    EXPECT_TRUE(UntilTheLineKeepsUp([&] {
        const std::uint32_t restarts = RequestsOf(0xA2, 70);
        lastSearch = Begin();
        EXPECT_EQ(Run([&] { Command(kFan, C::RestartDevice); }), (std::vector<int>{7, 1, 0}));
        if (RequestsOf(0xA2, 70) > restarts &&
            LoggedSince(lastSearch.log, "все устройства перестартовали"))
            return LineAttempt::Done();
        return LineAttempt::Lagged(Lag(lastSearch));
    })) << LogText();
    EXPECT_EQ(RequestsOf(0xA1, 70), 0u);
    EXPECT_TRUE(SearchUntilAllFound()) << LogText();
}

// The line's cable pulled for good while the window is idle: an error reading
// of its rows says that the line went away and left its devices alone,
// blaming no device for not being found; the tree then shows the line
// disconnected, and the next press says why nothing starts.
TEST_F(ServiceWorkPtyTest, APortPulledWhileIdleIsSaidToBeGoneNotItsDevices) {
    ASSERT_TRUE(RunUntil([&] { return searchesEnded > 0 && dlg->Mode() == 0; })) << LogText();
    ASSERT_TRUE(SearchUntilAllFound()) << LogText();
    server.Stop();
    const std::size_t pulled = dlg->LogLines().size();
    CheckOnly({kPort, kPump, kFan});
    Run([&] { dlg->OnCommand(D::kReadErrors); });
    dlg->OnTimer(D::kTimerPollLog);
    EXPECT_TRUE(LoggedSince(pulled, "Мастер COM722: порт пропал и не открывается снова"))
        << LogText();
    EXPECT_TRUE(LoggedSince(
        pulled, "Чтение лога ошибок: линия COM722 отключена, её устройства (2) не затронуты"))
        << LogText();
    EXPECT_FALSE(LoggedSince(pulled, "не найдено ни на одной подключённой линии")) << LogText();

    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_TRUE(Found().empty());
    const std::size_t again = dlg->LogLines().size();
    dlg->OnCommand(D::kReadErrors);
    EXPECT_EQ(dlg->Mode(), 0);
    EXPECT_TRUE(
        LoggedSince(again, "Чтение ошибок не начато: отмеченная линия COM722 не подключена"))
        << LogText();
}

}  // namespace
}  // namespace pty_test
