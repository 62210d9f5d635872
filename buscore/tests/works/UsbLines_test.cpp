// USB converters through the facade with the simulated FTDI libraries: the
// watcher brings their masters, the lines behind them are searched and read,
// a converter pulled out during a search ends it with its lines and takes its
// master away, and a machine
// without the libraries runs on without USB converters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../masters/UsbSimSupport.h"
#include "buscore/ftdi/DeviceListRecord.h"
#include "buscore/masters/USB_RS485Master.h"
#include "buscore/works/ModbusWork.h"
#include "buscore/works/UsbConverterWatcher.h"
#include "buscore/works/Usb_CanWork.h"
#include "buscore/works/Usb_Rs485Work.h"
#include "velkor/testing/Wait.h"

namespace {

using namespace std::chrono_literals;
namespace simftdi = velkor::sim::ftdi;
using usb_test::AttachCan;
using usb_test::AttachRs485;
using usb_test::Line;
using velkor::testing::WaitUntil;

// Type 8 is the RS-485 work and type 6 the CAN work, as AddWork and GetType show below; a master's
// serial follows its converter's serial string read as hexadecimal, so "1A" gives 0x1A.
constexpr DeviceIdentity kRs485{8, 0x1A};
constexpr DeviceIdentity kCan{6, 0x2B};

// TakeLog empties the facade's pending lines, so each call returns only what was logged since the
// previous call; a call whose result is dropped just discards older lines.
std::vector<std::string> Texts(CModbusWork& facade) {
    std::vector<LogEntry> lines;
    facade.TakeLog(lines);
    std::vector<std::string> texts;
    for (auto& l : lines)
        texts.push_back(l.text);
    return texts;
}

// Counts the lines holding `part` anywhere: for {"a x", "b", "x"} and "x" it returns 2.
std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(part) != std::string::npos;
    }));
}

class UsbLinesTest : public usb_test::SimFtdiTest {
protected:
    // The facade stops first, before the base class's teardown runs.
    void TearDown() override {
        facade.Stop();
        usb_test::SimFtdiTest::TearDown();
    }

    // `count` is filled by GetMasters but not returned; EXPECT rather than ASSERT lets this run
    // inside WaitUntil lambdas.
    std::vector<DeviceIdentity> Masters() {
        std::vector<DeviceIdentity> masters;
        std::uint32_t count = 0;
        EXPECT_EQ(facade.GetMasters(masters, count), 0);
        return masters;
    }
    bool Idle(const DeviceIdentity& master) {
        std::uint8_t state = 0;
        return facade.GetProcessState(master, state) == 0 && state == ProcessState::Idle;
    }
    // A search over addresses 1..last only.
    void Search(const DeviceIdentity& master, int last) {
        // Every address above `last` is deselected, so last = 4 deselects 5..63 and leaves four
        // addresses to try; a failed wait for Idle within 60 s ends the test.
        ASSERT_EQ(facade.StartSlaveSearch(master), 0);
        for (int a = last + 1; a <= 63; ++a)
            ASSERT_EQ(facade.SelectAddress(master, a, false), 0);
        ASSERT_TRUE(WaitUntil([&] { return Idle(master); }, 60s));
    }
    std::vector<DeviceIdentity> Slaves(const DeviceIdentity& master) {
        std::vector<DeviceIdentity> slaves;
        EXPECT_EQ(facade.GetSlaves(master, slaves), 0);
        return slaves;
    }

    // The converter watchers are an empty first entry and the USB watcher's maker, so masters come
    // only from plugged converters.
    CModbusWork facade{CModbusWork::ConverterWatchers{{}, CUsbConverterWatcher::Maker()}};
};

