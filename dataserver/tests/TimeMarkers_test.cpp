// The time markers of the network modules: the CRC, the device's record and
// the published frame, and a module's marker on its way through conversion to
// a client that reads a level-0 ring.
#include "velkor/dataserver/TimeMarkers.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "AcquisitionFixture.h"
#include "velkor/dataserver/ChannelTable.h"
#include "velkor/dataserver/SampleConversion.h"

namespace velkor::dataserver {
namespace {

std::uint32_t Bit0(float v) {
    return std::bit_cast<std::uint32_t>(v) & 1u;
}

// A device record of 20 samples: byte m in the low nibbles of samples 2m and
// 2m + 1, over sample values whose low byte is free.
std::vector<std::uint32_t> DeviceRecord(std::uint32_t time, std::int32_t value, std::uint8_t status,
                                        std::uint8_t first = 1, int crcError = 0) {
    std::uint8_t b[10] = {first,
                          static_cast<std::uint8_t>(time),
                          static_cast<std::uint8_t>(time >> 8),
                          static_cast<std::uint8_t>(time >> 16),
                          static_cast<std::uint8_t>(time >> 24),
                          static_cast<std::uint8_t>(value),
                          static_cast<std::uint8_t>(value >> 8),
                          static_cast<std::uint8_t>(value >> 16),
                          status,
                          0};
    b[9] = static_cast<std::uint8_t>(Crc8(b, 9) + crcError);
    std::vector<std::uint32_t> s(kRecordSamples);
    for (int m = 0; m < 10; ++m) {
        s[2 * m] = 0x12345600u | (b[m] & 0x0Fu);
        s[2 * m + 1] = 0x65432100u | (b[m] >> 4);
    }
    return s;
}

TEST(TimeMarkerCodecTest, CrcOfTheMarkers) {
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(Crc8(abc, 3), 0x3D);
    EXPECT_EQ(Crc8(abc, 0), 0xE3);
    // Bytewise through the table, as one run or in parts.
    EXPECT_EQ(Crc8(abc + 1, 2, Crc8(abc, 1)), 0x3D);
}

TEST(TimeMarkerCodecTest, PublishedFramesEmbedAndReadBack) {
    struct Case {
        std::int32_t count, skip, result;
        int firstBit;  // frame bit of samples[0]
    };
    const Case cases[] = {
        {60, 0, 0, 0},    // the whole frame, then 10 samples cleared
        {30, 0, -3, 0},   // the start bit and 29 time bits
        {1, 0, -2, 0},    // only the start bit
        {20, 35, 0, 35},  // status bits 2..7, the CRC and the stop bit
        {5, 33, -4, 33},  // inside the status
        {9, 40, -5, 40},  // inside the CRC
        {10, 40, 0, 40},  // up to the stop bit
        {0, 0, -1, 0},
    };
    const std::uint32_t time = 1'700'000'123;
    const std::uint8_t status = 0xA7;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " from bit " + std::to_string(c.skip));
        std::vector<float> samples(static_cast<std::size_t>(std::max(c.count, 1)),
                                   std::bit_cast<float>(0x3F800001u));
        EXPECT_EQ(EmbedTimeMarker(samples.data(), c.count, time, status, c.skip), c.result);
        // The frame written whole for reference.
        std::vector<float> whole(50, 0.0f);
        ASSERT_EQ(EmbedTimeMarker(whole.data(), 50, time, status, 0), 0);
        for (std::int32_t j = 0; j < c.count; ++j) {
            const int bit = c.firstBit + j;
            EXPECT_EQ(Bit0(samples[static_cast<std::size_t>(j)]),
                      bit < 50 ? Bit0(whole[static_cast<std::size_t>(bit)]) : 0u)
                << j;
            // Only bit 0 is the frame's.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(samples[static_cast<std::size_t>(j)]) | 1u,
                      0x3F800001u);
        }
    }

    // A frame written in two parts across a ring's end, found by a client.
    std::vector<float> ring(200, 1.5f);
    ASSERT_EQ(ClearMarkerBits(ring.data(), 200), 0);
    EXPECT_EQ(ClearMarkerBits(ring.data(), 0), -1);
    EXPECT_EQ(EmbedTimeMarker(ring.data() + 170, 30, time, status, 0), -3);
    EXPECT_EQ(EmbedTimeMarker(ring.data(), 25, time, status, 30), 0);
    std::vector<float> read(ring.begin() + 170, ring.end());
    read.insert(read.end(), ring.begin(), ring.begin() + 25);
    PublishedMarker found;
    ASSERT_TRUE(FindPublishedMarker(read.data(), static_cast<std::int32_t>(read.size()), &found));
    EXPECT_EQ(found.Start, 0);
    EXPECT_EQ(found.Time, time);
    EXPECT_EQ(found.Status, status);
    // One bit off: the CRC refuses it.
    read[7] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(read[7]) ^ 1u);
    EXPECT_FALSE(FindPublishedMarker(read.data(), static_cast<std::int32_t>(read.size()), &found));
}

