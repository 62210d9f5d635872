// The USB converter masters over the simulated FTDI libraries: the 2112-byte
// SPI block, the USB-RS485 line with its EEPROM baud word, the USB-CAN line
// with its ready line and reset pulse, and both lines' searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "../TestLog.h"
#include "UsbSimSupport.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/ftdi/FtdiLibraries.h"
#include "buscore/masters/USB_CANMaster.h"
#include "buscore/masters/USB_RS485Master.h"
#include "buscore/modules/ModuleKinds.h"
#include "buscore/records/Crc.h"
#include "buscore/records/ResultCodes.h"
#include "sim/ftdi/FtdiSimHost.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/Wait.h"

// Single exchanges of a master, as its worker runs them.
class UsbMasterProbe {
public:
    template <class Master>
    static int Exchange(Master& master, const ExchangePackage& request, ExchangePackage& answer) {
        modbus::diagnostic::CExchangeInfo info;
        return master.Exchange(*master.modbusManager_, request, answer, info);
    }
};

namespace {

using namespace std::chrono_literals;
namespace simftdi = velkor::sim::ftdi;
using test::LogTexts;
using usb_test::AttachCan;
using usb_test::AttachRs485;
using usb_test::Line;
using velkor::platform::ScopedClock;
using velkor::platform::VirtualClock;
using velkor::testing::WaitUntil;

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
    // Substring match on any line; an empty list gives false.
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

class UsbMastersTest : public usb_test::SimFtdiTest {
protected:
    static FT_DEVICE_LIST_INFO_NODE Record(const std::string& serial) {
        // Looks the serial up in the simulated device list. A miss records a failure and returns a
        // zeroed record, so the test goes on and fails at its checks.
        std::vector<FT_DEVICE_LIST_INFO_NODE> list;
        EXPECT_EQ(ftdi::ReadDeviceList(list), 0u);
        for (const auto& r : list) {
            if (r.SerialNumber == serial)
                return r;
        }
        ADD_FAILURE() << "no device " << serial;
        return {};
    }
};

// A two-register read of register 0, so a good answer carries 4 data bytes, as the exchange test
// checks.
ExchangePackage ReadRequest(std::uint8_t address) {
    ExchangePackage r;
    r.kind = ModuleKind::SlaveFinder;
    r.address = address;
    r.function = 3;
    r.reg = 0;
    r.count = 2;
    r.answerTimeout = 100;
    return r;
}

TEST(UsbCanBlock, LayoutAndReadFailures) {
    // The eight request bytes are opaque payload here; the checks only need them copied unchanged
    // to offset 12.
    const std::uint8_t request[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    std::array<std::uint8_t, UsbCanBlock::kSize> block{};
    UsbCanBlock::Build(block.data(), 5, request, sizeof request);
    // The layout these checks pin down is: byte 0 zero, marker bytes 0xAA 0x55 at 2, a 32-bit
    // counter at 4, a word 1 at 8, the payload length at 10, the payload from 12, zeros up to
    // 2108, a CRC and two zero bytes.
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[2], 0xAA);
    EXPECT_EQ(block[3], 0x55);
    EXPECT_EQ(UsbCanBlock::Get32(&block[4]), 5u);
    EXPECT_EQ(UsbCanBlock::Get16(&block[8]), 1);
    EXPECT_EQ(UsbCanBlock::Get16(&block[10]), 8);
    EXPECT_TRUE(std::equal(request, request + 8, &block[12]));
    EXPECT_TRUE(std::all_of(&block[20], &block[2108], [](std::uint8_t b) { return b == 0; }));
    // The CRC spans bytes 2 to 2107 (2106 bytes), from the marker through the zero fill.
    const std::uint16_t crc = Crc16Modbus(0xFFFF, &block[2], 2106);
    EXPECT_EQ(block[2108], crc & 0xFF);  // low byte first
    EXPECT_EQ(block[2109], crc >> 8);
    EXPECT_EQ(block[2110] | block[2111], 0);

    struct Case {
        const char* what;
        void (*spoil)(std::uint8_t*);
        bool good;
    };
    // Each case breaks one rule on a fresh copy. Only the wrong-CRC case skips Seal, which keeps
    // the other cases from failing on the CRC instead of the rule they test.
    const Case cases[] = {
        {"as built", [](std::uint8_t*) {}, true},
        {"marker 0x55AB",
         [](std::uint8_t* b) {
             // Bytes 2 and 3 read low byte first, so 0xAB 0x55 form the marker 0x55AB instead of
             // 0x55AA.
             b[2] = 0xAB;
             UsbCanBlock::Seal(b);
         },
         false},
        {"wrong CRC", [](std::uint8_t* b) { b[2109] ^= 0x01; }, false},
        {"2049 payload bytes",
         [](std::uint8_t* b) {
             // 2049 is one past the largest accepted payload; the next case shows 2048 passes.
             UsbCanBlock::Put16(b + 10, 2049);
             UsbCanBlock::Seal(b);
         },
         false},
        {"2048 payload bytes",
         [](std::uint8_t* b) {
             UsbCanBlock::Put16(b + 10, 2048);
             UsbCanBlock::Seal(b);
         },
         true},
        {"reserved words and type not judged",
         [](std::uint8_t* b) {
             // Byte 0, byte 2111 and the word at 8 are not checked by Parse.
             b[0] = b[2111] = 0x77;
             b[8] = 9;
             UsbCanBlock::Seal(b);
         },
         true},
    };
    for (const Case& c : cases) {
        auto copy = block;
        c.spoil(copy.data());
        UsbCanBlock::View view;
        EXPECT_EQ(UsbCanBlock::Parse(copy.data(), view), c.good) << c.what;
    }
}

TEST_F(UsbMastersTest, Rs485OpenTakesRateAndParityFromTheEepromWord) {
    struct Case {
        std::uint32_t word;
        std::uint32_t fault;
        int open;
        std::uint32_t baud;
        std::uint8_t parity;
    };
    const Case cases[] = {
        {19201, 0, 0, 19200, 1},
        {9600, 0, 0, 9600, 0},
        {115200, 0, 0, 115200, 0},
        {0xFFFFFFFF, 0, -6, 0, 0},  // erased EEPROM
        {0, 0, -6, 0, 0},           // never written
        {19201, VELKOR_FTDI_SIM_EEPROM_READ, -6, 0, 0},
        {19201, VELKOR_FTDI_SIM_IO, -6, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // Each case starts from an empty simulator, so the fault and EEPROM word of one case never
        // reach the next.
        VelkorFtdiSim_Reset();
        AttachRs485("1A2B", c.word);
        VelkorFtdiSim_SetFaults("1A2B", c.fault);
        CUSB_RS485Master master(Record("1A2B"));
        // Type 8, with the serial taken from the hexadecimal text "1A2B".
        EXPECT_EQ(master.GetIdentity(), (DeviceIdentity{8, 0x1A2B}));
        EXPECT_EQ(master.GetModelName(), "KivN106 USB-RS485");
        EXPECT_EQ(master.Open(), c.open);
        const VelkorFtdiSimState s = simftdi::State("1A2B");
        if (c.open != 0) {
            // A rejected word or fault still opens the device first, so the test checks that it
            // was closed again.
            EXPECT_EQ(s.open, 0);  // opened, then closed again
            EXPECT_FALSE(master.IsActive());
            continue;
        }
        EXPECT_TRUE(master.IsActive());
        EXPECT_EQ(s.baudRate, c.baud);
        EXPECT_EQ(s.parity, c.parity);
        EXPECT_EQ(master.GetParity(), c.parity);
        EXPECT_EQ(master.GetBaudRate(), c.baud);
        // The open sets a 1 ms read time-out, a 1000 ms write time-out and a latency of 1.
        EXPECT_EQ(s.readTimeoutMs, 1u);
        EXPECT_EQ(s.writeTimeoutMs, 1000u);
        EXPECT_EQ(s.latencyMs, 1);
        // Repeating Open or Close on an unchanged state returns SameStateOrAbsent, not 0.
        EXPECT_EQ(master.Open(), Result::SameStateOrAbsent);
        EXPECT_EQ(master.Close(), 0);
        EXPECT_EQ(master.Close(), Result::SameStateOrAbsent);
        EXPECT_EQ(simftdi::State("1A2B").open, 0);
        // After Close the parity reads 255.
        EXPECT_EQ(master.GetParity(), 255);
        const auto log = LogTexts(master);
        // The log names the serial in lower-case hexadecimal with 0x, for example 0x1a2b.
        EXPECT_EQ(log.front(), "Мастер KivN106 USB-RS485 № 0x1a2b: начало работы");
        EXPECT_TRUE(Contains(log, ": активирован"));
        EXPECT_TRUE(Contains(log, ": деактивирован"));
    }
}

TEST_F(UsbMastersTest, Rs485OpenFindsOnlyItsOwnFreeConverter) {
    AttachRs485("77", 9600);
    ASSERT_EQ(simftdi::Attach({VELKOR_FTDI_SIM_RS485, "Z9", "KivN106", 9600, "", 0}), "");
    ASSERT_EQ(simftdi::Attach({VELKOR_FTDI_SIM_RS485, "0", "KivN106", 9600, "", 0}), "");
    ASSERT_EQ(simftdi::Attach({VELKOR_FTDI_SIM_RS485, "88", "another model", 9600, "", 0}), "");

    // A serial text starting with a non-hexadecimal character is serial 0,
    // which the converter of serial "0" answers first.
    FT_DEVICE_LIST_INFO_NODE z = Record("Z9");
    CUSB_RS485Master zero(z);
    EXPECT_EQ(zero.GetIdentity().serial, 0u);
    EXPECT_EQ(zero.Open(), 0);
    EXPECT_EQ(simftdi::State("Z9").open, 1);

    CUSB_RS485Master other(Record("88"));
    // A converter of another model name is not opened.
    EXPECT_EQ(other.Open(), Result::LinkOpenFailed);

    // Open elsewhere.
    FT_HANDLE h = nullptr;
    // Takes list index 0, the first attached converter, through a separate handle, so the master
    // below finds it busy until that handle is closed.
    ASSERT_EQ(ftdi::FT_Open(0, &h), 0u);
    CUSB_RS485Master busy(Record("77"));
    EXPECT_EQ(busy.Open(), Result::LinkOpenFailed);
    ftdi::FT_Close(h);
    EXPECT_EQ(busy.Open(), 0);

    // Gone from the list.
    VelkorFtdiSim_Detach("77");
    // Closing a converter that has left the list still returns 0; only the next Open fails.
    EXPECT_EQ(busy.Close(), 0);
    EXPECT_EQ(busy.Open(), Result::LinkOpenFailed);
}

TEST_F(UsbMastersTest, Rs485BaudRateOfTheRunningLineAndOfTheEeprom) {
    AttachRs485("5", 19201);
    CUSB_RS485Master master(Record("5"));
    ASSERT_EQ(master.Open(), 0);
    // A rate equal to the running one is SameStateOrAbsent.
    EXPECT_EQ(master.SetBaudRate(19200), Result::SameStateOrAbsent);
    EXPECT_EQ(master.SetBaudRate(38400), 0);
    EXPECT_EQ(simftdi::State("5").baudRate, 38400u);
    EXPECT_EQ(simftdi::State("5").eepromWord, 19201u);  // the EEPROM stays
    // GetBaudRate reports the rate stored in the EEPROM, which stays 19200 while the line runs at
    // 38400.
    EXPECT_EQ(master.GetBaudRate(), 19200u);
    EXPECT_EQ(master.RestoreBaudRate(), 0);
    EXPECT_EQ(simftdi::State("5").baudRate, 19200u);
    // Restoring when the line already runs at the stored rate is SameStateOrAbsent.
    EXPECT_EQ(master.RestoreBaudRate(), Result::SameStateOrAbsent);

    VelkorFtdiSim_SetEepromWord("5", 0xFFFFFFFF);
    EXPECT_EQ(master.RestoreBaudRate(), Result::EepromReadFailed);
    // A failed EEPROM read leaves the reported rate at 0.
    EXPECT_EQ(master.GetBaudRate(), 0u);
    VelkorFtdiSim_SetEepromWord("5", 57601);
    VelkorFtdiSim_SetFaults("5", VELKOR_FTDI_SIM_EEPROM_READ);
    EXPECT_EQ(master.RestoreBaudRate(), Result::EepromReadFailed);
    EXPECT_EQ(master.GetBaudRate(), 0u);
    VelkorFtdiSim_SetFaults("5", VELKOR_FTDI_SIM_IO);
    // A failing device turns a rate change into BaudRateFailed.
    EXPECT_EQ(master.SetBaudRate(9600), Result::BaudRateFailed);
}

TEST_F(UsbMastersTest, Rs485ConfigurationWriteStoresAChangedRateOrParity) {
    struct Case {
        const char* what;
        std::uint32_t baud;
        std::uint32_t parity;
        std::uint32_t fault;
        std::uint32_t word;  // the EEPROM afterwards
        const char* log;     // part of a line logged, or ""
    };
    // The old configuration is always 19200 with parity 1. Only a changed rate or parity is
    // written, so "same" keeps 19201 and logs nothing. Parity 2 cannot fit the word's single
    // parity bit, so the word stays unchanged, and so does a failed write.
    const Case cases[] = {
        {"same rate and parity", 19200, 1, 0, 19201, ""},
        {"new rate", 38400, 1, 0, 38401, "записана скорость 38400"},
        {"parity alone", 19200, 0, 0, 19200, "без контроля чётности"},
        {"even parity", 38400, 2, 0, 19201, "не могут быть записаны"},
        {"failing write", 38400, 1, VELKOR_FTDI_SIM_EEPROM_WRITE, 19201, "ошибка записи скорости"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VelkorFtdiSim_Reset();
        AttachRs485("5", 19201);
        CUSB_RS485Master master(Record("5"));
        ASSERT_EQ(master.Open(), 0);
        // Reads away the lines logged by Open, so the check below sees only the write's lines; the
        // empty case depends on this.
        LogTexts(master);
        VelkorFtdiSim_SetFaults("5", c.fault);
        master.SetConfiguration(ImageBuilder().Rs485Interface(19200, 1).Configuration());
        master.SetNewConfiguration(ImageBuilder().Rs485Interface(c.baud, c.parity).Configuration());
        master.AfterConfigurationWrite();
        // The pending configuration is dropped in every case, written or not.
        EXPECT_TRUE(master.NewConfiguration().empty());
        const VelkorFtdiSimState s = simftdi::State("5");
        EXPECT_EQ(s.eepromWord, c.word);
        // What the EEPROM holds is what the line runs at.
        EXPECT_EQ(s.baudRate, c.word & ~1u);
        EXPECT_EQ(s.parity, c.word & 1u);
        EXPECT_EQ(master.GetParity(), c.word & 1u);
        const auto log = LogTexts(master);
        if (*c.log != 0) {
            EXPECT_TRUE(Contains(log, c.log)) << (log.empty() ? "" : log.back());
        } else {
            EXPECT_TRUE(log.empty());
        }
    }
}

TEST_F(UsbMastersTest, Rs485SearchFindsTheLineBehindTheConverter) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    // The expectations show type 11 devices with serials 0x103 and 0x140 for addresses 3 and 40.
    AttachRs485("1F", 19201, Line("19200", "odd", {3, 40}));
    CUSB_RS485Master master(Record("1F"));
    ASSERT_EQ(master.Open(), 0);
    ASSERT_EQ(master.StartSlaveSearch(), 0);
    ASSERT_TRUE(WaitUntil([&] { return master.GetProcessState() == ProcessState::Idle; }));
    const auto slaves = master.CopySlaves();
    ASSERT_EQ(slaves.size(), 2u);
    EXPECT_TRUE(slaves.count({11, 0x103}));
    EXPECT_TRUE(slaves.count({11, 0x140}));
    // The master's own configuration reports the stored rate and parity.
    std::array<std::uint16_t, 10> rs485{};
    ASSERT_GE(FindRs485InterfaceStructure(master.Configuration(), rs485), 0);
    // Words 4 and 6 of the interface structure carry the stored rate and parity.
    EXPECT_EQ(rs485[4], 19200);
    EXPECT_EQ(rs485[6], 1);
    EXPECT_TRUE(Contains(LogTexts(master), "найдено устройств: 2"));

    // At another rate the devices hear noise.
    ASSERT_EQ(master.SetBaudRate(9600), 0);
    ASSERT_EQ(master.StartSlaveSearch(), 0);
    ASSERT_TRUE(WaitUntil([&] { return master.GetProcessState() == ProcessState::Idle; }));
    // Zero afterwards means a new search starts with no slaves from the earlier one.
    EXPECT_EQ(master.GetSlaveCount(), 0u);
}

TEST_F(UsbMastersTest, CanOpenSetsUpTheChannelAndPulsesTheReset) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    AttachRs485("3", 9600);
    AttachCan("C0FFEE");
    CUSB_CANMaster master(Record("C0FFEE"));
    // The CAN converter has type 6 and a hexadecimal serial.
    EXPECT_EQ(master.GetIdentity(), (DeviceIdentity{6, 0xC0FFEE}));
    ASSERT_EQ(master.Open(), 0);
    EXPECT_EQ(master.Open(), Result::SameStateOrAbsent);
    VelkorFtdiSimState s = simftdi::State("C0FFEE");
    EXPECT_EQ(s.open, 1);
    EXPECT_EQ(s.clockRate, 30'000'000u);
    EXPECT_EQ(s.configOptions, 0x22u);
    EXPECT_EQ(s.gpioDirection, 0x20);
    EXPECT_EQ(s.gpioValue, 0);
    // Opening sets the listed channel values and pulses the reset once.
    EXPECT_EQ(s.resets, 1u);
    EXPECT_EQ(master.SetBaudRate(9600), 0);  // a CAN line has no rate of its own
    EXPECT_EQ(master.Close(), 0);
    EXPECT_EQ(master.Close(), Result::SameStateOrAbsent);
    EXPECT_EQ(simftdi::State("C0FFEE").open, 0);

    // The RS-485 converter is no SPI channel; a CAN channel open elsewhere is busy.
    CUSB_CANMaster wrong(Record("3"));
    // An RS-485 converter's record does not open as a CAN channel.
    EXPECT_EQ(wrong.Open(), Result::LinkOpenFailed);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(ftdi::SPI_OpenChannel(0, &h), 0u);
    EXPECT_EQ(master.Open(), Result::LinkOpenFailed);
    ftdi::SPI_CloseChannel(h);
    VelkorFtdiSim_SetFaults("C0FFEE", VELKOR_FTDI_SIM_IO);
    // A failing device makes Open fail and leaves the channel closed.
    EXPECT_EQ(master.Open(), Result::LinkOpenFailed);
    EXPECT_EQ(simftdi::State("C0FFEE").open, 0);
}

TEST_F(UsbMastersTest, CanExchangeJudgesTheAnswerBlock) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    AttachCan("C1", Line("115200", "none", {7}));
    CUSB_CANMaster master(Record("C1"));
    ASSERT_EQ(master.Open(), 0);

