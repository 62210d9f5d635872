// Register polling end to end through the facade: blocks of two devices on a
// simulated line read over and over, their values through the getter chain,
// a device that stops answering, and the codes of every level.
#include <gtest/gtest.h>

#include <chrono>

#include "SimLineWorks.h"
#include "buscore/config/ImageBuilder.h"
#include "velkor/platform/text.h"

namespace simworks {
namespace {

using modbus::registers::RegisterRef;
using velkor::platform::FILETIME;
using velkor::sim::LiveRegisters;
using velkor::sim::SimDevice;
using Kind = LiveRegisters::Kind;

// Sensor writes the name text starting at this register. Eight registers hold up to 16 bytes of
// text.
constexpr std::uint16_t kName = 60;  // a text of 8 registers in the image

// Puts the first register in the low 16 bits and the count in the high 16 bits. Shift binds
// tighter than |, so Word(100, 2) is 0x00020064.
std::uint32_t Word(std::uint16_t reg, std::uint16_t count) {
    return reg | static_cast<std::uint32_t>(count) << 16;
}

// The register comes first and the bus address last, with the middle fields zero.
RegisterRef Ref(std::int32_t address, std::uint16_t reg) {
    return {reg, 0, 0, address};
}

// Makes a type-11 device at a single address. Its image is padded to 80 registers, so the name
// registers 60..67 fall inside it.
SimDevice Sensor(std::uint64_t serial, std::uint8_t address, const char* name) {
    SimDevice d(11, serial, {address});
    d.configuration =
        ImageBuilder().Identification(11, serial, 0, address).PadTo(80).Configuration();
    // Two CP1251 characters a register, the first in the low byte.
    const std::string text = velkor::platform::Utf8ToCp1251(name);
    // An even i goes into the low byte and an odd i into the high byte, keeping the other half of
    // the register. For example, "AB" gives register 60 the value 'A' | 'B' << 8. Only the first
    // 16 bytes fall in the 8 polled registers.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        auto& w = d.configuration[kName + i / 2];
        w = static_cast<std::uint16_t>(i % 2 == 0 ? (w & 0xFF00) | b : (w & 0x00FF) | b << 8);
    }
    return d;
}

class FacadePolling : public SimFacadeTest {
protected:
    void SetUp() override {
        SimDevice a = Sensor(0xA, 3, "Насос 1");
        // The live registers sit at the starts and widths of the blocks polled below: 2 registers
        // at 100, 4 at 104, 1 at 110 and 2 at 120.
        a.live = {{100, Kind::Counter, 2, 10, 0},
                  {104, Kind::Counter, 4, 1, 0},
                  {110, Kind::Sine, 1, 1000, 1000},
                  {120, Kind::UnixTime, 2, 0, 0}};
        ASSERT_EQ(line.AddDevice(std::move(a)), 0);
        SimDevice b = Sensor(0xB, 7, "B");
        b.live = {{100, Kind::Counter, 1, 5, 0}};
        ASSERT_EQ(line.AddDevice(std::move(b)), 0);
        // The devices are added before the base SetUp runs.
        SimFacadeTest::SetUp();
    }

