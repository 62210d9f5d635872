/*
 * Checks the data server's sample conversion on module 0 of the fixture, whose device ring holds
 * repeatable random 16-bit words. Each run follows the same order: ResetChannelCounters, then
 * CountNewSamples to decide how many ring words to take and to move the block's Pointer, then
 * MapModuleSlots, then ConvertModule to write the taken frames as floats into each channel's
 * level-0 ring of 200000 samples. The expected floats are worked out again from Raw and compared
 * bit for bit, along with PointFile, Pending and Level. Further tests cover the frame counts
 * taken, the scales ComputeChannelScales derives from gains and corrections, and the Markers hook.
 */
#include "velkor/dataserver/SampleConversion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "AcquisitionFixture.h"

namespace velkor::dataserver {
namespace {

// ring_ is module 0's device ring as the tests fill it, and frameWords_ is the number of 16-bit
// words one frame of all enabled channels takes.
class SampleConversionTest : public AcquisitionTest {
protected:
    // Module 0 with `channels` enabled channels of `bits`, a ring of `frames`
    // frames of random samples, and one slot per channel in the table.
    void MakeModule(int bits, int channels, int frames) {
        // PlaceModule sets the module up on ring_, and the lines below then set its type and
        // overwrite every ring word.
        PlaceModule(bits, channels, frames, ring_);
        info_->Module[0].typeADC = 8;
        // A 32-bit sample takes two words, so 4 channels of 32 bits give 8-word frames.
        frameWords_ = channels * (bits / 16);
        // The seed comes from bits and channels, so each combination gets the same samples on
        // every run and a failure repeats.
        std::mt19937 random(static_cast<unsigned>(bits * 100 + channels));
        for (auto& w : ring_)
            w = static_cast<std::int16_t>(random());
        // For 16 bits this is the ring's second sample; for 32 bits it is the high half of the
        // first sample, which puts that sample close to INT32_MIN.
        ring_[1] = -32768;  // the largest magnitude a 16-bit sample has
        for (int c = 0; c < channels; ++c) {
            // Each channel gets its own scale and offset, so a sample written into the wrong
            // channel's ring changes the bits compared.
            info_->Chan[c].Scale = 0.000305185094f * static_cast<float>(c + 1);
            info_->Chan[c].Offset = 0.25f * static_cast<float>(c) - 1.0f;
        }
    }

    // Reads back the raw sample that starts at ring word `word`, taking each index modulo the ring
    // size so that a 32-bit sample may straddle the ring's end; the low half comes first. For
    // example, words 0xFFFF then 0x7FFF give 0x7FFFFFFF.
    std::int32_t Raw(int bits, std::int64_t word) const {
        const auto size = static_cast<std::int64_t>(ring_.size());
        if (bits == 16)
            return ring_[static_cast<std::size_t>(word % size)];
        const auto lo = static_cast<std::uint16_t>(ring_[static_cast<std::size_t>(word % size)]);
        const auto hi =
            static_cast<std::uint16_t>(ring_[static_cast<std::size_t>((word + 1) % size)]);
        return static_cast<std::int32_t>((std::uint32_t{hi} << 16) | lo);
    }