TEST_F(UsbLinesTest, ConvertersComeWorkAndGo) {
    ASSERT_EQ(facade.Start(), 0);
    ASSERT_EQ(facade.AddWork(6), 0);
    ASSERT_EQ(facade.AddWork(8), 0);
    // Addresses {1, 3} on the RS-485 line and {2} on the CAN line are what the searches below
    // find, as serials 0x101, 0x103 and 0x102.
    AttachRs485("1A", 115200, Line("115200", "none", {1, 3}));
    AttachCan("2B", Line("115200", "none", {2}));
    ASSERT_TRUE(WaitUntil([&] { return Masters().size() == 2; }, 10s));
    // GetMasters lists the CAN master before the RS-485 one here, although the RS-485 converter
    // was attached first.
    EXPECT_EQ(Masters(), (std::vector<DeviceIdentity>{kCan, kRs485}));

    // Both lines searched side by side, their devices read through the facade.
    for (const auto& m : {kRs485, kCan})
        ASSERT_EQ(facade.OpenMaster(m), 0);
    Search(kRs485, 4);
    Search(kCan, 4);
    EXPECT_EQ(Slaves(kRs485), (std::vector<DeviceIdentity>{{11, 0x101}, {11, 0x103}}));
    EXPECT_EQ(Slaves(kCan), (std::vector<DeviceIdentity>{{11, 0x102}}));
    std::vector<std::uint8_t> addresses;
    EXPECT_EQ(facade.GetDeviceBusAddresses({kCan, {11, 0x102}}, addresses), 0);
    EXPECT_EQ(addresses, std::vector<std::uint8_t>{2});
    ConfigurationImage image;
    EXPECT_EQ(facade.GetDeviceConfiguration({kRs485, {11, 0x103}}, image), 0);
    EXPECT_EQ(image.size(), 120u);

    // The running line changes its rate; the EEPROM keeps the stored one.
    EXPECT_EQ(facade.GetHigherBaudRate(8, 115200), 230400);
    EXPECT_EQ(facade.SetBaudRate(kRs485, 57600), 0);
    EXPECT_EQ(simftdi::State("1A").baudRate, 57600u);
    std::int32_t baud = 0;
    EXPECT_EQ(facade.GetDeviceBaudRate({kRs485, kRs485}, baud), 0);
    EXPECT_EQ(baud, 115200);
    EXPECT_EQ(facade.RestoreBaudRate(kRs485), 0);
    EXPECT_EQ(simftdi::State("1A").baudRate, 115200u);
    EXPECT_EQ(facade.SetBaudRate(kCan, 57600), 0);  // nothing to set on a CAN line

    // Pulled out during a whole-line search: the search ends with its lines,
    // no address is blamed for the lost converter, the master goes and its
    // lines stay.
    const struct {
        DeviceIdentity master;
        const char* serial;
        std::string name;
    } pulled[] = {{kRs485, "1A", "№ 0x1a: "}, {kCan, "2B", "№ 0x2b: "}};
    for (const auto& p : pulled) {
        // Drained so that the counts below cover only this round's search.
        Texts(facade);
        ASSERT_EQ(facade.StartSlaveSearch(p.master), 0) << p.serial;
        VelkorFtdiSim_Detach(p.serial);
        ASSERT_TRUE(
            WaitUntil([&] { return facade.HasMaster(p.master) == Result::NoSuchObject; }, 10s));
        EXPECT_EQ(facade.OpenMaster(p.master), Result::NoSuchObject);
        // The master's last lines reach the log once the watcher has let it go.
        std::vector<std::string> log;
        // Lines are gathered across polls because each Texts call drains them; the wait's result
        // is not checked, so a missing line shows up in the EXPECTs below with the whole log
        // attached.
        WaitUntil(
            [&] {
                for (auto& line : Texts(facade))
                    log.push_back(std::move(line));
                return CountContaining(log, p.name + "деактивирован") > 0;
            },
            10s);
        std::string all;
        for (const auto& line : log)
            all += line + "\n";
        EXPECT_EQ(CountContaining(log, p.name + "начало поиска слейвов"), 1u) << all;
        EXPECT_EQ(CountContaining(log, p.name + "конвертер пропал, процесс прерван"), 1u) << all;
        EXPECT_EQ(CountContaining(log, p.name + "прерывание поиска слейвов, найдено устройств: "),
                  1u)
            << all;
        EXPECT_EQ(CountContaining(log, "сбой порта"), 0u) << all;
        EXPECT_EQ(CountContaining(log, p.name + "деактивирован"), 1u) << all;
    }
    // Both converters are gone, so no master is left.
    EXPECT_TRUE(Masters().empty());

    // Plugged back: a new master, closed until opened.
    AttachRs485("1A", 115200, Line("115200", "none", {1, 3}));
    ASSERT_TRUE(WaitUntil([&] { return facade.HasMaster(kRs485) == 0; }, 10s));
    // Starts at 1 so that the check proves IsMasterActive wrote 0.
    std::uint8_t active = 1;
    EXPECT_EQ(facade.IsMasterActive(kRs485, active), 0);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(facade.OpenMaster(kRs485), 0);
    // Addresses 1..3 still cover both devices at 1 and 3.
    Search(kRs485, 3);
    EXPECT_EQ(Slaves(kRs485).size(), 2u);

    // Every converter gone: every master goes.
    VelkorFtdiSim_Reset();
    ASSERT_TRUE(WaitUntil([&] { return Masters().empty(); }, 10s));
}

