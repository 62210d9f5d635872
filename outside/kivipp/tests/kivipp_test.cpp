#include "kivipp/kivipp.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(KivIpp, InitSucceedsRepeatedly) {
    EXPECT_EQ(ippInit(), ippStsNoErr);
    EXPECT_EQ(ippInit(), ippStsNoErr);
}

TEST(KivIpp, BadArgumentsLeaveOutputsUntouched) {
    float src[3] = {1, 2, 3};
    float out = 42.f;
    float dev = 43.f;
    struct Case {
        const char* what;
        IppStatus got;
        IppStatus want;
    };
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
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(out, 42.f);
    EXPECT_EQ(dev, 43.f);
    EXPECT_EQ(src[0], 1.f);
    EXPECT_STRNE(ippGetStatusString(ippStsSizeErr), ippGetStatusString(ippStsNullPtrErr));
}

TEST(KivIpp, MeanAndDeviationOfKnownSeries) {
    struct Case {
        std::vector<float> series;
        float mean;
        float stdDev;  // divisor n - 1
    };
    const Case cases[] = {
        {{5.f}, 5.f, 0.f},
        {{2, 4, 4, 4, 5, 5, 7, 9}, 5.f, 2.13808994f},
        {{-1.5f, 1.5f}, 0.f, 2.12132034f},
        {{1e8f, 1.f, -1e8f}, 1.f / 3, 1e8f},
    };
    for (const auto& c : cases) {
        float mean = 0, dev = 0;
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
    struct Case {
        int len;
        double centre;
        double spread;
    };
    const Case cases[] = {
        {1, 3.0, 1.0},     {2, 0.0, 1.0},         {7, -40.0, 0.5},      {1000, 0.0, 1e3},
        {4099, 1e6, 0.25}, {259200, 250.0, 80.0}, {259201, -1e4, 1e-2},
    };
    std::mt19937 random(20240611);
    for (const auto& c : cases) {
        std::normal_distribution<float> dist(static_cast<float>(c.centre),
                                             static_cast<float>(c.spread));
        std::vector<float> v(static_cast<std::size_t>(c.len));
        for (auto& x : v)
            x = dist(random);

        double mean = 0;
        for (float x : v)
            mean += x;
        mean /= c.len;
        double squares = 0;
        for (float x : v)
            squares += (x - mean) * (x - mean);
        const double stdDev = c.len > 1 ? std::sqrt(squares / (c.len - 1)) : 0.0;

        float gotMean = 0, gotDev = 0;
        ASSERT_EQ(ippsMeanStdDev_32f(v.data(), c.len, &gotMean, &gotDev, ippAlgHintNone), 0);
        EXPECT_FLOAT_EQ(gotMean, static_cast<float>(mean)) << c.len;
        EXPECT_FLOAT_EQ(gotDev, static_cast<float>(stdDev)) << c.len;
        // The hint never changes a figure.
        float fastMean = 0, fastDev = 0;
        ASSERT_EQ(ippsMeanStdDev_32f(v.data(), c.len, &fastMean, &fastDev, ippAlgHintFast), 0);
        EXPECT_EQ(fastMean, gotMean);
        EXPECT_EQ(fastDev, gotDev);
    }
}

TEST(KivIpp, MeanOfALongSeriesKeepsItsPrecision) {
    // 10 million samples of 0.1f: a float accumulator would drift far off.
    std::vector<float> v(10'000'000, 0.1f);
    float mean = 0;
    ASSERT_EQ(ippsMean_32f(v.data(), int(v.size()), &mean, ippAlgHintFast), 0);
    EXPECT_FLOAT_EQ(mean, 0.1f);
}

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
    EXPECT_EQ(copy[1], 0.f);
    EXPECT_EQ(copy[10], 9.f);
}

}  // namespace
