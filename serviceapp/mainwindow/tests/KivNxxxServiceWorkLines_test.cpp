// The main window's operations end to end: the controller over the real bus
// core, whose USB-RS485 converter drives a simulated line in the process on
// the virtual clock, and the real OPC bridge read by a client of the kit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "DeviceOperationsSupport.h"
#include "ServiceWorkLineFixture.h"
#include "buscore/config/ConfigFile.h"
#include "serviceapp/mainwindow/KivNxxxServiceWorkDlg.h"
#include "serviceapp/opc/OpcWork.h"
#include "serviceapp/tree/DeviceCommands.h"
#include "sim/nxxx/FirmwareImage.h"
#include "sim/nxxx/FlashProgramming.h"
#include "sim/nxxx/LineDescription.h"
#include "velkor/opckit/Client.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/FifoTrap.h"

namespace {

using D = CKivNxxxServiceWorkDlg;
using serviceapp_test::FilesIn;
using velkor::sim::Bytes;
using velkor::sim::SimDevice;
namespace C = DeviceCommands;
namespace fs = std::filesystem;

constexpr DeviceIdentity kConverter{8, 0x10};
// The converter's folder in a backup: its name and serial.
const char kLineFolder[] = "Kiv N106 № 10/";
constexpr DeviceIdentity kPump{11, 0xA1};
constexpr DeviceIdentity kFan{11, 0xA2};
// The converter's own settings: its devices need no alignment.
constexpr velkor::sim::LineSettings kLine{19200, 1};

SimDevice Sensor(std::uint8_t address, std::uint64_t serial, std::uint16_t errors = 0) {
    return serviceapp_test::Sensor(kLine, address, serial, errors);
}

class ServiceWorkLinesTest : public serviceapp_test::ServiceWorkLineFixture {
protected:
    void SetUp() override {
        // The USB-RS485 converters only: no port or network of the machine.
        ServiceSettings settings = DefaultServiceSettings();
        settings.UsbCanWork = settings.EthernetRs485Work = settings.EthernetCanWork =
            settings.ComPortWork = 0;
        D::Options options = OptionsWith(settings);
        options.makeFacade = [this] {
            auto work = std::make_unique<CModbusWork>(CModbusWork::ConverterWatchers{
                {}, [this] {
                    auto w = std::make_unique<devops_test::SimWatcher>();
                    watcher = w.get();
                    return w;
                }});
            core = work.get();
            return std::make_unique<CModbusWorkFacade>(std::move(work));
        };
        ASSERT_TRUE(Open(std::move(options)));
        ASSERT_NE(watcher, nullptr);
    }

