/*
 * Tests summarize and quantiles on double columns, where NaN stands for a missing value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/column_stats.hpp"

using ov::kernels::quantiles;
using ov::kernels::summarize;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(Summarize, SkipsMissingValues) {
    std::vector<double> v{1.0, kNaN, 2.0, 3.0, kNaN, 4.0};
    auto s = summarize(v);
    EXPECT_EQ(s.count, 4u);
    EXPECT_EQ(s.missing, 2u);
    EXPECT_DOUBLE_EQ(s.mean, 2.5);
    // The values 1 to 4 have mean 2.5 and sample variance 5/3, so the std is about 1.29099.
    EXPECT_NEAR(s.std, 1.2909944487358056, 1e-12);  // pandas' std (ddof 1)
    EXPECT_DOUBLE_EQ(s.min, 1.0);
    EXPECT_DOUBLE_EQ(s.max, 4.0);
}

TEST(Summarize, EmptyAndSingleValue) {
    std::vector<double> none{kNaN, kNaN};
    auto s = summarize(none);
    EXPECT_EQ(s.count, 0u);
    EXPECT_TRUE(std::isnan(s.mean));
    EXPECT_TRUE(std::isnan(s.min));
    auto one = summarize(std::vector<double>{7.0});
    EXPECT_DOUBLE_EQ(one.mean, 7.0);
    // With one value, ddof 1 divides by n - 1 = 0, so the std is NaN.
    EXPECT_TRUE(std::isnan(one.std));
}

TEST(Summarize, LargeOffsetKeepsPrecision) {
    std::vector<double> v{1e9 + 4, 1e9 + 7, 1e9 + 13, 1e9 + 16};
    // The deviations from the mean 1e9 + 10 are -6, -3, 3 and 6. Their squares sum to 90, and 90/3
    // = 30, so the large shared offset must not swamp the small spread.
    EXPECT_NEAR(summarize(v).std, std::sqrt(30.0), 1e-6);
}

TEST(Quantiles, LinearInterpolationLikeNumpy) {
    std::vector<double> v{4.0, kNaN, 1.0, 3.0, 2.0};
    std::vector<double> qs{0.0, 0.25, 0.5, 0.75, 1.0, 0.1};
    auto q = quantiles(v, qs);
    // numpy.nanquantile([1, 2, 3, 4], [0, .25, .5, .75, 1, .1])
    std::vector<double> expected{1.0, 1.75, 2.5, 3.25, 4.0, 1.3};
    // Linear interpolation at position q * (n - 1). For q = 0.1 that is 0.3 of the way from 1 to
    // 2, which gives 1.3.
    for (size_t i = 0; i < qs.size(); ++i) EXPECT_NEAR(q[i], expected[i], 1e-12);
    auto empty = quantiles(std::vector<double>{kNaN}, qs);
    // A column with no present values gives NaN quantiles.
    EXPECT_TRUE(std::isnan(empty[2]));
}