    struct Case {
        const char* what;
        std::uint32_t fault;
        std::uint8_t address;
        int result;
        std::uint32_t resets;  // pulses after the exchange
    };
    // The cases run in order on one open master and build on each other. The never-ready case adds
    // a second reset pulse, and the next case answers only because that pulse made the converter
    // ready again.
    const Case cases[] = {
        {"an answer", 0, 7, ExchangeResult::Answered, 1},
        {"marker 0x55AB", VELKOR_FTDI_SIM_MARKER, 7, ExchangeResult::PortFailure, 1},
        {"wrong CRC", VELKOR_FTDI_SIM_BAD_CRC, 7, ExchangeResult::PortFailure, 1},
        {"2049 payload bytes", VELKOR_FTDI_SIM_LENGTH, 7, ExchangeResult::PortFailure, 1},
        {"the request echoed", VELKOR_FTDI_SIM_ECHO, 7, ExchangeResult::NoAnswer, 1},
        {"nobody at the address", 0, 9, ExchangeResult::NoAnswer, 1},
        {"never ready", VELKOR_FTDI_SIM_NEVER_READY, 7, ExchangeResult::NoAnswer, 2},
        {"ready again after the pulse", 0, 7, ExchangeResult::Answered, 2},
    };
    // Block counters run 0, 1, 2 across cases, so adding or removing an exchange shifts every
    // later expectation.
    std::uint32_t counter = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VelkorFtdiSim_SetFaults("C1", c.fault);
        const ExchangePackage request = ReadRequest(c.address);
        ExchangePackage answer;
        const double before = velkor::platform::SteadyMilliseconds();
        EXPECT_EQ(UsbMasterProbe::Exchange(master, request, answer), c.result);
        const VelkorFtdiSimState s = simftdi::State("C1");
        EXPECT_EQ(s.lastCounter, counter++);
        // A two-register read request encodes to an 8-byte payload in every case.
        EXPECT_EQ(s.lastPayloadLength, 8u);
        EXPECT_EQ(s.badBlocks, 0u);
        EXPECT_EQ(s.resets, c.resets);
        // Only an answered exchange keeps the request's kind; every failure clears it.
        EXPECT_EQ(answer.kind, c.result == 0 ? request.kind : 0);
        if (c.result == 0) {
            EXPECT_EQ(answer.dataLength, 4);
        }
        if (c.fault == VELKOR_FTDI_SIM_NEVER_READY) {
            // On the virtual clock, waiting for a converter that is never ready takes at least
            // 20000 ms before giving up.
            EXPECT_GE(velkor::platform::SteadyMilliseconds() - before, 20000);
        }
    }

    // An unplugged converter fails the write.
    VelkorFtdiSim_Detach("C1");
    ExchangePackage answer;
    EXPECT_EQ(UsbMasterProbe::Exchange(master, ReadRequest(7), answer),
              ExchangeResult::PortFailure);
    EXPECT_EQ(master.Close(), 0);
}

