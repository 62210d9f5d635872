// The simulated line's address-assignment protocol, devices that share an
// address, registers that move with the clock, and firmware images.
#include <gtest/gtest.h>

#include <chrono>

#include "HiddenProtocolFrames.h"
#include "buscore/modules/FirmwareFile.h"
#include "sim/nxxx/FirmwareImage.h"
#include "sim/nxxx/FlashProgramming.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/platform/clock.h"

namespace velkor::sim {
namespace {

using namespace std::chrono_literals;

Bytes JoinAnswer(const std::vector<AnswerChunk>& chunks) {
    Bytes all;
    for (const auto& c : chunks)
        all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    return all;
}

SimDevice Device(std::uint64_t serial, std::uint8_t address, std::vector<double> moments = {}) {
    SimDevice d(11, serial, {address});
    d.configuration = {0x1111, 0x2222, 0x3333};
    d.discoveryAnswersMs = std::move(moments);
    return d;
}

TEST(SimLineAddressAssignment, AnswersTheDiscoveryAndTakesAssignmentsAsTheFixtureSays) {
    SimLine line;
    ASSERT_EQ(line.AddDevice(Device(hidden_frames::kSerial, 5, {100})), 0);
    const auto chunks = line.Transact(hidden_frames::kDiscovery);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_DOUBLE_EQ(chunks[0].startMs, 100);
    EXPECT_EQ(chunks[0].bytes, hidden_frames::kAnswerFrom5);

    EXPECT_TRUE(line.Transact(hidden_frames::kAssign3).empty());
    EXPECT_EQ(line.TakeAssignments(),
              (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{hidden_frames::kSerial, 3}}));
    // Modbus finds it at its new address only.
    EXPECT_TRUE(line.Transact(EncodeRequest({5, 3, 0, 1, {}})).empty());
    EXPECT_FALSE(line.Transact(EncodeRequest({3, 3, 0, 1, {}})).empty());

    // A spoiled check is no frame of the protocol (and no Modbus frame either).
    Bytes spoiled = hidden_frames::kDiscovery;
    std::swap(spoiled[10], spoiled[11]);
    EXPECT_TRUE(line.Transact(spoiled).empty());
    EXPECT_EQ(line.BadFrames(), 1u);
}

TEST(SimLineAddressAssignment, AnswersThatMeetOnTheWireCollide) {
    SimLine line({115200, 1});
    const double charMs = line.CharMs();
    // Two answer at once, the third half a frame later over the second's tail;
    // each answers once more on its own.
    ASSERT_EQ(line.AddDeviceSharingAddress(Device(1, 1, {10, 500})), 0);
    ASSERT_EQ(line.AddDeviceSharingAddress(Device(2, 1, {10, 600})), 0);
    ASSERT_EQ(line.AddDeviceSharingAddress(Device(3, 1, {10 + 6 * charMs, 700})), 0);
    const auto chunks = line.Transact(hidden_frames::kDiscovery);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].bytes.size(), 18u);  // one garbled stretch of 1.5 frames
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(chunks[i].bytes.size(), 12u);
        EXPECT_EQ(chunks[i].bytes[2], i);  // the serial's low byte: one device each
    }
    Bytes first(chunks[0].bytes.begin(), chunks[0].bytes.begin() + 12);
    EXPECT_NE(first, chunks[1].bytes);

    // A Modbus request to the shared address: every device answers at once
    // (identical answers would pass unharmed; these differ).
    for (std::uint64_t serial : {1, 2, 3})
        line.ModifyDeviceBySerial(
            serial, [&](SimDevice& d) { d.configuration[0] = static_cast<std::uint16_t>(serial); });
    const auto answer = JoinAnswer(line.Transact(EncodeRequest({1, 3, 0, 3, {}})));
    ASSERT_EQ(answer.size(), 11u);
    EXPECT_FALSE(CrcMatches(answer.data(), answer.size()));
}

TEST(SimLineAddressAssignment, DevicesThatAreGoneOrSilentDoNotAnswer) {
    SimLine line;
    ASSERT_EQ(line.AddDevice(Device(1, 1)), 0);
    SimDevice gone = Device(2, 2);
    gone.present = false;
    ASSERT_EQ(line.AddDevice(std::move(gone)), 0);
    SimDevice silent = Device(3, 3);
    silent.faults.silent = true;
    ASSERT_EQ(line.AddDevice(std::move(silent)), 0);
    const auto chunks = line.Transact(hidden_frames::kDiscovery);
    // Three moments in the window by default, from the serial.
    ASSERT_EQ(chunks.size(), 3u);
    for (const auto& c : chunks) {
        EXPECT_GT(c.startMs, 0);
        EXPECT_LT(c.startMs, 20000);
        EXPECT_EQ(c.bytes[2], 1);
    }
}