TEST(TimeMarkerCodecTest, DeviceRecordsDecodeOnlyWhenWhole) {
    // Round trips, a negative value, every status field.
    for (const auto& [time, value, status] :
         {std::tuple{1'700'000'000u, 0x123456, std::uint8_t{0x1B}},
          std::tuple{0xFFFFFFFFu, -2, std::uint8_t{0xE4}},
          std::tuple{1u, -8388608, std::uint8_t{0}}}) {
        std::vector<std::uint32_t> s = {7, 9, 3};  // what came before the record
        const auto record = DeviceRecord(time, value, status);
        s.insert(s.end(), record.begin(), record.end());
        DeviceMarker m;
        ASSERT_EQ(DecodeTimeMarker(s.data(), static_cast<std::int32_t>(s.size()), &m), 3);
        EXPECT_EQ(m.Time, time);
        EXPECT_EQ(m.Value, value);
        for (int f = 0; f < 4; ++f)
            EXPECT_EQ(m.Field[f], (status >> (2 * f)) & 3) << f;
        // The fields reordered for publishing: f0, f3, f1, f2.
        EXPECT_EQ(PublishedStatus(m),
                  m.Field[0] + 4 * m.Field[3] + 16 * m.Field[1] + 64 * m.Field[2]);
        // A sample short, it is not there yet.
        EXPECT_EQ(DecodeTimeMarker(s.data(), static_cast<std::int32_t>(s.size()) - 1, &m), -1);
    }

    // A first byte of 2 or a CRC off by one is refused; the valid record
    // after them is found; of two valid records the later one counts.
    std::vector<std::uint32_t> s;
    for (const auto& part : {DeviceRecord(100, 0, 0, 2), DeviceRecord(200, 0, 0, 1, 1),
                             DeviceRecord(300, 0, 0), DeviceRecord(400, 0, 0)})
        s.insert(s.end(), part.begin(), part.end());
    DeviceMarker m;
    EXPECT_EQ(DecodeTimeMarker(s.data(), 60, &m), 40);
    EXPECT_EQ(m.Time, 300u);
    EXPECT_EQ(DecodeTimeMarker(s.data(), 80, &m), 60);
    EXPECT_EQ(m.Time, 400u);
    EXPECT_EQ(DecodeTimeMarker(s.data(), 40, &m), -1);

    std::int32_t flag = -1;
    s[45] |= 0x40;
    EXPECT_TRUE(FindMarkerFlag(s.data(), 80, &flag));
    EXPECT_EQ(flag, 45);
    EXPECT_FALSE(FindMarkerFlag(s.data(), 45, &flag));
}

// A module of type 14 with two 32-bit channels at 1 kHz whose stream carries
// a flag and a record; its blocks go through conversion with the codec.
class ModuleMarkerTest : public AcquisitionTest {
protected:
    static constexpr int kChannels = 2;
    static constexpr int kFrames = 1000;
    static constexpr std::int64_t kStart = 1'700'000'000;

    void MakeModule() {
        PlaceModule(32, kChannels, kFrames, ring_);
        SrvModule& mod = info_->Module[0];
        mod.typeADC = 14;
        mod.SerialNumber = 77;
        mod.MarkerStart = -1;
        mod.MarkerScan = 0;
        mod.MarkerPending = 0;
        mod.MarkerTime = 0;
        mod.MarkerBit = 0;
        mod.Info.FreqADC = 1000;
        stream_.assign(kFrames * kChannels, 0);
        for (std::size_t j = 0; j < stream_.size(); ++j)
            stream_[j] = static_cast<std::uint32_t>(j + 1) << 8;
        info_->StartTimeFirst.Seconds = kStart;
        ctx_.Hooks.Markers = [this](int m, int first, int end, int count) {
            HandleModuleMarkers(ctx_, m, first, end, count);
        };
    }

    // The device's flag at stream sample `flag`, its record right after.
    void PutMarker(std::int32_t flag, const std::vector<std::uint32_t>& record) {
        stream_[static_cast<std::size_t>(flag)] |= 0x40;
        for (std::size_t i = 0; i < record.size(); ++i)
            stream_[static_cast<std::size_t>(flag) + 1 + i] |= record[i] & 0xFF;
    }

    // The stream into the ring, then blocks of frames through conversion,
    // each pass accounted for.
    void Convert(const std::vector<int>& blocks) {
        for (std::size_t j = 0; j < stream_.size(); ++j) {
            ring_[2 * j] = static_cast<std::int16_t>(stream_[j] & 0xFFFF);
            ring_[2 * j + 1] = static_cast<std::int16_t>(stream_[j] >> 16);
        }
        SlotMap map;
        MapModuleSlots(ctx_, &map);
        for (const int frames : blocks) {
            ConvertModule(ctx_, 0, frames * kChannels * 2, map);
            AccountLevel0(ctx_);
        }
    }

    std::vector<std::int16_t> ring_;
    std::vector<std::uint32_t> stream_;
};

TEST_F(ModuleMarkerTest, AModuleClockIsCorrectedAndItsTimeReachesClients) {
    struct Case {
        const char* what;
        std::int32_t flag;  // stream sample
        std::vector<int> blocks;
        std::int64_t deviceBehind;  // seconds the device's time is behind the server's
        bool damaged;
        std::int64_t correction;
        std::int32_t frameAt;  // level-0 sample where the published frame starts
    };
    // Flag at frame 95 (sample 190): the record ends in frame 105.
    const Case cases[] = {
        // The record completes in the second block: flagged at 190, five
        // frames before that block; the server's time there is kStart +
        // 0.095 s.
        {"record across two blocks", 190, {100, 100}, 2, false, 2095, 100},
        {"flag and record in one block", 190, {200}, 2, false, 2095, 95},
        {"device an hour and more off", 190, {100, 100}, 4000, false, 0, 100},
        {"damaged record", 190, {100, 100}, 2, true, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetChannelCounters(ctx_, 0);
        for (int s = 0; s < kChannels; ++s)
            info_->Chan[s].MarkerSeen = 0;
        MakeModule();
        const auto time = static_cast<std::uint32_t>(kStart - c.deviceBehind);
        PutMarker(c.flag, DeviceRecord(time, 5, 0x1B, 1, c.damaged ? 1 : 0));
        Convert(c.blocks);

        std::int64_t frames = 0;
        for (const int b : c.blocks)
            frames += b;
        for (int s = 0; s < kChannels; ++s) {
            EXPECT_EQ(info_->PhysChan[s].StartSample, -c.correction) << s;
            EXPECT_EQ(info_->Chan[s].MarkerSeen, c.damaged ? 0 : 1) << s;
            // A client reads the channel and finds the server's frame.
            std::vector<float> read(static_cast<std::size_t>(frames));
            ASSERT_EQ(ReadLatest(*info_, data_, kSharedDataFloats, s, 0, static_cast<int>(frames),
                                 read.data()),
                      frames);
            PublishedMarker found;
            const bool any =
                FindPublishedMarker(read.data(), static_cast<std::int32_t>(frames), &found);
            if (c.frameAt < 0) {
                EXPECT_FALSE(any);
                for (const float v : read)
                    ASSERT_EQ(Bit0(v), 0u);
                continue;
            }
            ASSERT_TRUE(any) << s;
            EXPECT_EQ(found.Start, c.frameAt);
            EXPECT_EQ(found.Time, time);
            DeviceMarker m;
            m.Field[0] = 3;
            m.Field[1] = 2;
            m.Field[2] = 1;
            m.Field[3] = 0;
            EXPECT_EQ(found.Status, PublishedStatus(m));
            // Beyond the frame every marker bit is clear, and the samples
            // themselves are the stream's.
            for (std::int64_t i = 0; i < frames; ++i) {
                if (i < found.Start || i >= found.Start + 50) {
                    ASSERT_EQ(Bit0(read[static_cast<std::size_t>(i)]), 0u) << i;
                }
                ASSERT_EQ(std::bit_cast<std::uint32_t>(read[static_cast<std::size_t>(i)]) | 1u,
                          std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(
                              stream_[static_cast<std::size_t>(i * kChannels + s)]))) |
                              1u)
                    << i;
            }
        }
        EXPECT_EQ(info_->Module[0].MarkerPending, 0);
    }
}


