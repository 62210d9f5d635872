/*
 * Checks the acquisition's channel rings on the fixture's private block. It covers the decimation
 * filter, the chain that turns each slot's level-0 samples into four slower levels, where rings
 * are placed, how overruns are counted and reported, and the shared-memory object that clients
 * map. The helpers stand in for the server: Feed writes a module pass into level 0 the way
 * BeginLevel0 and CommitLevel0 split it, and Pend plants samples already waiting at any level.
 * Most tests then call Decimate, often followed by AccountLevel0, and read back the write
 * positions, Pending counts and ring contents they left.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include <sys/stat.h>
#include "AcquisitionFixture.h"

#include "kivipp/kivipp.h"
#include "velkor/controls/DataServerCtrl.h"
#include "velkor/controls/SrvInfoLookups.h"
#include "velkor/dataserver/SharedData.h"
#include "velkor/ipc/SharedMemory.h"

namespace velkor::dataserver {
namespace {

using namespace std::chrono_literals;

class ChannelRingsTest : public AcquisitionTest {
protected:
    void SetUp() override {
        AcquisitionTest::SetUp();
        // 1000 Hz keeps module 0 below the 2 MHz rate above which Decimate leaves the rings alone
        // (see the 2.5 MHz case), so every test here decimates.
        info_->Module[0].Info.FreqADC = 1000;
    }

    // Slots 0 .. count-1 in use, of `kind`.
    void UseSlots(int count, std::int32_t kind = 0) {
        // Only the first `count` slots are in use; the fixture's SetUp already laid out the rings
        // of all 400 slots, so these need no placing.
        info_->QuantityChannel = count;
        for (int s = 0; s < count; ++s)
            info_->Chan[s].Kind = kind;
    }

    // What a module pass does to level 0 of a slot.
    void Feed(int slot, const std::vector<float>& samples) {
        Level0Write w;
        // BeginLevel0 splits the block where the level-0 ring ends: Part[0] and Part[1] take
        // Len[0] and Len[1] samples, and the first Skip samples are never written, so a block
        // longer than the ring keeps only its newest ring's worth.
        ASSERT_TRUE(BeginLevel0(ctx_, slot, static_cast<std::int32_t>(samples.size()), &w));
        std::memcpy(w.Part[0], samples.data() + w.Skip, sizeof(float) * w.Len[0]);
        std::memcpy(w.Part[1], samples.data() + w.Skip + w.Len[0], sizeof(float) * w.Len[1]);
        // The commit counts the whole block, skipped samples included, so Total grows by
        // samples.size() (300,000 after 50,000 and 250,000 in the overrun test).
        CommitLevel0(ctx_, slot, static_cast<std::int32_t>(samples.size()));
    }

    // Puts `pending` samples of `value` at level `k` of a slot, ending at `end`.
    void Pend(int slot, int k, int pending, int end, float value = 1.0f) {
        SrvPhysChan& p = info_->PhysChan[slot];
        const int size = p.SizeBufFile[k];
        for (int i = 1; i <= pending; ++i)
            Ring(slot, k)[Wrap(std::int64_t{end} - i, size)] = value;
        p.PointFile[k] = end;
        p.Pending[k] = pending;
    }
};

TEST_F(ChannelRingsTest, FilterIsSymmetricWithUnitGainAndStopsAboveTheNewNyquist) {
    const auto& h = kDecimationFilter;
    for (int i = 0; i < kDecimationTaps; ++i)
        ASSERT_EQ(h[static_cast<std::size_t>(i)],
                  h[static_cast<std::size_t>(kDecimationTaps - 1 - i)])
            << i;
    // Tap 86 is the middle of the symmetric filter, which is why the known-signals test counts 86
    // input samples of delay per level.
    EXPECT_EQ(h[86], 0.0909419507f);
    float sum = 0;
    for (float tap : h)
        sum += tap;
    EXPECT_NEAR(sum, 1.0f, 1e-7f);
    // The gain for a constant, as the decimation computes it.
    const std::vector<float> ones(kDecimationTaps, 1.0f);
    float dc = 0;
    // The gain is taken with the same dot product that Decimate's outputs are later compared to
    // bit for bit, not only with the plain sum above.
    ASSERT_EQ(ippsDotProd_32f(ones.data(), h.data(), kDecimationTaps, &dc), 0);
    EXPECT_NEAR(dc, 1.0f, 1e-7f);
    // Flat to 3 % of the input rate, at least 80 dB down from 6 % on (the new
    // Nyquist frequency is 5 %).
    for (double f = 0; f <= 0.03; f += 0.0005)
        EXPECT_NEAR(FilterGain(f), 1.0, 0.01) << f;
    // Frequencies are in cycles per input sample, and 1e-4 is the 80 dB; the gain between 0.03 and
    // 0.06 is not checked.
    for (double f = 0.06; f <= 0.5; f += 0.0005)
        EXPECT_LT(FilterGain(f), 1e-4) << f;
}

TEST_F(ChannelRingsTest, DecimatesKnownSignalsThroughAllFourLevels) {
    struct Signal {
        const char* what;
        double amplitude;
        double cycles;  // per level-0 sample; 0 for a constant
        int stopsAt;    // first level where it is gone, 5 when it passes
    };
    // A signal at f cycles per level-0 sample meets f·10^(k-1) at level k's input. So 0.01 passes
    // level 1 but meets 0.1 at level 2, inside the stop band, and is gone there.
    const std::vector<Signal> signals = {
        {"constant", 1.5, 0, 5},           {"slow sine", 1.0, 1e-5, 5},
        {"gone at level 1", 1.0, 0.1, 1},  {"gone at level 2", 1.0, 0.01, 2},
        {"gone at level 3", 1.0, 1e-3, 3}, {"gone at level 4", 1.0, 1e-4, 4},
    };
    const int slots = static_cast<int>(signals.size());
    UseSlots(slots);
    auto value = [](const Signal& s, double t) {
        return s.cycles == 0 ? s.amplitude : s.amplitude * std::sin(2 * M_PI * s.cycles * t);
    };
    constexpr int kTotal = 400'000;
    constexpr int kPass = 20'000;
    for (int at = 0; at < kTotal; at += kPass) {
        for (int s = 0; s < slots; ++s) {
            std::vector<float> block(kPass);
            for (int i = 0; i < kPass; ++i)
                block[static_cast<std::size_t>(i)] =
                    static_cast<float>(value(signals[static_cast<std::size_t>(s)], at + i));
            Feed(s, block);
        }
        Decimate(ctx_);
    }

    for (int s = 0; s < slots; ++s) {
        const Signal& sig = signals[static_cast<std::size_t>(s)];
        const SrvPhysChan& p = info_->PhysChan[s];
        std::int64_t produced = kTotal;  // samples written to the level so far
        double gain = 1;
        std::int64_t step = 1;   // level-0 samples per sample of the level
        std::int64_t delay = 0;  // level-0 index of the level's sample 0
        for (int k = 1; k < kLevels; ++k) {
            // Each output consumed ten inputs; the newest 174 to 183 wait.
            const std::int64_t consumed = produced - p.Pending[k - 1];
            ASSERT_EQ(consumed % kDecimationStep, 0) << sig.what << " level " << k;
            EXPECT_GE(p.Pending[k - 1], kDecimationMargin - kDecimationStep + 1);
            EXPECT_LE(p.Pending[k - 1], kDecimationMargin);
            // Level-k sample j is expected to equal the signal times every earlier level's gain at
            // its own input rate. It is taken at level-0 index j·step plus 86 samples of delay per
            // earlier level, each scaled by that level's step.
            gain *= FilterGain(sig.cycles * static_cast<double>(step));
            delay += 86 * step;
            step *= kDecimationStep;
            produced = consumed / kDecimationStep;
            ASSERT_GT(produced, 5) << sig.what << " level " << k;
            const int size = kLevelLength[static_cast<std::size_t>(k)];
            EXPECT_EQ(p.PointFile[k], produced % size) << sig.what << " level " << k;
            // Every sample the ring still holds, against the filtered signal
            // at the centre of the taps that made it.
            const std::int64_t held = std::min<std::int64_t>(produced, size);
            for (std::int64_t j = produced - held; j < produced; ++j) {
                const float got = Ring(s, k)[j % size];
                const double t = static_cast<double>(j * step + delay);
                if (k >= sig.stopsAt)
                    ASSERT_LT(std::fabs(got), 1e-4) << sig.what << " level " << k << " #" << j;
                else
                    ASSERT_NEAR(got, gain * value(sig, t), 2e-5 * sig.amplitude)
                        << sig.what << " level " << k << " #" << j;
            }
        }
        EXPECT_EQ(p.Pending[4], 0);
    }
}

TEST_F(ChannelRingsTest, DecimationStepsAndLimits) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int level;
        int pendingUp;     // one level up: the new samples, decimated further when enough
        int pendingAfter;  // at `level`
        int writeAfter;    // one level up
    };
    // Expected counts follow outputs = (pending − 183 + 9) / 10 and pending after = pending −
    // 10·outputs. So 184 gives 1 output and leaves 174, and 1000 gives 82 and leaves 180. Those 82
    // are fewer than 184, so level 1 keeps them all pending.
    const std::vector<Case> cases = {
        {"183 pending wait", [&] { Pend(0, 0, 183, 500); }, 0, 0, 183, 0},
        {"184 pending give one", [&] { Pend(0, 0, 184, 500); }, 0, 1, 174, 1},
        {"1000 new samples", [&] { Pend(0, 0, 1000, 1000); }, 0, 82, 180, 82},
        {"pending across the ring's end", [&] { Pend(0, 0, 1000, 300); }, 0, 82, 180, 82},
        {"write wraps at the next level",
         [&] {
             Pend(0, 0, 194, 194);
             // 194 pending give (194 − 183 + 9)/10 = 2 outputs, written at 29,999 and 0, which
             // leaves level 1's write position at 1.
             info_->PhysChan[0].PointFile[1] = 29'999;
         },
         0, 2, 174, 1},
        {"level 4 keeps nothing pending", [&] { Pend(0, 3, 200, 200); }, 3, 2, 180, 2},
        {"above 2 MHz nothing is decimated",
         [&] {
             Pend(0, 0, 1000, 1000);
             info_->Module[0].Info.FreqADC = 2'500'000;
         },
         0, 0, 1000, 0},
        {"a spoiled pending count reads only the ring",
         [&] {
             Pend(0, 0, 200'000, 1000);
             // A pending count beyond the ring is read as the ring's 200,000 samples. That gives
             // 19,982 outputs and leaves 180 at level 0; the same call decimates those 19,982 on
             // into 1,980 level-2 samples, leaving 182.
             info_->PhysChan[0].Pending[0] = 1 << 30;
         },
         0, 182, 180, 19'982},
    };
    for (const Case& c : cases) {
        // Each case starts from freshly laid-out rings and reset counters, and FreqADC is set
        // again because one case raises it.
        LayOutRings();
        ResetChannelCounters(ctx_, 0);
        UseSlots(1);
        info_->Module[0].Info.FreqADC = 1000;
        c.arrange();
        Decimate(ctx_);
        const SrvPhysChan& p = info_->PhysChan[0];
        EXPECT_EQ(p.Pending[c.level], c.pendingAfter) << c.what;
        EXPECT_EQ(p.PointFile[c.level + 1], c.writeAfter) << c.what;
        // Pending one level up is only checked below level 4, which never keeps any.
        if (c.level + 1 < kLevels - 1) {
            EXPECT_EQ(p.Pending[c.level + 1], c.pendingUp) << c.what;
        }
        EXPECT_EQ(p.Pending[4], 0) << c.what;
        if (c.writeAfter > 0) {
            // The newest output equals Pend's default value of 1.0, since the filter has unit gain
            // for a constant.
            EXPECT_NEAR(Ring(0, c.level + 1)[Wrap(c.writeAfter - 1, p.SizeBufFile[c.level + 1])],
                        1.0f, 1e-6f)
                << c.what;
        }
    }
}

// Each output is the filter's dot product over its taps, to the bit as
// ippsDotProd_32f gives it, however many outputs a run makes (they are made
// several at a time) and wherever the two rings end.
TEST_F(ChannelRingsTest, EveryDecimatedSampleHasTheBitsOfItsDotProduct) {
    struct Case {
        const char* what;
        int pending;
        int end;       // level-0 write position
        int outStart;  // level-1 write position
    };
    const Case cases[] = {
        {"one output", 184, 500, 0},
        {"four outputs", 214, 500, 0},
        {"five outputs", 224, 500, 0},
        {"82 outputs", 1000, 1000, 0},
        {"pending across the ring's end", 1000, 300, 0},
        {"outputs across the next ring's end", 1000, 1000, 29'990},
        {"a whole ring", 200'000, 1234, 17},
    };
    std::mt19937 random(11);
    std::uniform_real_distribution<float> sample(-3, 3);
    const auto& taps = kDecimationFilter;
    for (const Case& c : cases) {
        LayOutRings();
        ResetChannelCounters(ctx_, 0);
        UseSlots(1);
        SrvPhysChan& p = info_->PhysChan[0];
        std::vector<float> in(static_cast<std::size_t>(c.pending));
        for (float& v : in)
            v = sample(random);
        for (int i = 0; i < c.pending; ++i)
            Ring(0, 0)[Wrap(std::int64_t{c.end} - c.pending + i, 200'000)] = in[i];
        p.PointFile[0] = c.end;
        p.Pending[0] = c.pending;
        p.PointFile[1] = c.outStart;
        Decimate(ctx_);
        // This is the same count Decimate makes. 214 pending give (214 − 183 + 9)/10 = 4 outputs
        // and 224 give 5; "a whole ring" gives 19,982, written from position 17 up to 19,998.
        const int outputs = (c.pending - kDecimationMargin + kDecimationStep - 1) / kDecimationStep;
        EXPECT_EQ(p.Pending[0], c.pending - outputs * kDecimationStep) << c.what;
        EXPECT_EQ(p.PointFile[1], (c.outStart + outputs) % 30'000) << c.what;
        for (int n = 0; n < outputs; ++n) {
            float want = 0;
            ASSERT_EQ(ippsDotProd_32f(in.data() + n * kDecimationStep, taps.data(), kDecimationTaps,
                                      &want),
                      0);
            const float got = Ring(0, 1)[(c.outStart + n) % 30'000];
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
                << c.what << ", output " << n;
        }
    }
}

TEST_F(ChannelRingsTest, RingsArePlacedEndToEndOnceAndUnplacedOnesJoinLater) {
    for (int s : {0, 1, 399})
        for (int k = 0; k < kLevels; ++k) {
            // Slot s's five rings lie at s·kSlotFloats plus each level's offset, and each has its
            // level's length.
            EXPECT_EQ(info_->PhysChan[s].Base[k], s * kSlotFloats + kLevelOffset[k]);
            EXPECT_EQ(info_->PhysChan[s].SizeBufFile[k], kLevelLength[k]);
        }
    // Slot 399's 5,000-float level-4 ring ends exactly at float 100,000,000, which is the end of
    // the 400 MB block.
    EXPECT_EQ(std::int64_t{info_->PhysChan[399].Base[4]} + 5000, 100'000'000);

    for (int& base : info_->PhysChan[7].Base)
        base = -1;
    info_->PhysChan[3].PointFile[0] = 1234;
    // The second argument 1 leaves unplaced rings unplaced, while 0 below places them.
    AllocateChannelRings(ctx_, 1);  // placed already: nothing happens
    EXPECT_EQ(info_->PhysChan[7].Base[0], -1);

    // Slot 7's area was in use and holds old samples; slot 3's must stay.
    std::fill_n(data_ + 7 * kSlotFloats, kSlotFloats, 5.0f);
    ctx_.AreaClean[7] = false;
    data_[3 * kSlotFloats + 10] = 9.0f;
    ctx_.AreaClean[3] = false;
    // Slot 7 gets its own area and, because that area is not clean, the area is zeroed. Slot 3 was
    // placed already, so its samples and write position stay even though its area is marked not
    // clean too.
    AllocateChannelRings(ctx_, 0);
    for (int k = 0; k < kLevels; ++k)
        EXPECT_EQ(info_->PhysChan[7].Base[k], 7 * kSlotFloats + kLevelOffset[k]);
    EXPECT_EQ(std::count(data_ + 7 * kSlotFloats, data_ + 8 * kSlotFloats, 0.0f), kSlotFloats);
    EXPECT_EQ(data_[3 * kSlotFloats + 10], 9.0f);
    EXPECT_EQ(info_->PhysChan[3].PointFile[0], 1234);
}

TEST_F(ChannelRingsTest, OverrunsAreCountedAndReportedAtMostEveryTenSeconds) {
    UseSlots(1);
    auto pass = [&](int samples) {
        std::vector<float> block(static_cast<std::size_t>(samples));
        std::iota(block.begin(), block.end(), 0.0f);
        Feed(0, block);
        Decimate(ctx_);
        AccountLevel0(ctx_);
    };
    pass(50'000);  // a quarter of the ring: fine
    EXPECT_EQ(info_->PhysChan[0].Spare[0], 0);
    const std::int32_t before = info_->PhysChan[0].PointFile[0];
    // 250,000 samples exceed the 200,000-sample ring, so the block's first 50,000 are skipped; the
    // iota values below show which ones remain.
    pass(250'000);  // more than the ring: only the newest ring's worth stays
    EXPECT_EQ(info_->PhysChan[0].PointFile[0], (before + 250'000) % 200'000);
    for (int i = 50'000; i < 250'000; i += 997)
        ASSERT_EQ(Ring(0, 0)[(before + i) % 200'000], static_cast<float>(i)) << i;
    EXPECT_EQ(info_->PhysChan[0].Total, 300'000);
    pass(150'000);
    // There are two overruns so far but only one report, because the second came within ten
    // seconds of the first on the virtual clock.
    EXPECT_EQ(info_->PhysChan[0].Spare[0], 2);
    EXPECT_EQ(Logged("level 0 overran"), 1);
    // Eleven virtual seconds later the next overrun is reported, counting the two since the last
    // report and naming the only slot, 0, as channel 1.
    clock_.Advance(11s);
    pass(150'000);
    EXPECT_EQ(info_->PhysChan[0].Spare[0], 3);
    ASSERT_EQ(Logged("level 0 overran"), 2);
    EXPECT_NE(LogTexts().back().find("overran 2 times, last on channel 1"), std::string::npos)
        << LogTexts().back();
    EXPECT_EQ(log_.back().Category, kCategoryLimit);
}

TEST_F(ChannelRingsTest, SpoiledRingRecordsAreNeverFollowedOutOfTheMemory) {
    UseSlots(2);
    // Each spoiled record must be skipped: slot 0's level-1 base is not a ring start and its write
    // position is negative, and slot 1's level-0 length reaches past the memory.
    info_->PhysChan[0].Base[1] = 12345;  // not where a ring can be
    info_->PhysChan[0].Pending[0] = 5000;
    info_->PhysChan[0].PointFile[0] = -7;
    info_->PhysChan[1].SizeBufFile[0] = 1 << 30;  // longer than the memory
    info_->PhysChan[1].Pending[0] = 5000;
    Decimate(ctx_);
    AccountLevel0(ctx_);
    EXPECT_EQ(info_->PhysChan[0].Pending[0], 5000);  // left alone
    float out[16];
    // ReadLatest returns how many samples it gave: none for slot 1's spoiled length, and none for
    // slot 400, which is past the last slot.
    EXPECT_EQ(ReadLatest(*info_, data_, kSharedDataFloats, 1, 0, 16, out), 0);
    EXPECT_EQ(ReadLatest(*info_, data_, kSharedDataFloats, 400, 0, 16, out), 0);
    info_->PhysChan[0].PointFile[2] = 1 << 30;
    // A write position past level 2's ring still yields all 16 samples, so only the ring's own
    // bounds decide what is read.
    EXPECT_EQ(ReadLatest(*info_, data_, kSharedDataFloats, 0, 2, 16, out), 16);
}

TEST_F(ChannelRingsTest, ClientWrittenChannelKeepsEveryLevelInStep) {
    UseSlots(1, 2);  // a client's virtual channel
    constexpr int kWritten = 1000;
    std::int32_t lastWrite[kLevels] = {};
    for (int pass = 0; pass < 60; ++pass) {
        // The client writes after the samples counted so far and says so.
        SrvPhysChan& p = info_->PhysChan[0];
        // The client writes starting at Total, which is where level 0's write position stands, and
        // then reports its count in ClientWritten.
        for (int i = 0; i < kWritten; ++i)
            Ring(0, 0)[(p.Total + i) % 200'000] = 2.0f;
        p.ClientWritten = kWritten;
        AlignVirtualLevels(ctx_);
        for (int k = 0; pass > 0 && k < 3; ++k) {
            // AlignVirtualLevels advances level 0 by the client's 1,000 samples, while levels 1
            // and 2 stay where the last Decimate left them.
            ASSERT_EQ(p.PointFile[k], (lastWrite[k] + (k == 0 ? kWritten : 0)) % p.SizeBufFile[k])
                << "pass " << pass << " level " << k;
        }
        Decimate(ctx_);
        AccountLevel0(ctx_);
        std::copy(p.PointFile, p.PointFile + kLevels, lastWrite);
    }
    const SrvPhysChan& p = info_->PhysChan[0];
    EXPECT_EQ(p.Total, 60 * kWritten);
    EXPECT_EQ(p.ClientWritten, 0);
    EXPECT_EQ(p.ClientFlag, 0);
    // Every level-0 sample is either consumed, ten per level-1 sample, or still pending. Level 1
    // stays well under its 30,000-sample ring here, so no modulus is needed.
    EXPECT_EQ(std::int64_t{p.PointFile[1]} * 10 + p.Pending[0], p.Total);
    EXPECT_EQ(std::int64_t{p.PointFile[2]} * 10 + p.Pending[1], p.PointFile[1]);
    // A constant 2.0 through a unit-gain filter stays 2.0 in every level-1 sample.
    for (int j = 0; j < p.PointFile[1]; ++j)
        ASSERT_NEAR(Ring(0, 1)[j], 2.0f, 1e-5f) << j;
}

TEST_F(ChannelRingsTest, SharedRingsArePrivateAndShownToClients) {
    EXPECT_EQ(CSharedData::AvailableBytes("/no/such/folder"), -1);
    // The object needs the whole of kBytes in the shared-memory folder, so the test is skipped
    // rather than failed when there is less.
    if (CSharedData::AvailableBytes(CSharedData::kSharedMemoryFolder) <
        static_cast<std::int64_t>(CSharedData::kBytes))
        GTEST_SKIP() << CSharedData::kSharedMemoryFolder << " is too small for the rings";
    CSharedData::Failure failure = CSharedData::Failure::Map;
    std::string error;
    auto server = CSharedData::Create(&failure, &error);
    ASSERT_NE(server, nullptr) << error;
    EXPECT_EQ(failure, CSharedData::Failure::None);
    EXPECT_EQ(server->Count(), kSharedDataFloats);
    struct stat st {};
    const std::string file = std::string(CSharedData::kSharedMemoryFolder) +
                             ipc::SharedMemoryName(controls::kSharedDataName);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(CSharedData::kBytes));
    // st_blocks counts 512-byte units, so less than 1 MiB allocated shows that pages are taken
    // only as they are written.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);  // nothing written, nothing taken

    server->Floats()[kSharedDataFloats - 1] = 4.5f;
    // A client maps the rings its server's block names, once it names them.
    auto block = std::make_unique<SrvInfo>();
    bool pending = false;
    // Before Publish the block names no rings, so Open fails with `pending` set.
    EXPECT_EQ(CSharedData::Open(*block, &error, &pending), nullptr);
    EXPECT_TRUE(pending) << error;
    server->Publish(*block);
    auto client = CSharedData::Open(*block, &error, &pending);
    ASSERT_NE(client, nullptr) << error;
    EXPECT_FALSE(pending);
    EXPECT_TRUE(client->Serves(*block));
    EXPECT_EQ(client->Floats()[kSharedDataFloats - 1], 4.5f);
    server->Unlink();
    EXPECT_EQ(CSharedData::Open(*block, &error), nullptr);

    // Another object under the name is not the rings the block names.
    CSharedData::Failure again = CSharedData::Failure::None;
    auto other = CSharedData::Create(&again, &error);
    ASSERT_NE(other, nullptr) << error;
    // Open checks that the object under the name is the one the block names, so a new object under
    // the same name is refused and is not reported as pending.
    EXPECT_EQ(CSharedData::Open(*block, &error, &pending), nullptr);
    EXPECT_FALSE(pending);
    EXPECT_NE(error.find("is not the object the running data server made"), std::string::npos)
        << error;
    other->Publish(*block);
    EXPECT_FALSE(client->Serves(*block)) << "the block names other rings now";
    other->Unlink();
}

}  // namespace
}  // namespace velkor::dataserver
