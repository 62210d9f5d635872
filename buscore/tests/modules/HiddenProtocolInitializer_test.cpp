// The address assignment outside Modbus: the scan of the collected bytes, the
// working out of new addresses, and the module's frames in order.
#include "buscore/modules/HiddenProtocolInitializer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "../HiddenProtocolFrames.h"
#include "../TestLog.h"
#include "buscore/modules/ModuleKinds.h"
#include "buscore/records/Crc.h"
#include "buscore/records/HiddenProtocolPackageManager.h"
#include "velkor/platform/clock.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Devices = CHiddenProtocolInitializer::Devices;

// Builds a device's 12-byte answer: 0xED, the address, the 64-bit serial least significant byte
// first, then CRC-16/Modbus over those ten bytes appended high byte first. The "check bytes
// swapped" case below relies on the CRC sitting at indices 10 and 11 in that order.
Bytes AnswerFrame(std::uint8_t address, std::uint64_t serial) {
    Bytes f{0xED, address};
    for (int b = 0; b < 8; ++b)
        f.push_back(static_cast<std::uint8_t>(serial >> (8 * b)));
    const std::uint16_t crc = Crc16Modbus(0xFFFF, f.data(), f.size());
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    f.push_back(static_cast<std::uint8_t>(crc));
    return f;
}

// Joins the parts end to end in the order given.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Collects every (address, serial) the scanner reports through its callback, in the order
// reported, so a test can compare both what was found and its sequence.
std::vector<std::pair<std::uint8_t, std::uint64_t>> Scan(const Bytes& bytes) {
    std::vector<std::pair<std::uint8_t, std::uint64_t>> found;
    CHiddenProtocolInitializer::ScanAnswers(
        bytes.data(), bytes.size(),
        [&](std::uint8_t address, std::uint64_t serial) { found.emplace_back(address, serial); });
    return found;
}