    // The converter comes; the window connects it and searches it.
    // The 3000 ms pause of the initialisation fires at the next round of the
    // timers: the clock is virtual.
    void Plug() {
        ASSERT_NE(watcher->Plug(kConverter, line), nullptr);
        ASSERT_TRUE(RunUntil([&] {
            return dlg->Masters().count(kConverter) == 1 && dlg->Mode() == 0 && searchesEnded > 0;
        })) << "mode "
            << dlg->Mode() << "\n"
            << LogText();
    }
    // A firmware file for the fan in a folder of the test, chosen as the
    // update folder.
    void ChooseFanFirmwareFolder(velkor::sim::FirmwareImageSpec& spec) {
        const std::string updates = tmp / "updates";
        fs::create_directories(updates);
        spec.board = "KivN109i";
        ASSERT_TRUE(velkor::sim::WriteFirmwareFile(updates + "/KivN109i_2.upd", spec));
        view.folderAnswer = updates;
        dlg->OnCommand(D::kChooseUpdateFolder);
        ASSERT_EQ(dlg->EffectiveUpdatePath(), updates + "/");
    }
    ConfigurationImage ImageOf(std::uint64_t serial) {
        return serviceapp_test::ImageOf(line, serial);
    }

    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock scoped{clock};
    velkor::sim::SimLine line{kLine};
    devops_test::SimWatcher* watcher = nullptr;
    CModbusWork* core = nullptr;
};

TEST_F(ServiceWorkLinesTest, SearchErrorsBackupRestoreUpdateAndAddressTables) {
    ASSERT_EQ(line.AddDevice(Sensor(1, 0xA1, 3)), 0);
    ASSERT_EQ(line.AddDevice(Sensor(2, 0xA2)), 0);
    Plug();
    ASSERT_EQ(dlg->Masters().at(kConverter), (std::vector<DeviceIdentity>{kPump, kFan}));
    const std::string work = dlg->WorkFolder();

    // The search backed every device up in the folder of the day.
    std::vector<std::string> days = FilesIn(work + "ConfigurationBackup");
    ASSERT_EQ(days.size(), 1u);
    const std::string day = work + "ConfigurationBackup/" + days[0] + "/" + kLineFolder;
    std::vector<std::string> dat;  // the converter's and the two devices'
    std::string pumpFile;
    for (const std::string& f : FilesIn(day)) {
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".dat") == 0)
            dat.push_back(f);
        if (f.find("a1.dat") != std::string::npos)
            pumpFile = day + f;
    }
    ASSERT_EQ(dat.size(), 3u) << day;
    ASSERT_FALSE(pumpFile.empty()) << day;

    // Error logs of the checked devices, shown for the selected one.
    CheckOnly({kPump});
    dlg->OnCommand(D::kReadErrors);
    EXPECT_EQ(dlg->Mode(), 4);
    ASSERT_TRUE(RunToIdle()) << LogText();
    view.selectedRow = Row(kPump);
    dlg->OnTreeItemChanged();
    EXPECT_EQ(view.texts[D::kDeviceTitle], "Kiv N109i № a1");
    ASSERT_EQ(view.errorRows.size(), 3u) << LogText();
    for (const std::string& row : view.errorRows)
        EXPECT_EQ(std::count(row.begin(), row.end(), '|'), 4) << row;

    // A configuration file written into the pump: its backup with the last word changed.
    ConfigurationImage image;
    ASSERT_EQ(LoadConfigImage(pumpFile, image), ConfigFileResult::Ok);
    ASSERT_FALSE(image.empty());
    image.back() ^= 0x5A;
    ASSERT_EQ(SaveConfigImage("restore", image, tmp.Path()), ConfigFileResult::Ok);
    view.fileAnswer = tmp / "restore.dat";
    Command(kPump, C::RestoreConfiguration);
    EXPECT_EQ(dlg->Mode(), 12);
    ASSERT_TRUE(RunToIdle()) << LogText();
    EXPECT_EQ(ImageOf(0xA1).back(), image.back()) << LogText();
    EXPECT_TRUE(dlg->PendingConfigurations().empty());

    // The firmware update of the fan from a folder of the test, its
    // configuration saved before and written back after.
    velkor::sim::FirmwareImageSpec spec;
    ASSERT_NO_FATAL_FAILURE(ChooseFanFirmwareFolder(spec));
    CheckOnly({kFan});
    const ConfigurationImage fanBefore = ImageOf(0xA2);
    dlg->OnCommand(D::kUpdate);
    std::vector<int> modes{dlg->Mode()};  // before the first round of timers
    ASSERT_TRUE(RunUntil([&] {
        if (modes.back() != dlg->Mode())
            modes.push_back(dlg->Mode());
        return dlg->Mode() == 0;
    }));
    EXPECT_EQ(modes, (std::vector<int>{10, 5, 8, 2, 13, 1, 0})) << LogText();
    EXPECT_TRUE(Logged("ПО успешно обновлено")) << LogText();
    Bytes flash;
    line.ModifyDeviceBySerial(0xA2, [&](SimDevice& d) {
        d.flash.Read(velkor::sim::FlashLayout::kProgramFirst,
                     velkor::sim::FlashLayout::kProgramSize, flash);
    });
    EXPECT_EQ(flash, velkor::sim::BuildFirmwareImage(spec));
    EXPECT_EQ(ImageOf(0xA2), fanBefore);
    EXPECT_EQ(FilesIn(work + "ConfigurationBackup").size(), 2u);  // the day's and the update's

    // The address table of one device, and its folder opened once.
    Command(kPump, C::AddressTable);
    EXPECT_EQ(dlg->Mode(), 9);
    ASSERT_TRUE(RunToIdle()) << LogText();
    EXPECT_EQ(view.openedFolders, (std::vector<std::string>{work + "AddressTables/"})) << LogText();
    EXPECT_FALSE(FilesIn(work + "AddressTables").empty());
}

