// The main window's device commands and operations against a bus core in
// memory, a window of plain records and a recording OPC bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeOpcBridge.h"
#include "FakeServiceFacade.h"
#include "FakeServiceWorkView.h"
#include "buscore/config/ConfigFile.h"
#include "buscore/config/ImageBuilder.h"
#include "serviceapp/mainwindow/KivNxxxServiceWorkDlg.h"
#include "serviceapp/settings/SettingsFile.h"
#include "serviceapp/tree/DeviceCommands.h"
#include "serviceapp/tree/OperationSteps.h"
#include "velkor/testing/TempDir.h"

namespace ops_test {
namespace {

using D = CKivNxxxServiceWorkDlg;
using Ids = std::vector<DeviceIdentity>;
using Items = std::vector<std::pair<int, std::string>>;
using serviceapp_test::FakeDevice;
using serviceapp_test::FakeOpcBridge;
using serviceapp_test::FakeServiceFacade;
using serviceapp_test::FakeView;
using serviceapp_test::Line;
using serviceapp_test::Named;
namespace C = DeviceCommands;

constexpr DeviceIdentity kCom21{1000, 21};
constexpr DeviceIdentity kUsb485{8, 0x1A};
constexpr DeviceIdentity kUsbCan{6, 0x2B};
constexpr DeviceIdentity kPump{11, 0x1a2b};   // on the USB-RS485 line, address 5
constexpr DeviceIdentity kFan{13, 0x20c4};    // on the USB-RS485 line, address 2
constexpr DeviceIdentity kValve{20, 0x31f7};  // on COM21, address 7

ConfigurationImage LineImage(std::int32_t type, std::uint64_t serial, std::uint32_t baud,
                             std::uint32_t parity) {
    ImageBuilder b;
    b.Identification(type, serial, 0, 1).Rs485Interface(baud, parity);
    return b.Configuration();
}

FakeDevice Slave(std::string name, std::uint8_t address, ConfigurationImage image = {}) {
    FakeDevice d = Named(std::move(name));
    d.addresses = {address};
    d.configuration = std::move(image);
    return d;
}

class ServiceWorkOpsTest : public ::testing::Test {
protected:
    ServiceWorkOpsTest() {
        // Every device answers at the converter's settings unless a test says otherwise.
        facadeMasters[kUsb485] = Line(true, {kPump, kFan});
        facadeMasters[kCom21] = Line(true, {kValve});
        devices[kUsb485] = Named("USB-RS485 № 0x1a");
        devices[kCom21] = Named("COM21");
        devices[kPump] = Slave("Насос", 5, LineImage(11, 0x1a2b, 19200, 0));
        devices[kFan] = Slave("Вентилятор", 2, LineImage(13, 0x20c4, 19200, 0));
        devices[kValve] = Slave("Клапан", 7, LineImage(20, 0x31f7, 19200, 0));
    }
    ~ServiceWorkOpsTest() override {
        unsetenv("TZ");
        tzset();
    }

    // Starts the window and lets the first search find every device; the
    // lines come later when `linesAtOnce` is false.
    void Start(bool withBridge = true, bool linesAtOnce = true) {
        D::Options options;
        options.dataRoot = tmp.Path();
        options.localWork = true;
        options.makeFacade = [this, linesAtOnce] {
            auto f = std::make_unique<FakeServiceFacade>();
            facade = f.get();
            if (linesAtOnce) {
                f->masters = facadeMasters;
                f->devices = devices;
            }
            f->baudTables[8] = {9600, 19200, 38400};
            return f;
        };
        if (withBridge) {
            options.makeBridge = [this](IServiceFacade&) {
                auto b = std::make_unique<FakeOpcBridge>(bridgeCalls);
                bridge = b.get();
                return b;
            };
        }
        dlg = std::make_unique<D>(view, options);
        ASSERT_TRUE(dlg->OnInitDialog());
        dlg->OnTimer(D::kTimerPollDevices);
    }
    void StartIdle() {
        Start();
        Finish();
        facade->calls.clear();
    }
    // Ends every master's process and ticks until the window is idle; the
    // modes it ran through, the first included.
    std::vector<int> Finish(int ticks = 30) {
        std::vector<int> modes;
        for (int i = 0; i < ticks && dlg->Mode() != 0; ++i) {
            if (modes.empty() || modes.back() != dlg->Mode())
                modes.push_back(dlg->Mode());
            facade->StopAll();
            dlg->OnTimer(D::kTimerOperation);
        }
        return modes;
    }
    TreeRow Row(const DeviceIdentity& id) {
        return view.FindRow(TreeKeyAccessor::FormatSerial(id.serial));
    }
    // A right click on the row, choosing `command` from its menu.
    Items RightClick(const DeviceIdentity& id, int command = 0) {
        view.menus.clear();
        view.menuChoice = command;
        dlg->OnTreeRightClick(Row(id));
        return view.menus.empty() ? Items{} : view.menus.front();
    }
    std::string Work() const { return dlg->WorkFolder(); }