TEST(HiddenProtocolScan, FindsEveryValidAnswerWhereverItStands) {
    using Found = std::vector<std::pair<std::uint8_t, std::uint64_t>>;
    const Bytes a = hidden_frames::kAnswerFrom5;
    const Bytes b = AnswerFrame(9, 0xFEDCBA9876543210);
    // The collided frame ANDs the two frames byte by byte, as two senders on the line at once; the
    // case below expects nothing from it, only from the clean b and a after it.
    Bytes collided = b;
    for (std::size_t i = 0; i < collided.size(); ++i)
        collided[i] &= AnswerFrame(4, 77)[i];
    Bytes swapped = a;  // the check in the wrong byte order
    // Swapping bytes 10 and 11 puts the CRC low byte first; the case expects no answer, so the
    // scanner accepts only the high-first order written by AnswerFrame.
    std::swap(swapped[10], swapped[11]);

    // In the noise case the 0xED bytes at 0 and 2 look like frame starts and overlap the real
    // frame at 3; a scanner that jumped a whole frame past a failed start would land at 12, inside
    // a, and miss it.
    const struct {
        const char* name;
        Bytes bytes;
        Found found;
    } cases[] = {
        {"one answer", a, {{5, hidden_frames::kSerial}}},
        {"shorter than a frame", Bytes(a.begin(), a.end() - 1), {}},
        {"ending at the last byte, behind noise",
         Cat({{0xED, 0x01, 0xED}, a}),
         {{5, hidden_frames::kSerial}}},
        {"two devices colliding, then both clean",
         Cat({collided, b, {0x00}, a}),
         {{9, 0xFEDCBA9876543210}, {5, hidden_frames::kSerial}}},
        {"check bytes swapped", swapped, {}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Scan(c.bytes), c.found) << c.name;
}

// Gives n devices with serials 100..100+n-1, each with both members of its pair set to address; n
// = 0 gives an empty map.
Devices AllAt(std::uint8_t address, int n) {
    Devices d;
    for (int i = 0; i < n; ++i)
        d[static_cast<std::uint64_t>(100 + i)] = {address, address};
    return d;
}

// Takes the devices by value because WorkOutAddresses changes them in place, then returns each
// pair's second member in the map's serial order.
std::vector<std::uint8_t> NewAddresses(Devices devices) {
    CHiddenProtocolInitializer::WorkOutAddresses(devices);
    std::vector<std::uint8_t> out;
    for (const auto& [serial, a] : devices)
        out.push_back(a.second);
    return out;
}

TEST(HiddenProtocolAddresses, SharedAndUnreachableAddressesMoveToTheLowestFree) {
    // Expected result for 62 devices at 5: serial 100 keeps 5, the next go to 3, 4, then 6..63 (3
    // + 58 = 61 devices), and the 62nd, with 3..63 all taken, gets 2. In these cases 1 is never
    // handed out and 2 only when nothing in 3..63 is free.
    std::vector<std::uint8_t> sixtyTwo{5, 3, 4};
    for (int a = 6; a <= 63; ++a)
        sixtyTwo.push_back(static_cast<std::uint8_t>(a));
    sixtyTwo.push_back(2);
    // Every address 1..63 except 2 is held by the device whose serial equals it, and serial 1000
    // sits at broadcast 0; it must move and 2 is the only place left, so it comes last in serial
    // order with 2.
    Devices full = AllAt(9, 0);
    for (int a = 1; a <= 63; ++a)
        if (a != 2)
            full[static_cast<std::uint64_t>(a)] = {static_cast<std::uint8_t>(a),
                                                   static_cast<std::uint8_t>(a)};
    full[1000] = {0, 0};

    const struct {
        const char* name;
        Devices devices;
        std::vector<std::uint8_t> expected;  // in serial order
    } cases[] = {
        {"two at 5: the smaller serial keeps it", {{1, {5, 5}}, {2, {5, 5}}}, {5, 3}},
        {"one at 2 moves", {{1, {2, 2}}}, {3}},
        {"three at 1", AllAt(1, 3), {1, 3, 4}},
        {"distinct addresses stay", {{1, {1, 1}}, {2, {7, 7}}, {3, {63, 63}}}, {1, 7, 63}},
        {"62 at 5: the last one is left at 2", AllAt(5, 62), sixtyTwo},
        // Address 0 is the broadcast and 64..255 are never searched: such a
        // device could not be reached afterwards, so it moves too.
        {"0, 64 and 255 move",
         {{1, {0, 0}}, {2, {64, 64}}, {3, {255, 255}}, {4, {3, 3}}},
         {4, 5, 6, 3}},
        {"only 2 left free", full,
         [] {
             std::vector<std::uint8_t> v;
             for (int a = 1; a <= 63; ++a)
                 if (a != 2)
                     v.push_back(static_cast<std::uint8_t>(a));
             v.push_back(2);
             return v;
         }()},
        {"nobody", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NewAddresses(c.devices), c.expected) << c.name;
}

// Where the line's last search found devices answering: nobody is given an
// address another device answers at, a device's further channels included.
TEST(HiddenProtocolAddresses, NobodyIsMovedOntoAnAddressAnotherDeviceAnswersAt) {
    using Known = CHiddenProtocolInitializer::KnownAddresses;
    // Serial 9 has no entry in the devices, but answers at 3..62; serial 1 answers at 2 and 3.
    // Moving device 1 needs two free neighbouring addresses, and with 3..62 taken, 63 would put
    // its second channel at 64, so it stays at 2.
    Known silentFrom3To62{{9, {}}};
    for (int a = 3; a <= 62; ++a)
        silentFrom3To62[9].push_back(static_cast<std::uint8_t>(a));
    silentFrom3To62[1] = {2, 3};

    const struct {
        const char* name;
        Devices devices;
        Known known;
        std::vector<std::uint8_t> expected;  // in serial order
    } cases[] = {
        {"the factory address beside a device answering at 3 and 4",
         {{0x6b01, {3, 3}}, {0x6b02, {2, 2}}},
         {{0x6b01, {3, 4}}, {0x6b02, {2}}},
         {3, 5}},
        {"beside one at 3 and one answering at 4 and 5",
         {{1, {3, 3}}, {2, {4, 4}}, {3, {2, 2}}},
         {{2, {4, 5}}},
         {3, 4, 6}},
        {"a device found by the search that did not answer here keeps its addresses",
         {{1, {2, 2}}},
         {{9, {3}}},
         {4}},
        {"one heard where a silent device answers moves off it", {{1, {4, 4}}}, {{9, {3, 4}}}, {5}},
        {"a moved device takes its further channel along",
         {{1, {2, 2}}},
         {{1, {2, 3}}, {9, {4}}},
         {5}},
        {"two channels that fit nowhere stay where they are", {{1, {2, 2}}}, silentFrom3To62, {2}},
        {"the search's own addresses of a device do not hold it back",
         {{1, {5, 5}}, {2, {5, 5}}},
         {{1, {5}}},
         {5, 3}},
        // Its named channels would answer at 64, past the bus: it moves where
        // both fit (by way of 2, which is left again, as any device at 2 is).
        {"named channels past the bus move their device", {{1, {63, 63}}}, {{1, {63, 64}}}, {4}},
        {"a device at 63 without further addresses stays", {{1, {63, 63}}}, {{1, {63}}}, {63}},
        {"named channels at 63 stay", {{1, {62, 62}}}, {{1, {62, 63}}}, {62}},
    };
    // The cases are const, so each is copied before WorkOutAddresses rewrites it. In the "further
    // channel" case device 1 answers at 2 and 3 and serial 9 at 4: 3 and 4 clash, 4 and 5 clash,
    // so 5 and 6 win and 5 is expected.
    for (const auto& c : cases) {
        Devices devices = c.devices;
        CHiddenProtocolInitializer::WorkOutAddresses(devices, c.known);
        std::vector<std::uint8_t> got;
        for (const auto& [serial, a] : devices)
            got.push_back(a.second);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

class InitializerTest : public ::testing::Test {
protected:
    // The frame the line would carry for the module's next request.
    Bytes NextFrame() {
        ExchangePackage p;
        EXPECT_EQ(module.FillRequest(p), 0);
        EXPECT_EQ(p.kind, ModuleKind::HiddenProtocolInitializer);
        EXPECT_EQ(p.keepKind, 1);
        // The request is kept so tests can check the answer timeout it asked for.
        request = p;
        CHiddenProtocolPackageManager codec;
        codec.SetRequest(p);
        std::uint8_t buffer[64];
        std::size_t length = 0;
        codec.Encode(buffer, sizeof buffer, length);
        return Bytes(buffer, buffer + length);
    }
    // What the exchange hands back: kind 8 whatever came, the stream beside it.
    void Deliver(const Bytes& received, bool asStream) {
        ExchangePackage a;
        a.kind = ModuleKind::HiddenProtocolInitializer;
        // The data area holds at most kDataSize bytes, so a longer reception is cut; only when
        // asStream is set does the module also see every byte through OnReceivedBytes, before
        // OnResponse.
        a.dataLength =
            static_cast<std::uint16_t>(std::min(received.size(), ExchangePackage::kDataSize));
        std::copy_n(received.begin(), a.dataLength, a.data);
        if (asStream)
            module.OnReceivedBytes(received.data(), received.size());
        module.OnResponse(a);
    }

    // Manual mode means time moves only on clock.Advance, so progress readings depend on the test
    // alone. The clock and its scope are declared before the module, so they exist by the time it
    // is constructed.
    velkor::platform::VirtualClock clock{velkor::platform::VirtualClock::Mode::Manual};
    velkor::platform::ScopedClock scoped{clock};
    CHiddenProtocolInitializer module;
    ExchangePackage request;
};

TEST_F(InitializerTest, DiscoversThenSendsOneFramePerDeviceInSerialOrder) {
    EXPECT_EQ(NextFrame(), hidden_frames::kDiscovery);
    // The readings fit a discovery half capped at 50: 10 s of the 20000 ms window gives 25, and 25
    // s is past the window and stays at 50.
    EXPECT_EQ(request.answerTimeout, 20000u);
    EXPECT_EQ(module.GetProgress(), 0);
    clock.Advance(10s);
    EXPECT_EQ(module.GetProgress(), 25);
    clock.Advance(15s);
    EXPECT_EQ(module.GetProgress(), 50);

    // Past the data area: the answers behind 3000 bytes of noise count too.
    Bytes stream(3000, 0x55);
    const Bytes other = AnswerFrame(5, 0x1000000000000000);
    stream = Cat({stream, other, hidden_frames::kAnswerFrom5, other});
    Deliver(stream, true);
    ASSERT_EQ(module.GetPhase(), CHiddenProtocolInitializer::Assignment);

    // kSerial < 0x10...: it keeps 5, the other moves to 3.
    EXPECT_EQ(NextFrame()[9], 5);
    EXPECT_EQ(request.answerTimeout, 0u);
    EXPECT_EQ(module.GetProgress(), 75);
    // The content delivered does not matter here; each delivery moves on to the next device, and
    // after the second progress reaches 100.
    Deliver({}, true);
    const Bytes second = NextFrame();
    EXPECT_EQ(second[9], 3);
    EXPECT_EQ(second[8], 0x10);
    Deliver({}, true);
    EXPECT_EQ(module.GetProgress(), 100);
    ExchangePackage p;
    // With every device sent, FillRequest has nothing more and returns -1.
    EXPECT_EQ(module.FillRequest(p), -1);

    // Found lines follow the order of first appearance in the stream (the 0x10… device came
    // first); assignment lines follow serial order.
    EXPECT_EQ(test::LogTexts(module),
              (std::vector<std::string>{
                  // Each device once, though one answered twice.
                  "найдено устройство с адресом 5: № 1000000000000000",
                  "найдено устройство с адресом 5: № 11223344556677",
                  "инициализация устройства с адресом 5: № 11223344556677 новый адрес - 5",
                  "инициализация устройства с адресом 5: № 1000000000000000 новый адрес - 3",
              }));
}

TEST_F(InitializerTest, TheAssignmentFrameCarriesTheSerialAsReceived) {
    NextFrame();
    // Alone at 2, the device moves to 3: the fixture's frame.
    Bytes answer = hidden_frames::kAnswerFrom5;
    // Moving the address to 2 changes the frame, so the CRC over the first ten bytes is written
    // again, high byte first, for the scan to accept it.
    answer[1] = 2;
    const std::uint16_t crc = Crc16Modbus(0xFFFF, answer.data(), 10);
    answer[10] = static_cast<std::uint8_t>(crc >> 8);
    answer[11] = static_cast<std::uint8_t>(crc);
    // A master that hands back only the answer's data area.
    Deliver(answer, false);
    EXPECT_EQ(NextFrame(), hidden_frames::kAssign3);
}

TEST_F(InitializerTest, AnEmptyLineEndsAfterTheWindowWithoutAFrame) {
    NextFrame();
    Deliver({}, true);
    // No answer in the window: the module goes straight to Done with nothing to assign and nothing
    // logged.
    EXPECT_EQ(module.GetPhase(), CHiddenProtocolInitializer::Done);
    EXPECT_EQ(module.GetProgress(), 100);
    ExchangePackage p;
    EXPECT_EQ(module.FillRequest(p), -1);
    EXPECT_TRUE(test::LogTexts(module).empty());

    // An answer of another kind (a port failure) changes nothing.
    CHiddenProtocolInitializer fresh;
    // A default package has no initializer kind; OnResponse ignores it and the fresh module stays
    // in Discovery.
    ExchangePackage failed;
    fresh.FillRequest(p);
    fresh.OnResponse(failed);
    EXPECT_EQ(fresh.GetPhase(), CHiddenProtocolInitializer::Discovery);
}

}  // namespace