TEST_F(UsbMastersTest, CanSearchMakesTheConverterTheMastersOwnDevice) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    const std::string converter =
        "<device address=\"1\" type=\"6\" serial=\"0xC2\" registers=\"60\"/>";
    // The converter answers at address 1 as type 6, serial 0xC2.
    AttachCan("C2", Line("115200", "none", {5, 9}, converter));
    CUSB_CANMaster master(Record("C2"));
    ASSERT_EQ(master.Open(), 0);
    ASSERT_EQ(master.StartSlaveSearch(), 0);
    ASSERT_TRUE(WaitUntil([&] { return master.GetProcessState() == ProcessState::Idle; }));
    const auto slaves = master.CopySlaves();
    // The converter itself is not counted among the slaves; it becomes the own device below.
    EXPECT_EQ(slaves.size(), 2u);
    EXPECT_TRUE(slaves.count({11, 0x105}));
    EXPECT_TRUE(slaves.count({11, 0x109}));
    const auto own = master.CopyOwnDevice();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->GetIdentity(), (DeviceIdentity{6, 0xC2}));
}

TEST_F(UsbMastersTest, ClosingEndsAWaitForAConverterThatIsNeverReady) {
    // No virtual clock here, so the worker waits on the real clock, and Close must end that wait
    // rather than outlast it.
    AttachCan("C3", Line("115200", "none", {4}));
    VelkorFtdiSim_SetFaults("C3", VELKOR_FTDI_SIM_NEVER_READY);
    auto master = std::make_unique<CUSB_CANMaster>(Record("C3"));
    ASSERT_EQ(master->Open(), 0);
    ASSERT_EQ(master->StartSlaveSearch(), 0);
    // The worker is inside its first exchange, waiting for the ready line.
    ASSERT_TRUE(WaitUntil([] { return simftdi::State("C3").blocksWritten > 0; }));
    // Close runs on another thread so that a hang shows as a timed-out future rather than a stuck
    // test thread.
    auto closed = std::async(std::launch::async, [&] { return master->Close(); });
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(closed.get(), 0);
    ASSERT_EQ(master->Open(), 0);
    ASSERT_EQ(master->StartSlaveSearch(), 0);
    ASSERT_TRUE(WaitUntil([] { return simftdi::State("C3").blocksWritten > 1; }));
    // Destroying the master during a search must end its wait just as Close does.
    auto deleted = std::async(std::launch::async, [&] { master.reset(); });
    EXPECT_EQ(deleted.wait_for(10s), std::future_status::ready);
}

}  // namespace