    std::vector<std::int16_t> ring_;
    int frameWords_ = 1;
};

// Covers 16 and 32 bits, 1, 4, 8 and 32 channels, each from the ring's start and wrapped,
// converting about 700 frames per run.
TEST_F(SampleConversionTest, ModulesConvertExactlyWithAndWithoutWrap) {
    for (const int bits : {16, 32})
        for (const int channels : {1, 4, 8, 32})
            for (const bool wrap : {false, true}) {
                SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(channels) +
                             " channels" + (wrap ? ", wrapped" : ""));
                // Counters are reset for each combination so that Pending counts only this run's
                // samples.
                ResetChannelCounters(ctx_, 0);
                constexpr int kFrames = 1000;
                MakeModule(bits, channels, kFrames);
                SrvModule& mod = info_->Module[0];
                const std::int64_t size = mod.Info.SizeBufferADC;
                // Wrapped: the device ring and level 0 both pass their ends.
                const std::int64_t own = wrap ? size - 3 * frameWords_ : 0;
                const std::int32_t level0 = wrap ? 199'990 : 0;
                // In the wrapped case reading starts 3 frames before the device ring's end, and
                // level 0 starts 10 samples before the end of its 200000 samples.
                mod.Info.Pointer = static_cast<std::uint32_t>(own);
                for (int c = 0; c < channels; ++c)
                    info_->PhysChan[c].PointFile[0] = level0;
                knet::AdcInfo block = mod.Info;
                // The device stands 700 frames and one stray word past the own position, so a part
                // frame is on offer and must not be taken.
                block.Pointer = static_cast<std::uint32_t>((own + 700 * frameWords_ + 1) % size);

                // CountNewSamples returns the words to take and moves block.Pointer to own +
                // words; after ConvertModule the module's own Pointer must stand there too.
                const std::int32_t words = CountNewSamples(ctx_, 0, &block);
                ASSERT_GT(words, 0);
                ASSERT_EQ(words % frameWords_, 0);
                EXPECT_EQ(block.Pointer, static_cast<std::uint32_t>((own + words) % size));
                SlotMap map;
                MapModuleSlots(ctx_, &map);
                ConvertModule(ctx_, 0, words, map);
                EXPECT_EQ(mod.Info.Pointer, block.Pointer);

                const std::int32_t len = words / frameWords_;
                for (int c = 0; c < channels; ++c) {
                    const SrvChannel& slot = info_->Chan[c];
                    const SrvPhysChan& p = info_->PhysChan[c];
                    // Each channel's write position moves on by len samples, wrapping at 200000,
                    // and Pending holds those len samples.
                    EXPECT_EQ(p.PointFile[0], (level0 + len) % 200'000);
                    EXPECT_EQ(p.Pending[0], len);
                    double peak = 0;
                    for (std::int32_t i = 0; i < len; ++i) {
                        // Channel c's sample lies c × bits/16 words into frame i.
                        const std::int32_t raw =
                            Raw(bits, own + std::int64_t{i} * frameWords_ + c * (bits / 16));
                        peak = std::max(peak, std::fabs(static_cast<double>(raw)));
                        // Each step rounded to float on its own, as the vector
                        // operations do.
                        const double asFloat = static_cast<float>(raw);
                        const float scaled = static_cast<float>(asFloat * slot.Scale);
                        float want = static_cast<float>(double{scaled} - slot.Offset);
                        // The expected 32-bit value has its lowest bit cleared; the marker test at
                        // the end shows the hook setting that bit on the newest sample.
                        if (bits == 32)
                            want = std::bit_cast<float>(std::bit_cast<std::uint32_t>(want) & ~1u);
                        // Sample i lands at level0 + i, wrapping at 200000, so in the wrapped case
                        // samples 10 and later start again at index 0.
                        const float got = Ring(c, 0)[(level0 + i) % 200'000];
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(got),
                                  std::bit_cast<std::uint32_t>(want))
                            << "channel " << c << " sample " << i << " raw " << raw;
                    }
                    // Level is the largest raw magnitude in the run divided by the channel's
                    // FullScale.
                    EXPECT_DOUBLE_EQ(slot.Level, peak / slot.FullScale) << "channel " << c;
                }
            }
}

// Every channel count a module can have, against the conversion written
// plainly: the fast paths split the channels into groups and the frames into
// blocks and tiles, so odd counts, a run that is not a whole number of tiles
// and both rings passing their ends must all land on the same bits.
TEST_F(SampleConversionTest, EveryChannelCountMatchesThePlainConversion) {
    // Holds the trace text and whether both rings start near their ends.
    struct Placement {
        const char* what;
        bool wrap;
    };
    for (const int bits : {16, 32})
        for (int channels = 1; channels <= 32; ++channels)
            for (const Placement place : {Placement{"", false}, Placement{", wrapped", true}}) {
                SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(channels) +
                             " channels" + place.what);
                ResetChannelCounters(ctx_, 0);
                constexpr int kFrames = 1200;
                MakeModule(bits, channels, kFrames);
                const int wordsPerSample = bits / 16;
                // Each channel's largest and smallest sample somewhere in the
                // run, at a different frame per channel.
                for (int c = 0; c < channels; ++c) {
                    // Channel c's extremes sit in channel c's word or words of frame 37c + 5 and
                    // of the frame 11 later, so each channel meets them at a different place.
                    const std::int64_t top =
                        (std::int64_t{37} * c + 5) * frameWords_ + std::int64_t{c} * wordsPerSample;
                    const std::int64_t bottom = top + 11 * frameWords_;
                    if (bits == 16) {
                        ring_[static_cast<std::size_t>(top)] = INT16_MAX;
                        ring_[static_cast<std::size_t>(bottom)] = INT16_MIN;
                    } else {
                        // A low word of 0xFFFF under 0x7FFF gives INT32_MAX; below, 0 under 0x8000
                        // gives INT32_MIN.
                        ring_[static_cast<std::size_t>(top)] = -1;
                        ring_[static_cast<std::size_t>(top + 1)] = INT16_MAX;
                        ring_[static_cast<std::size_t>(bottom)] = 0;
                        ring_[static_cast<std::size_t>(bottom + 1)] = INT16_MIN;
                    }
                }
                for (int c = 0; c < channels; ++c) {
                    // Every third channel gets a negative scale, and the offsets run upward from
                    // 0.3713 × −7, so both signs occur among the channels.
                    info_->Chan[c].Scale =
                        (c % 3 == 2 ? -1.0f : 1.0f) * 1.37e-5f * static_cast<float>(c * c + 1);
                    info_->Chan[c].Offset = 0.3713f * static_cast<float>(c - 7);
                }
                SrvModule& mod = info_->Module[0];
                const std::int64_t size = mod.Info.SizeBufferADC;
                // 779 frames: not a whole number of 8-frame tiles; wrapped,
                // level 0 ends after 13 of them and the device ring after 2.
                const std::int64_t own = place.wrap ? size - 2 * frameWords_ : 0;
                const std::int32_t level0 = place.wrap ? 200'000 - 13 : 0;
                mod.Info.Pointer = static_cast<std::uint32_t>(own);
                for (int c = 0; c < channels; ++c)
                    info_->PhysChan[c].PointFile[0] = level0;
                knet::AdcInfo block = mod.Info;
                // 781 frames are on offer, and the frame rule is expected to take 779 and leave
                // the last two.
                block.Pointer = static_cast<std::uint32_t>((own + 781 * frameWords_) % size);
                const std::int32_t words = CountNewSamples(ctx_, 0, &block);
                ASSERT_EQ(words, 779 * frameWords_);
                const std::int32_t len = 779;
                // A sentinel goes in the first slot past each channel's new samples, and the
                // conversion must not overwrite it.
                constexpr float kUntouched = 12345.0f;
                for (int c = 0; c < channels; ++c)
                    Ring(c, 0)[(level0 + len) % 200'000] = kUntouched;
                SlotMap map;
                MapModuleSlots(ctx_, &map);
                ConvertModule(ctx_, 0, words, map);
                EXPECT_EQ(mod.Info.Pointer, block.Pointer);

                for (int c = 0; c < channels; ++c) {
                    const SrvChannel& slot = info_->Chan[c];
                    const SrvPhysChan& p = info_->PhysChan[c];
                    EXPECT_EQ(p.PointFile[0], (level0 + len) % 200'000);
                    EXPECT_EQ(p.Pending[0], len);
                    double peak = 0;
                    for (std::int32_t i = 0; i < len; ++i) {
                        const std::int32_t raw =
                            Raw(bits, own + std::int64_t{i} * frameWords_ + c * wordsPerSample);
                        peak = std::max(peak, std::fabs(static_cast<double>(raw)));
                        float want = static_cast<float>(raw);
                        want = want * slot.Scale;
                        want = want - slot.Offset;
                        if (bits == 32)
                            want = std::bit_cast<float>(std::bit_cast<std::uint32_t>(want) & ~1u);
                        const float got = Ring(c, 0)[(level0 + i) % 200'000];
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(got),
                                  std::bit_cast<std::uint32_t>(want))
                            << "channel " << c << " sample " << i << " raw " << raw;
                    }
                    EXPECT_DOUBLE_EQ(slot.Level, peak / slot.FullScale) << "channel " << c;
                }
                // Nothing written past the new samples of any channel.
                for (int c = 0; c < channels; ++c)
                    EXPECT_EQ(Ring(c, 0)[(level0 + len) % 200'000], kUntouched) << "channel " << c;
            }
}

// Each case expects the largest whole number of frames that leaves more than one frame of the new
// words unread: 100 new words in 4-word frames give 92, 20 in 1-word frames give 18, and 4 in
// 4-word frames give 0.
TEST_F(SampleConversionTest, WholeFramesAreTakenAndAFrameStaysBehind) {
    struct Case {
        const char* what;
        int bits;
        int channels;
        std::uint32_t own;
        std::uint32_t device;
        std::int32_t taken;
    };
    const Case cases[] = {
        {"4 channels, 100 new words", 16, 4, 0, 100, 92},
        {"32-bit, 2 channels, 20 new words", 32, 2, 0, 20, 12},
        {"less than a frame and a word", 16, 4, 8, 12, 0},
        {"the device wrapped", 16, 1, 3990, 10, 18},
        {"a spoiled own position", 16, 4, 1u << 30, 100, 0},
    };
    for (const Case& c : cases) {
        // Frames times frame words comes to 4000 in every case, the bound the own position is
        // checked against below; own 3990 and device 10 therefore mean 20 new words.
        MakeModule(c.bits, c.channels, 4000 / (c.channels * (c.bits / 16)));
        info_->Module[0].Info.Pointer = c.own;
        knet::AdcInfo block = info_->Module[0].Info;
        block.Pointer = c.device;
        EXPECT_EQ(CountNewSamples(ctx_, 0, &block), c.taken) << c.what;
        // Even after the own position of 1 << 30, the module's Pointer must end up inside the
        // ring.
        EXPECT_LT(info_->Module[0].Info.Pointer, 4000u) << c.what;
    }
}

// The expected scales follow resolution over sensitivity, 0.0003 / 0.001 = 0.3, and FullScale is 2
// to the power of bits − 1: 32768 for 16 bits, 8388608 for 24 and 0.5 for no bits.
TEST_F(SampleConversionTest, ScalesFollowResolutionGainsSensitivityAndCorrections) {
    struct Case {
        const char* what;
        void (*arrange)(SrvInfo&);
        float scale;
        float offset;
        double fullScale;
    };
    // Gains are 1 and 10, and the module resolution is twice the channel's; channel 0's
    // corrections are {2, 3} for the ADC and 2 for the pre-amplifier.
    auto base = [](SrvInfo& info) {
        knet::AdcInfo& b = info.Module[0].Info;
        for (int c = 0; c < 32; ++c) {
            b.ResolutionChannel[c] = 0.0003f;
            b.Amplify[c] = 1;
            b.AmplifyPRUS[c] = 10;
        }
        b.DigitalResolution = 0.0006;
        b.BitsADC = 16;
        SrvChanParam& p = info.ChanParam[0];
        p.Sense = 0.001;
        p.Amplify = 1;
        p.Preamplifier = 0;
        p.Shift = 0;
        info.CorrADC[0] = {2.0, 3.0};
        info.CorrPRUS[0] = 2.0;
    };
    // Worked from base: a shift of 5 turns offset 3 into 8; module resolution 0.0006 with
    // amplitude correction 2 gives the same 0.3 as the channel's 0.0003; the pre-amplifier divides
    // 0.3 by its gain 10 and its correction 2, giving 0.015.
    const Case cases[] = {
        {"per-channel resolution", [](SrvInfo&) {}, 0.3f, 3.0f, 32768},
        {"shift", [](SrvInfo& i) { i.ChanParam[0].Shift = 5; }, 0.3f, 8.0f, 32768},
        {"module resolution with the amplitude correction",
         [](SrvInfo& i) { i.Module[0].Info.ResolutionChannel[0] = 0; }, 0.3f, 3.0f, 32768},
        {"pre-amplifier and its correction", [](SrvInfo& i) { i.ChanParam[0].Preamplifier = 1; },
         0.015f, 3.0f, 32768},
        {"zero gains and sensitivity count as 1",
         [](SrvInfo& i) {
             // With gains and sensitivity counted as 1, the scale is the bare 0.0003 and the
             // offset of 3 becomes 0.003.
             i.Module[0].Info.Amplify[0] = 0;
             i.ChanParam[0].Sense = 0;
             i.ChanParam[0].Amplify = 0;
         },
         0.0003f, 0.003f, 32768},
        {"a resolution out of range",
         [](SrvInfo& i) {
             // 0.01 is not used as given: 0.01 / 0.001 would be 10, while 5e-5 is expected.
             i.Module[0].Info.ResolutionChannel[0] = 0.01f;
             i.Module[0].Info.DigitalResolution = 0.01;
         },
         5e-5f, 3.0f, 32768},
        {"no bits", [](SrvInfo& i) { i.Module[0].Info.BitsADC = 0; }, 0.3f, 3.0f, 0.5},
        {"24 bits", [](SrvInfo& i) { i.Module[0].Info.BitsADC = 24; }, 0.3f, 3.0f, 8388608},
    };
    // A single channel, of kind 0, whose parameters are ChanParam[0].
    info_->QuantityChannel = 1;
    info_->Chan[0].Kind = 0;
    info_->Chan[0].Param = 0;
    for (const Case& c : cases) {
        // base runs before every case, so no case's change carries into the next one.
        base(*info_);
        c.arrange(*info_);
        ComputeChannelScales(ctx_);
        EXPECT_FLOAT_EQ(info_->Chan[0].Scale, c.scale) << c.what;
        EXPECT_FLOAT_EQ(info_->Chan[0].Offset, c.offset) << c.what;
        EXPECT_EQ(info_->Chan[0].FullScale, c.fullScale) << c.what;
    }

    // A generator's monitor: the DAC's resolution over the sensitivity.
    info_->Chan[0].Kind = 1;
    // 0.0005 / 0.001 gives 0.5 with no offset, and 16 DAC bits give a FullScale of 32768.
    knet::AdcInfo& dac = info_->ModuleDAC[0].Info;
    dac.DigitalResolutionDAC = 0.0005;
    dac.BitsDAC = 16;
    info_->ChanParam[0].Sense = 0.001;
    ComputeChannelScales(ctx_);
    EXPECT_FLOAT_EQ(info_->Chan[0].Scale, 0.5f);
    EXPECT_EQ(info_->Chan[0].Offset, 0.0f);
    EXPECT_EQ(info_->Chan[0].FullScale, 32768);
}

// The same 8 frames go through a module of type 8 and then one of type 19, and the Markers hook
// must be called just once, with module 0, a range from 0 to 3 and a count of 8.
TEST_F(SampleConversionTest, MarkerCodecSeesTheNewSamplesOfNetworkModules) {
    struct Call {
        int module, first, end, count;
    };
    std::vector<Call> calls;
    // The hook records each call and sets the lowest bit of channel 0's newest level-0 sample, the
    // one just before PointFile.
    ctx_.Hooks.Markers = [&](int m, int first, int end, int count) {
        calls.push_back({m, first, end, count});
        // What the codec writes into the newest sample stays.
        float* last = Ring(0, 0) + (info_->PhysChan[0].PointFile[0] + 199'999) % 200'000;
        *last = std::bit_cast<float>(std::bit_cast<std::uint32_t>(*last) | 1u);
    };
    for (const int type : {8, 19}) {
        ResetChannelCounters(ctx_, 0);
        // 3 channels of 32 bits make 6-word frames, so 60 new words leave 48 to take, which is 8
        // frames.
        MakeModule(32, 3, 100);
        info_->Module[0].typeADC = type;
        knet::AdcInfo block = info_->Module[0].Info;
        block.Pointer = 60;
        SlotMap map;
        MapModuleSlots(ctx_, &map);
        ConvertModule(ctx_, 0, CountNewSamples(ctx_, 0, &block), map);
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].module, 0);
    EXPECT_EQ(calls[0].first, 0);
    EXPECT_EQ(calls[0].end, 3);
    EXPECT_EQ(calls[0].count, 8);
    // Sample 7 is the newest of the 8 and keeps the hook's bit, while sample 6 shows the bit the
    // conversion cleared.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(Ring(0, 0)[7]) & 1u, 1u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(Ring(0, 0)[6]) & 1u, 0u);
}

}  // namespace
}  // namespace velkor::dataserver
