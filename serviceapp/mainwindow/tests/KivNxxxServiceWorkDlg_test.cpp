// The main window's controller against a bus core in memory and a window of
// plain records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "FakeServiceFacade.h"
#include "FakeServiceWorkView.h"
#include "TestHttpServer.h"
#include "buscore/records/TimeUtils.h"
#include "serviceapp/mainwindow/KivNxxxServiceWorkDlg.h"
#include "serviceapp/settings/SettingsFile.h"
#include "serviceapp/tree/DeviceCommands.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace {

using D = CKivNxxxServiceWorkDlg;
using serviceapp_test::FakeDevice;
using serviceapp_test::FakeMaster;
using serviceapp_test::FakeServiceFacade;
using serviceapp_test::FakeView;
using serviceapp_test::Line;
using serviceapp_test::Named;

constexpr DeviceIdentity kCom21{1000, 21};
constexpr DeviceIdentity kUsb485{8, 0x1A};
constexpr DeviceIdentity kPump{11, 0x1a2b};
constexpr DeviceIdentity kFan{13, 0x20c4};

class ServiceWorkDlgTest : public ::testing::Test {
protected:
    ServiceWorkDlgTest() {
        // The controls at their places in a 724 x 570 client area.
        const std::pair<int, ScaleRect> places[] = {
            {D::kUpdateLabel, {10, 16, 154, 29}},
            {D::kUpdateSource, {162, 11, 675, 34}},
            {D::kChooseUpdateFolder, {679, 10, 715, 34}},
            {D::kDeviceTree, {10, 44, 714, 201}},
            {D::kProgress, {10, 206, 714, 228}},
            {D::kInfoGroup, {9, 232, 715, 403}},
            {D::kDeviceTitle, {18, 253, 340, 268}},
            {D::kErrorList, {16, 273, 708, 395}},
            {D::kLog, {9, 408, 568, 541}},
            {D::kSearch, {571, 408, 714, 436}},
            {D::kRs485Init, {571, 435, 714, 463}},
            {D::kReadErrors, {571, 465, 714, 491}},
            {D::kUpdate, {571, 491, 714, 517}},
            {D::kAbort, {571, 518, 714, 544}},
            {D::kStatusBar, {0, 548, 724, 570}},
        };
        for (const auto& [id, r] : places)
            view.rects[id] = r;
    }
    void Start() {
        D::Options options;
        options.dataRoot = tmp.Path();
        options.localWork = localWork;
        options.update = update;
        options.firmwareSearch = firmwareSearch;
        options.connectForThisRun = connectForThisRun;
        options.makeFacade = [this] {
            auto f = std::make_unique<FakeServiceFacade>();
            facade = f.get();
            facade->masters = initialMasters;
            facade->devices = devices;
            facade->startResult = startResult;
            facade->journal = &journal;
            return f;
        };
        dlg = std::make_unique<D>(view, options);
        started = dlg->OnInitDialog();
    }
    // The masters the bus core will know from the start.
    void AddMaster(const DeviceIdentity& m, const std::string& name, bool active,
                   std::vector<DeviceIdentity> slaves = {}) {
        initialMasters[m] = Line(active, std::move(slaves));
        devices[m] = Named(name);
    }
    void Idle() {
        for (auto& [m, info] : facade->masters)
            info.state = 1;
    }

    velkor::testing::TempDir tmp;
    // Local work unless a test asks the update source.
    bool localWork = true;
    UpdateSourceOptions update;
    FirmwareSearch firmwareSearch;
    std::vector<DeviceIdentity> connectForThisRun;  // --connect
    FakeView view;
    std::map<DeviceIdentity, FakeMaster> initialMasters;
    std::map<DeviceIdentity, FakeDevice> devices;
    int startResult = 0;
    FakeServiceFacade* facade = nullptr;
    std::vector<std::string> journal;  // the calls of a deleted facade
    std::unique_ptr<D> dlg;
    bool started = false;
};

TEST_F(ServiceWorkDlgTest, StartsTheCoreAndSetsUpTheWindow) {
    Start();
    ASSERT_TRUE(started);
    EXPECT_EQ(facade->calls,
              (std::vector<std::string>{"Start", "AddWork 8", "AddWork 6", "AddWork 46",
                                        "AddWork 25", "AddWork 1000"}));
    EXPECT_EQ(view.title, "Сервисная работа с KivNxxx");
    EXPECT_EQ(
        view.treeColumns,
        (std::vector<std::string>{"0      Имя устройства 0 150", "1 Адрес 0 50",
                                  "2 Серийный номер 0 150", "3 Скорость, бит/с 0 66",
                                  "4 Версия ПО 0 66", "5 Примечание 0 250", "6 Состояние 2 150"}));
    EXPECT_EQ(view.errorColumns, (std::vector<std::string>{"0 № 50", "1 Код ошибки 80",
                                                           "2 Время ошибки 120", "3 Ошибка 400"}));
    EXPECT_EQ(view.texts, (std::map<int, std::string>{
                              {D::kUpdateLabel, "Директория обновления ПО"},
                              {D::kInfoGroup, "Информация по выбранному устройству"},
                              {D::kSearch, "Поиск устройств"},
                              {D::kRs485Init, "Инициализация устройств"},
                              {D::kReadErrors, "Чтение ошибок"},
                              {D::kUpdate, "Обновление ПО"},
                              {D::kAbort, "Прервать"},
                              {D::kUpdateSource, DefaultUpdatePath()},
                          }));
    // Nothing to act on before the first lines appear.
    for (int id : {D::kSearch, D::kRs485Init, D::kReadErrors, D::kUpdate, D::kAbort})
        EXPECT_FALSE(view.enabled.at(id)) << id;
    EXPECT_TRUE(view.statusBar);
    EXPECT_EQ(view.timers, (std::map<int, int>{{1, 1000}, {2, 100}}));
    EXPECT_EQ(view.marks, (std::map<int, bool>{{30000, true},
                                               {30001, false},
                                               {30200, true},
                                               {30201, true},
                                               {30202, true},
                                               {30203, true},
                                               {30204, true},
                                               {30700, false}}));
    EXPECT_EQ(dlg->WorkFolder(), tmp.Path() + "/KivNxxxServiceWork/");
    EXPECT_TRUE(std::filesystem::is_directory(dlg->WorkFolder()));

    // The layout follows a window made 100 wider and 50 higher.
    dlg->OnSize(824, 620);
    const std::pair<int, ScaleRect> moved[] = {
        {D::kUpdateLabel, {10, 16, 154, 29}},          // stays
        {D::kUpdateSource, {162, 11, 775, 34}},        // stretches right
        {D::kChooseUpdateFolder, {779, 10, 815, 34}},  // moves right
        {D::kDeviceTree, {10, 44, 814, 251}},          // fills the area
        {D::kProgress, {10, 256, 814, 278}},           // moves down, stretches right
        {D::kDeviceTitle, {18, 303, 340, 318}},        // moves down only
        {D::kLog, {9, 458, 668, 591}},
        {D::kSearch, {671, 458, 814, 486}},  // moves right and down
        {D::kStatusBar, {0, 598, 824, 620}},
    };
    for (const auto& [id, r] : moved) {
        const ScaleRect& at = view.rects[id];
        EXPECT_EQ(at, r) << id << ": " << at.left << "," << at.top << "," << at.right << ","
                         << at.bottom;
    }
}