// A FIFO nobody reads or a folder where the search backs a device up, or
// where a device's address table goes, does not hold the window: the search
// and the table end, the other files are written, and the log says once
// which file was not written and why.
TEST_F(ServiceWorkLinesTest, BackupsAndTablesThatCannotBeWrittenNeitherHoldTheWindowNorGoUnsaid) {
    ASSERT_EQ(line.AddDevice(Sensor(1, 0xA1)), 0);
    ASSERT_EQ(line.AddDevice(Sensor(2, 0xA2)), 0);
    const std::string work = dlg->WorkFolder();
    const auto today = [] {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        char day[32] = "";
        if (localtime_r(&now, &local) != nullptr)
            std::strftime(day, sizeof day, "%Y_%m_%d", &local);
        return std::string(day);
    };
    const std::string day = today();
    const std::string backups = work + "ConfigurationBackup/" + day + "/" + kLineFolder;
    fs::create_directories(backups);
    velkor::testing::FifoTrap pumpBackup(backups + "Kiv N109i № 0xa1.dat");
    ASSERT_TRUE(pumpBackup.Made());
    fs::create_directory(backups + "Kiv N109i № 0xa2.dat");
    EXPECT_TRUE(pumpBackup.ReturnsByItself([&] { Plug(); }));
    if (today() != day)
        GTEST_SKIP() << "the day changed during the search";
    EXPECT_EQ(FilesIn(backups).size(), 3u) << LogText();  // the converter's was written
    const auto saidOnce = [&](const std::string& text) {
        const std::string log = LogText();
        const auto at = log.find(text);
        return at != std::string::npos && log.find(text, at + 1) == std::string::npos;
    };
    // The lines reach the window with its looks at the log.
    EXPECT_TRUE(RunUntil(
        [&] {
            return saidOnce("Файл " + pumpBackup.Path() +
                            " не записан: это канал FIFO, а не обычный файл") &&
                   saidOnce("Файл " + backups + "Kiv N109i № 0xa2.dat не записан: это папка");
        },
        std::chrono::seconds(30)))
        << LogText();

    fs::create_directories(work + "AddressTables");
    velkor::testing::FifoTrap table(work + "AddressTables/Kiv N109i № 0xa1.html");
    ASSERT_TRUE(table.Made());
    EXPECT_TRUE(table.ReturnsByItself([&] {
        Command(kPump, C::AddressTable);
        EXPECT_TRUE(RunToIdle());
    }));
    EXPECT_TRUE(RunUntil(
        [&] {
            return saidOnce("Файл " + table.Path() +
                            " не записан: это канал FIFO, а не обычный файл");
        },
        std::chrono::seconds(30)))
        << LogText();
    // No table written: no folder opens over it.
    EXPECT_TRUE(view.openedFolders.empty());
}

