/*
 * Checks DecimateSeries, which folds a series into at most `width` pixel columns, each holding the
 * min, max, first and last of its samples. The first case rebuilds each column's sample range on
 * its own, using the rule that sample i belongs to column i*width/n, and compares the result field
 * by field. The other cases check three things: NaN and infinite samples are gaps left out of min
 * and max, a column of only gaps has no finite value, and a series shorter than the width keeps
 * one column per sample.
 */
#include "serviceapp/widgets/GraphDecimation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace {

using serviceapp::DecimateSeries;
using serviceapp::GraphColumn;
using serviceapp::HasFinite;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(GraphDecimation, EveryColumnKeepsTheMinimumAndMaximumOfItsSamples) {
    // A fixed seed makes the data, and any failure, repeat exactly.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 10.0f);
    std::vector<float> samples(259'200);
    for (auto& s : samples)
        s = noise(random);
    samples[123'457] = 1000.0f;  // one spike among a day of samples
    samples[200'001] = -1000.0f;
    // 259200 samples split as 259200/1920 = 135 per column exactly. Widths 997 and 1000 do not
    // divide the count, so their columns hold unequal numbers of samples; width 1 puts everything
    // in one column.
    for (std::int32_t width : {1, 997, 1000, 1920}) {
        const auto columns = DecimateSeries(samples, width);
        ASSERT_EQ(columns.size(), static_cast<std::size_t>(width));
        std::size_t begin = 0;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            std::size_t end = begin;
            // Grows the range while sample `end` still maps to column c. The product is taken in
            // 64 bits so end*width cannot overflow. With width 1000, samples 0 to 259 satisfy
            // end*1000/259200 == 0, so column 0 holds 260 samples.
            while (end < samples.size() && static_cast<std::uint64_t>(end) *
                                                   static_cast<std::uint64_t>(width) /
                                                   samples.size() ==
                                               c)
                ++end;
            const auto [lo, hi] =
                std::minmax_element(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                                    samples.begin() + static_cast<std::ptrdiff_t>(end));
            EXPECT_EQ(columns[c].column, static_cast<std::int32_t>(c));
            EXPECT_EQ(columns[c].min, *lo);
            EXPECT_EQ(columns[c].max, *hi);
            EXPECT_EQ(columns[c].first, samples[begin]);
            // Each column holds at least one sample here, since there are more samples than
            // columns, so end - 1 stays inside the range.
            EXPECT_EQ(columns[c].last, samples[end - 1]);
            begin = end;
        }
        // The ranges together cover every sample once, with no holes or overlaps.
        EXPECT_EQ(begin, samples.size());
        // The single +1000 spike must survive as the maximum of some column.
        const auto top = std::max_element(columns.begin(), columns.end(),
                                          [](auto& a, auto& b) { return a.max < b.max; });
        EXPECT_EQ(top->max, 1000.0f);
    }
}

TEST(GraphDecimation, GapsAreLeftOutOfMinAndMaxAndBreakTheJoins) {
    // 8 samples on 4 columns, two per column.
    const std::vector<float> samples{1, 2, kNaN, kNaN, 5, kNaN, 7, 8};
    // Sample i goes to column i*4/8, so the columns hold {1,2}, {NaN,NaN}, {5,NaN} and {7,8}.
    const auto columns = DecimateSeries(samples, 4);
    ASSERT_EQ(columns.size(), 4u);
    EXPECT_TRUE(HasFinite(columns[0]));
    EXPECT_FALSE(HasFinite(columns[1]));  // a column of gaps draws nothing
    EXPECT_TRUE(HasFinite(columns[2]));
    // Column 2's NaN is skipped for min and max, which leaves 5 for both.
    EXPECT_EQ(columns[2].min, 5);
    EXPECT_EQ(columns[2].max, 5);
    EXPECT_TRUE(std::isnan(columns[2].last));  // so column 2 is not joined to column 3
    EXPECT_EQ(columns[3].first, 7);
}

TEST(GraphDecimation, FewerSamplesThanColumnsKeepsEverySample) {
    const std::vector<float> samples{3, kNaN, 4};
    const auto columns = DecimateSeries(samples, 100);
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0].column, 0);
    // With 3 samples and width 100, sample i lands in column i*100/3, which gives columns 0, 33
    // and 66.
    EXPECT_EQ(columns[1].column, 33);
    EXPECT_EQ(columns[2].column, 66);
    EXPECT_EQ(columns[2].max, 4);
    // Both an empty series and a zero width produce no columns.
    EXPECT_TRUE(DecimateSeries({}, 100).empty());
    EXPECT_TRUE(DecimateSeries(samples, 0).empty());
}

TEST(GraphDecimation, InfiniteSamplesAreGapsToo) {
    const std::vector<float> samples{std::numeric_limits<float>::infinity(), 1, -INFINITY};
    // Both infinities are skipped, so 1 is the only value left for min and max.
    const auto columns = DecimateSeries(samples, 1);
    ASSERT_EQ(columns.size(), 1u);
    EXPECT_EQ(columns[0].min, 1);
    EXPECT_EQ(columns[0].max, 1);
}

}  // namespace