TEST_F(ServiceWorkDlgTest, ACoreThatDoesNotStartLeavesNoCoreAndNoTimers) {
    startResult = -3;
    Start();
    EXPECT_FALSE(started);
    EXPECT_EQ(dlg->Facade(), nullptr);
    EXPECT_TRUE(view.timers.empty());
    dlg->OnTimer(D::kTimerPollDevices);
    dlg->OnCommand(D::kSearch);
    EXPECT_EQ(dlg->Mode(), 0);
}

TEST_F(ServiceWorkDlgTest, TheFirstMastersStartOneSearchAndTheLastOnesDisableTheActions) {
    Start();
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_FALSE(view.enabled.at(D::kSearch));
    EXPECT_TRUE(facade->Calls("Search").empty());

    // The first lines: the search button is enabled and one search starts.
    facade->masters[kCom21] = Line(true);
    facade->masters[kUsb485] = Line(true);
    facade->devices[kCom21] = Named("COM21");
    facade->devices[kUsb485] = Named("USB-RS485 № 0x1a");
    int searchesEnded = 0;
    dlg->SetSearchEndedHandler([&] { ++searchesEnded; });
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_EQ(facade->Calls("Search"), (std::vector<std::string>{"Search 8:26", "Search 1000:21"}));
    EXPECT_EQ(dlg->Mode(), 1);
    EXPECT_EQ(view.statusText, "Поиск устройств...");
    EXPECT_EQ(view.texts[D::kAbort], "Прервать поиск");
    EXPECT_TRUE(view.enabled.at(D::kAbort));
    EXPECT_FALSE(view.enabled.at(D::kSearch));
    EXPECT_FALSE(view.popups.at(D::kPopupSettings));
    EXPECT_EQ(view.timers.count(D::kTimerOperation), 1u);

    // While it runs: the least progress, and each searched line's own.
    facade->progress = 40;
    facade->devices[kUsb485].progress = 55;
    dlg->OnTimer(D::kTimerOperation);
    EXPECT_EQ(view.progressText, "40%");
    EXPECT_EQ(view.progressPos, 40);
    EXPECT_EQ(view.rows[view.FindRow("0x1a")].cells[6], "55%");
    EXPECT_EQ(view.rows[view.FindRow("0x15")].cells[6], "Ожидание...");

    // The search ends: the tree shows what was found, the actions come back.
    facade->masters[kCom21].slaves = {kFan, kPump};
    facade->devices[kPump] = FakeDevice{"Насос", 19200, 1, 2, 4, 0, {"Канал 1", "Канал 2"}, {1, 2}};
    facade->devices[kFan] = FakeDevice{"Вентилятор", 19200, 1, 1, 9, 0, {}, {5}};
    Idle();
    dlg->OnTimer(D::kTimerOperation);
    EXPECT_EQ(dlg->Mode(), 0);
    EXPECT_EQ(searchesEnded, 1);
    EXPECT_EQ(view.timers.count(D::kTimerOperation), 0u);
    EXPECT_EQ(view.texts[D::kAbort], "Прервать");
    EXPECT_FALSE(view.enabled.at(D::kAbort));
    for (int id : {D::kSearch, D::kRs485Init, D::kReadErrors, D::kUpdate})
        EXPECT_TRUE(view.enabled.at(id)) << id;
    EXPECT_EQ(view.progressText, "");
    EXPECT_EQ(view.progressPos, 0);
    EXPECT_EQ(facade->Calls("RestoreBaud"),
              (std::vector<std::string>{"RestoreBaud 8:26", "RestoreBaud 1000:21"}));
    EXPECT_EQ(view.Tree(), (std::vector<std::string>{
                               "[x] USB-RS485 № 0x1a|-|0x1a|19200 (0)|1.0|||",
                               "[x] COM21|-|0x15|19200|1.0|||",
                               "  [x] Насос (Канал 1, Канал 2)|1, 2|0x1a2b|19200|2.4|||",
                               "  [x] Вентилятор|5|0x20c4|19200|1.9|||",
                           }));

    // More lines while lines exist: no search of its own.
    facade->masters[{1000, 22}] = Line(false);
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_EQ(facade->Calls("Search").size(), 2u);
    EXPECT_EQ(dlg->Mode(), 0);
    EXPECT_EQ(dlg->Masters().size(), 3u);

    // A converter pulled and another plugged in between two polls: as many
    // lines as before, but the old one and its devices leave the tree.
    facade->masters.erase(kUsb485);
    facade->masters[{8, 0x1B}] = Line(true);
    facade->devices[{8, 0x1B}] = Named("USB-RS485 № 0x1b");
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_EQ(dlg->Masters().size(), 3u);
    EXPECT_EQ(dlg->Masters().count(kUsb485), 0u);
    EXPECT_EQ(dlg->Masters().count({8, 0x1B}), 1u);
    for (const std::string& row : view.Tree())
        EXPECT_EQ(row.find("|0x1a|"), std::string::npos) << row;

    // Every line gone: the actions are off and the tree is empty.
    facade->masters.clear();
    dlg->OnTimer(D::kTimerPollDevices);
    for (int id : {D::kSearch, D::kRs485Init, D::kReadErrors, D::kUpdate})
        EXPECT_FALSE(view.enabled.at(id)) << id;
    EXPECT_TRUE(view.Tree().empty());
}

