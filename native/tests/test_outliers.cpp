/*
 * Tests with_band, which builds OutlierStats from a column's mean, std and median, a detection
 * rule and two quartiles, and flag_outliers, which lists the rows outside the band. drop_rows and
 * live_rows keep an alive mask across several columns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/outliers.hpp"

using namespace ov::kernels;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Rows = std::vector<std::int64_t>;
}

TEST(WithBand, InterQuartileBand) {
    // 1, 2, gap, 3, 4, 100: quartiles of the values 2 and 4
    std::vector<double> v{1, 2, kNaN, 3, 4, 100};
    // With quartiles 2 and 4, the IQR is 2, and 1.5 IQR on each side gives the band -1 to 7. Only
    // row 5, holding 100, lies outside.
    auto s = with_band(22.0, 43.6, 3.0, Detection::iqr, 2.0, 4.0);
    EXPECT_EQ(s.mean, 22.0);
    EXPECT_EQ(s.median, 3.0);
    ASSERT_TRUE(s.has_band);
    EXPECT_DOUBLE_EQ(s.lower, -1.0);
    EXPECT_DOUBLE_EQ(s.upper, 7.0);
    EXPECT_EQ(flag_outliers(v, s), (Rows{5}));
}

TEST(WithBand, FactorBand) {
    // nineteen times 10 and once 100: mean 14.5, sample standard deviation sqrt(405)
    std::vector<double> v(19, 10.0);
    v.push_back(100.0);
    // 3 * sqrt(405) is about 60.374, so the band is 14.5 ± 60.374.
    auto s = with_band(14.5, std::sqrt(405.0), 10.0, Detection::factor, kNaN, kNaN);
    EXPECT_NEAR(s.lower, -45.874, 1e-3);
    EXPECT_NEAR(s.upper, 74.874, 1e-3);
    EXPECT_EQ(flag_outliers(v, s), (Rows{19}));
}

TEST(WithBand, ZScoreWithoutBand) {
    std::vector<double> v(19, 10.0);
    v.push_back(100.0);
    auto s = with_band(14.5, std::sqrt(405.0), 10.0, Detection::none, 1.0, 2.0);
    EXPECT_FALSE(s.has_band);
    EXPECT_TRUE(std::isnan(s.lower) && std::isnan(s.upper));
    // Without a band, rows are flagged by z-score: (100 - 14.5) / sqrt(405) is about 4.249.
    // effective_band gives the matching band of mean ± 3 std.
    EXPECT_EQ(flag_outliers(v, s), (Rows{19}));  // z about 4.249
    auto band = effective_band(s);
    EXPECT_DOUBLE_EQ(band.lower, s.mean - 3.0 * s.std);
    EXPECT_DOUBLE_EQ(band.upper, s.mean + 3.0 * s.std);
}

TEST(WithBand, ConstantSingleAndEmptyColumns) {
    auto constant = with_band(5.0, 0.0, 5.0, Detection::factor, kNaN, kNaN);
    // A zero std collapses the band to [5, 5], so 6 and 4 are flagged.
    EXPECT_EQ(constant.lower, 5.0);
    EXPECT_EQ(constant.upper, 5.0);
    std::vector<double> later{5, 6, kNaN, 4};
    EXPECT_EQ(flag_outliers(later, constant), (Rows{1, 3}));
    auto constant_z = with_band(5.0, 0.0, 5.0, Detection::none, kNaN, kNaN);
    EXPECT_EQ(flag_outliers(later, constant_z), (Rows{1, 3}));  // infinite z; 0/0 is not flagged

    auto single = with_band(7.0, kNaN, 7.0, Detection::factor, kNaN, kNaN);
    // A NaN std gives NaN bounds, and nothing is flagged.
    EXPECT_TRUE(std::isnan(single.lower));
    EXPECT_TRUE(flag_outliers(std::vector<double>{-1e9, 1e9}, single).empty());

    auto empty = with_band(kNaN, kNaN, kNaN, Detection::iqr, kNaN, kNaN);
    // has_band stays true, but NaN bounds flag nothing.
    EXPECT_TRUE(empty.has_band);
    EXPECT_TRUE(std::isnan(empty.lower) && std::isnan(empty.upper));
    EXPECT_TRUE(flag_outliers(std::vector<double>{-1e9, 1e9}, empty).empty());
}

TEST(FlagOutliers, BoundsAreInsideAndGapsNeverFlagged) {
    OutlierStats s;
    s.has_band = true;
    s.lower = -1.0;
    s.upper = 7.0;
    std::vector<double> v{-1.0, 7.0, -1.0001, 7.0001, kNaN};
    // The bounds themselves are inside; only -1.0001 and 7.0001 are flagged.
    EXPECT_EQ(flag_outliers(v, s), (Rows{2, 3}));
    s.upper = kNaN;  // a missing bound flags nothing on its side
    EXPECT_EQ(flag_outliers(v, s), (Rows{2}));
}

TEST(FlagOutliers, AliveMaskAcrossColumns) {
    std::vector<std::uint8_t> alive(5, 1);
    OutlierStats s;
    s.has_band = true;
    s.lower = 0.0;
    s.upper = 10.0;
    std::vector<double> a{1, 50, 2, 3, 4}, b{-5, -5, 1, 2, 99};
    auto in_a = flag_outliers(a, s, alive);
    drop_rows(alive, in_a);
    // Rows cleared in the alive mask are skipped, so b flags rows 0 and 4 but not row 1, which a
    // already removed.
    EXPECT_EQ(flag_outliers(b, s, alive), (Rows{0, 4}));  // row 1 already gone
    drop_rows(alive, flag_outliers(b, s, alive));
    EXPECT_EQ(live_rows(alive), (Rows{2, 3}));
    // A row past the mask gives out_of_range; a mask of the wrong length gives invalid_argument.
    EXPECT_THROW(drop_rows(alive, Rows{7}), std::out_of_range);
    EXPECT_THROW(flag_outliers(a, s, std::vector<std::uint8_t>{1}), std::invalid_argument);
}