TEST_F(UsbLinesTest, UsbCanBlockFaultsLeaveTheLineEmpty) {
    ASSERT_EQ(facade.Start(), 0);
    ASSERT_EQ(facade.AddWork(6), 0);
    AttachCan("2B", Line("115200", "none", {2}));
    ASSERT_TRUE(WaitUntil([&] { return facade.HasMaster(kCan) == 0; }, 10s));
    ASSERT_EQ(facade.OpenMaster(kCan), 0);
    // Each simulated block fault is set alone; a search over addresses 1..2 must then find nothing
    // rather than a damaged device.
    for (const std::uint32_t fault : {VELKOR_FTDI_SIM_MARKER, VELKOR_FTDI_SIM_BAD_CRC,
                                      VELKOR_FTDI_SIM_LENGTH, VELKOR_FTDI_SIM_ECHO}) {
        // Failures inside the loop name the fault being tested.
        SCOPED_TRACE(fault);
        VelkorFtdiSim_SetFaults("2B", fault);
        Search(kCan, 2);
        EXPECT_TRUE(Slaves(kCan).empty());
    }
    VelkorFtdiSim_SetFaults("2B", 0);
    // With faults cleared the same line yields its device again, and the simulated converter
    // reports no bad blocks.
    Search(kCan, 2);
    EXPECT_EQ(Slaves(kCan), (std::vector<DeviceIdentity>{{11, 0x102}}));
    EXPECT_EQ(simftdi::State("2B").badBlocks, 0u);
}

TEST_F(UsbLinesTest, WithoutTheLibrariesTheProgramRunsWithoutUsbConverters) {
    FreeFtdiLibraries();
    // Loading from a directory that does not exist fails, so the converters attached next are
    // never listed.
    ASSERT_FALSE(LoadFtdiLibraries({"/nonexistent/velkor-ftdi"}));
    AttachRs485("1A", 115200);
    AttachCan("2B");
    ASSERT_EQ(facade.Start(), 0);
    ASSERT_EQ(facade.AddWork(8), 0);
    ASSERT_EQ(facade.AddWork(6), 0);
    // Even an unknown work type is accepted.
    ASSERT_EQ(facade.AddWork(1000), 0);
    // Well past a poll.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(facade.HasMaster(kRs485), Result::NoSuchObject);
    EXPECT_EQ(facade.HasMaster(kCan), Result::NoSuchObject);
    const auto log = Texts(facade);
    EXPECT_EQ(CountContaining(log, "Библиотеки FTDI не загружены"), 1u);
    // The failure line names the tried path with libftd2xx.so appended.
    EXPECT_EQ(CountContaining(log, "/nonexistent/velkor-ftdi/libftd2xx.so"), 1u);
    ASSERT_EQ(facade.RemoveWork(8), 0);
    ASSERT_EQ(facade.AddWork(8), 0);
    // Removing and adding the RS-485 work again logs no further library message, so the failure is
    // reported once.
    EXPECT_EQ(CountContaining(Texts(facade), "Библиотеки FTDI"), 0u);
}

// The list rules, one poll at a time.
class UsbWatcherTest : public usb_test::SimFtdiTest {
protected:
    void SetUp() override {
        usb_test::SimFtdiTest::SetUp();
        // Both works are registered before Stop; the tests then drive every listing through
        // explicit Poll calls.
        watcher.AddWork(8, rs485);
        watcher.AddWork(6, can);
        watcher.Stop();
    }
    void TearDown() override {
        watcher.Stop();
        rs485.StopAll();
        can.StopAll();
        usb_test::SimFtdiTest::TearDown();
    }
    static std::vector<DeviceIdentity> Of(CMasterWork& work) {
        std::vector<DeviceIdentity> out;
        // ListMasters is given room for 100 entries.
        work.ListMasters(out, 100);
        return out;
    }

    CUsb_Rs485Work rs485;
    CUsb_CanWork can;
    CUsbConverterWatcher watcher;
};