// Every line that appears at start is searched once it is connected, however
// the lines come: here a serial port that stays disconnected first, the USB
// converters a poll later. A line that comes after the start is not.
TEST_F(ServiceWorkDlgTest, EveryLineThatAppearsAtStartIsSearched) {
    constexpr DeviceIdentity kUsbCan{6, 0x2B};
    Start();
    facade->masters[kCom21] = Line(false);
    facade->devices[kCom21] = Named("COM21");
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_EQ(facade->Calls("Search"), (std::vector<std::string>{"Search 1000:21"}));
    dlg->OnTimer(D::kTimerOperation);
    ASSERT_EQ(dlg->Mode(), 0);

    // The converters are connected when first seen, and searched.
    facade->masters[kUsb485] = Line(false);
    facade->devices[kUsb485] = Named("USB-RS485 № 0x1a");
    facade->masters[kUsbCan] = Line(false);
    facade->devices[kUsbCan] = Named("USB-CAN № 0x2b");
    int searchesEnded = 0;
    dlg->SetSearchEndedHandler([&] { ++searchesEnded; });
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_EQ(facade->Calls("Open"), (std::vector<std::string>{"Open 6:43", "Open 8:26"}));
    EXPECT_EQ(facade->Calls("Search"),
              (std::vector<std::string>{"Search 1000:21", "Search 6:43", "Search 8:26"}));
    EXPECT_EQ(dlg->Mode(), 1);
    Idle();
    dlg->OnTimer(D::kTimerOperation);
    EXPECT_EQ(dlg->Mode(), 0);
    EXPECT_EQ(searchesEnded, 1);

    // Each once; the disconnected port is left alone.
    for (int i = 0; i < D::kStartPolls; ++i)
        dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_EQ(facade->Calls("Search").size(), 3u);
    EXPECT_EQ(dlg->Mode(), 0);

    // A converter plugged in later is connected but not searched by itself.
    facade->masters[{8, 0x1B}] = Line(false);
    facade->devices[{8, 0x1B}] = Named("USB-RS485 № 0x1b");
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_EQ(facade->Calls("Open").size(), 3u);
    EXPECT_EQ(facade->Calls("Search").size(), 3u);
    EXPECT_EQ(dlg->Mode(), 0);
}