// The firmware update reads the checked devices' descriptors and backs their
// configurations up first. A device that misses an answer while its
// descriptors are read gets no report in that backup (one made from part of
// them would show only some of its structures as its configuration): its
// configuration file is kept, the other device's report is whole, and the log
// names the device.
TEST_F(ServiceWorkLinesTest, ADeviceWhoseDescriptorsBreakOffGetsNoPartialReport) {
    ASSERT_EQ(line.AddDevice(Sensor(1, 0xA1)), 0);
    ASSERT_EQ(line.AddDevice(Sensor(2, 0xA2)), 0);
    Plug();
    const std::string work = dlg->WorkFolder();
    const std::vector<std::string> before = FilesIn(work + "ConfigurationBackup");
    velkor::sim::FirmwareImageSpec spec;
    ASSERT_NO_FATAL_FAILURE(ChooseFanFirmwareFolder(spec));
    // The fan answers its first descriptor block, then misses one answer.
    ASSERT_TRUE(line.ModifyDeviceBySerial(0xA2, [](SimDevice& d) {
        d.faults.silent = true;
        d.faults.after = 1;
        d.faults.remaining = 1;
    }));
    CheckOnly({kPump, kFan});
    dlg->OnCommand(D::kUpdate);
    EXPECT_EQ(dlg->Mode(), 10);
    ASSERT_TRUE(RunToIdle());
    EXPECT_TRUE(
        Logged("№ 0xa2 (2): описатели настроек не прочитаны до конца (нет ответа), описатели "
               "устройства не изменены"))
        << LogText();

    std::string made;  // the update's backup
    for (const std::string& f : FilesIn(work + "ConfigurationBackup"))
        if (std::find(before.begin(), before.end(), f) == before.end())
            made = work + "ConfigurationBackup/" + f + "/" + kLineFolder;
    ASSERT_FALSE(made.empty());
    std::vector<std::string> reports, configurations;
    for (const std::string& f : FilesIn(made)) {
        if (f.ends_with(".html"))
            reports.push_back(f.substr(f.size() - 7));
        if (f.ends_with(".dat"))
            configurations.push_back(f.substr(f.size() - 6));
    }
    EXPECT_EQ(reports, std::vector<std::string>{"a1.html"}) << made;
    EXPECT_EQ(configurations, (std::vector<std::string>{"a1.dat", "a2.dat"})) << made;
}

TEST_F(ServiceWorkLinesTest, TheInitialisationGivesDevicesSharingAnAddressTheirOwn) {
    for (const auto& [serial, moments] :
         {std::pair<std::uint64_t, std::vector<double>>{0x30, {100, 5000}},
          {0x10, {100, 9000}},
          {0x20, {2000}}}) {
        SimDevice d = Sensor(1, serial);
        d.discoveryAnswersMs = moments;
        ASSERT_EQ(line.AddDeviceSharingAddress(std::move(d)), 0);
    }
    Plug();
    dlg->OnCommand(D::kRs485Init);
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(dlg->Mode(), 11);
    // The first round of timers may already end the initialisation's wait:
    // the mode it starts in is the first seen.
    std::vector<int> modes{dlg->Mode()};
    ASSERT_TRUE(RunUntil([&] {
        if (modes.back() != dlg->Mode())
            modes.push_back(dlg->Mode());
        return dlg->Mode() == 0;
    }));
    EXPECT_EQ(modes, (std::vector<int>{11, 3, 0})) << LogText();
    std::set<std::uint8_t> addresses;
    for (const DeviceIdentity& slave : dlg->Masters().at(kConverter)) {
        std::uint8_t address = 0;
        dlg->Facade()->GetDeviceFirstBusAddress({kConverter, slave}, address);
        addresses.insert(address);
    }
    EXPECT_EQ(addresses.size(), 3u);
}

