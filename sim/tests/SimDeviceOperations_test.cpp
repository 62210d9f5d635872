// The simulated sensor's marker, restart and configuration write, as a master
// sees them on the line.
#include <gtest/gtest.h>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/records/Crc.h"
#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/platform/clock.h"

namespace velkor::sim {
namespace {

using platform::ScopedClock;
using platform::VirtualClock;

// Serial of the fixture device. Check folds it into every commit check, so a check computed here
// only suits a device that has this serial.
constexpr std::uint64_t kSerial = 0x1a2b;

// Sends one request through the line and joins every answer chunk into one byte string, dropping
// the chunk timing. An empty result means the device stayed silent.
Bytes Wire(SimLine& line, const SlaveRequest& r) {
    Bytes all;
    for (const auto& chunk : line.Transact(EncodeRequest(r)))
        all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
    return all;
}

// Packs words high byte first, as register data in a write request, so {0x1234} gives 0x12, 0x34.
Bytes Words(std::initializer_list<std::uint16_t> words) {
    Bytes b;
    for (const std::uint16_t w : words) {
        b.push_back(static_cast<std::uint8_t>(w >> 8));
        b.push_back(static_cast<std::uint8_t>(w));
    }
    return b;
}

// The answer an accepted function-16 write is expected to get: the request's register and count
// echoed back, each high byte first.
Bytes Echo(std::uint8_t address, std::uint16_t reg, std::uint16_t count) {
    return EncodeAnswer(
        address, 16,
        Bytes{static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg),
              static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
}

// Written out here as the device's documentation gives it.
std::uint16_t Check(const std::vector<std::uint16_t>& s) {
    // The check covers the serial's 8 bytes, low byte first, then each structure word, also low
    // byte first.
    Bytes b;
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<std::uint8_t>(kSerial >> (8 * i)));
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Word 3 is where the check itself is written, so it is left out. Word 2 is counted as 3,
        // the value a commit writes there, whatever it holds now.
        if (i == 3)
            continue;
        const std::uint16_t w = i == 2 ? 3 : s[i];
        b.push_back(static_cast<std::uint8_t>(w));
        b.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    // CRC-16 in the Modbus variant, seeded with 0xFFFF, over the serial and words gathered above.
    return Crc16Modbus(0xFFFF, b.data(), b.size());
}

// One device of type 11 at address 5, whose configuration comes from ImageBuilder with an
// identification and one channel. Locations lists the structures in the order they were built, so
// [0] is the identification and [1] the channel.
class SimDeviceOperationsTest : public ::testing::Test {
protected:
    SimDeviceOperationsTest() {
        SimDevice d(11, kSerial, {5});
        ImageBuilder b;
        b.Identification(11, kSerial, 0, 5).Channel("A", 1.5f);
        d.configuration = b.Configuration();
        const auto where = b.Locations();
        identification = where[0];
        channel = where[1];
        EXPECT_EQ(line.AddDevice(std::move(d)), 0);
    }

    // Copies one structure's words out of the device's current configuration, reaching the device
    // by its address 5. It only reads, so the steps of a test can compare snapshots.
    std::vector<std::uint16_t> Structure(StructureLocation at) {
        std::vector<std::uint16_t> s;
        line.ModifyDevice(5, [&](SimDevice& d) {
            s.assign(d.configuration.begin() + at.offset,
                     d.configuration.begin() + at.offset + at.length);
        });
        return s;
    }