TEST(SimLineLiveRegisters, CountersSinesAndTheClockMove) {
    platform::VirtualClock clock;
    platform::ScopedClock scoped(clock);
    SimLine line;
    SimDevice d = Device(1, 4);
    d.live = {{10, LiveRegisters::Kind::Counter, 2, 100, 0},
              {20, LiveRegisters::Kind::Sine, 1, 1000, 1000},
              {30, LiveRegisters::Kind::UnixTime, 2, 0, 0}};
    ASSERT_EQ(line.AddDevice(std::move(d)), 0);
    const auto read = [&](std::uint16_t reg, std::uint16_t count) {
        const Bytes a = JoinAnswer(line.Transact(EncodeRequest({4, 3, reg, count, {}})));
        std::vector<std::uint16_t> words;
        for (std::size_t i = 3; i + 1 < a.size() - 2; i += 2)
            words.push_back(static_cast<std::uint16_t>(a[i] << 8 | a[i + 1]));
        return words;
    };
    clock.Advance(1'000'000s / 100);  // 10000 s: 100000 counter steps
    const auto counter = read(10, 2);
    ASSERT_EQ(counter.size(), 2u);
    const std::uint32_t before = counter[0] | static_cast<std::uint32_t>(counter[1]) << 16;
    EXPECT_EQ(before, 100000u);
    clock.Advance(250ms);  // a quarter of the sine's period, and 2 counter steps
    const auto after = read(10, 2);
    EXPECT_EQ(after[0] | static_cast<std::uint32_t>(after[1]) << 16, before + 2);
    EXPECT_EQ(static_cast<std::int16_t>(read(20, 1).at(0)), 1000);
    const auto seconds = read(30, 2);
    EXPECT_EQ(seconds[0] | static_cast<std::uint32_t>(seconds[1]) << 16, 1'700'010'000u);
    // The image around them stays as it is.
    EXPECT_EQ(read(0, 3), (std::vector<std::uint16_t>{0x1111, 0x2222, 0x3333}));
}

TEST(SimFlashProgramming, EraseProgramAndReadBackTheProgramRegion) {
    SimLine line;
    ASSERT_EQ(line.AddDevice(Device(1, 4)), 0);
    const auto range = [](std::uint32_t address, std::uint32_t length) {
        Bytes d;
        for (std::uint32_t v : {address, length})
            for (int i = 0; i < 4; ++i)
                d.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return d;
    };
    const auto ask = [&](std::uint8_t function, std::uint16_t count, Bytes data) {
        return JoinAnswer(line.Transact(EncodeRequest({4, function, 0, count, std::move(data)})));
    };
    const auto status = [](std::uint8_t function, std::uint8_t value) {
        return EncodeAnswer(4, function, {2, 0, value});
    };
    constexpr std::uint32_t kBase = FlashLayout::kProgramFirst;
    Bytes block = range(kBase + 128, 4);
    for (std::uint8_t b : {0x12, 0x34, 0x56, 0x78})
        block.push_back(b);

    EXPECT_EQ(ask(66, 4, range(kBase, FlashLayout::kProgramSize)), status(66, 0));
    EXPECT_EQ(ask(67, 6, block), status(67, 0));
    // Memory words go out high byte first: every pair arrives exchanged.
    EXPECT_EQ(ask(68, 4, range(kBase + 126, 8)),
              EncodeAnswer(4, 68, {8, 0xFF, 0xFF, 0x34, 0x12, 0x78, 0x56, 0xFF, 0xFF}));
    // Programming clears bits only: a second write without an erase reads as the AND.
    block[8] = 0x0F;
    EXPECT_EQ(ask(67, 6, block), status(67, 0));
    EXPECT_EQ(ask(68, 4, range(kBase + 128, 2)), EncodeAnswer(4, 68, {2, 0x34, 0x02}));
    EXPECT_EQ(ask(66, 4, range(kBase + 128, 2)), status(66, 0));
    EXPECT_EQ(ask(68, 4, range(kBase + 128, 2)), EncodeAnswer(4, 68, {2, 0xFF, 0xFF}));

    // Outside the flash: refused with status 1; malformed data: exception 3.
    EXPECT_EQ(ask(66, 4, range(kBase - 2, 4)), status(66, 1));
    Bytes past = range(kBase + FlashLayout::kProgramSize - 2, 4);
    past.insert(past.end(), 4, 0);
    EXPECT_EQ(ask(67, 6, past), status(67, 1));
    EXPECT_EQ(ask(66, 4, {1, 2, 3}), EncodeException(4, 66, 3));
    EXPECT_EQ(ask(67, 6, range(kBase, 8)), EncodeException(4, 67, 3));
}

TEST(FirmwareImageBuilder, EveryFlawFailsItsCheckAndOnlyThat) {
    using Flaw = FirmwareImageSpec::Flaw;
    const struct {
        Flaw flaw;
        std::size_t size;
        bool valid;
    } cases[] = {
        {Flaw::None, kFirmwareImageSize, true},
        {Flaw::DescriptorCrc, kFirmwareImageSize, false},
        {Flaw::CodeCrc, kFirmwareImageSize, false},
        {Flaw::CodeLengthPastImage, kFirmwareImageSize, false},
        {Flaw::Short, kFirmwareImageSize - 16, false},  // its descriptor is cut off
        {Flaw::Long, kFirmwareImageSize + 16, true},
    };
    for (const auto& c : cases) {
        FirmwareImageSpec spec;
        spec.board = "KivN114";
        spec.major = 3;
        spec.minor = 9;
        spec.flaw = c.flaw;
        Bytes image = BuildFirmwareImage(spec);
        ASSERT_EQ(image.size(), c.size);
        image.resize(kFirmwareImageSize);
        DeviceVersionInfo v;
        EXPECT_EQ(CFirmwareFile::CheckImage(image.data(), v), c.valid);
        if (c.valid) {
            EXPECT_EQ(v.major, 3);
            EXPECT_EQ(v.minor, 9);
            EXPECT_STREQ(v.boardName, "KivN114");
        }
    }
}

}  // namespace
}  // namespace velkor::sim