// A device at the factory address beside one that also answers at the
// address behind its own (its named channels): the initialisation moves it
// past both and the search after finds both; once a device is gone, the
// search after the next initialisation says so.
TEST_F(ServiceWorkLinesTest, TheInitialisationKeepsEveryDeviceReachableAndSaysWhenOneIsGone) {
    velkor::sim::LineDescription description;
    std::string error;
    ASSERT_EQ(velkor::sim::ParseLineDescription(
                  "<line baud='19200' parity='odd'>"
                  "<device address='3' type='13' serial='0x6b01' registers='150' channels='2'"
                  " name='Насос'/>"
                  "<device address='2' type='20' serial='0x6b02' channels='1'/></line>",
                  ".", description, error),
              0)
        << error;
    ASSERT_EQ(velkor::sim::BuildLine(description, line, error), 0) << error;
    Plug();
    ASSERT_EQ(dlg->Masters().at(kConverter).size(), 2u) << LogText();
    const auto addresses = [&] {
        std::vector<std::vector<std::uint8_t>> all;
        for (const DeviceIdentity& slave : dlg->Masters().at(kConverter)) {
            std::vector<std::uint8_t> list;
            dlg->Facade()->GetDeviceBusAddresses({kConverter, slave}, list);
            all.push_back(list);
        }
        return all;
    };
    ASSERT_EQ(addresses(), (std::vector<std::vector<std::uint8_t>>{{2}, {3, 4}}));

    EXPECT_EQ(Run([&] { dlg->OnCommand(D::kRs485Init); }), (std::vector<int>{11, 3, 0}));
    EXPECT_TRUE(Logged("инициализация устройства с адресом 2: № 6b02 новый адрес - 5"))
        << LogText();
    EXPECT_EQ(addresses(), (std::vector<std::vector<std::uint8_t>>{{3, 4}, {5}})) << LogText();
    EXPECT_FALSE(Logged("найдено меньше устройств")) << LogText();

    // The device at 5 loses its power for good.
    ASSERT_TRUE(line.SetDevicePresent(5, false));
    const std::size_t from = dlg->LogLines().size();
    Run([&] { dlg->OnCommand(D::kRs485Init); });
    EXPECT_TRUE(LoggedSince(from, "найдено меньше устройств, чем до неё: 1 из 2")) << LogText();
}