TEST_F(ServiceWorkDlgTest, RowsShowTheirCellsAndKeepTheirChecksAcrossRebuilds) {
    AddMaster(kUsb485, "USB-RS485 № 0x1a", true, {kPump});
    AddMaster(kCom21, "COM21", false);
    AddMaster({25, 0x77}, "Ethernet-CAN № 0x77", true);
    devices[kUsb485].parity = 2;
    devices[kPump] = FakeDevice{"Насос", 57600, 1, 3, 0, 1'700'000'000, {}, {7, 9}};
    Start();
    dlg->SetConnectFlag(kCom21, false);
    dlg->SyncMasters();
    dlg->RebuildDeviceTree();
    EXPECT_EQ(view.Tree(), (std::vector<std::string>{
                               "[x] USB-RS485 № 0x1a|-|0x1a|19200 (2)|1.0|||",
                               "  [x] Насос|7, 9|0x1a2b|57600 (1)|3.0 (14.11.2023 22:13:20)|||",
                               "[x] Ethernet-CAN № 0x77|1|0x77|19200|1.0|||",
                               "[x] COM21 (не задейств.)|-|0x15|19200|1.0|||",
                           }));

    // Checks survive a rebuild; a new device comes checked.
    view.rows[view.FindRow("0x1a2b")].checked = false;
    view.rows[view.FindRow("0x77")].checked = false;
    facade->masters[kUsb485].slaves.push_back(kFan);
    facade->devices[kFan] = FakeDevice{"Вентилятор", 57600, 1, 1, 0, 0, {}, {3}};
    facade->masters[kCom21].activationChanged = 1;
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_EQ(view.Tree(), (std::vector<std::string>{
                               "[x] USB-RS485 № 0x1a|-|0x1a|19200 (2)|1.0|||",
                               "  [x] Вентилятор|3|0x20c4|57600 (1)|1.0|||",
                               "  [ ] Насос|7, 9|0x1a2b|57600 (1)|3.0 (14.11.2023 22:13:20)|||",
                               "[ ] Ethernet-CAN № 0x77|1|0x77|19200|1.0|||",
                               "[x] COM21 (не задейств.)|-|0x15|19200|1.0|||",
                           }));
    for (TreeRow r = view.NextTreeRow(0); r != 0; r = view.NextTreeRow(r))
        EXPECT_EQ(view.rows[r].expanded, view.rows[r].parent == 0);
}

TEST_F(ServiceWorkDlgTest, LinesAreConnectedByTheirSavedFlags) {
    struct Case {
        DeviceIdentity master;
        bool active;
        int savedFlag;  // -1: none yet
        OperationMode mode;
        const char* call;  // expected open or close, or ""
        bool flagAfter;
    };
    const Case cases[] = {
        {kUsb485, false, -1, 0, "Open 8:26", true},  // new USB converters are connected
        {{6, 5}, true, -1, 0, "", true},
        {{25, 5}, false, -1, 0, "", false},  // others keep their state
        {kCom21, true, -1, 0, "", true},
        {kCom21, true, 0, 0, "Close 1000:21", false},   // "disconnect" was chosen
        {kCom21, true, 0, 19, "Close 1000:21", false},  // the OPC server mode too
        {kCom21, false, 1, 0, "Open 1000:21", true},
        {kCom21, false, 0, 0, "", false},
    };
    for (const Case& c : cases) {
        initialMasters.clear();
        AddMaster(c.master, "line", c.active);
        Start();
        if (c.savedFlag >= 0)
            dlg->SetConnectFlag(c.master, c.savedFlag != 0);
        if (c.mode != 0)
            dlg->BeginOperation(c.mode);
        facade->calls.clear();
        dlg->SyncMasters();
        std::vector<std::string> expected;
        if (*c.call)
            expected.push_back(c.call);
        const auto opens = facade->Calls("Open");
        auto changes = facade->Calls("Close");
        changes.insert(changes.begin(), opens.begin(), opens.end());
        EXPECT_EQ(changes, expected) << FakeServiceFacade::Id(c.master) << " " << c.active;
        EXPECT_EQ(dlg->ConnectFlags().at(c.master), c.flagAfter)
            << FakeServiceFacade::Id(c.master) << " " << c.active;
    }
}

TEST_F(ServiceWorkDlgTest, LogLinesTakeTheirPlaceInTimeWithTheirStamp) {
    Start();
    const auto line = [](std::uint16_t second, std::uint16_t ms, const char* text) {
        LogEntry e;
        e.time = {2024, 3, 0, 9, 14, 5, second, ms};
        e.text = text;
        return e;
    };
    facade->log = {line(7, 0, "третья"), line(5, 250, "первая"), line(7, 0, "четвёртая")};
    dlg->OnTimer(D::kTimerPollLog);
    facade->log = {line(6, 999, "вторая"), line(8, 1, "пятая")};
    dlg->OnTimer(D::kTimerPollLog);
    const std::vector<std::string> expected{
        "[2024.03.09 14:05:05.250] - первая", "[2024.03.09 14:05:06.999] - вторая",
        "[2024.03.09 14:05:07.000] - третья", "[2024.03.09 14:05:07.000] - четвёртая",
        "[2024.03.09 14:05:08.001] - пятая"};
    EXPECT_EQ(view.log, expected);
    EXPECT_EQ(std::vector<std::string>(dlg->LogLines().begin(), dlg->LogLines().end()), expected);
    EXPECT_EQ(view.selectedLog, 4u);

    // A program that runs for days keeps only the newest lines.
    std::vector<LogEntry> many;
    for (std::size_t i = 0; i < D::kMaxLogLines; ++i) {
        LogEntry e = line(9, 0, "");
        e.time.wHour = static_cast<std::uint16_t>(15 + i / 3600);
        e.time.wMinute = static_cast<std::uint16_t>(i / 60 % 60);
        e.time.wSecond = static_cast<std::uint16_t>(i % 60);
        e.text = std::to_string(i);
        many.push_back(e);
    }
    facade->log = many;
    dlg->OnTimer(D::kTimerPollLog);
    ASSERT_EQ(view.log.size(), D::kMaxLogLines);
    EXPECT_EQ(view.log.front(), "[2024.03.09 15:00:00.000] - 0");
    EXPECT_EQ(view.log.back(), "[2024.03.09 17:46:39.000] - 9999");
    EXPECT_EQ(dlg->LogLines().size(), D::kMaxLogLines);
    EXPECT_EQ(view.selectedLog, D::kMaxLogLines - 1);
    // A line older than all that are kept does not stay.
    facade->log = {line(0, 0, "старая")};
    dlg->OnTimer(D::kTimerPollLog);
    EXPECT_EQ(view.log.front(), "[2024.03.09 15:00:00.000] - 0");
}

TEST_F(ServiceWorkDlgTest, DiagnosticsWindowsOpenCloseAndEndTheirRun) {
    constexpr DeviceIdentity kHighSerial{1000, 0x1'8000'0001};  // bit 31 of the low half set
    AddMaster(kHighSerial, "COM6442450945", true);
    AddMaster(kUsb485, "USB-RS485 № 0x1a", true);
    Start();
    dlg->OnTimer(D::kTimerPollDevices);  // the masters; a search starts
    Idle();
    dlg->OnTimer(D::kTimerOperation);
    ASSERT_EQ(dlg->Mode(), 0);

    for (auto& [m, info] : facade->masters) {
        info.state = 2;
        info.kind = 10;
    }
    dlg->BeginOperation(15);
    dlg->AddDiagnosticWindowEntry(kUsb485);
    dlg->AddDiagnosticWindowEntry(kHighSerial);
    dlg->RebuildWindowMenu();
    EXPECT_TRUE(view.popups.at(D::kPopupWindows));
    EXPECT_EQ(view.windowItems, (std::vector<std::pair<int, std::string>>{
                                    {30300, "Окно диагностики - USB-RS485 № 0x1a № 1a"},
                                    {30301, "Окно диагностики - COM6442450945 № 180000001"}}));
    dlg->ShowDiagnosticWindow(kUsb485);
    dlg->ShowDiagnosticWindow(kHighSerial);
    dlg->ShowDiagnosticWindow(kHighSerial);  // already shown: nothing
    EXPECT_EQ(view.events,
              (std::vector<std::string>{"create 15/8:26", "show 15/8:26",
                                        "create 15/1000:6442450945", "show 15/1000:6442450945"}));
    EXPECT_TRUE(view.marks.at(30300));
    EXPECT_TRUE(view.marks.at(30301));

    // The window list toggles a window: closed, then made anew.
    view.events.clear();
    dlg->OnCommand(30300);
    EXPECT_FALSE(view.marks.at(30300));
    dlg->OnCommand(30300);
    dlg->OnCommand(30399);  // no such entry
    EXPECT_EQ(view.events, (std::vector<std::string>{"close 15/8:26", "delete 15/8:26",
                                                     "create 15/8:26", "show 15/8:26"}));

    // A window closed by the user is found by its whole identity: the same
    // serial of another type is not it. The run goes on while another window
    // is open and ends with the last one.
    view.events.clear();
    EXPECT_EQ(dlg->OnDiagnosticWindowClosed(DeviceIdentity{8, kHighSerial.serial}), 0);
    EXPECT_TRUE(view.events.empty());
    EXPECT_EQ(dlg->OnDiagnosticWindowClosed(kHighSerial), 0);
    EXPECT_EQ(view.events,
              (std::vector<std::string>{"close 15/1000:6442450945", "delete 15/1000:6442450945"}));
    EXPECT_EQ(dlg->Mode(), 15);
    EXPECT_TRUE(facade->Calls("Interrupt").empty());
    dlg->OnDiagnosticWindowClosed(kUsb485);
    EXPECT_EQ(dlg->Mode(), 0);
    EXPECT_EQ(facade->Calls("Interrupt"),
              (std::vector<std::string>{"Interrupt 8:26", "Interrupt 1000:6442450945"}));
    EXPECT_TRUE(dlg->DiagnosticWindows().empty());
    EXPECT_FALSE(view.popups.at(D::kPopupWindows));

    // A close message that comes after its run has ended leaves the next one alone.
    dlg->OnCommand(D::kSearch);
    ASSERT_EQ(dlg->Mode(), 1);
    dlg->OnDiagnosticWindowClosed(kUsb485);
    dlg->OnOpcDialogClosed();
    EXPECT_EQ(dlg->Mode(), 1);
}

TEST_F(ServiceWorkDlgTest, ClosingWhileDevicesAreWrittenAsksFirst) {
    AddMaster(kCom21, "COM21", true);
    Start();
    dlg->OnTimer(D::kTimerPollDevices);
    Idle();
    dlg->OnTimer(D::kTimerOperation);
    struct Case {
        OperationMode mode;
        bool answer;
        bool asks;
        bool closes;
    };
    for (const Case& c :
         {Case{0, false, false, true}, Case{1, false, false, true}, Case{4, false, false, true},
          Case{15, false, false, true}, Case{5, false, true, false}, Case{5, true, true, true},
          Case{11, false, true, false}, Case{12, false, true, false}, Case{13, true, true, true},
          Case{14, false, true, false}}) {
        if (c.mode != 0)
            dlg->BeginOperation(c.mode);
        view.questions.clear();
        view.answer = c.answer;
        EXPECT_EQ(dlg->OnClose(), c.closes) << c.mode;
        EXPECT_EQ(view.questions.size(), c.asks ? 1u : 0u) << c.mode;
        // The exit command asks the same and closes only on yes.
        view.ended = false;
        dlg->OnCommand(D::kCmdExit);
        EXPECT_EQ(view.ended, c.closes) << c.mode;
        dlg->EndOperation(true);
    }
    dlg->BeginOperation(5);
    view.answer = false;
    dlg->OnClose();
    EXPECT_EQ(view.questions.back(),
              "Сервисная работа с KivNxxx: Идёт запись ПО во флеш-память устройств. Прервать "
              "обновление и закрыть программу?");
}

TEST_F(ServiceWorkDlgTest, DestroyStopsTheCoreOnce) {
    AddMaster(kCom21, "COM21", true);
    Start();
    dlg->OnTimer(D::kTimerPollDevices);
    dlg->BeginOperation(15);
    dlg->AddDiagnosticWindowEntry(kCom21);
    dlg->ShowDiagnosticWindow(kCom21);
    dlg->OnDestroy();
    EXPECT_TRUE(view.timers.empty());
    EXPECT_EQ(view.events.back(), "delete 15/1000:21");
    EXPECT_EQ(dlg->Facade(), nullptr);
    EXPECT_TRUE(dlg->Masters().empty());
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back(), "Stop");
    journal.clear();
    dlg->OnDestroy();
    EXPECT_TRUE(journal.empty());
    dlg->OnTimer(D::kTimerPollLog);
}

