/*
 * Checks SimLine against the bus core's own RTU codec. Requests built by EncodeRequest go through
 * Transact, and the answer chunks are joined and fed to CPackageManagerRS485RTU, so each test sees
 * what a real master would decode. The fixture puts one device at addresses 5 and 6, with ramped
 * configuration, descriptor and input words, and a second device at address 1. The tests cover
 * frame encoding and parsing, block clipping, refusals, routing by address, placement limits,
 * timing, fault injection with counts and delays, and replaceable function handlers.
 */
#include "sim/nxxx/SimLine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/devices/DeviceVersionInfo.h"
#include "buscore/devices/ModbusSlave.h"
#include "buscore/modules/RegisterWords.h"
#include "buscore/records/PackageManagerRS485RTU.h"

namespace velkor::sim {
namespace {

// Feeds an answer to the bus core's RTU decoder, as the master's exchange loop
// does, and reports the decoder's last result.
struct Decoded {
    // The decoder's last result and the package it filled.
    int result = 0;
    ExchangePackage answer;
};

// Builds the master-side request from the simulator request, so the decoder can match the answer's
// address and function. All bytes are appended and decoded once; the NeedMore default is
// overwritten by that single Decode.
Decoded DecodeAnswer(const SlaveRequest& request, const Bytes& wire) {
    CPackageManagerRS485RTU codec;
    ExchangePackage r;
    r.kind = 2;
    r.address = request.address;
    r.function = request.function;
    r.reg = request.reg;
    r.count = request.count;
    codec.SetRequest(r);
    Decoded d;
    d.result = DecodeResult::NeedMore;
    codec.AppendReceived(wire.data(), wire.size());
    d.result = codec.Decode(d.answer);
    return d;
}

Bytes Join(const std::vector<AnswerChunk>& chunks) {
    Bytes all;
    for (const auto& c : chunks)
        all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    return all;
}

// n consecutive words from first, e.g. Ramp(3, 0x1000) is 0x1000, 0x1001, 0x1002, so each word
// shows its own position.
std::vector<std::uint16_t> Ramp(std::size_t n, std::uint16_t first) {
    std::vector<std::uint16_t> words(n);
    std::iota(words.begin(), words.end(), first);
    return words;
}

// Turns answer data into words, high byte first. An odd trailing byte is dropped by the integer
// division.
std::vector<std::uint16_t> WireWords(const ExchangePackage& answer) {
    std::vector<std::uint16_t> words(answer.dataLength / 2);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>((answer.data[2 * i] << 8) | answer.data[2 * i + 1]);
    return words;
}

class SimLineTest : public ::testing::Test {
protected:
    // Configuration is 200 words from 0x1000, descriptors 130 words from 0x2000 and input
    // registers 10 words from 0x3000, so a word's value shows which table and offset it came from.
    SimLineTest() {
        SimDevice d(11, 0x1a2b, {5, 6});
        d.version = {3, 7, "KIV-BRD"};
        d.configuration = Ramp(200, 0x1000);
        d.descriptors = Ramp(130, 0x2000);
        d.inputRegisters = Ramp(10, 0x3000);
        EXPECT_EQ(line.AddDevice(std::move(d)), 0);
        SimDevice other(12, 0x99, {1});
        other.configuration = Ramp(120, 0);
        EXPECT_EQ(line.AddDevice(std::move(other)), 0);
    }

    Decoded Ask(SlaveRequest r) {
        const Bytes frame = EncodeRequest(r);
        return DecodeAnswer(r, Join(line.Transact(frame)));
    }