TEST_F(UsbWatcherTest, TakesTheConvertersTheListShows) {
    AttachRs485("10", 9600, "", "USB-RS485 KIVN106");  // capitals, full speed
    ASSERT_EQ(simftdi::Attach({VELKOR_FTDI_SIM_CAN, "11", "KIVN106 high speed", 0, "", 0}), "");
    AttachRs485("12", 9600, "", "KivN104 on a full-speed chip");
    AttachCan("20");
    AttachCan("20");          // the same serial twice: one master
    AttachRs485("30", 9600);  // open elsewhere and without a master: not taken
    AttachRs485("Q", 9600);   // no hexadecimal digits: serial 0
    FT_HANDLE elsewhere = nullptr;
    // Index 5 is the sixth attached entry counted from 0 (10, 11, 12, 20, 20, 30), so converter
    // "30" is held open here.
    ASSERT_EQ(ftdi::FT_Open(5, &elsewhere), 0u);
    watcher.Poll();
    // Of the RS-485 entries only "10" and "Q" are taken, listed as {8, 0} and {8, 0x10}; "12" is
    // not, and of the CAN entries only "20" is, while "11" appears in neither list.
    EXPECT_EQ(Of(rs485), (std::vector<DeviceIdentity>{{8, 0}, {8, 0x10}}));
    EXPECT_EQ(Of(can), (std::vector<DeviceIdentity>{{6, 0x20}}));

    // A master that holds its converter open keeps it.
    ASSERT_EQ(rs485.WithMaster({8, 0x10}, [](CModbusMaster& m) { return m.Open(); }), 0);
    // Open on 0x10 happens through WithMaster; the master survives the next poll.
    watcher.Poll();
    EXPECT_EQ(Of(rs485), (std::vector<DeviceIdentity>{{8, 0}, {8, 0x10}}));

    VelkorFtdiSim_Detach("10");
    watcher.Poll();
    // Once its converter is detached, the master goes even though it held it open.
    EXPECT_EQ(Of(rs485), (std::vector<DeviceIdentity>{{8, 0}}));
    ftdi::FT_Close(elsewhere);
    watcher.Poll();
    // Closing the outside handle frees "30", and the next poll gives it a master.
    EXPECT_EQ(Of(rs485), (std::vector<DeviceIdentity>{{8, 0}, {8, 0x30}}));

    // A listing that fails changes nothing; an empty list takes every master.
    FreeFtdiLibraries();
    // With the libraries freed the listing fails, and the CAN master stays.
    watcher.Poll();
    EXPECT_EQ(Of(can).size(), 1u);
    ASSERT_TRUE(LoadFtdiLibraries({VELKOR_FTDI_SIM_DIR}));
    VelkorFtdiSim_Reset();
    watcher.Poll();
    EXPECT_TRUE(Of(rs485).empty());
    EXPECT_TRUE(Of(can).empty());
}

TEST_F(UsbWatcherTest, ConverterPluggedBetweenTheTwoListCallsIsTakenAtOnce) {
    AttachRs485("40", 9600);
    AttachCan("41", "", "KivN104");
    // Attach with `true` places this converter between the watcher's two list calls; the same Poll
    // still takes it along with "40", and the CAN entry "41" is taken too.
    ASSERT_EQ(simftdi::Attach({VELKOR_FTDI_SIM_RS485, "42", "KivN106", 9600, "", 0}, true), "");
    watcher.Poll();
    EXPECT_EQ(Of(rs485), (std::vector<DeviceIdentity>{{8, 0x40}, {8, 0x42}}));
    EXPECT_EQ(Of(can), (std::vector<DeviceIdentity>{{6, 0x41}}));
}

TEST(UsbRs485Work, BaudSteps) {
    CUsb_Rs485Work work;
    struct Case {
        int baud, higher, lower;
    };
    // Each case gives the next rate up and down: the top rate 230400 and the bottom rate 2400 map
    // to themselves on the capped side, while a rate off the table (12345), zero or a negative
    // rate gives 0 both ways.
    for (const Case& c :
         {Case{230400, 230400, 115200}, Case{57600, 115200, 38400}, Case{2400, 4800, 2400},
          Case{4800, 9600, 2400}, Case{12345, 0, 0}, Case{0, 0, 0}, Case{-9600, 0, 0}}) {
        EXPECT_EQ(work.GetHigherBaudRate(c.baud), c.higher) << c.baud;
        EXPECT_EQ(work.GetLowerBaudRate(c.baud), c.lower) << c.baud;
    }
    CUsb_CanWork can;
    // The CAN work has no higher rate to offer for 9600.
    EXPECT_EQ(can.GetHigherBaudRate(9600), 0);
    EXPECT_EQ(can.GetType(), 6);
}

}  // namespace