// Closing the window while an operation runs ends it as its abort does, so
// the core logs each device's result, and the window takes those lines before
// the core stops; nothing follows the operation.
TEST_F(ServiceWorkDlgTest, ClosingDuringAnOperationEndsItAndKeepsItsLastLines) {
    AddMaster(kUsb485, "USB-RS485 № 0x1a", true, {kPump});
    AddMaster(kCom21, "COM21", true);
    devices[kPump] = Named("Насос");
    Start();
    dlg->OnTimer(D::kTimerPollDevices);
    Idle();
    dlg->OnTimer(D::kTimerOperation);
    dlg->BeginOperation(5);
    facade->RunAll();
    facade->calls.clear();
    LogEntry result;
    GetSystemTimeNow(result.time);
    result.text = "устройство Насос (5): обновление ПО прервано";
    facade->log.push_back(result);

    dlg->OnDestroy();
    EXPECT_EQ(journal, (std::vector<std::string>{"Interrupt 8:26", "Interrupt 1000:21", "Stop"}));
    ASSERT_FALSE(dlg->LogLines().empty());
    EXPECT_NE(dlg->LogLines().back().find(result.text), std::string::npos);
    EXPECT_EQ(dlg->Mode(), 0);
}

// ---- settings and the update source ----

class ServiceWorkSettingsTest : public ServiceWorkDlgTest {
protected:
    std::string WorkFolder() const { return tmp.Path() + "/KivNxxxServiceWork/"; }
    std::string SettingsFile() const { return WorkFolder() + "KivNxxxServiceWork.cfg"; }
    void WriteSettings(const std::string& inner) {
        std::filesystem::create_directories(WorkFolder());
        velkor::testing::WriteFile(SettingsFile(),
                                   "<?xml version=\"1.0\"?><Config>" + inner + "</Config>");
    }
    ServiceSettings SavedSettings(ConnectFlags* flags = nullptr) {
        ServiceSettings s = DefaultServiceSettings();
        ConnectFlags f;
        EXPECT_TRUE(LoadSettings(SettingsFile(), s, f).empty());
        if (flags != nullptr)
            *flags = f;
        return s;
    }
    std::string NoteOf(const DeviceIdentity& d) {
        const TreeRow row = view.FindRow(TreeKeyAccessor::FormatSerial(d.serial));
        return row != 0 ? view.rows[row].cells[5] : "(no row)";
    }
};