    velkor::testing::TempDir tmp;
    FakeView view;
    std::map<DeviceIdentity, serviceapp_test::FakeMaster> facadeMasters;
    std::map<DeviceIdentity, FakeDevice> devices;
    FakeServiceFacade* facade = nullptr;
    FakeOpcBridge* bridge = nullptr;
    std::vector<std::string> bridgeCalls;
    std::unique_ptr<D> dlg;
};

TEST_F(ServiceWorkOpsTest, EachRowKindGetsItsMenuAndOnlyWhileIdle) {
    facadeMasters[kUsbCan] = Line(false);
    devices[kUsbCan] = Named("USB-CAN");
    devices[kFan].marked = true;
    StartIdle();
    // A new USB converter was connected; this one is disconnected again for the table.
    facade->masters[kUsbCan].active = false;
    const std::string kDisconnect = "Отключить";
    const struct {
        DeviceIdentity row;
        Items menu;
    } cases[] = {
        {kUsbCan, {{C::Connect, "Задействовать"}}},
        {kUsb485,
         {{C::Disconnect, kDisconnect},
          {C::RestartLineWithoutMaster, "Рестарт линии без мастера (MODBUS)"},
          {C::RaiseBaudRate, "Увеличить скорость обмена"},
          {C::LowerBaudRate, "Уменьшить скорость обмена"}}},
        {kPump,
         {{C::RestartDevice, "Рестарт (MODBUS)"},
          {C::Mark, "Выделить"},
          {C::RestoreConfiguration, "Восстановить конфигурацию"},
          {C::AddressTable, "Сгенерировать таблицу адресов"}}},
        {kFan,
         {{C::RestartDevice, "Рестарт (MODBUS)"},
          {C::Unmark, "Прекратить выделение"},
          {C::RestoreConfiguration, "Восстановить конфигурацию"},
          {C::AddressTable, "Сгенерировать таблицу адресов"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RightClick(c.row), c.menu) << FakeServiceFacade::Id(c.row);
        EXPECT_EQ(dlg->ContextIdentity().device, c.row);
    }
    // Beside the rows, or while an operation runs: no menu.
    view.menus.clear();
    dlg->OnTreeRightClick(0);
    EXPECT_TRUE(view.menus.empty());
    dlg->OnCommand(D::kSearch);
    EXPECT_TRUE(RightClick(kPump).empty());
}

TEST_F(ServiceWorkOpsTest, EachCommandCallsTheCoreOnTheClickedRow) {
    const struct {
        DeviceIdentity row;
        int command;
        std::string call;  // the first call that acts
        int mode;          // the operation it begins
        std::string abort;
    } cases[] = {
        {kUsb485, C::RestartConverter, "RestartConverter 8:26", 0, "Прервать"},
        {kUsb485, C::RestartLine, "Restart 8:26 13:8388 11:6699", 7, "Прервать рестарт"},
        {kUsb485, C::RestartLineWithoutMaster, "Restart 13:8388 11:6699", 7, "Прервать рестарт"},
        {kPump, C::RestartDevice, "Restart 11:6699", 7, "Прервать рестарт"},
        {kPump, C::Mark, "Mark 11:6699", 6, "Прервать процесс"},
        {kPump, C::Unmark, "Unmark 11:6699", 6, "Прервать процесс"},
        {kPump, C::AddressTable, "DescriptionReading 11:6699", 9, "Прервать процесс"},
        {kPump, C::Nothing, "", 0, "Прервать"},
        {kUsb485, C::Disconnect, "Close 8:26", 0, "Прервать"},
    };
    for (const auto& c : cases) {
        StartIdle();
        view.texts[D::kAbort] = "Прервать";
        RightClick(c.row, c.command);
        const std::vector<std::string> calls = facade->calls;
        EXPECT_EQ(calls.empty() ? "" : calls.front(), c.call) << c.command;
        EXPECT_EQ(dlg->Mode(), c.mode) << c.command;
        EXPECT_EQ(view.texts[D::kAbort], c.abort) << c.command;
    }
    // Disconnect and connect change the saved flag the next polls follow.
    StartIdle();
    RightClick(kCom21, C::Disconnect);
    EXPECT_FALSE(dlg->ConnectFlags().at(kCom21));
    dlg->SyncMasters();
    EXPECT_TRUE(facade->Calls("Open").empty());
    RightClick(kCom21, C::Connect);
    EXPECT_EQ(facade->Calls("Open"), (std::vector<std::string>{"Open 1000:21"}));
    EXPECT_TRUE(dlg->ConnectFlags().at(kCom21));
}

TEST_F(ServiceWorkOpsTest, ALineRateStepWritesTheConverterAndItsDevicesOrNothing) {
    devices[kUsb485].configuration = LineImage(8, 0x1a, 19200, 0);
    devices[kFan].configuration = {};  // no image: nothing pending
    devices[kPump].configuration = ImageBuilder().Identification(11, 1, 0, 1).Configuration();
    StartIdle();
    RightClick(kUsb485, C::RaiseBaudRate);
    ASSERT_EQ(dlg->Mode(), 14);
    // Only images with line settings take the rate; the rest are not written back.
    ASSERT_EQ(dlg->PendingConfigurations().size(), 1u);
    EXPECT_EQ(GetRs485BaudRate(dlg->PendingConfigurations().at({kUsb485, kUsb485})), 38400u);
    EXPECT_EQ(GetRs485Parity(dlg->PendingConfigurations().at({kUsb485, kUsb485})), 0u);
    EXPECT_EQ(facade->LineCalls("ConfigurationWrite"),
              (std::vector<std::string>{"ConfigurationWrite 8:26"}));
    EXPECT_EQ(view.statusText, "Настройка скорости обмена устройств...");
    // Its end drops what is pending, restores the rates and searches.
    EXPECT_EQ(Finish(1), (std::vector<int>{14}));
    EXPECT_TRUE(dlg->PendingConfigurations().empty());
    EXPECT_EQ(facade->Calls("RestoreBaud"), (std::vector<std::string>{"RestoreBaud 8:26"}));
    EXPECT_EQ(dlg->Mode(), 1);

    // The end of the table, a rate the table lacks (0) and a line without a
    // table (-1): the menu does not offer the step, and a command that comes
    // all the same changes nothing and says why.
    const struct {
        DeviceIdentity line;
        std::int32_t baud;
        int command;
        const char* why;
    } none[] = {
        {{8, 0x77}, 38400, C::RaiseBaudRate, "она уже наибольшая"},
        {{8, 0x78}, 9600, C::LowerBaudRate, "она уже наименьшая"},
        {{8, 0x79}, 14400, C::RaiseBaudRate, "для этой линии нет следующей скорости"},
        {{46, 3}, 19200, C::RaiseBaudRate, "для этой линии нет следующей скорости"},
        {{46, 3}, 19200, C::LowerBaudRate, "для этой линии нет следующей скорости"},
    };
    for (const auto& c : none) {
        facadeMasters[c.line] = Line(true);
        devices[c.line] = Named("line");
        devices[c.line].baud = c.baud;
        devices[c.line].configuration = LineImage(c.line.type, c.line.serial, 19200, 0);
        StartIdle();
        const Items menu = RightClick(c.line, c.command);
        EXPECT_TRUE(std::none_of(menu.begin(), menu.end(), [&](const auto& item) {
            return item.first == c.command;
        })) << c.baud;
        EXPECT_EQ(dlg->Mode(), 0) << c.baud;
        EXPECT_TRUE(dlg->PendingConfigurations().empty()) << c.baud;
        EXPECT_TRUE(facade->Calls("SetConfig").empty()) << c.baud;
        ASSERT_FALSE(dlg->LogLines().empty());
        // The line named with its serial: converters of a kind share a name.
        EXPECT_NE(dlg->LogLines().back().find("Скорость обмена линии line № " +
                                              FakeServiceFacade::Hex(c.line.serial) +
                                              " не изменена: " + c.why),
                  std::string::npos)
            << dlg->LogLines().back();
    }
    // At either end of the table the other step stays offered.
    const Items top = RightClick({8, 0x77});
    EXPECT_EQ(std::count_if(top.begin(), top.end(),
                            [](const auto& item) { return item.first == C::LowerBaudRate; }),
              1);
}

TEST_F(ServiceWorkOpsTest, CheckedRowsAreCollectedInTreeOrder) {
    StartIdle();
    EXPECT_EQ(dlg->CollectCheckedMasters(), (Ids{kUsb485, kCom21}));
    EXPECT_EQ(dlg->CollectCheckedDevices(), (D::Entries{{kUsb485, kUsb485},
                                                        {kUsb485, kFan},
                                                        {kUsb485, kPump},
                                                        {kCom21, kCom21},
                                                        {kCom21, kValve}}));
    view.SetTreeRowChecked(Row(kUsb485), false);
    view.SetTreeRowChecked(Row(kValve), false);
    EXPECT_EQ(dlg->CollectCheckedMasters(), (Ids{kCom21}));
    EXPECT_EQ(dlg->CollectCheckedDevices(),
              (D::Entries{{kUsb485, kFan}, {kUsb485, kPump}, {kCom21, kCom21}}));
    for (TreeRow r = view.NextTreeRow(0); r != 0; r = view.NextTreeRow(r))
        view.SetTreeRowChecked(r, false);
    EXPECT_TRUE(dlg->CollectCheckedMasters().empty());
    EXPECT_TRUE(dlg->CollectCheckedDevices().empty());

    // Button 1002 reads the errors of what is checked.
    view.SetTreeRowChecked(Row(kPump), true);
    dlg->OnCommand(D::kReadErrors);
    EXPECT_EQ(facade->Calls("ErrorReading"), (std::vector<std::string>{"ErrorReading 11:6699"}));
    EXPECT_EQ(dlg->Mode(), 4);
    EXPECT_EQ(view.statusText, "Чтение ошибок...");
    EXPECT_EQ(Finish(), (std::vector<int>{4}));
}

TEST_F(ServiceWorkOpsTest, TheSelectedDeviceShowsItsTitleAndErrorRecords) {
    setenv("TZ", "UTC", 1);
    tzset();
    ErrorLogRecord first{};
    first.entryNumber = 1;
    first.errorCode = 17;
    first.time = 1700000000;                                     // 14.11.2023 22:13:20 UTC
    const char overheat[] = "\xcf\xe5\xf0\xe5\xe3\xf0\xe5\xe2";  // "Перегрев" in CP1251
    std::copy(overheat, overheat + sizeof overheat, first.text);
    ErrorLogRecord full{};
    full.entryNumber = 4294967295u;
    full.errorCode = 65535;
    std::fill(std::begin(full.text), std::end(full.text), 'A');  // no terminating zero
    devices[kPump].errors = {first, full};
    StartIdle();

    view.selectedRow = Row(kPump);
    dlg->OnTreeItemChanged();
    EXPECT_EQ(view.texts[D::kDeviceTitle], "Насос № 1a2b");
    EXPECT_EQ(view.errorRows, (std::vector<std::string>{"1|17|14.11.2023 22:13:20|Перегрев|",
                                                        "4294967295|65535|01.01.1970 00:00:00|" +
                                                            std::string(32, 'A') + "|"}));
    // Another device empties the list first.
    view.selectedRow = Row(kFan);
    dlg->OnTreeItemChanged();
    EXPECT_EQ(view.texts[D::kDeviceTitle], "Вентилятор № 20c4");
    EXPECT_TRUE(view.errorRows.empty());

    // A rebuild keeps a device that is still there on show.
    view.selectedRow = Row(kPump);
    dlg->OnTreeItemChanged();
    facade->masters[kCom21].activationChanged = 1;
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_EQ(view.texts[D::kDeviceTitle], "Насос № 1a2b");
    EXPECT_EQ(view.errorRows.size(), 2u);
    // Its converter pulled: its row goes, and so does what the panel showed of it.
    facade->masters.erase(kUsb485);
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_EQ(Row(kPump), 0u);
    EXPECT_EQ(view.texts[D::kDeviceTitle], "Устройство не выбрано");
    EXPECT_TRUE(view.errorRows.empty());
}

TEST_F(ServiceWorkOpsTest, UpdateWithNothingCheckedRunsTheChainWithoutWriting) {
    StartIdle();
    for (TreeRow r = view.NextTreeRow(0); r != 0; r = view.NextTreeRow(r))
        view.SetTreeRowChecked(r, false);
    dlg->OnCommand(D::kUpdate);
    EXPECT_EQ(Finish(), (std::vector<int>{10, 5, 8, 2}));
    EXPECT_TRUE(facade->Calls("FirmwareUpdate").empty());
    EXPECT_TRUE(facade->Calls("ConfigurationWrite").empty());
    // The search's daily backup only: no folder with a time.
    for (const std::string& call : facade->Calls("SaveConfigurations")) {
        const std::size_t day = call.find("ConfigurationBackup/") + 20;
        EXPECT_EQ(call.substr(day, call.find('/', day) - day).find(' '), std::string::npos) << call;
    }
    EXPECT_EQ(facade->Calls("Restart"), (std::vector<std::string>{"Restart"}));
}

TEST_F(ServiceWorkOpsTest, TheUpdateChainSavesUpdatesRestartsAndWritesTheConfigurationsBack) {
    StartIdle();
    view.SetTreeRowChecked(Row(kCom21), false);
    view.SetTreeRowChecked(Row(kValve), false);
    view.SetTreeRowChecked(Row(kUsb485), false);
    dlg->OnCommand(D::kUpdate);
    EXPECT_EQ(facade->Calls("DescriptionReading"),
              (std::vector<std::string>{"DescriptionReading 13:8388 11:6699"}));
    EXPECT_EQ(view.statusText, "Сохранение конфигурации устройств...");
    facade->StopAll();
    dlg->OnTimer(D::kTimerOperation);

    // Mode 5: the images are kept and saved in a folder of this second.
    ASSERT_EQ(dlg->Mode(), 5);
    EXPECT_EQ(view.texts[D::kAbort], "Прервать обновление");
    EXPECT_EQ(dlg->PendingConfigurations().size(), 2u);
    const auto saved = facade->Calls("SaveConfigurations");
    ASSERT_EQ(saved.size(), 1u);
    const std::string prefix =
        "SaveConfigurations 13:8388 11:6699 " + Work() + "ConfigurationBackup/";
    ASSERT_EQ(saved[0].rfind(prefix, 0), 0u) << saved[0];
    const std::string folder = saved[0].substr(saved[0].find(Work()));
    // A folder of the line in the folder of this second.
    EXPECT_EQ(saved[0].size(), prefix.size() + std::string("2024_01_31 12_00_00/").size() +
                                   std::string("USB-RS485 № 0x1a № 1a/").size());
    EXPECT_TRUE(saved[0].ends_with("/USB-RS485 № 0x1a № 1a/")) << saved[0];
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    EXPECT_EQ(
        facade->Calls("FirmwareUpdate"),
        (std::vector<std::string>{"FirmwareUpdate 13:8388 11:6699 " + dlg->EffectiveUpdatePath()}));

    // Restart, search, then the saved configurations go back in address order.
    EXPECT_EQ(Finish(3), (std::vector<int>{5, 8, 2}));
    ASSERT_EQ(dlg->Mode(), 13);
    EXPECT_EQ(view.statusText, "Восстановление конфигурации устройств после обновления ПО...");
    EXPECT_EQ(facade->Calls("Restart"), (std::vector<std::string>{"Restart 13:8388 11:6699"}));
    EXPECT_EQ(facade->Calls("ConfigurationWrite"),
              (std::vector<std::string>{"ConfigurationWrite 13:8388 11:6699"}));
    EXPECT_EQ(facade->Calls("SetConfig").size(), 2u);
    EXPECT_EQ(Finish(), (std::vector<int>{13, 1}));
    EXPECT_TRUE(dlg->PendingConfigurations().empty());
}

TEST_F(ServiceWorkOpsTest, AbortingTheUpdateDropsTheSavedConfigurationsAndEndsTheChain) {
    StartIdle();
    dlg->OnCommand(D::kUpdate);
    facade->StopAll();
    dlg->OnTimer(D::kTimerOperation);
    ASSERT_EQ(dlg->Mode(), 5);
    ASSERT_FALSE(dlg->PendingConfigurations().empty());
    dlg->OnCommand(D::kAbort);
    EXPECT_EQ(dlg->Mode(), 0);
    EXPECT_TRUE(dlg->PendingConfigurations().empty());
    EXPECT_TRUE(facade->Calls("Restart").empty());
    EXPECT_EQ(facade->Calls("Interrupt").size(), 2u);
}

// The close question speaks of what runs when it is answered: when the
// operation it asked about ends while it shows, it is taken back and asked
// again for what runs then, or the window closes when nothing runs that a
// close would break off. A "Нет" keeps the window whatever runs.
TEST_F(ServiceWorkOpsTest, TheCloseQuestionFollowsWhatRunsWhenItIsAnswered) {
    const std::string firmware =
        "Идёт запись ПО во флеш-память устройств. Прервать обновление и закрыть программу?";
    const std::string restart =
        "Идёт обновление ПО: устройства перезапускаются, затем в них будет записана "
        "конфигурация, сохранённая перед обновлением. Прервать обновление и закрыть программу?";
    const std::string addresses =
        "Идёт запись адресов в устройства. Прервать инициализацию и закрыть программу?";
    const std::string pause =
        "Устройства перезапускаются после записи адресов. Прервать инициализацию и закрыть "
        "программу?";
    struct Case {
        const char* name;
        int command;     // what runs when the close is asked for
        int ticks;       // ticks while the question shows; -1: until the mode below
        int endsInMode;  // the mode when the question is answered
        bool answer;
        std::vector<std::string> questions;
        bool closes;
    };
    const Case cases[] = {
        {"the update ends, its restart is asked about",
         D::kUpdate,
         -1,
         8,
         false,
         {firmware, restart},
         false},
        {"the update chain ends in a search", D::kUpdate, -1, 1, true, {firmware}, true},
        {"the update chain ends, a no was never given", D::kUpdate, -1, 1, false, {firmware}, true},
        {"the addresses are written, the pause is asked about",
         D::kRs485Init,
         1,
         11,
         true,
         {addresses, pause},
         true},
        {"nothing changes while asked: no", D::kUpdate, 0, 5, false, {firmware}, false},
        {"nothing changes while asked: yes", D::kUpdate, 0, 5, true, {firmware}, true},
    };
    for (const Case& c : cases) {
        StartIdle();
        dlg->OnCommand(c.command);
        if (c.command == D::kUpdate) {
            facade->StopAll();
            dlg->OnTimer(D::kTimerOperation);
        }
        ASSERT_EQ(dlg->Mode(), c.command == D::kUpdate ? 5 : 11) << c.name;
        view.questions.clear();
        view.answer = c.answer;
        view.whileAsking = [&] {
            // The lines end their processes; the chain goes on while the box shows.
            for (int tick = 0;
                 c.ticks < 0 ? tick < 30 && dlg->Mode() != c.endsInMode : tick < c.ticks; ++tick) {
                facade->StopAll();
                dlg->OnTimer(D::kTimerOperation);
            }
        };
        view.ended = false;
        dlg->OnCommand(D::kCmdExit);
        std::vector<std::string> asked;
        for (const std::string& q : view.questions)
            asked.push_back(q.substr(q.find(": ") + 2));
        EXPECT_EQ(asked, c.questions) << c.name;
        EXPECT_EQ(view.ended, c.closes) << c.name;
        EXPECT_EQ(dlg->Mode(), c.endsInMode) << c.name;
        dlg.reset();
    }
}

// What waits for the first search (the command line's screenshot) waits for
// the device writes that search started, and the searches after them, too.
TEST_F(ServiceWorkOpsTest, TheWindowSettlesOnlyOnceTheWritesAfterTheFirstSearchHaveEnded) {
    for (const bool aligning : {false, true}) {
        devices[kPump].baud = aligning ? 9600 : 19200;
        Start();
        std::vector<int> settledIn;
        dlg->SetSettledHandler([&] { settledIn.push_back(dlg->Mode()); });
        EXPECT_EQ(Finish(1), (std::vector<int>{1})) << aligning;
        if (aligning) {
            ASSERT_EQ(dlg->Mode(), 14);
            EXPECT_TRUE(settledIn.empty());
            Finish();
        }
        EXPECT_EQ(dlg->Mode(), 0) << aligning;
        EXPECT_EQ(settledIn, std::vector<int>{0}) << aligning;
        // Once only.
        dlg->OnCommand(D::kSearch);
        Finish();
        EXPECT_EQ(settledIn.size(), 1u) << aligning;
    }
}

// Two lines hold a device of one type and serial (the same set-up on two
// cables): each row's operation goes to the device on the row's line, and
// the backups of the two never share a file.
TEST_F(ServiceWorkOpsTest, ARowsOperationReachesTheDeviceOnItsOwnLine) {
    constexpr DeviceIdentity kCom22{1000, 22};
    facadeMasters[kCom22] = Line(true, {kValve});
    devices[kCom22] = Named("COM22");
    Start();
    Finish();
    // A folder per line in the backup of the day.
    const auto saved = facade->LineCalls("SaveConfigurations");
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_TRUE(saved[1].starts_with("SaveConfigurations 1000:21 1000:21/20:12791 ")) << saved[1];
    EXPECT_TRUE(saved[1].ends_with("/COM21/")) << saved[1];
    EXPECT_TRUE(saved[2].starts_with("SaveConfigurations 1000:22 1000:22/20:12791 ")) << saved[2];
    EXPECT_TRUE(saved[2].ends_with("/COM22/")) << saved[2];
    facade->lineDevices[{kCom22, kValve}] = Slave("Клапан 2", 7, LineImage(20, 0x31f7, 9600, 0));
    facade->lineCalls.clear();

    TreeRow second = view.FindRow(LineDevice{kCom22, kValve});
    ASSERT_NE(second, 0u);
    view.menuChoice = C::Mark;
    dlg->OnTreeRightClick(second);
    EXPECT_EQ(facade->LineCalls("Mark"), (std::vector<std::string>{"Mark 1000:22/20:12791"}));
    Finish();

    // The information panel and a restore from a file: the second line's device.
    view.selectedRow = second;
    dlg->OnTreeItemChanged();
    EXPECT_EQ(view.texts[D::kDeviceTitle], "Клапан 2 № 31f7");
    const ConfigurationImage fromFile = LineImage(20, 0x31f7, 9600, 2);
    ASSERT_EQ(SaveConfigImage("valve", fromFile, tmp.Path()), ConfigFileResult::Ok);
    view.fileAnswer = tmp / "valve.dat";
    view.menuChoice = C::RestoreConfiguration;
    dlg->OnTreeRightClick(second);
    ASSERT_EQ(dlg->Mode(), 12);
    EXPECT_EQ(facade->LineCalls("SetConfig"),
              (std::vector<std::string>{"SetConfig 1000:22/20:12791"}));
    EXPECT_EQ(facade->LineCalls("ConfigurationWrite"),
              (std::vector<std::string>{"ConfigurationWrite 1000:22/20:12791"}));
    EXPECT_EQ(facade->lineDevices.at({kCom22, kValve}).configuration, fromFile);
    EXPECT_EQ(facade->devices.at(kValve).configuration, LineImage(20, 0x31f7, 19200, 0));
    Finish();

    // Only the second line's row checked: the errors read there alone.
    second = view.FindRow(LineDevice{kCom22, kValve});
    for (TreeRow r = view.NextTreeRow(0); r != 0; r = view.NextTreeRow(r))
        view.SetTreeRowChecked(r, r == second);
    facade->lineCalls.clear();
    dlg->OnCommand(D::kReadErrors);
    EXPECT_EQ(facade->LineCalls("ErrorReading"),
              (std::vector<std::string>{"ErrorReading 1000:22/20:12791"}));
    Finish();
}

// A converter pulled out during an update: its devices' saved configurations
// cannot be written back, and the log says so and where their backup is.
TEST_F(ServiceWorkOpsTest, ConfigurationsAnUpdateCannotWriteBackAreNamedWithTheirBackup) {
    StartIdle();
    dlg->OnCommand(D::kUpdate);
    facade->StopAll();
    dlg->OnTimer(D::kTimerOperation);
    ASSERT_EQ(dlg->Mode(), 5);
    ASSERT_EQ(dlg->PendingConfigurations().size(), 3u);
    const std::string backup = facade->Calls("SaveConfigurations").front();
    // The converter goes while the firmware is written.
    facade->masters.erase(kUsb485);
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_EQ(Finish(), (std::vector<int>{5, 8, 2, 13, 1}));
    std::string said;
    for (const std::string& line : dlg->LogLines())
        said += line + "\n";
    EXPECT_NE(said.find("Конфигурация, сохранённая перед обновлением ПО, не записана обратно в "
                        "устройства (2): их линия пропала или отключена: Kiv N109i № 1a2b "
                        "(линия USB-RS485 № 0x1a № 1a), Kiv N110 № 20c4 (линия USB-RS485 № "
                        "0x1a № 1a). Её можно восстановить из резервной копии в " +
                        Work() + "ConfigurationBackup/"),
              std::string::npos)
        << said;
    EXPECT_EQ(facade->LineCalls("ConfigurationWrite"),
              (std::vector<std::string>{"ConfigurationWrite 1000:21/20:12791"}));
    (void)backup;

    // Aborted: the same, for every saved configuration.
    StartIdle();
    dlg->OnCommand(D::kUpdate);
    facade->StopAll();
    dlg->OnTimer(D::kTimerOperation);
    ASSERT_EQ(dlg->Mode(), 5);
    dlg->OnCommand(D::kAbort);
    EXPECT_NE(dlg->LogLines().back().find("не записана обратно в устройства (3): обновление ПО "
                                          "прервано"),
              std::string::npos)
        << dlg->LogLines().back();
}

// Two converters on one bus see the same device. Only the converter whose
// settings were read aligns it: the image comes from its copy, is set there and
// written by its master alone; the other, whose rate is unknown, writes nothing.
TEST_F(ServiceWorkOpsTest, AnAlignmentIsWrittenByTheLineWhoseSettingsItCarries) {
    constexpr DeviceIdentity kSecond{8, 0x1B};
    facadeMasters[kSecond] = Line(true, {kPump});
    devices[kSecond] = Named("USB-RS485 № 0x1b");
    devices[kSecond].baud = 0;  // not told
    devices[kPump].baud = 9600;
    Start();
    EXPECT_EQ(Finish(1), (std::vector<int>{1}));
    ASSERT_EQ(dlg->Mode(), 14);
    ASSERT_EQ(dlg->PendingConfigurations().size(), 1u);
    EXPECT_EQ(GetRs485BaudRate(dlg->PendingConfigurations().at({kUsb485, kPump})), 19200u);
    EXPECT_EQ(facade->LineCalls("SetConfig"), (std::vector<std::string>{"SetConfig 8:26/11:6699"}));
    EXPECT_EQ(facade->LineCalls("ConfigurationWrite"),
              (std::vector<std::string>{"ConfigurationWrite 8:26/11:6699"}));
    EXPECT_EQ(facade->masters[kSecond].state, 1);  // idle
}

TEST_F(ServiceWorkOpsTest, OtherLineSettingsAreAlignedAFewTimesAtMost) {
    devices[kPump].baud = 9600;  // the converter runs at 19200, parity 0
    Start();
    // The first search finds it: its image gets the converter's settings.
    EXPECT_EQ(Finish(1), (std::vector<int>{1}));
    ASSERT_EQ(dlg->Mode(), 14);
    ASSERT_EQ(dlg->PendingConfigurations().size(), 1u);
    EXPECT_EQ(GetRs485BaudRate(dlg->PendingConfigurations().at({kUsb485, kPump})), 19200u);
    EXPECT_EQ(GetRs485Parity(dlg->PendingConfigurations().at({kUsb485, kPump})), 0u);
    // A device that keeps its old rate after each write does not keep the window busy.
    const std::vector<int> modes = Finish();
    std::vector<int> expected;
    for (int round = 0; round < kMaxAlignmentRounds; ++round)
        expected.insert(expected.end(), {14, 1});
    EXPECT_EQ(modes, expected);
    EXPECT_EQ(dlg->Mode(), 0);
    EXPECT_EQ(facade->Calls("ConfigurationWrite").size(),
              static_cast<std::size_t>(kMaxAlignmentRounds));
    bool said = false;
    for (const std::string& line : dlg->LogLines())
        said = said || line.find("Настройка скорости обмена остановлена") != std::string::npos;
    EXPECT_TRUE(said);

    // A converter whose rate or parity is unknown gives nothing to write.
    for (const auto& [baud, parity] : {std::pair{0, 0}, std::pair{19200, 255}}) {
        devices[kUsb485].baud = baud;
        devices[kUsb485].parity = static_cast<std::uint8_t>(parity);
        Start();
        EXPECT_EQ(Finish(), (std::vector<int>{1})) << baud << " " << parity;
        EXPECT_TRUE(facade->Calls("SetConfig").empty());
    }
}

TEST_F(ServiceWorkOpsTest, TheInitialisationWaitsOnATimerWhileTheWindowStaysBusy) {
    facadeMasters[kUsbCan] = Line(true);
    devices[kUsbCan] = Named("USB-CAN");
    devices[kCom21].baud = 9600;
    StartIdle();
    dlg->OnCommand(D::kRs485Init);
    EXPECT_EQ(view.messages,
              (std::vector<std::string>{
                  "Сервисная работа с KivNxxx: Переподключите питание и нажмите ОК!!!"}));
    EXPECT_EQ(facade->Calls("AddressInit"),
              (std::vector<std::string>{"AddressInit 8:26 19200", "AddressInit 1000:21 19200"}));
    EXPECT_EQ(dlg->Mode(), 11);
    EXPECT_EQ(view.texts[D::kAbort], "Прервать инициализацию");

    facade->StopAll();
    dlg->OnTimer(D::kTimerOperation);
    EXPECT_EQ(view.timers.at(D::kTimerInitWait), 3000);
    // Meanwhile: still mode 11, no starter, no menu, and the next ticks wait.
    dlg->OnTimer(D::kTimerOperation);
    dlg->OnCommand(D::kSearch);
    EXPECT_TRUE(RightClick(kPump).empty());
    EXPECT_EQ(dlg->Mode(), 11);
    EXPECT_TRUE(view.enabled.at(D::kAbort));
    EXPECT_TRUE(facade->Calls("Search").empty());

    dlg->OnTimer(D::kTimerInitWait);
    EXPECT_EQ(view.timers.count(D::kTimerInitWait), 0u);
    EXPECT_EQ(facade->Calls("SetBaud"), (std::vector<std::string>{"SetBaud 1000:21 19200"}));
    EXPECT_EQ(dlg->Mode(), 3);
    EXPECT_EQ(facade->Calls("Search").size(), 3u);

    // Aborted during the wait: no rate is set and a plain search follows.
    Finish();
    facade->calls.clear();
    dlg->OnCommand(D::kRs485Init);
    facade->StopAll();
    dlg->OnTimer(D::kTimerOperation);
    dlg->OnCommand(D::kAbort);
    EXPECT_EQ(view.timers.count(D::kTimerInitWait), 0u);
    EXPECT_EQ(dlg->Mode(), 1);
    EXPECT_TRUE(facade->Calls("SetBaud").empty());
    dlg->OnTimer(D::kTimerInitWait);  // a late tick changes nothing
    EXPECT_EQ(dlg->Mode(), 1);
}

// Only a line where devices were given addresses moves to the
// initialisation rate: one where nobody answered, or a disconnected one that
// never started, keeps its own.
TEST_F(ServiceWorkOpsTest, OnlyALineWhoseDevicesTookAddressesMovesToTheNewRate) {
    struct Case {
        const char* name;
        bool comConnected;
        std::uint32_t comFinds;
        std::uint32_t usbFinds;
        std::vector<std::string> rates;
    };
    const Case cases[] = {
        {"both found devices", true, 2, 1, {"SetBaud 8:26 57600", "SetBaud 1000:21 57600"}},
        {"nobody answered on COM21", true, 0, 1, {"SetBaud 8:26 57600"}},
        {"nobody answered anywhere", true, 0, 0, {}},
        {"COM21 disconnected", false, 3, 0, {}},
    };
    for (const Case& c : cases) {
        facadeMasters[kCom21].initFinds = c.comFinds;
        facadeMasters[kUsb485].initFinds = c.usbFinds;
        StartIdle();
        facade->masters[kCom21].active = c.comConnected;
        dlg->OnCommand(D::kCmdBaud57600);
        facade->calls.clear();
        dlg->OnCommand(D::kRs485Init);
        facade->StopAll();
        dlg->OnTimer(D::kTimerOperation);
        dlg->OnTimer(D::kTimerInitWait);
        EXPECT_EQ(dlg->Mode(), 3) << c.name;
        EXPECT_EQ(facade->Calls("SetBaud"), c.rates) << c.name;
        Finish();
    }
}

// Without a connected RS-485 line there is nothing to give addresses to: the
// log says so once, and nobody is asked to cycle the power.
TEST_F(ServiceWorkOpsTest, TheInitialisationWithoutAConnectedRs485LineSaysSoOnce) {
    facadeMasters.erase(kUsb485);
    facadeMasters[kUsbCan] = Line(true);
    devices[kUsbCan] = Named("USB-CAN");
    facadeMasters[kCom21].active = false;
    StartIdle();
    const std::size_t before = dlg->LogLines().size();
    dlg->OnCommand(D::kRs485Init);
    EXPECT_TRUE(view.messages.empty());
    EXPECT_EQ(dlg->Mode(), 0);
    EXPECT_TRUE(facade->calls.empty());
    ASSERT_EQ(dlg->LogLines().size(), before + 1);
    EXPECT_NE(dlg->LogLines().back().find(
                  "Инициализация устройств не начата: нет подключённой линии RS-485"),
              std::string::npos);
}

// A search after an initialisation that finds fewer devices on a line than
// the line had before says so; a plain search does not.
TEST_F(ServiceWorkOpsTest, FewerDevicesAfterTheInitialisationAreNamed) {
    StartIdle();
    dlg->OnCommand(D::kRs485Init);
    facade->StopAll();
    dlg->OnTimer(D::kTimerOperation);
    dlg->OnTimer(D::kTimerInitWait);
    ASSERT_EQ(dlg->Mode(), 3);
    facade->masters[kUsb485].slaves = {kPump};
    Finish();
    const auto said = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : dlg->LogLines())
            if (line.find("найдено меньше устройств") != std::string::npos)
                lines.push_back(line.substr(line.find("] - ") + 4));
        return lines;
    };
    EXPECT_EQ(said(), (std::vector<std::string>{
                          "После инициализации устройств на линии USB-RS485 № 0x1a № 1a найдено "
                          "меньше устройств, чем до неё: 1 из 2"}));
    facade->masters[kUsb485].slaves.clear();
    dlg->OnCommand(D::kSearch);
    Finish();
    EXPECT_EQ(said().size(), 1u);
}

// A line that goes away during the initialisation is named as it was named
// at its start, and said to be gone, not to have lost its devices.
TEST_F(ServiceWorkOpsTest, ALineGoneDuringTheInitialisationIsNamedAsGone) {
    struct Case {
        const char* name;
        std::function<void(FakeServiceFacade&)> pull;
        std::string said;
    };
    const Case cases[] = {
        {"the converter pulled",
         [](FakeServiceFacade& f) {
             f.masters.erase(kUsb485);
             f.devices.erase(kUsb485);
         },
         "После инициализации устройств линия USB-RS485 № 0x1a № 1a пропала, её устройства не "
         "найдены заново (до инициализации: 2)"},
        {"its port gone",
         [](FakeServiceFacade& f) {
             f.masters[kUsb485].active = false;
             f.masters[kUsb485].portGone = true;
             f.masters[kUsb485].slaves.clear();
         },
         "После инициализации устройств линия USB-RS485 № 0x1a № 1a отключена, её устройства не "
         "найдены заново (до инициализации: 2)"},
    };
    for (const Case& c : cases) {
        StartIdle();
        dlg->OnCommand(D::kRs485Init);
        c.pull(*facade);
        facade->StopAll();
        dlg->OnTimer(D::kTimerOperation);
        dlg->OnTimer(D::kTimerInitWait);
        Finish();
        std::vector<std::string> lines;
        for (const std::string& line : dlg->LogLines())
            if (line.find("После инициализации") != std::string::npos)
                lines.push_back(line.substr(line.find("] - ") + 4));
        EXPECT_EQ(lines, std::vector<std::string>{c.said}) << c.name;
    }
}

// A disconnected line's checked rows take no part in an operation.
TEST_F(ServiceWorkOpsTest, ADisconnectedLineTakesNoPartInAnOperation) {
    StartIdle();
    RightClick(kCom21, C::Disconnect);
    facade->calls.clear();
    dlg->OnCommand(D::kReadErrors);
    EXPECT_EQ(facade->Calls("ErrorReading"),
              (std::vector<std::string>{"ErrorReading 8:26 13:8388 11:6699"}));
    Finish();
    dlg->OnCommand(D::kCmdDataExchangeDiagnostics);
    EXPECT_EQ(facade->Calls("LineDiagnostics"), (std::vector<std::string>{"LineDiagnostics 8:26"}));
}

// A line the user disconnected stays so in the OPC server mode: the bridge
// may open only the lines kept connected, and the mode reads none of it.
TEST_F(ServiceWorkOpsTest, TheOpcModeLeavesADisconnectedLineClosed) {
    StartIdle();
    EXPECT_EQ(bridge->connectedLines, (Ids{kUsb485, kCom21}));
    RightClick(kCom21, C::Disconnect);
    EXPECT_EQ(bridge->connectedLines, (Ids{kUsb485}));
    facade->calls.clear();
    dlg->StartOpcServerOnEveryLine();
    EXPECT_EQ(dlg->Mode(), 19);
    EXPECT_EQ(facade->Calls("RegisterReading"), (std::vector<std::string>{"RegisterReading 8:26"}));
    EXPECT_TRUE(facade->Calls("Open").empty());
}

TEST_F(ServiceWorkOpsTest, DiagnosticsOfTwoLinesOpenTwoWindowsAndTheNetworkOne) {
    StartIdle();
    dlg->OnCommand(D::kCmdDataExchangeDiagnostics);
    EXPECT_EQ(facade->Calls("LineDiagnostics"),
              (std::vector<std::string>{"LineDiagnostics 8:26", "LineDiagnostics 1000:21"}));
    EXPECT_EQ(dlg->Mode(), 15);
    EXPECT_EQ(view.statusText, "Диганостика обмена данными...");
    EXPECT_EQ(dlg->DiagnosticWindows().size(), 2u);
    EXPECT_EQ(view.windowItems.size(), 2u);
    EXPECT_EQ(view.events, (std::vector<std::string>{"create 15/8:26", "show 15/8:26"}));
    dlg->OnDiagnosticWindowClosed(kUsb485);
    EXPECT_EQ(dlg->Mode(), 0);  // the second window was never opened
    EXPECT_TRUE(dlg->DiagnosticWindows().empty());

    view.events.clear();
    dlg->OnCommand(D::kCmdNetSyncDiagnostics);
    EXPECT_EQ(facade->Calls("NetSyncDiagnostics").size(), 2u);
    ASSERT_EQ(dlg->DiagnosticWindows().size(), 1u);
    EXPECT_EQ(dlg->DiagnosticWindows().begin()->first, (DeviceIdentity{}));
    EXPECT_EQ(view.events, (std::vector<std::string>{"create 17/0:0", "show 17/0:0"}));
    EXPECT_EQ(view.windowItems, (Items{{30300, "Окно диагностики синхронизации сети"}}));
    dlg->OnCommand(D::kAbort);
    EXPECT_EQ(view.events.back(), "delete 17/0:0");

    // Unchecked lines are not diagnosed.
    view.SetTreeRowChecked(Row(kUsb485), false);
    dlg->OnCommand(D::kCmdDataQualityDiagnostics);
    EXPECT_EQ(facade->Calls("DataQualityDiagnostics"),
              (std::vector<std::string>{"DataQualityDiagnostics 1000:21"}));
    EXPECT_EQ(dlg->DiagnosticWindows().size(), 1u);
}

TEST_F(ServiceWorkOpsTest, TheOpcModeRunsUntilStoppedAndKeepsItsTagFile) {
    StartIdle();
    view.SetTreeRowChecked(Row(kUsb485), false);
    bridge->log = {"Файл тегов OPC не прочитан"};
    dlg->OnCommand(D::kCmdStartOpcServer);
    EXPECT_EQ(bridgeCalls, (std::vector<std::string>{"SetTagFile ", "LoadTags", "SetupPolling"}));
    EXPECT_EQ(facade->Calls("RegisterReading"),
              (std::vector<std::string>{"RegisterReading 1000:21"}));
    EXPECT_EQ(view.events, (std::vector<std::string>{"create opc without bridge", "show opc"}));
    EXPECT_EQ(view.statusText, "Работа в режиме OPC-сервера...");
    EXPECT_EQ(view.texts[D::kAbort], "Остановить OPC-сервер");
    dlg->OnTimer(D::kTimerPollLog);
    EXPECT_NE(dlg->LogLines().back().find("Файл тегов OPC не прочитан"), std::string::npos);

    // No line running does not end it.
    for (int i = 0; i < 5; ++i) {
        facade->StopAll();
        dlg->OnTimer(D::kTimerOperation);
    }
    EXPECT_EQ(dlg->Mode(), 19);

    // "Окна" shows the tag window again after Escape has hidden it.
    EXPECT_TRUE(view.popups[D::kPopupWindows]);
    EXPECT_EQ(view.windowItems, (Items{{D::kCmdWindowFirst, "Окно OPC-сервера"}}));
    view.events.clear();
    dlg->OnCommand(D::kCmdWindowFirst);
    EXPECT_EQ(view.events, (std::vector<std::string>{"show opc"}));

    // Its stop ends the bridge's passes before the lines stop (a pass would
    // start them again), then writes the tags to the default file, which the
    // settings keep.
    bridgeCalls.clear();
    std::size_t interruptsBeforeStop = 99;
    bridge->onStop = [&] {
        if (interruptsBeforeStop == 99)
            interruptsBeforeStop = facade->Calls("Interrupt").size();
    };
    facade->calls.clear();
    dlg->OnCommand(D::kAbort);
    EXPECT_EQ(interruptsBeforeStop, 0u);
    EXPECT_FALSE(facade->Calls("Interrupt").empty());
    const std::string file = Work() + "KivNxxxServiceWork.kopc";
    EXPECT_EQ(bridgeCalls,
              (std::vector<std::string>{"StopPublishing", "StopPublishing", "SaveTags " + file}));
    EXPECT_EQ(dlg->Settings().OpcConfiguration, file);
    EXPECT_EQ(view.events.back(), "delete opc");
    EXPECT_EQ(dlg->Mode(), 0);
    EXPECT_FALSE(view.popups[D::kPopupWindows]);

    // The next start reads that file; closing the tag window ends the mode.
    bridgeCalls.clear();
    dlg->OnCommand(D::kCmdStartOpcServer);
    EXPECT_EQ(bridgeCalls.front(), "SetTagFile " + file);
    dlg->OnOpcDialogClosed();
    EXPECT_EQ(dlg->Mode(), 0);
    EXPECT_EQ(bridgeCalls.back(), "SaveTags " + file);
}

// While other programs cannot reach the server (its name taken by another
// program), the status line says so rather than that the server works; it
// follows the bridge when the name is free.
TEST_F(ServiceWorkOpsTest, TheStatusLineSaysWhenOtherProgramsCannotReachTheServer) {
    StartIdle();
    bridge->endpointProblem = "имя Kiv.NxxxOPC занято другим OPC-сервером (процесс 7)";
    dlg->OnCommand(D::kCmdStartOpcServer);
    EXPECT_EQ(view.statusText,
              "Работа в режиме OPC-сервера, недоступного другим программам: имя Kiv.NxxxOPC "
              "занято другим OPC-сервером (процесс 7)");
    EXPECT_EQ(dlg->OpcServerProblem(), bridge->endpointProblem);
    bridge->endpointProblem.clear();
    dlg->OnTimer(D::kTimerOperation);
    EXPECT_EQ(view.statusText, "Работа в режиме OPC-сервера...");
}

// A close of the program (or a termination signal) in the OPC server mode
// ends the mode as its stop does: the tags are saved.
TEST_F(ServiceWorkOpsTest, AnEndOfTheProgramInTheOpcModeSavesTheTags) {
    StartIdle();
    dlg->OnCommand(D::kCmdStartOpcServer);
    EXPECT_TRUE(dlg->OnClose()) << "nothing to ask";
    bridgeCalls.clear();
    dlg->OnDestroy();
    const std::string file = Work() + "KivNxxxServiceWork.kopc";
    EXPECT_EQ(bridgeCalls, (std::vector<std::string>{"StopPublishing", "SaveTags " + file}));
    ServiceSettings saved;
    ConnectFlags flags;
    LoadSettings(SettingsFilePath(Work()), saved, flags);
    EXPECT_EQ(saved.OpcConfiguration, file);
}

TEST_F(ServiceWorkOpsTest, StartingAsOpcServerWaitsForTheFirstLinesAndSearchesNothing) {
    {
        // The setting as the program saved it at its last end.
        ServiceSettings settings = DefaultServiceSettings();
        settings.StartAsOpcServer = 1;
        const std::string work = tmp.Path() + "/KivNxxxServiceWork/";
        std::filesystem::create_directories(work);
        ASSERT_TRUE(SaveSettings(SettingsFilePath(work), settings, {}));
    }
    Start(true, false);
    EXPECT_EQ(dlg->Mode(), 0);
    EXPECT_TRUE(bridgeCalls.empty());

    facade->masters = facadeMasters;
    facade->devices = devices;
    dlg->OnTimer(D::kTimerPollDevices);
    EXPECT_EQ(dlg->Mode(), 19);
    EXPECT_TRUE(facade->Calls("Search").empty());
    EXPECT_TRUE(facade->Calls("RegisterReading").empty());
    EXPECT_EQ(bridgeCalls, (std::vector<std::string>{"SetTagFile ", "LoadTags", "SetupPolling"}));
}

TEST_F(ServiceWorkOpsTest, AFakeCoreWithoutABridgeFactoryRunsTheModeWithoutABridge) {
    Start(false);
    Finish();
    EXPECT_EQ(dlg->Bridge(), nullptr);
    dlg->OnCommand(D::kCmdStartOpcServer);
    EXPECT_EQ(dlg->Mode(), 19);
    dlg->OnCommand(D::kAbort);
    EXPECT_EQ(dlg->Mode(), 0);
    EXPECT_TRUE(dlg->Settings().OpcConfiguration.empty());
}

TEST_F(ServiceWorkOpsTest, AConfigurationFileIsWrittenIntoTheClickedDevice) {
    StartIdle();
    const ConfigurationImage fromFile = LineImage(11, 0x1a2b, 57600, 2);
    ASSERT_EQ(SaveConfigImage("pump", fromFile, tmp.Path()), ConfigFileResult::Ok);
    std::filesystem::create_directories(tmp / "empty.dat");

    view.fileAnswer = std::nullopt;  // cancelled
    RightClick(kPump, C::RestoreConfiguration);
    EXPECT_EQ(view.fileQuestions,
              (std::vector<std::string>{".dat|Файл конфигурации (*.dat)|Все файлы (*.*)"}));
    // What is no image of this device is refused, naming the file and why.
    const ConfigurationImage half(
        fromFile.begin(), fromFile.begin() + static_cast<std::ptrdiff_t>(fromFile.size() / 2));
    ASSERT_EQ(SaveConfigImage("half", half, tmp.Path()), ConfigFileResult::Ok);
    ASSERT_EQ(SaveConfigImage("fan", LineImage(13, 0x20c4, 19200, 0), tmp.Path()),
              ConfigFileResult::Ok);
    std::string junk;
    for (int i = 0; i < 200; ++i)
        junk += static_cast<char>((i * 73 + 41) & 0xFF);
    velkor::testing::WriteFile(tmp / "junk.dat", junk);
    velkor::testing::WriteFile(tmp / "odd.dat", "abc");
    // Cut at a structure's end: whole structures, not every one of the device's.
    ASSERT_EQ(
        SaveConfigImage("cut", ImageBuilder().Identification(11, 0x1a2b, 0, 1).Configuration(),
                        tmp.Path()),
        ConfigFileResult::Ok);
    const struct {
        const char* file;
        const char* why;
    } refused[] = {
        {"missing.dat", "файл не найден"},
        {"empty.dat", "папка"},
        {"odd.dat", "файл длиной 3 байт не образ конфигурации"},
        {"junk.dat", "в файле нет структуры идентификации устройства"},
        {"half.dat", "файл обрезан: структура типа "},
        {"cut.dat", "файл не полный образ конфигурации: в нём структур типа 122 0 из 1"},
        {"fan.dat", "в файле конфигурация устройства другого типа (13, а устройство - 11)"},
    };
    for (const auto& c : refused) {
        view.fileAnswer = tmp / c.file;
        RightClick(kPump, C::RestoreConfiguration);
        EXPECT_EQ(dlg->Mode(), 0) << c.file;
        ASSERT_FALSE(dlg->LogLines().empty());
        const std::string& said = dlg->LogLines().back();
        EXPECT_NE(said.find("Конфигурация из файла " + (tmp / c.file) +
                            " не записана в Насос № 1a2b (линия USB-RS485 № 0x1a № 1a): "),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
    }
    EXPECT_TRUE(facade->Calls("SetConfig").empty());

    view.fileAnswer = tmp / "pump.dat";
    RightClick(kPump, C::RestoreConfiguration);
    EXPECT_EQ(dlg->Mode(), 12);
    EXPECT_EQ(
        facade->Calls("SetConfig"),
        (std::vector<std::string>{"SetConfig 11:6699 " + FakeServiceFacade::Words(fromFile)}));
    EXPECT_EQ(facade->Calls("ConfigurationWrite"),
              (std::vector<std::string>{"ConfigurationWrite 11:6699"}));
    EXPECT_EQ(view.statusText, "Восстановление конфигурации устройств...");
    EXPECT_EQ(Finish(), (std::vector<int>{12, 1}));

    // A device without an image of its own takes nothing, and that is said.
    facade->devices[kValve].configuration.clear();
    facade->calls.clear();
    RightClick(kValve, C::RestoreConfiguration);
    EXPECT_EQ(dlg->Mode(), 0);
    EXPECT_TRUE(facade->Calls("SetConfig").empty());
    EXPECT_NE(dlg->LogLines().back().find("конфигурация устройства не прочитана"),
              std::string::npos)
        << dlg->LogLines().back();
}

TEST_F(ServiceWorkOpsTest, AnAddressTableIsWrittenAndItsFolderOpenedOnce) {
    StartIdle();
    RightClick(kPump, C::AddressTable);
    EXPECT_EQ(view.statusText, "Генерация таблицы адресов...");
    EXPECT_EQ(Finish(), (std::vector<int>{9}));
    const std::string folder = Work() + "AddressTables/";
    // Local work: the tables include the structures of type 186.
    EXPECT_EQ(facade->Calls("SaveAddressTables"),
              (std::vector<std::string>{"SaveAddressTables 11:6699 186 " + folder}));
    EXPECT_EQ(view.openedFolders, (std::vector<std::string>{folder}));
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    // An aborted reading writes and opens nothing.
    RightClick(kPump, C::AddressTable);
    dlg->OnCommand(D::kAbort);
    EXPECT_EQ(facade->Calls("SaveAddressTables").size(), 1u);
    EXPECT_EQ(view.openedFolders.size(), 1u);

    // A table that could not be written (a FIFO or a folder in its place):
    // no folder is opened over nothing new; the log has the reason, and the
    // window says that nothing was generated.
    facade->tablesWritten = 0;
    RightClick(kPump, C::AddressTable);
    EXPECT_EQ(Finish(), (std::vector<int>{9}));
    EXPECT_EQ(facade->Calls("SaveAddressTables").size(), 2u);
    EXPECT_EQ(view.openedFolders.size(), 1u);
    const auto& log = dlg->LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("Таблица адресов не сгенерирована, папка " + folder + " не открыта"),
              std::string::npos)
        << log.back();
}

TEST_F(ServiceWorkOpsTest, EverySearchBacksUpEachLineAndDeviceInTheFolderOfTheDay) {
    Start();
    Finish();
    char day[16];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(day, sizeof day, "%Y_%m_%d", &local);
    // A folder per line: devices of one type and serial on two lines never
    // share a file.
    const std::string folder = Work() + "ConfigurationBackup/" + day + "/";
    EXPECT_EQ(facade->Calls("SaveConfigurations"),
              (std::vector<std::string>{
                  "SaveConfigurations 8:26 13:8388 11:6699 " + folder + "USB-RS485 № 0x1a № 1a/",
                  "SaveConfigurations 1000:21 20:12791 " + folder + "COM21/"}));

    // A plain file of the user's where the backups' folder goes: it stays as
    // it is, and each search says that it stands in the way.
    std::filesystem::remove_all(Work() + "ConfigurationBackup");
    velkor::testing::WriteFile(Work() + "ConfigurationBackup", "мои заметки");
    facade->calls.clear();
    const std::size_t from = dlg->LogLines().size();
    dlg->OnCommand(D::kSearch);
    Finish();
    EXPECT_TRUE(facade->Calls("SaveConfigurations").empty());
    EXPECT_EQ(velkor::testing::ReadFile(Work() + "ConfigurationBackup"), "мои заметки");
    ASSERT_GT(dlg->LogLines().size(), from);
    const std::string& said = dlg->LogLines()[from];
    EXPECT_NE(said.find("Резервные копии конфигурации не сохранены: папка " + Work() +
                        "ConfigurationBackup/" + day + "/ не создана: " + Work() +
                        "ConfigurationBackup - это файл, а не папка"),
              std::string::npos)
        << said;
}

}  // namespace
}  // namespace ops_test