    // Waits until the getter gives 0 with a value that `ok` accepts.
    template <class T, class Get>
    bool WaitForValue(Get get, T& value, std::function<bool(const T&)> ok = {}) {
        // With no ok, any value read with code 0 is accepted.
        return WaitUntil([&] { return get(value) == 0 && (!ok || ok(value)); });
    }
    // Waits for the first successful read. If the wait times out, the expectation fails and 0 is
    // returned.
    std::uint32_t U32(std::int32_t address, std::uint16_t reg) {
        std::uint32_t v = 0;
        EXPECT_TRUE(WaitForValue<std::uint32_t>(
            [&](std::uint32_t& out) {
                return facade.GetRegisterUInt32(master, Ref(address, reg), out);
            },
            v));
        return v;
    }
};

TEST_F(FacadePolling, PolledValuesReachEveryGetterAndMove) {
    ASSERT_EQ(facade.StartRegisterReading(master), 0);
    EXPECT_EQ(Log(),
              (std::vector<std::string>{"Мастер " + MasterName() + ": начало чтения регистров"}));
    // Clearing first leaves the poll list holding exactly the blocks added below.
    ASSERT_EQ(facade.ClearPolledRegisters(master), 0);
    for (const auto& [address, word] :
         std::vector<std::pair<int, std::uint32_t>>{{3, Word(kName, 8)},
                                                    {3, Word(100, 2)},
                                                    {3, Word(104, 4)},
                                                    {3, Word(110, 1)},
                                                    {3, Word(120, 2)},
                                                    {7, Word(100, 1)},
                                                    {7, Word(kName, 8)}}) {
        ASSERT_EQ(facade.AddPolledRegister(master, address, word, 8), 0);
    }
    // Checked when added: no request could read these.
    EXPECT_EQ(facade.AddPolledRegister(master, 0, Word(100, 1), 8), -13);
    EXPECT_EQ(facade.AddPolledRegister(master, 3, Word(100, 200), 8), -13);

    std::string text;
    ASSERT_TRUE(WaitForValue<std::string>(
        [&](std::string& out) { return facade.GetRegisterText(master, Ref(3, kName), out); },
        text));
    // The CP1251 name packed by Sensor comes back as the UTF-8 text it started from.
    EXPECT_EQ(text, "Насос 1");
    ASSERT_TRUE(WaitForValue<std::string>(
        [&](std::string& out) { return facade.GetRegisterText(master, Ref(7, kName), out); },
        text));
    EXPECT_EQ(text, "B");

    // Counters move from one cycle to the next.
    const std::uint32_t first = U32(3, 100);
    std::uint32_t later = 0;
    EXPECT_TRUE(WaitForValue<std::uint32_t>(
        [&](std::uint32_t& out) { return facade.GetRegisterUInt32(master, Ref(3, 100), out); },
        later, [&](const std::uint32_t& v) { return v > first; }));
    std::uint64_t wide = 0;
    EXPECT_TRUE(WaitForValue<std::uint64_t>(
        [&](std::uint64_t& out) { return facade.GetRegisterUInt64(master, Ref(3, 104), out); },
        wide, [&](const std::uint64_t& v) { return v > 0; }));
    std::uint16_t sine = 0;
    ASSERT_TRUE(WaitForValue<std::uint16_t>(
        [&](std::uint16_t& out) { return facade.GetRegisterUInt16(master, Ref(3, 110), out); },
        sine, [&](const std::uint16_t& v) { return static_cast<std::int16_t>(v) > 500; }));
    FILETIME time;
    ASSERT_TRUE(WaitForValue<FILETIME>(
        [&](FILETIME& out) { return facade.GetRegisterTime(master, Ref(3, 120), out); }, time));
    const auto wall =
        std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch())
            .count();
    // Subtracts the Unix epoch given in FILETIME ticks, then divides by 10,000,000 ticks per
    // second to get Unix seconds. These must not be later than the virtual wall clock.
    const auto seconds = static_cast<std::int64_t>(
        (velkor::platform::ToU64(time) - velkor::platform::kUnixEpochAsFileTime) / 10'000'000);
    EXPECT_LE(seconds, wall);
    EXPECT_GE(seconds, 1'700'000'000);

    // What a block does not hold, or nobody answered for, is not there.
    std::uint32_t u32 = 1;
    // Device 7's block at 100 is one register long, so a 32-bit read that needs two registers
    // gives -12 and resets the output to 0.
    EXPECT_EQ(facade.GetRegisterUInt32(master, Ref(7, 100), u32), -12);  // one register
    EXPECT_EQ(u32, 0u);
    std::uint16_t u16 = 1;
    // A read that starts at 101, inside the block 100..101, is refused as well.
    EXPECT_EQ(facade.GetRegisterUInt16(master, Ref(3, 101), u16), -12);  // inside a block
    EXPECT_EQ(facade.GetRegisterUInt16(master, Ref(9, 100), u16), -12);  // no such device

    // Once the reading is interrupted, values are gone and the log ends with the reading's end
    // line.
    ASSERT_EQ(facade.InterruptProcess(master), 0);
    EXPECT_EQ(facade.GetRegisterUInt32(master, Ref(3, 100), u32), -12);
    EXPECT_EQ(Log().back(), "Мастер " + MasterName() + ": окончание чтения регистров");
}

TEST_F(FacadePolling, ADeviceThatStopsAnsweringKeepsItsLastValueUntilTheValuesAreCleared) {
    ASSERT_EQ(facade.StartRegisterReading(master), 0);
    ASSERT_EQ(facade.AddPolledRegister(master, 3, Word(100, 2), 3), 0);
    ASSERT_EQ(facade.AddPolledRegister(master, 7, Word(100, 1), 3), 0);
    std::uint16_t last = 0;
    ASSERT_TRUE(WaitForValue<std::uint16_t>(
        [&](std::uint16_t& out) { return facade.GetRegisterUInt16(master, Ref(7, 100), out); },
        last));

    // From here on, device 7 does not answer, while device 3 keeps answering.
    line.SetDevicePresent(7, false);
    // The other device's counter moving on marks whole cycles.
    const auto cycles = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const std::uint32_t before = U32(3, 100);
            std::uint32_t moved = 0;
            ASSERT_TRUE(WaitForValue<std::uint32_t>(
                [&](std::uint32_t& out) {
                    return facade.GetRegisterUInt32(master, Ref(3, 100), out);
                },
                moved, [&](const std::uint32_t& v) { return v > before; }));
        }
    };
    cycles(2);
    std::uint16_t now = 0;
    EXPECT_EQ(facade.GetRegisterUInt16(master, Ref(7, 100), now), 0);
    cycles(3);
    std::uint16_t stale = 0;
    EXPECT_EQ(facade.GetRegisterUInt16(master, Ref(7, 100), stale), 0);
    // The value read after two cycles and again after three more is the same: the last answer is
    // kept.
    EXPECT_EQ(now, stale);

    // ...until the bridge empties the store after its pass: gone, and only the
    // device that answers comes back.
    ASSERT_EQ(facade.ClearRegisterValues(master), 0);
    // The cleared value of device 7 is gone.
    EXPECT_EQ(facade.GetRegisterUInt16(master, Ref(7, 100), now), -12);
    U32(3, 100);
    // After one more successful read of device 3, proving a cycle ran, device 7 is still absent
    // because it does not answer.
    EXPECT_EQ(facade.GetRegisterUInt16(master, Ref(7, 100), now), -12);
}