// When no search begins by itself once the lines present at start are known,
// the log says why (and the command line's screenshot hears it), once; a
// first line that comes in time is searched instead.
TEST_F(ServiceWorkSettingsTest, TheLogSaysWhyNoSearchBegan) {
    struct Case {
        const char* settings;
        bool line;  // a line appears at the first poll
        const char* why;
    };
    const Case cases[] = {
        {"", false, "нет ни одной линии"},
        {"<MasterWorks><UsbCanWork>0</UsbCanWork><ComPortWork>0</ComPortWork></MasterWorks>", false,
         "нет ни одной линии (в настройках отключена работа с мастерами: USB-CAN (KivN104), COM "
         "порт)"},
        {"<StartAsOpcServer>1</StartAsOpcServer>", true, "программа работает в режиме OPC-сервера"},
        {"", true, nullptr},
    };
    for (const Case& c : cases) {
        WriteSettings(c.settings);
        initialMasters.clear();
        if (c.line)
            AddMaster(kCom21, "COM21", true);
        Start();
        std::vector<std::string> told;
        dlg->SetNoSearchHandler([&](const std::string& why) { told.push_back(why); });
        for (int poll = 0; poll < D::kStartPolls; ++poll) {
            dlg->OnTimer(D::kTimerPollDevices);
            Idle();
            dlg->OnTimer(D::kTimerOperation);
        }
        EXPECT_TRUE(told.empty()) << c.settings;
        for (int poll = 0; poll < 3; ++poll)
            dlg->OnTimer(D::kTimerPollDevices);
        const std::vector<std::string> expected =
            c.why ? std::vector<std::string>{c.why} : std::vector<std::string>{};
        EXPECT_EQ(told, expected) << c.settings;
        const auto said = std::count_if(
            dlg->LogLines().begin(), dlg->LogLines().end(), [](const std::string& line) {
                return line.find("Поиск устройств не начат: ") != std::string::npos;
            });
        EXPECT_EQ(said, c.why ? 1 : 0) << c.settings;
        dlg.reset();
    }
}

TEST_F(ServiceWorkSettingsTest, TheFileDecidesTheLineTypesBeforeAnyIsServed) {
    WriteSettings(
        "<HiddenProtocolBaudRate>38400</HiddenProtocolBaudRate>"
        "<MasterWorks><UsbCanWork>0</UsbCanWork></MasterWorks>"
        "<Masters><Master type=\"1000\" serial=\"21\" connect=\"false\"/></Masters>");
    AddMaster(kCom21, "COM21", true);
    Start();
    ASSERT_TRUE(started);
    EXPECT_EQ(facade->Calls("AddWork"),
              (std::vector<std::string>{"AddWork 8", "AddWork 46", "AddWork 25", "AddWork 1000"}));
    EXPECT_TRUE(view.marks.at(D::kCmdUsbRs485Work));
    EXPECT_FALSE(view.marks.at(D::kCmdUsbCanWork));
    // Anything but 19200 marks the 57600 item; the rate read stays in use.
    EXPECT_TRUE(view.marks.at(D::kCmdBaud57600));
    EXPECT_FALSE(view.marks.at(D::kCmdBaud19200));
    EXPECT_EQ(dlg->Settings().HiddenProtocolBaudRate, 38400u);
    // The saved flag keeps COM21 closed.
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_EQ(facade->Calls("Close"), (std::vector<std::string>{"Close 1000:21"}));
}

TEST_F(ServiceWorkSettingsTest, ADamagedFileStartsWithTheDefaultsAndSaysSo) {
    WriteSettings("<MasterWorks><UsbCanWork>0</UsbCanWork>");
    Start();
    ASSERT_TRUE(started);
    EXPECT_EQ(dlg->Settings(), DefaultServiceSettings());
    EXPECT_EQ(facade->Calls("AddWork").size(), 5u);
    ASSERT_FALSE(view.log.empty());
    EXPECT_NE(view.log[0].find("Файл настроек не прочитан"), std::string::npos) << view.log[0];
}

