/*
 * Unit tests for the kivipp signal routines, called through their IPP-style C interface. They
 * cover status codes for bad arguments, mean and sample standard deviation against fixed and
 * two-pass references, and NaN propagation. They also cover element-wise arithmetic and conversion
 * rounding, downsampling that carries its phase across blocks, a dot product with a fixed 16-lane
 * summation order, and extremes, fills and copies. Each test builds its own buffers, and random
 * series come from fixed-seed generators, so a failure repeats on every run.
 */
#include "kivipp/kivipp.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A quiet NaN that poisons one sample in the NaN propagation test.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Initialisation must succeed again when it has already run.
TEST(KivIpp, InitSucceedsRepeatedly) {
    EXPECT_EQ(ippInit(), ippStsNoErr);
    EXPECT_EQ(ippInit(), ippStsNoErr);
}

// Every call here has a zero or negative length or a null pointer, and each must return its status
// without writing anything.
TEST(KivIpp, BadArgumentsLeaveOutputsUntouched) {
    float src[3] = {1, 2, 3};
    // The sentinels 42 and 43 reveal any result stored by a failing call.
    float out = 42.f;
    float dev = 43.f;
    struct Case {
        const char* what;
        IppStatus got;
        IppStatus want;
    };
    // All calls run while the array is built, before any check, so the sentinel checks after the
    // loop cover every case at once.
    const Case cases[] = {
        {"mean len 0", ippsMean_32f(src, 0, &out, ippAlgHintNone), ippStsSizeErr},
        {"mean len -1", ippsMean_32f(src, -1, &out, ippAlgHintNone), ippStsSizeErr},
        {"mean null src", ippsMean_32f(nullptr, 3, &out, ippAlgHintNone), ippStsNullPtrErr},
        {"mean null out", ippsMean_32f(src, 3, nullptr, ippAlgHintNone), ippStsNullPtrErr},
        {"meanstd len 0", ippsMeanStdDev_32f(src, 0, &out, &dev, ippAlgHintNone), ippStsSizeErr},
        {"meanstd len -1", ippsMeanStdDev_32f(src, -1, &out, &dev, ippAlgHintNone), ippStsSizeErr},
        {"meanstd null src", ippsMeanStdDev_32f(nullptr, 3, &out, &dev, ippAlgHintNone),
         ippStsNullPtrErr},
        {"meanstd null mean", ippsMeanStdDev_32f(src, 3, nullptr, &dev, ippAlgHintNone),
         ippStsNullPtrErr},
        {"meanstd null dev", ippsMeanStdDev_32f(src, 3, &out, nullptr, ippAlgHintNone),
         ippStsNullPtrErr},
        {"copy len 0", ippsCopy_32f(src, src, 0), ippStsSizeErr},
        {"copy null", ippsCopy_32f(nullptr, src, 3), ippStsNullPtrErr},
        {"addc len 0", ippsAddC_32f_I(1.f, src, 0), ippStsSizeErr},
        {"mulc null", ippsMulC_32f_I(2.f, nullptr, 3), ippStsNullPtrErr},
        {"subc len 0", ippsSubC_32f_I(2.f, src, 0), ippStsSizeErr},
        {"dot null", ippsDotProd_32f(src, nullptr, 3, &out), ippStsNullPtrErr},
        {"dot len 0", ippsDotProd_32f(src, src, 0, &out), ippStsSizeErr},
        {"max32f len 0", ippsMax_32f(src, 0, &out), ippStsSizeErr},
        {"min32f null out", ippsMin_32f(src, 3, nullptr), ippStsNullPtrErr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(out, 42.f);
    EXPECT_EQ(dev, 43.f);
    // src[0] is unchanged, so the in-place calls with length 0 left the buffer alone.
    EXPECT_EQ(src[0], 1.f);
    // The two statuses must map to distinct messages.
    EXPECT_STRNE(ippGetStatusString(ippStsSizeErr), ippGetStatusString(ippStsNullPtrErr));
}

TEST(KivIpp, MeanAndDeviationOfKnownSeries) {
    struct Case {
        std::vector<float> series;
        float mean;
        float stdDev;  // divisor n - 1
    };
    // The deviation uses n - 1. For {2,4,4,4,5,5,7,9} the mean is 5 and the squared deviations sum
    // to 32, so sqrt(32/7) ≈ 2.138. A lone sample gives 0. {1e8, 1, -1e8} needs the 1 to survive
    // the large terms so that the mean is 1/3.
    const Case cases[] = {
        {{5.f}, 5.f, 0.f},
        {{2, 4, 4, 4, 5, 5, 7, 9}, 5.f, 2.13808994f},
        {{-1.5f, 1.5f}, 0.f, 2.12132034f},
        {{1e8f, 1.f, -1e8f}, 1.f / 3, 1e8f},
    };
    for (const auto& c : cases) {
        float mean = 0, dev = 0;
        // The mean from Mean alone must agree with the mean that MeanStdDev reports for the same
        // series.
        ASSERT_EQ(ippsMean_32f(c.series.data(), int(c.series.size()), &mean, ippAlgHintNone), 0);
        EXPECT_FLOAT_EQ(mean, c.mean);
        ASSERT_EQ(
            ippsMeanStdDev_32f(c.series.data(), int(c.series.size()), &mean, &dev, ippAlgHintNone),
            0);
        EXPECT_FLOAT_EQ(mean, c.mean);
        EXPECT_FLOAT_EQ(dev, c.stdDev);
    }
}

// Random series against a plain two-pass reference in double: the mean, then
// the sum of squared deviations over len - 1.
TEST(KivIpp, MeanAndDeviationMatchATwoPassReference) {
    // len runs from one sample to over a quarter million. In cases such as {4099, 1e6, 0.25} the
    // spread is tiny next to the centre, which tests how well the deviation resists cancellation.
    struct Case {
        int len;
        double centre;
        double spread;
    };
    const Case cases[] = {
        {1, 3.0, 1.0},     {2, 0.0, 1.0},         {7, -40.0, 0.5},      {1000, 0.0, 1e3},
        {4099, 1e6, 0.25}, {259200, 250.0, 80.0}, {259201, -1e4, 1e-2},
    };
    // The fixed seed keeps every series the same from run to run.
    std::mt19937 random(20240611);
    for (const auto& c : cases) {
        std::normal_distribution<float> dist(static_cast<float>(c.centre),
                                             static_cast<float>(c.spread));
        std::vector<float> v(static_cast<std::size_t>(c.len));
        for (auto& x : v)
            x = dist(random);

        // The reference is built in double from the float samples.
        double mean = 0;
        for (float x : v)
            mean += x;
        mean /= c.len;
        double squares = 0;
        for (float x : v)
            squares += (x - mean) * (x - mean);
        // One sample has no n - 1 divisor, so the reference deviation is 0, as in the fixed-series
        // case.
        const double stdDev = c.len > 1 ? std::sqrt(squares / (c.len - 1)) : 0.0;

        float gotMean = 0, gotDev = 0;
        ASSERT_EQ(ippsMeanStdDev_32f(v.data(), c.len, &gotMean, &gotDev, ippAlgHintNone), 0);
        // EXPECT_FLOAT_EQ allows four units in the last place, so the routine must match this
        // double reference once it is rounded to float.
        EXPECT_FLOAT_EQ(gotMean, static_cast<float>(mean)) << c.len;
        EXPECT_FLOAT_EQ(gotDev, static_cast<float>(stdDev)) << c.len;
        // The hint never changes a figure.
        float fastMean = 0, fastDev = 0;
        ASSERT_EQ(ippsMeanStdDev_32f(v.data(), c.len, &fastMean, &fastDev, ippAlgHintFast), 0);
        // The fast results are compared with EXPECT_EQ, bit for bit.
        EXPECT_EQ(fastMean, gotMean);
        EXPECT_EQ(fastDev, gotDev);
    }
}

TEST(KivIpp, MeanOfALongSeriesKeepsItsPrecision) {
    // 10 million samples of 0.1f: a float accumulator would drift far off.
    std::vector<float> v(10'000'000, 0.1f);
    float mean = 0;
    // The series is passed with the fast hint, so that path too must accumulate closely enough for
    // the mean to round back to 0.1f.
    ASSERT_EQ(ippsMean_32f(v.data(), int(v.size()), &mean, ippAlgHintFast), 0);
    EXPECT_FLOAT_EQ(mean, 0.1f);
}

// One NaN anywhere makes both results NaN. A lone NaN sample (src + 1, length 1) still gives a NaN
// deviation, not the 0 that a single finite sample gets.
TEST(KivIpp, NaNSamplesGiveNaNResults) {
    const float src[] = {1.f, kNaN, 3.f};
    float mean = 0, dev = 0;
    ASSERT_EQ(ippsMeanStdDev_32f(src, 3, &mean, &dev, ippAlgHintNone), 0);
    EXPECT_TRUE(std::isnan(mean));
    EXPECT_TRUE(std::isnan(dev));
    ASSERT_EQ(ippsMeanStdDev_32f(src + 1, 1, &mean, &dev, ippAlgHintNone), 0);
    EXPECT_TRUE(std::isnan(dev));
}

TEST(KivIpp, ElementwiseOperations) {
    std::vector<float> v(11);
    // iota gives 0..10. Adding -5 and then doubling gives 2*(i-5), so element 0 becomes -10 and
    // element 10 becomes 10.
    std::iota(v.begin(), v.end(), 0.f);
    std::vector<float> copy(11, -1.f);
    ASSERT_EQ(ippsCopy_32f(v.data(), copy.data(), 11), 0);
    EXPECT_EQ(copy, v);
    ASSERT_EQ(ippsAddC_32f_I(-5.f, v.data(), 11), 0);
    ASSERT_EQ(ippsMulC_32f_I(2.f, v.data(), 11), 0);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(v[i], 2.f * (i - 5)) << i;
    // Overlapping copy moves like memmove.
    ASSERT_EQ(ippsCopy_32f(copy.data(), copy.data() + 1, 10), 0);
    // copy[0..9] moves to copy[1..10], so copy[1] holds the old copy[0] (0) and copy[10] the old
    // copy[9] (9). A forward element-by-element copy would spread 0 over the whole range.
    EXPECT_EQ(copy[1], 0.f);
    EXPECT_EQ(copy[10], 9.f);
}

TEST(KivIpp, IntegerSamplesConvertExactlyAndScaleWithTwoRoundings) {
    std::mt19937 random(7);
    std::vector<std::int16_t> s16(1037);
    std::vector<std::int32_t> s32(1037);
    for (std::size_t i = 0; i < s16.size(); ++i) {
        s16[i] = static_cast<std::int16_t>(random());
        s32[i] = static_cast<std::int32_t>(random());
    }
    s16[0] = -32768;
    // For the 32-bit case the reference takes raw through float(s32[i]), so INT32_MAX and 16777217
    // are rounded just as the conversion must round them.
    s32[0] = INT32_MIN;
    s32[1] = INT32_MAX;
    s32[2] = 16777217;  // the first integer a float cannot hold
    const float scale = 0.000305185094f;
    const float offset = 0.3f;
    // The same scale and offset steps run on the output of both conversions.
    for (const bool wide : {false, true}) {
        std::vector<float> out(s16.size());
        if (wide)
            ASSERT_EQ(ippsConvert_32s32f(s32.data(), out.data(), int(out.size())), 0);
        else
            ASSERT_EQ(ippsConvert_16s32f(s16.data(), out.data(), int(out.size())), 0);
        ASSERT_EQ(ippsMulC_32f_I(scale, out.data(), int(out.size())), 0);
        ASSERT_EQ(ippsSubC_32f_I(offset, out.data(), int(out.size())), 0);
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Each step rounded to float on its own: a fused multiply-subtract
            // would give another result for many of these samples.
            const double raw = wide ? double(float(s32[i])) : double(s16[i]);
            const float product = float(raw * double(scale));
            const float want = float(double(product) - double(offset));
            ASSERT_EQ(out[i], want) << i << (wide ? " 32-bit" : " 16-bit");
        }
    }
}

// The series 0..22 is fed in blocks while phase is carried between calls. The kept samples must
// equal every factor-th sample from the starting phase. For factor 3, phase 2 that is 2, 5, 8,
// ..., 20, and the second block of 7 must pick index 8 as its second element.
TEST(KivIpp, SampleDownPicksEveryNthSampleAndCarriesThePhase) {
    std::vector<std::int16_t> series(23);
    std::iota(series.begin(), series.end(), std::int16_t{0});
    struct Case {
        int factor;
        int phase;
        int block;  // the series is fed in blocks of this length
    };
    for (const Case c :
         {Case{1, 0, 23}, Case{3, 0, 10}, Case{3, 2, 7}, Case{4, 1, 5}, Case{8, 7, 9}}) {
        std::vector<std::int16_t> got;
        int phase = c.phase;
        for (int at = 0; at < 23; at += c.block) {
            // The last block is shorter: 23 in blocks of 10 gives lengths 10, 10 and 3.
            const int len = std::min(c.block, 23 - at);
            std::vector<std::int16_t> out(len);
            int n = -1;
            ASSERT_EQ(ippsSampleDown_16s(series.data() + at, len, out.data(), &n, c.factor, &phase),
                      0);
            got.insert(got.end(), out.begin(), out.begin() + n);
        }
        std::vector<std::int16_t> want;
        for (int i = c.phase; i < 23; i += c.factor)
            want.push_back(series[i]);
        EXPECT_EQ(got, want) << "factor " << c.factor << " phase " << c.phase;
    }
    std::int16_t out[4];
    int n = 0, phase = 3;
    // A phase equal to the factor (3 with 3) is a phase error, and a factor of 0 is a factor
    // error.
    EXPECT_EQ(ippsSampleDown_16s(series.data(), 4, out, &n, 3, &phase), ippStsSamplePhaseErr);
    phase = 0;
    EXPECT_EQ(ippsSampleDown_16s(series.data(), 4, out, &n, 0, &phase), ippStsSampleFactorErr);
}

TEST(KivIpp, DotProductIsTheSameForEveryLengthOrder) {
    // Lengths around the lane count; the result must not depend on the code
    // path a processor takes, so it is compared with the documented order.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1.f, 1.f);
    for (const int len : {1, 15, 16, 17, 173, 1000}) {
        std::vector<float> a(len), b(len);
        for (int i = 0; i < len; ++i) {
            a[i] = value(random);
            b[i] = value(random);
        }
        // This is the reference order. Products go into 16 lanes by index mod 16, and the lanes
        // are then folded by halves, so lane 0 ends as ((l0+l8)+(l4+l12)) plus the matching odd
        // terms. The result must equal it bit for bit.
        float lanes[16] = {};
        for (int i = 0; i < len; ++i)
            lanes[i % 16] += a[i] * b[i];
        for (int width = 8; width > 0; width /= 2)
            for (int j = 0; j < width; ++j)
                lanes[j] += lanes[j + width];
        double exact = 0;
        for (int i = 0; i < len; ++i)
            exact += double(a[i]) * b[i];
        float dot = 0;
        ASSERT_EQ(ippsDotProd_32f(a.data(), b.data(), len, &dot), 0);
        EXPECT_EQ(dot, lanes[0]) << len;
        // The result must also lie within 1e-5 of a sum taken in double.
        EXPECT_NEAR(dot, exact, 1e-5) << len;
    }
}

TEST(KivIpp, ExtremesAndFills) {
    // The extremes are the 16-bit limits at indexes 4 and 5, followed by a run of equal values,
    // and both must be found.
    std::vector<std::int16_t> s16 = {3, -7, 12, 0, -32768, 32767, 5, 5, 5,
                                     5, 5,  5,  5, 5,      5,     5, 5, 1};
    std::int16_t m16 = 0;
    ASSERT_EQ(ippsMax_16s(s16.data(), int(s16.size()), &m16), 0);
    EXPECT_EQ(m16, 32767);
    ASSERT_EQ(ippsMin_16s(s16.data(), int(s16.size()), &m16), 0);
    EXPECT_EQ(m16, -32768);
    std::vector<std::int32_t> s32(40, 9);
    // The minimum at index 39 and the maximum at index 17 both lie past the first 16 elements.
    s32[39] = INT32_MIN;
    s32[17] = 2'000'000'000;
    std::int32_t m32 = 0;
    ASSERT_EQ(ippsMax_32s(s32.data(), 40, &m32), 0);
    EXPECT_EQ(m32, 2'000'000'000);
    ASSERT_EQ(ippsMin_32s(s32.data(), 40, &m32), 0);
    EXPECT_EQ(m32, INT32_MIN);
    const float f[] = {-0.5f, 2.5f, -3.25f};
    float mf = 0;
    ASSERT_EQ(ippsMax_32f(f, 3, &mf), 0);
    EXPECT_EQ(mf, 2.5f);
    ASSERT_EQ(ippsMin_32f(f, 3, &mf), 0);
    EXPECT_EQ(mf, -3.25f);

    std::vector<std::int16_t> fill(37, 1);
    // Filling 35 elements from index 1 must leave both ends at 1, so Set writes exactly len
    // elements.
    ASSERT_EQ(ippsSet_16s(0, fill.data() + 1, 35), 0);
    EXPECT_EQ(fill.front(), 1);
    EXPECT_EQ(fill[1], 0);
    EXPECT_EQ(fill[35], 0);
    EXPECT_EQ(fill.back(), 1);
    std::vector<std::int16_t> copy(37, -1);
    ASSERT_EQ(ippsCopy_16s(s16.data(), copy.data(), int(s16.size())), 0);
    EXPECT_TRUE(std::equal(s16.begin(), s16.end(), copy.begin()));
}

}  // namespace