    SimLine line;
    StructureLocation identification;
    StructureLocation channel;
};

// Function 32 with the count field 1 or 0 sets or clears the marker and is answered with one zero
// byte. The 1, 0, 1 order checks both directions and a return.
TEST_F(SimDeviceOperationsTest, MarkerFollowsTheRegisterField) {
    for (const std::uint16_t on : {1, 0, 1}) {
        EXPECT_EQ(Wire(line, {5, 32, on, 0, {}}), EncodeAnswer(5, 32, Bytes{0}));
        // Starts opposite to the expected value, so a device that never reports leaves the check
        // failing.
        bool marked = !on;
        line.ModifyDevice(5, [&](SimDevice& d) { marked = d.marked; });
        EXPECT_EQ(marked, on != 0);
    }
}

TEST_F(SimDeviceOperationsTest, ARestartSilencesTheDeviceForAWhileOrUntilAPowerCycle) {
    // A manual clock moves only through Advance, so the 3000 ms silence can be checked to the
    // millisecond.
    VirtualClock clock(VirtualClock::Mode::Manual);
    ScopedClock scoped(clock);
    const SlaveRequest poll{5, 3, 0, 4, {}};
    for (const bool needsPowerCycle : {false, true}) {
        SCOPED_TRACE(needsPowerCycle);
        line.ModifyDevice(5, [&](SimDevice& d) {
            // The marker is set before each restart so the end of the pass can show the marker is
            // gone afterwards.
            d.restart = {3000, needsPowerCycle};
            d.marked = true;
        });
        // Function 70 starts the restart; the acknowledgement still goes out before the silence
        // begins.
        EXPECT_EQ(Wire(line, {5, 70, 0, 0, {}}), EncodeAnswer(5, 70, Bytes{0}));
        EXPECT_TRUE(Wire(line, poll).empty());
        clock.Advance(std::chrono::milliseconds(2999));
        EXPECT_TRUE(Wire(line, poll).empty());
        // Now 3001 ms have passed: the device answers again unless it waits for a power cycle.
        clock.Advance(std::chrono::milliseconds(2));
        EXPECT_EQ(Wire(line, poll).empty(), needsPowerCycle);
        EXPECT_TRUE(line.PowerCycle(5));
        EXPECT_FALSE(Wire(line, poll).empty());
        bool marked = true;
        line.ModifyDevice(5, [&](SimDevice& d) { marked = d.marked; });
        EXPECT_FALSE(marked);
    }
}

// The steps share the device's state and run in order. Writing 1 to word 2 opens the structure.
// Writing 3 and the check to words 2 and 3 commits it. Writes before the open, at word 3 or 1, or
// running past the structure's end are refused.
TEST_F(SimDeviceOperationsTest, AStructureChangesOnlyWithACommitOfTheRightCheck) {
    const std::uint16_t o = channel.offset;
    std::vector<std::uint16_t> wanted = Structure(channel);
    // What the accepted write will send: the current channel structure with words 6 and 7
    // replaced.
    wanted[6] = 0x1234;
    wanted[7] = 0x5678;
    const std::uint16_t good = Check(wanted);

    struct Step {
        const char* what;
        SlaveRequest request;
        bool accepted;
    } steps[] = {
        {"write before open", {5, 16, static_cast<std::uint16_t>(o + 6), 2, Words({1, 2})}, false},
        {"open inside a structure",
         {5, 16, static_cast<std::uint16_t>(o + 3), 1, Words({1})},
         false},
        {"open", {5, 16, static_cast<std::uint16_t>(o + 2), 1, Words({1})}, true},
        {"write into the header", {5, 16, static_cast<std::uint16_t>(o + 1), 1, Words({9})}, false},
        {"write past the end",
         {5, 16, static_cast<std::uint16_t>(o + channel.length - 1), 2, Words({1, 2})},
         false},
        {"write", {5, 16, static_cast<std::uint16_t>(o + 6), 2, Words({0x1234, 0x5678})}, true},
        {"commit, wrong check",
         {5, 16, static_cast<std::uint16_t>(o + 2), 2,
          Words({3, static_cast<std::uint16_t>(~good)})},
         false},
        {"commit", {5, 16, static_cast<std::uint16_t>(o + 2), 2, Words({3, good})}, true},
        {"commit again", {5, 16, static_cast<std::uint16_t>(o + 2), 2, Words({3, good})}, false},
    };
    // Until the commit, no step may change the stored structure, not even the accepted open and
    // write.
    const std::vector<std::uint16_t> before = Structure(channel);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const Bytes answer = Wire(line, s.request);
        if (s.accepted) {
            EXPECT_EQ(answer, Echo(5, s.request.reg, s.request.count));
        } else {
            // A refusal is a five-byte exception answer. Its function byte is 16 with the high bit
            // set, 0x90.
            ASSERT_EQ(answer.size(), 5u);
            EXPECT_EQ(answer[1], 0x90);
        }
        // The two commit steps are skipped here: after a commit the structure has changed, and
        // "commit again" sees the committed words.
        if (std::string(s.what) != "commit" && std::string(s.what) != "commit again") {
            EXPECT_EQ(Structure(channel), before);
        }
    }
    // The committed structure keeps the commit words: 3 in word 2 and the check in word 3.
    std::vector<std::uint16_t> after = wanted;
    after[2] = 3;
    after[3] = good;
    EXPECT_EQ(Structure(channel), after);
}

TEST_F(SimDeviceOperationsTest, ANewBusAddressAnswersFromTheWriteAndAloneAfterTheCommit) {
    const std::uint16_t o = identification.offset;
    std::vector<std::uint16_t> wanted = Structure(identification);
    // Word 14 of the identification is where the new address is written.
    wanted[14] = 7;
    const SlaveRequest poll5{5, 3, 0, 4, {}};
    const SlaveRequest poll7{7, 3, 0, 4, {}};

    ASSERT_EQ(Wire(line, {5, 16, static_cast<std::uint16_t>(o + 2), 1, Words({1})}),
              Echo(5, o + 2, 1));
    EXPECT_TRUE(Wire(line, poll7).empty());
    // From this write onward the device answers at both 5 and 7, before any commit.
    ASSERT_EQ(Wire(line, {5, 16, static_cast<std::uint16_t>(o + 14), 2, Words({7, 0})}),
              Echo(5, o + 14, 2));
    EXPECT_FALSE(Wire(line, poll5).empty());
    EXPECT_FALSE(Wire(line, poll7).empty());
    // The commit is sent to the new address; after it, 5 falls silent.
    ASSERT_EQ(Wire(line, {7, 16, static_cast<std::uint16_t>(o + 2), 2, Words({3, Check(wanted)})}),
              Echo(7, o + 2, 2));
    EXPECT_TRUE(Wire(line, poll5).empty());
    std::vector<std::uint8_t> addresses;
    line.ModifyDevice(7, [&](SimDevice& d) { addresses = d.Addresses(); });
    EXPECT_EQ(addresses, std::vector<std::uint8_t>{7});
    // The identification it serves names the new address.
    std::vector<std::uint16_t> image;
    line.ModifyDevice(7, [&](SimDevice& d) { image = d.ImageAt(7); });
    EXPECT_EQ(GetBusAddress(image), 7u);
}

TEST(SimDeviceDescription, ErrorLogsAndRestartsComeFromTheLineDescription) {
    LineDescription description;
    std::string error;
    // Device 1 gets error records up to 1030 and a 500 ms restart silence. Device 2 gets no errors
    // and needs a power cycle. The parser returns 0 on success and fills error otherwise.
    ASSERT_EQ(ParseLineDescription(R"(<line>
        <device address="1" type="11" serial="1" errors="1030" restart-ms="500"/>
        <device address="2" type="11" serial="2" power-cycle="yes"/>
      </line>)",
                                   "", description, error),
              0)
        << error;
    SimLine line;
    ASSERT_EQ(BuildLine(description, line, error), 0) << error;
    line.ModifyDevice(1, [](SimDevice& d) {
        EXPECT_DOUBLE_EQ(d.restart.silentMs, 500);
        EXPECT_FALSE(d.restart.needsPowerCycle);
        Bytes last;
        // Record 1030 is the sixth of the second region; the one behind it is erased.
        ASSERT_TRUE(d.flash.Read(FlashLayout::kErrorLogSecond + 5 * 64, 128, last));
        const auto expected = ErrorRecordBytes(1030, 1130, "Ошибка 1030", 1'700'000'000 + 61800);
        // Compares only the first expected.size() bytes of the 128 read.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), last.begin()));
        EXPECT_EQ(Bytes(last.begin() + 64, last.end()), Bytes(64, 0xFF));
    });
    line.ModifyDevice(2, [](SimDevice& d) {
        EXPECT_TRUE(d.restart.needsPowerCycle);
        Bytes first;
        // Without an errors attribute, the first record slot of the log stays erased.
        ASSERT_TRUE(d.flash.Read(FlashLayout::kErrorLogFirst, 64, first));
        EXPECT_EQ(first, Bytes(64, 0xFF));
    });
    // An errors count of 2049 is refused with -1.
    LineDescription wrong;
    EXPECT_EQ(ParseLineDescription(
                  R"(<line><device address="1" type="1" serial="1" errors="2049"/></line>)", "",
                  wrong, error),
              -1);
}

}  // namespace
}  // namespace velkor::sim