    SimLine line;
};

TEST(RtuFrame, TheCoreEncoderAndTheSimulatorAgreeOnRequests) {
    ExchangePackage r;
    r.address = 5;
    r.function = 16;
    r.reg = 0x0010;
    r.count = 2;
    r.dataLength = 4;
    const std::uint8_t data[] = {0x00, 0x0A, 0x01, 0x02};
    std::memcpy(r.data, data, sizeof data);
    CPackageManagerRS485RTU codec;
    codec.SetRequest(r);
    std::uint8_t buf[64];
    std::size_t len = 0;
    // Encode returns the frame length: address 1, function 1, register 2, count 2, byte count 1,
    // data 4, CRC 2, which makes 13.
    ASSERT_EQ(codec.Encode(buf, sizeof buf, len), 13);

    const auto parsed = ParseRequest(buf, len);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->address, 5);
    EXPECT_EQ(parsed->function, 16);
    EXPECT_EQ(parsed->reg, 0x0010);
    EXPECT_EQ(parsed->count, 2);
    EXPECT_EQ(parsed->data, Bytes(data, data + 4));
    // Re-encoding the parsed request gives back the same bytes, so encoder and parser agree in
    // both directions.
    EXPECT_EQ(EncodeRequest(*parsed), Bytes(buf, buf + len));