TEST_F(FacadePolling, EveryLevelAnswersWithItsCode) {
    std::uint16_t u16 = 5;
    const RegisterRef ref = Ref(3, 100);
    // A type without a work and an unknown master both give -4.
    EXPECT_EQ(facade.GetRegisterUInt16({DeviceTypes::UsbCan, 1}, ref, u16), -4);  // no such work
    EXPECT_EQ(facade.GetRegisterUInt16({DeviceTypes::UsbRs485, 0x99}, ref, u16), -4);
    // A master that is not reading gives -12 for reads and for edits of the poll list. Clearing
    // values still gives 0.
    EXPECT_EQ(facade.GetRegisterUInt16(master, ref, u16), -12);  // not reading
    EXPECT_EQ(facade.AddPolledRegister(master, 3, Word(100, 1), 0), -12);
    EXPECT_EQ(facade.ClearPolledRegisters(master), -12);
    EXPECT_EQ(facade.ClearRegisterValues(master), 0);
    // Another process: no reader to add to.
    ASSERT_EQ(facade.StartSlaveSearch(master), 0);
    // During a slave search there is still no reader, so adding a polled register gives -12.
    EXPECT_EQ(facade.AddPolledRegister(master, 3, Word(100, 1), 0), -12);
    // The search has to end before the facade is stopped.
    ASSERT_TRUE(WaitIdle());

    ASSERT_EQ(facade.Stop(), 0);
    std::string text = "x";
    EXPECT_EQ(facade.GetRegisterText(master, ref, text), -1);
    // After Stop, the outputs are reset to empty text and a zero time, together with -1.
    EXPECT_TRUE(text.empty());
    FILETIME time{1, 1};
    EXPECT_EQ(facade.GetRegisterTime(master, ref, time), -1);
    EXPECT_EQ(velkor::platform::ToU64(time), 0u);
    EXPECT_EQ(facade.StartRegisterReading(master), -1);
}

}  // namespace
}  // namespace simworks