// Whatever another process left in the record, a correction moves the sample
// numbers without wrapping them, and an absurd rate corrects nothing.
TEST_F(ModuleMarkerTest, ACorrectionStaysInsideTheSampleCounter) {
    struct Case {
        const char* what;
        float rate;
        std::int64_t startBefore;
        std::int64_t serverAhead;  // seconds added to the server's first time
        std::int64_t startAfter;
        int seen;
    };
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    const Case cases[] = {
        // At 1e16 samples a second the counter's lowest value is 922 s
        // before the start, so a server 925 s ahead of the device is a few
        // seconds off and its correction would pass the lowest value.
        {"a counter at its lowest", 1e16f, kLowest + 5, 925, kLowest, 1},
        {"a rate no device has", 1e30f, 7, 0, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetChannelCounters(ctx_, 0);
        MakeModule();
        info_->Module[0].Info.FreqADC = c.rate;
        info_->StartTimeFirst.Seconds = kStart + c.serverAhead;
        for (int s = 0; s < kChannels; ++s) {
            info_->Chan[s].MarkerSeen = 0;
            info_->PhysChan[s].StartSample = c.startBefore;
        }
        PutMarker(190, DeviceRecord(static_cast<std::uint32_t>(kStart - 2), 5, 0x1B, 1, 0));
        Convert({200});
        for (int s = 0; s < kChannels; ++s) {
            EXPECT_EQ(info_->PhysChan[s].StartSample, c.startAfter) << s;
            EXPECT_EQ(info_->Chan[s].MarkerSeen, c.seen) << s;
        }
    }
}

}  // namespace
}  // namespace velkor::dataserver