// A file that cannot be used is never written over, moved or rewritten from
// a part of it: a damaged one stays in place (its writer may still be at it)
// with a copy of what was judged kept aside, which the log names, and gets
// the run's settings only once it reads again; an oversized one and anything
// that is no file stay as they are.
TEST_F(ServiceWorkSettingsTest, AFileThatCannotBeReadIsKeptNotWrittenOver) {
    struct Case {
        const char* name;
        std::string bytes;  // empty: a FIFO
        bool copied;
    };
    const Case cases[] = {
        {"truncated", "<?xml version=\"1.0\"?><Config><MasterWorks><UsbCanWork>0", true},
        {"another root", "<Settings><UpdatePath>/srv/</UpdatePath></Settings>", true},
        {"20 MB", "<?xml version=\"1.0\"?><Config>" + std::string(20u << 20, ' ') + "</Config>",
         false},
        {"a FIFO", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(WorkFolder());
        if (c.bytes.empty())
            ASSERT_EQ(mkfifo(SettingsFile().c_str(), 0600), 0);
        else
            velkor::testing::WriteFile(SettingsFile(), c.bytes);
        view.log.clear();
        Start();
        ASSERT_TRUE(started);
        EXPECT_EQ(dlg->Settings(), DefaultServiceSettings());
        dlg->OnCommand(D::kCmdBaud57600);  // a change of the run
        dlg->OnDestroy();
        dlg.reset();
        const std::string aside = SettingsFile() + ".damaged";
        std::string said;
        for (const std::string& line : view.log)
            said += line + "\n";
        if (c.bytes.empty()) {
            EXPECT_EQ(std::filesystem::status(SettingsFile()).type(),
                      std::filesystem::file_type::fifo);
            EXPECT_NE(said.find("оставлен как есть"), std::string::npos) << said;
        } else {
            // Compared whole, not printed: 20 MB would flood the output.
            EXPECT_TRUE(velkor::testing::ReadFile(SettingsFile()) == c.bytes);
            EXPECT_NE(said.find("Повреждённый файл настроек оставлен на месте"), std::string::npos)
                << said;
        }
        EXPECT_EQ(std::filesystem::exists(aside), c.copied);
        if (c.copied) {
            EXPECT_TRUE(velkor::testing::ReadFile(aside) == c.bytes);
            EXPECT_NE(said.find("его копия сохранена под именем " + aside), std::string::npos)
                << said;
            EXPECT_FALSE(std::filesystem::exists(aside + "-2")) << "one copy of the same bytes";
        }
        std::filesystem::remove_all(WorkFolder());
    }
}

// The writer of a damaged file finishes after the program judged it: the
// user's file, now whole, is where it was and gets only the run's change.
TEST_F(ServiceWorkSettingsTest, AFileMendedDuringTheRunGetsOnlyTheRunsChanges) {
    WriteSettings("<UpdatePath>/srv/fw/</UpdatePath><MasterWorks><UsbCanWork>0");
    velkor::testing::WriteFile(SettingsFile(),
                               velkor::testing::ReadFile(SettingsFile()).substr(0, 60));
    Start();
    ASSERT_TRUE(started);
    EXPECT_EQ(dlg->Settings(), DefaultServiceSettings());
    dlg->OnCommand(D::kCmdBaud57600);
    WriteSettings(
        "<UpdatePath>/srv/fw/</UpdatePath><MasterWorks><UsbCanWork>0</UsbCanWork>"
        "</MasterWorks>");
    dlg->OnDestroy();
    dlg.reset();
    const ServiceSettings saved = SavedSettings();
    EXPECT_EQ(saved.UpdatePath, "/srv/fw/");
    EXPECT_EQ(saved.UsbCanWork, 0);
    EXPECT_EQ(saved.HiddenProtocolBaudRate, 57600u);
}

TEST_F(ServiceWorkSettingsTest, MenuCommandsApplyAtOnceAndTheWindowSavesThemAtItsEnd) {
    AddMaster(kCom21, "COM21", true);
    Start();
    dlg->OnCommand(D::kCmdUsbCanWork);
    EXPECT_EQ(facade->Calls("RemoveWork"), (std::vector<std::string>{"RemoveWork 6"}));
    EXPECT_FALSE(view.marks.at(D::kCmdUsbCanWork));
    dlg->OnCommand(D::kCmdBaud57600);
    EXPECT_TRUE(view.marks.at(D::kCmdBaud57600));

    // While an operation runs the settings popup's commands do nothing; the
    // start-as-server switch still toggles.
    dlg->OnTimer(D::kTimerPollDevices);
    ASSERT_EQ(dlg->Mode(), 1);
    dlg->OnCommand(D::kCmdUsbCanWork);
    dlg->OnCommand(D::kCmdRestoreDefaults);
    EXPECT_TRUE(facade->Calls("AddWork 6").size() == 1u);  // the start's only
    dlg->OnCommand(D::kCmdStartAsOpcServer);
    EXPECT_TRUE(view.marks.at(D::kCmdStartAsOpcServer));

    dlg->OnDestroy();
    ConnectFlags flags;
    const ServiceSettings saved = SavedSettings(&flags);
    EXPECT_EQ(saved.UsbCanWork, 0);
    EXPECT_EQ(saved.HiddenProtocolBaudRate, 57600u);
    EXPECT_EQ(saved.StartAsOpcServer, 1);
    EXPECT_EQ(flags, (ConnectFlags{{kCom21, true}}));
}

// --connect connects its line in this run whatever the file saved for it; the
// file keeps what it held unless the user connects or disconnects the line. A
// line the file did not know is recorded as it was in the run.
TEST_F(ServiceWorkSettingsTest, TheCommandLineConnectsALineForItsRunOnly) {
    struct Case {
        const char* name;
        const char* saved;  // COM21's connect attribute in the file; "": none
        int choice;         // the user's command on COM21's row; 0: none
        bool after;         // COM21's flag in the file at the end
    };
    const Case cases[] = {
        {"saved disconnected", "false", 0, false},
        {"saved connected", "true", 0, true},
        {"not saved", "", 0, true},
        {"disconnected by the user", "", DeviceCommands::Disconnect, false},
        {"connected by the user", "false", DeviceCommands::Connect, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string masters = "<Master type=\"8\" serial=\"26\" connect=\"false\"/>";
        if (*c.saved)
            masters +=
                std::string("<Master type=\"1000\" serial=\"21\" connect=\"") + c.saved + "\"/>";
        WriteSettings("<Masters>" + masters + "</Masters>");
        initialMasters.clear();
        AddMaster(kCom21, "COM21", false);
        connectForThisRun = {kCom21};
        Start();
        ASSERT_TRUE(started);
        dlg->OnTimer(D::kTimerPollDevices);
        EXPECT_EQ(facade->Calls("Open"), (std::vector<std::string>{"Open 1000:21"}));
        if (c.choice != 0) {
            Idle();
            dlg->OnTimer(D::kTimerOperation);  // the first search ends
            ASSERT_EQ(dlg->Mode(), 0);
            view.menuChoice = c.choice;
            dlg->OnTreeRightClick(view.FindRow("0x15"));
        }
        dlg->OnDestroy();
        dlg.reset();
        ConnectFlags flags;
        SavedSettings(&flags);
        EXPECT_EQ(flags.count(kUsb485), 1u);
        EXPECT_FALSE(flags[kUsb485]);  // a line the command line did not name
        ASSERT_EQ(flags.count(kCom21), 1u);
        EXPECT_EQ(flags[kCom21], c.after);
    }
}

// A line named on the command line whose type the settings switch off
// never shows: the log says so at the start.
TEST_F(ServiceWorkSettingsTest, AConnectOfATypeSwitchedOffIsSaid) {
    WriteSettings("<MasterWorks><ComPortWork>0</ComPortWork></MasterWorks>");
    connectForThisRun = {kCom21, kUsb485};
    Start();
    ASSERT_TRUE(started);
    const std::vector<std::string> lines(dlg->LogLines().begin(), dlg->LogLines().end());
    const auto naming = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(naming("] - Линия 1000:21 из --connect не будет подключена: в настройках "
                     "отключена работа с мастерами COM порт"),
              1)
        << testing::PrintToString(lines);
    EXPECT_EQ(naming("--connect"), 1) << "a line of a type that works is not named";
}

TEST_F(ServiceWorkSettingsTest, ChosenFolderShowsAndGivesTheNotes) {
    std::vector<std::string> searched;
    firmwareSearch = [&](const std::string& folder, const DeviceVersionInfo& d) {
        searched.push_back(folder);
        FirmwareSearchResult r;
        r.found = d;
        r.found.minor = 5;
        return r;
    };
    AddMaster(kCom21, "COM21", true, {kPump});
    devices[kPump] = FakeDevice{"Насос", 19200, 1, 2, 4, 0, {}, {1}, 0, "N2"};
    Start();
    // Local work shows the configured folder and lets the user choose another.
    EXPECT_EQ(dlg->UpdateSourceState(), 2);
    EXPECT_EQ(view.texts[D::kUpdateSource], DefaultUpdatePath());
    EXPECT_TRUE(view.enabled.at(D::kChooseUpdateFolder));
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_EQ(NoteOf(kPump), "Доступно обновление 2.5");
    EXPECT_EQ(NoteOf(kCom21), "");  // a line without a board
    EXPECT_EQ(searched.back(), DefaultUpdatePath());

    Idle();
    dlg->OnTimer(D::kTimerOperation);  // the first search ends
    ASSERT_EQ(dlg->Mode(), 0);
    view.folderAnswer = tmp.Path() + "/fw";
    dlg->OnCommand(D::kChooseUpdateFolder);
    EXPECT_EQ(view.folderQuestions,
              (std::vector<std::string>{std::string("Выбор директории обновления: ") +
                                        DefaultUpdatePath()}));
    EXPECT_EQ(dlg->Settings().UpdatePath, tmp.Path() + "/fw/");
    EXPECT_EQ(view.texts[D::kUpdateSource], tmp.Path() + "/fw/");
    EXPECT_EQ(searched.back(), tmp.Path() + "/fw/");  // rebuilt with the new folder
    EXPECT_EQ(NoteOf(kPump), "Доступно обновление 2.5");

    // A path the settings cannot hold is refused with a message.
    view.folderAnswer = "/" + std::string(300, 'a');
    dlg->OnCommand(D::kChooseUpdateFolder);
    EXPECT_EQ(dlg->Settings().UpdatePath, tmp.Path() + "/fw/");
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_NE(view.messages[0].find("259"), std::string::npos);
}

TEST_F(ServiceWorkSettingsTest, ANoteIsSearchedOncePerFolderStateNotPerRebuild) {
    int searches = 0;
    firmwareSearch = [&](const std::string&, const DeviceVersionInfo&) {
        ++searches;
        return FirmwareSearchResult{{}, false, true, false};
    };
    std::vector<DeviceIdentity> slaves;
    for (std::uint64_t i = 0; i < 63; ++i) {
        slaves.push_back({11, 0x100 + i});
        devices[slaves.back()] =
            FakeDevice{"N", 19200, 1, 2, 4, 0, {}, {static_cast<std::uint8_t>(i + 1)}, 0, "N2"};
    }
    AddMaster(kCom21, "COM21", true, slaves);
    Start();
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_EQ(NoteOf(slaves[0]), "Файл обновления отсутствует");
    const int first = searches;
    EXPECT_LE(first, 2);  // one device record and the line's
    for (int i = 0; i < 5; ++i)
        dlg->RebuildDeviceTree();
    EXPECT_EQ(searches, first);
}

TEST_F(ServiceWorkSettingsTest, AnUnreachableSourceKeepsUpdateAndFolderChoiceOff) {
    localWork = false;  // the default folder is missing and no server is set
    AddMaster(kCom21, "COM21", true);
    Start();
    EXPECT_EQ(dlg->UpdateSourceState(), 3);
    EXPECT_EQ(view.texts[D::kUpdateSource], "Нет доступа к обновлению");
    EXPECT_FALSE(view.enabled.at(D::kChooseUpdateFolder));
    dlg->OnTimer(D::kTimerPollDevices);
    Idle();
    dlg->OnTimer(D::kTimerOperation);
    EXPECT_EQ(dlg->Mode(), 0);
    EXPECT_TRUE(view.enabled.at(D::kSearch));
    EXPECT_FALSE(view.enabled.at(D::kUpdate));
    view.folderAnswer = "/srv";
    dlg->OnCommand(D::kChooseUpdateFolder);
    EXPECT_TRUE(view.folderQuestions.empty());
}

TEST_F(ServiceWorkSettingsTest, TheConfiguredFolderIsProbed) {
    localWork = false;
    std::filesystem::create_directories(tmp.Path() + "/fw");
    WriteSettings("<UpdatePath>" + tmp.Path() + "/fw/</UpdatePath>");
    Start();
    EXPECT_EQ(dlg->UpdateSourceState(), 0);
    EXPECT_EQ(view.texts[D::kUpdateSource], tmp.Path() + "/fw/");
    EXPECT_TRUE(view.enabled.at(D::kChooseUpdateFolder));
}

TEST_F(ServiceWorkSettingsTest, TheWebSourceDownloadsAwayFromTheWindowAndSavesTheConfiguredFolder) {
    TestHttpServer server;
    server.Serve("/firmware/index.html", {200, "ok", TestHttpServer::Fault::None, {}});
    server.Serve("/firmware/N2.upd", {200, "image", TestHttpServer::Fault::None, {}});
    localWork = false;
    WriteSettings("<UpdatePath>/nonexistent/fw/</UpdatePath><UpdateServerUrl>" + server.Url() +
                  "</UpdateServerUrl>");
    std::vector<std::string> searched;
    bool searchedWithTheFile = false;
    firmwareSearch = [&](const std::string& folder, const DeviceVersionInfo&) {
        searched.push_back(folder);
        searchedWithTheFile = searchedWithTheFile || std::filesystem::exists(folder + "N2.upd");
        return FirmwareSearchResult{};
    };
    AddMaster(kCom21, "COM21", true, {kPump});
    devices[kPump] = FakeDevice{"Насос", 19200, 1, 2, 4, 0, {}, {1}, 0, "N2"};
    Start();
    ASSERT_EQ(dlg->UpdateSourceState(), 1);
    EXPECT_EQ(view.texts[D::kUpdateSource],
              "Возможно обновление ПО с 127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_FALSE(view.enabled.at(D::kChooseUpdateFolder));
    const std::string temp = dlg->EffectiveUpdatePath();
    EXPECT_NE(temp, "/nonexistent/fw/");

    // The tree asks for the boards' files and goes on; a poll after a file
    // came rebuilds the tree with it (a rebuild at the search's end may take
    // it first, when the download was that quick).
    dlg->OnTimer(D::kTimerPollDevices);
    Idle();
    dlg->OnTimer(D::kTimerOperation);
    ASSERT_TRUE(
        velkor::testing::WaitUntil([&] { return std::filesystem::exists(temp + "N2.upd"); }));
    ASSERT_TRUE(velkor::testing::WaitUntil([&] {
        dlg->OnTimer(D::kTimerPollDevices);
        return searchedWithTheFile;
    }));
    EXPECT_EQ(searched.back(), temp);

    dlg->OnDestroy();
    EXPECT_EQ(SavedSettings().UpdatePath, "/nonexistent/fw/");
    EXPECT_FALSE(std::filesystem::exists(temp));
}

}  // namespace