// A line-rate step writes the four devices of a line; the program ends while
// the second is written (a termination signal, as its close after a "Да",
// ends the write as "Прервать" does): every device of the write gets its
// result in the log, those the write had not reached yet too.
TEST_F(ServiceWorkLinesTest, AWriteBrokenOffByTheEndNamesEveryDevice) {
    for (std::uint8_t address = 1; address <= 4; ++address)
        ASSERT_EQ(line.AddDevice(Sensor(address, 0xB0 + address)), 0);
    // The first write to the device at 2 is held (in real time, which the
    // virtual clock does not pass over) until the end has asked the line to
    // stop.
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    line.SetRawHandler(
        [&](const Bytes& frame) -> std::optional<std::vector<velkor::sim::AnswerChunk>> {
            if (frame.size() > 1 && frame[0] == 2 && frame[1] == 16 && !held.exchange(true)) {
                for (int i = 0; i < 3000 && !released.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return std::nullopt;
        });
    devops_test::SimLineMaster* master = watcher->Plug(kConverter, line);
    ASSERT_NE(master, nullptr);
    ASSERT_TRUE(RunUntil([&] {
        return dlg->Masters().count(kConverter) == 1 && dlg->Mode() == 0 && searchesEnded > 0;
    })) << LogText();
    ASSERT_EQ(dlg->Masters().at(kConverter).size(), 4u) << LogText();

    const std::size_t from = dlg->LogLines().size();
    Command(kConverter, C::RaiseBaudRate);
    ASSERT_EQ(dlg->Mode(), 14) << LogText();
    ASSERT_TRUE(RunUntil([&] { return held.load(); })) << LogText();
    std::thread release([&] {
        for (int i = 0; i < 3000 && master->GetProcessState() != 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        released = true;
    });
    dlg->OnDestroy();
    release.join();
    for (std::uint8_t address = 1; address <= 4; ++address) {
        const std::string label = "(" + std::to_string(address) + "): ";
        const auto& lines = dlg->LogLines();
        const bool said = std::any_of(
            lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
            [&](const std::string& l) {
                return l.find(label + "конфигурация изменена") != std::string::npos ||
                       l.find(label + "изменение конфигурации прервано") != std::string::npos ||
                       l.find(label + "изменение конфигурации не выполнено") != std::string::npos;
            });
        EXPECT_TRUE(said) << "device at " << int(address) << "\n" << LogText();
    }
}

// Named channels answer at the address behind their device's: a device the
// search finds at 63 has none for them, which the log says; a configuration
// file that would put a device with named channels at 63 is refused before
// anything of it is written, and the log says why and what address would do.
TEST_F(ServiceWorkLinesTest, AnAddressWhoseNamedChannelsWouldBePastTheBusIsRefused) {
    for (const auto& [address, serial] : {std::pair<std::uint8_t, std::uint64_t>{1, 0xA1},
                                          std::pair<std::uint8_t, std::uint64_t>{63, 0xA2}}) {
        velkor::sim::DeviceDescription d;
        d.addresses = {address};
        d.type = 11;
        d.serial = serial;
        d.channels = 1;
        d.name = "Насос";
        std::string error;
        auto device = velkor::sim::BuildDevice(d, kLine, error);
        ASSERT_TRUE(device.has_value()) << error;
        ASSERT_EQ(line.AddDevice(std::move(*device)), 0);
    }
    Plug();
    EXPECT_TRUE(
        Logged("устройство Kiv N109i № 0xa2 (63): его именованные каналы недоступны: их "
               "адрес 64 за пределами шины (1–63); дайте устройству адрес от 1 до 62"))
        << LogText();

    ConfigurationImage image = ImageOf(0xA1);
    const ConfigurationImage before = image;
    std::uint16_t id = 0;
    ASSERT_TRUE(FindStructure(image, StructureTypes::Identification, id).Found());
    image[id + 14] = 63;
    ASSERT_EQ(SaveConfigImage("to63", image, tmp.Path()), ConfigFileResult::Ok);
    view.fileAnswer = tmp / "to63.dat";
    const std::size_t from = dlg->LogLines().size();
    Command(kPump, C::RestoreConfiguration);
    EXPECT_EQ(dlg->Mode(), 12);
    ASSERT_TRUE(RunToIdle()) << LogText();
    EXPECT_TRUE(LoggedSince(from,
                            "устройство Kiv N109i № 0xa1 (1): адрес 63 не подходит: "
                            "дополнительный адрес устройства 64 (по нему отвечают его "
                            "именованные каналы) был бы за пределами шины (1–63); выберите "
                            "адрес от 1 до 62"))
        << LogText();
    EXPECT_FALSE(LoggedSince(from, "конфигурация изменена")) << LogText();
    EXPECT_EQ(ImageOf(0xA1), before);
    EXPECT_TRUE(line.ModifyDevice(1, [](SimDevice&) {}));
}

TEST_F(ServiceWorkLinesTest, TheOpcModePublishesTheDevicesForAnotherClientAndKeepsItsTags) {
    ASSERT_EQ(line.AddDevice(Sensor(1, 0xA1)), 0);
    Plug();
    ASSERT_NE(dlg->Bridge(), nullptr);
    ASSERT_NE(dlg->Bridge()->Work(), nullptr);
    dlg->OnCommand(D::kCmdStartOpcServer);
    ASSERT_EQ(dlg->Mode(), 19);
    EXPECT_EQ(view.events.back(), "show opc");

    // Another client of the machine reads a good value of the device.
    const std::string socket = velkor::opckit::FindServerSocket(kOpcProgId);
    ASSERT_FALSE(socket.empty());
    bool good = false;
    ASSERT_TRUE(RunUntil(
        [&] {
            velkor::opckit::Client client;
            std::vector<velkor::opckit::ReadItem> items;
            if (client.Connect(socket) != 0 || client.Read("", items) != 0)
                return false;
            for (const auto& item : items)
                good = good || item.state.quality == velkor::opckit::kQualityGood;
            return good;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(dlg->Mode(), 19);

    dlg->OnCommand(D::kAbort);
    EXPECT_EQ(dlg->Mode(), 0);
    const std::string file = dlg->WorkFolder() + "KivNxxxServiceWork.kopc";
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(dlg->Settings().OpcConfiguration, file);
    EXPECT_EQ(view.events.back(), "delete opc");
}

}  // namespace