    // Pins one complete frame, CRC included, so a change to the encoder is caught even if the
    // parser changes with it.
    EXPECT_EQ(EncodeRequest({1, 3, 0, 1, {}}),
              (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
}

TEST(RtuFrame, BrokenRequestsAreNotDecoded) {
    Bytes good = EncodeRequest({1, 3, 0, 1, {}});
    Bytes badCrc = good;
    // Index 6 is the first CRC byte of the 8-byte frame.
    badCrc[6] ^= 1;
    Bytes badCount = EncodeRequest({1, 16, 0, 1, {0, 1}});
    badCount[6] = 3;  // byte count says 3, two bytes follow
    const Bytes shortFrame(good.begin(), good.begin() + 5);
    for (const Bytes& f : {badCrc, badCount, shortFrame}) {
        EXPECT_FALSE(ParseRequest(f.data(), f.size()).has_value());
    }
}

// The board name is kept in CP1251 and cut to 16 bytes, so the 19-character name loses its last 3.
TEST_F(SimLineTest, VersionAnswerDecodesToTheRecordTheMasterKeeps) {
    struct Case {
        VersionRecord sent;
        const char* board;  // as the master keeps it, CP1251, 16 bytes at most
    } cases[] = {
        {{3, 7, "KIV-BRD"}, "KIV-BRD"},
        {{0x1234, 0xFFFF, "ABCDEFGHIJKLMNOPQRS"}, "ABCDEFGHIJKLMNOP"},
        {{1, 0, "Плата"}, "\xCF\xEB\xE0\xF2\xE0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent.board);
        line.ModifyDevice(5, [&c](SimDevice& d) { d.version = c.sent; });
        const Decoded d = Ask({5, 69, 0, 4, {}});
        ASSERT_EQ(d.result, DecodeResult::Complete);
        ASSERT_EQ(d.answer.dataLength, 20);
        // What the device search does with the answer.
        std::vector<std::uint16_t> words;
        RegisterBytesToWords(d.answer.data, d.answer.dataLength, words);
        const DeviceVersionInfo kept = DeviceVersionInfoFromWords(words.data());
        EXPECT_EQ(kept.major, c.sent.major);
        EXPECT_EQ(kept.minor, c.sent.minor);
        // strnlen is bounded at 16 because a full-length name may have no terminator.
        EXPECT_EQ(std::string(kept.boardName, strnlen(kept.boardName, 16)), c.board);
        // The 20 bytes the master keeps match the sent record's memory layout byte for byte.
        EXPECT_EQ(0, std::memcmp(&kept, c.sent.MemoryBytes().data(), 20));
    }
}

TEST(SimLineAddresses, EachAddressOfADeviceReportsItselfToTheMaster) {
    SimLine line;
    SimDevice d(11, 0x1a2b, {5, 6});
    ImageBuilder b;
    b.Identification(11, 0x1a2b, 0, 5).Channel("A").Channel("B");
    d.configuration = b.PadTo(150).Configuration();
    ASSERT_EQ(line.AddDevice(std::move(d)), 0);

    // The image blocks of each address, as the device search reads them.
    std::vector<ConfigurationImage> images;
    for (std::uint8_t address : {5, 6}) {
        ConfigurationImage image;
        // The image is read in 120-register blocks until a short one arrives, so 150 words take a
        // block of 120 and one of 30.
        for (std::uint16_t reg = 0;; reg += 120) {
            const SlaveRequest r{address, 3, reg, 120, {}};
            const Decoded block = DecodeAnswer(r, Join(line.Transact(EncodeRequest(r))));
            ASSERT_EQ(block.result, DecodeResult::Complete);
            const auto words = WireWords(block.answer);
            image.insert(image.end(), words.begin(), words.end());
            if (words.size() != 120)
                break;
        }
        EXPECT_EQ(image.size(), 150u);
        // Each address serves its own copy of the image, whose bus-address field names the address
        // it was read from.
        EXPECT_EQ(GetBusAddress(image), address);
        images.push_back(std::move(image));
    }
    // The slave, built from type and serial, merges the images of both addresses. Address 6 maps
    // to the second channel's register.
    CModbusSlave slave({11, 0x1a2b});
    slave.ApplyIdentification({}, images);
    std::vector<std::uint8_t> addresses;
    slave.GetBusAddresses(addresses);
    EXPECT_EQ(addresses, (std::vector<std::uint8_t>{5, 6}));
    std::vector<std::uint16_t> channels;
    slave.GetChannelRegisters(channels);
    ASSERT_GE(channels.size(), 2u);
    EXPECT_EQ(slave.GetChannelRegisterOfAddress(6), channels[1]);
}

TEST_F(SimLineTest, BlockReadsClipAtTheImageEnd) {
    struct Case {
        std::uint8_t function;
        std::uint16_t reg, count;
        std::size_t words;
        std::uint16_t first;
    } cases[] = {
        {3, 0, 120, 120, 0x1000}, {3, 120, 120, 80, 0x1000 + 120}, {3, 200, 120, 0, 0},
        {3, 500, 4, 0, 0},        {6, 120, 120, 10, 0x2000 + 120}, {4, 2, 3, 3, 0x3002},
        {4, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "function " << int(c.function) << " reg " << c.reg);
        const Decoded d = Ask({6, c.function, c.reg, c.count, {}});
        ASSERT_EQ(d.result, DecodeResult::Complete);
        const auto words = WireWords(d.answer);
        ASSERT_EQ(words.size(), c.words);
        if (!words.empty()) {
            EXPECT_EQ(words.front(), c.first);
        }
    }
}

TEST_F(SimLineTest, ClosingCommandAndRefusals) {
    const Bytes closing = Join(line.Transact(EncodeRequest({5, 71, 0, 0, {}})));
    // The closing command is answered with one zero byte.
    EXPECT_EQ(closing, EncodeAnswer(5, 71, Bytes{0}));
    EXPECT_EQ(DecodeAnswer({5, 71, 0, 0, {}}, closing).result, DecodeResult::Complete);

    struct Case {
        SlaveRequest request;
        std::uint8_t code;
    } cases[] = {
        {{5, 3, 0, 126, {}}, ExceptionCodes::IllegalValue},  // cannot fit one byte count
        {{5, 99, 0, 1, {}}, ExceptionCodes::IllegalFunction},
    };
    for (const auto& c : cases) {
        const Bytes wire = Join(line.Transact(EncodeRequest(c.request)));
        EXPECT_EQ(wire, EncodeException(5, c.request.function, c.code));
        // The RTU decoder knows no exception answers: a foreign function byte.
        EXPECT_EQ(DecodeAnswer(c.request, wire).result, DecodeResult::WrongFunction);
    }
}

TEST_F(SimLineTest, OnlyTheAddressedDeviceAnswers) {
    EXPECT_TRUE(line.Transact(EncodeRequest({7, 69, 0, 4, {}})).empty());
    // Address 7 has no device, and address 0 gets no answer.
    EXPECT_TRUE(line.Transact(EncodeRequest({0, 69, 0, 4, {}})).empty());
    Bytes broken = EncodeRequest({5, 69, 0, 4, {}});
    broken.back() ^= 0x40;
    EXPECT_TRUE(line.Transact(broken).empty());
    // The frame with the spoiled CRC is counted as bad and is not logged.
    EXPECT_EQ(line.BadFrames(), 1u);

    // The answer's first byte is the address asked, so the device answers at 6 as 6.
    EXPECT_EQ(Join(line.Transact(EncodeRequest({6, 71, 0, 0, {}})))[0], 6);
    EXPECT_EQ(Join(line.Transact(EncodeRequest({1, 71, 0, 0, {}})))[0], 1);

    // The log holds addresses 7, 0, 6 and 1 in that order. Taking it empties it.
    const auto log = line.TakeRequestLog();
    ASSERT_EQ(log.size(), 4u);  // the broken frame is not among them
    EXPECT_FALSE(log[0].answered);
    EXPECT_TRUE(log[2].answered);
    EXPECT_TRUE(line.TakeRequestLog().empty());
}

TEST_F(SimLineTest, AddDeviceRefusesBadPlacements) {
    EXPECT_EQ(line.AddDevice(SimDevice(1, 1, {})), SimLine::kBadAddress);
    EXPECT_EQ(line.AddDevice(SimDevice(1, 1, {0})), SimLine::kBadAddress);
    EXPECT_EQ(line.AddDevice(SimDevice(1, 1, {248})), SimLine::kBadAddress);
    // Address 6 already belongs to the fixture device, so the whole device is refused, though 9 is
    // free.
    EXPECT_EQ(line.AddDevice(SimDevice(1, 1, {9, 6})), SimLine::kAddressTaken);
    // Starts at 10, clear of the fixture's addresses 1, 5 and 6.
    for (std::uint8_t a = 10; line.DeviceCount() < SimLine::kMaxDevices; ++a)
        ASSERT_EQ(line.AddDevice(SimDevice(1, a, {a})), 0);
    // Once kMaxDevices are placed, even a free address is refused as a full line.
    EXPECT_EQ(line.AddDevice(SimDevice(1, 1, {200})), SimLine::kLineFull);
}

TEST_F(SimLineTest, TimingFollowsTheBaudRate) {
    line.SetSettings({9600, 2});
    // One character is 11 bits, so 11000 / baud ms, and the frame gap is 3.5 characters.
    EXPECT_NEAR(line.CharMs(), 11000.0 / 9600, 1e-9);
    EXPECT_NEAR(line.FrameGapMs(), 3.5 * 11000.0 / 9600, 1e-9);
    line.SetSettings({115200, 0});
    // At 115200 the gap is 2 ms, not 3.5 character times.
    EXPECT_DOUBLE_EQ(line.FrameGapMs(), 2.0);
    line.ModifyDevice(5, [](SimDevice& d) { d.answerDelayMs = 4; });
    const auto chunks = line.Transact(EncodeRequest({5, 69, 0, 4, {}}));
    ASSERT_EQ(chunks.size(), 1u);
    // The answer starts after the device's answer delay.
    EXPECT_DOUBLE_EQ(chunks[0].startMs, 4);
}

TEST_F(SimLineTest, FaultsShowAsConfigured) {
    const SlaveRequest version{5, 69, 0, 4, {}};
    const Bytes clean = Join(line.Transact(EncodeRequest(version)));
    // A clean version answer: address, function and byte count, 20 data bytes, then 2 CRC bytes,
    // 25 in all.
    ASSERT_EQ(clean.size(), 25u);

    {
        DeviceFaults f;
        f.corruptCrc = true;
        line.SetDeviceFaults(5, f);
        EXPECT_EQ(Ask(version).result, DecodeResult::CrcDiffers);
    }
    {
        DeviceFaults f;
        f.trailingBytes = 3;
        line.SetDeviceFaults(5, f);
        const Bytes wire = Join(line.Transact(EncodeRequest(version)));
        EXPECT_EQ(wire.size(), 28u);
        EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 25), clean);
        // The decoder completes on the first 25 bytes and ignores the 3 that follow.
        EXPECT_EQ(DecodeAnswer(version, wire).result, DecodeResult::Complete);
    }
    {
        DeviceFaults f;
        f.splitChunk = 10;
        f.splitGapMs = 30;
        f.lateMs = 100;
        line.SetDeviceFaults(5, f);
        const auto chunks = line.Transact(EncodeRequest(version));
        // 25 bytes in chunks of 10 split as 10, 10 and 5. The first starts at 100 ms late plus the
        // 1 ms delay, 101, and the next after 10 characters and the 30 ms gap.
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(chunks[2].bytes.size(), 5u);
        EXPECT_DOUBLE_EQ(chunks[0].startMs, 101);
        EXPECT_DOUBLE_EQ(chunks[1].startMs, 101 + 10 * line.CharMs() + 30);
        EXPECT_EQ(Join(chunks), clean);
    }
    {
        DeviceFaults f;
        f.garbageBytes = 7;
        line.SetDeviceFaults(5, f);
        const Bytes wire = Join(line.Transact(EncodeRequest(version)));
        // Garbage replaces the whole answer with 7 bytes.
        EXPECT_EQ(wire.size(), 7u);
        EXPECT_NE(DecodeAnswer(version, wire).result, DecodeResult::Complete);
    }
    {
        DeviceFaults f;
        f.exceptions[69] = 4;
        line.SetDeviceFaults(5, f);
        EXPECT_EQ(Join(line.Transact(EncodeRequest(version))), EncodeException(5, 69, 4));
    }
    {
        DeviceFaults f;
        f.silent = true;
        line.SetDeviceFaults(5, f);
        EXPECT_TRUE(line.Transact(EncodeRequest(version)).empty());
    }
    // Empty faults restore the clean answer.
    line.SetDeviceFaults(5, {});
    EXPECT_EQ(Join(line.Transact(EncodeRequest(version))), clean);
}

TEST_F(SimLineTest, CountedFaultsSpoilOnlyThatManyAnswers) {
    DeviceFaults f;
    f.corruptCrc = true;
    f.remaining = 2;
    line.SetDeviceFaults(5, f);
    EXPECT_EQ(Ask({5, 71, 0, 0, {}}).result, DecodeResult::CrcDiffers);
    // The count is per device, not per address: the answer at 6 uses up the second spoiled answer.
    EXPECT_EQ(Ask({6, 71, 0, 0, {}}).result, DecodeResult::CrcDiffers);
    EXPECT_EQ(Ask({5, 71, 0, 0, {}}).result, DecodeResult::Complete);
}

TEST_F(SimLineTest, FaultsCanStartAfterSomeRequests) {
    // A device that vanishes once it has answered two requests.
    DeviceFaults f;
    f.silent = true;
    f.after = 2;
    line.SetDeviceFaults(5, f);
    std::vector<bool> answered;
    for (int i = 0; i < 4; ++i)
        answered.push_back(!line.Transact(EncodeRequest({5, 71, 0, 0, {}})).empty());
    EXPECT_EQ(answered, (std::vector<bool>{true, true, false, false}));

    // A corrupt CRC on the third answer only.
    f = {};
    f.corruptCrc = true;
    f.after = 2;
    f.remaining = 1;
    line.SetDeviceFaults(5, f);
    std::vector<int> results;
    for (int i = 0; i < 4; ++i)
        results.push_back(Ask({5, 71, 0, 0, {}}).result);
    EXPECT_EQ(results, (std::vector<int>{DecodeResult::Complete, DecodeResult::Complete,
                                         DecodeResult::CrcDiffers, DecodeResult::Complete}));
}

TEST_F(SimLineTest, ARefusedRequestIsCountedButNotActedOn) {
    int acted = 0;
    DeviceFaults f;
    f.exceptions[70] = 6;
    line.ModifyDevice(5, [&acted, &f](SimDevice& d) {
        d.SetHandler(70, [&acted](SimDevice&, const SlaveRequest&) {
            ++acted;
            return HandlerAnswer::WithBody(Bytes{0});
        });
        d.faults = f;
    });
    // The configured exception is answered before the handler runs, so the handler never acts, yet
    // RequestCounts still counts the request.
    EXPECT_EQ(Join(line.Transact(EncodeRequest({5, 70, 0, 0, {}}))), EncodeException(5, 70, 6));
    EXPECT_EQ(acted, 0);
    std::map<std::uint8_t, std::uint32_t> counts;
    line.ModifyDevice(5, [&counts](SimDevice& d) { counts = d.RequestCounts(); });
    EXPECT_EQ(counts[70], 1u);
}

TEST_F(SimLineTest, LineFaultsReachEveryDeviceAndDevicesComeAndGo) {
    DeviceFaults f;
    f.silent = true;
    // Line faults apply to every device; setting empty faults clears them.
    line.SetLineFaults(f);
    EXPECT_TRUE(line.Transact(EncodeRequest({1, 71, 0, 0, {}})).empty());
    EXPECT_TRUE(line.Transact(EncodeRequest({5, 71, 0, 0, {}})).empty());
    line.SetLineFaults({});

    EXPECT_TRUE(line.SetDevicePresent(6, false));  // either address names the device
    EXPECT_TRUE(line.Transact(EncodeRequest({5, 71, 0, 0, {}})).empty());
    EXPECT_TRUE(line.SetDevicePresent(5, true));
    EXPECT_FALSE(line.Transact(EncodeRequest({5, 71, 0, 0, {}})).empty());
    EXPECT_FALSE(line.SetDevicePresent(44, false));
}

TEST_F(SimLineTest, HandlerTableTakesFurtherFunctions) {
    line.ModifyDevice(5, [](SimDevice& d) {
        // This handler stores the written words high byte first and echoes the register and count,
        // as a write answer does.
        d.SetHandler(16, [](SimDevice& self, const SlaveRequest& r) {
            for (std::size_t i = 0; i + 1 < r.data.size(); i += 2)
                self.configuration.at(r.reg + i / 2) =
                    static_cast<std::uint16_t>((r.data[i] << 8) | r.data[i + 1]);
            return HandlerAnswer::WithBody(
                Bytes{static_cast<std::uint8_t>(r.reg >> 8), static_cast<std::uint8_t>(r.reg),
                      static_cast<std::uint8_t>(r.count >> 8), static_cast<std::uint8_t>(r.count)});
        });
    });
    EXPECT_EQ(Ask({5, 16, 0x10, 1, {0xBE, 0xEF}}).result, DecodeResult::Complete);
    const Decoded read = Ask({5, 3, 0x10, 1, {}});
    // The read at 0x10 returns the written word instead of the fixture's ramp value.
    EXPECT_EQ(WireWords(read.answer), std::vector<std::uint16_t>{0xBEEF});

    std::map<std::uint8_t, std::uint32_t> counts;
    line.ModifyDevice(5, [&counts](SimDevice& d) { counts = d.RequestCounts(); });
    EXPECT_EQ(counts[16], 1u);
    EXPECT_EQ(counts[3], 1u);
}

TEST_F(SimLineTest, RawHandlerSeesFramesFirst) {
    // The raw handler sees each frame before Modbus parsing. Returning nullopt passes the frame
    // on, so a frame that is no Modbus request can still get an answer.
    line.SetRawHandler([](const Bytes& frame) -> std::optional<std::vector<AnswerChunk>> {
        if (frame.size() != 3 || frame[0] != 0xAA)
            return std::nullopt;
        return std::vector<AnswerChunk>{{0, Bytes{0x55}}};
    });
    EXPECT_EQ(Join(line.Transact(Bytes{0xAA, 1, 2})), Bytes{0x55});
    EXPECT_FALSE(line.Transact(EncodeRequest({5, 71, 0, 0, {}})).empty());
}

}  // namespace
}  // namespace velkor::sim
