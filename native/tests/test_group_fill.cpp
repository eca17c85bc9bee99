/*
 * Tests group_modes, plan_group_fill, group_stat, column_median and column_extreme. These compute
 * per-group and whole-column statistics from codes and values, where -1 codes, NaN values and 0/1
 * flags mark gaps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/group_fill.hpp"

using ov::kernels::group_modes;
using ov::kernels::plan_group_fill;

TEST(GroupModes, SmallestOfMostFrequentPerGroup) {
    // group 0: values 3, 1, 3, 1 -> tie, smallest code 1; group 1: 2, 2, 0 -> 2;
    // group 2: only missing values -> -1; rows without a group are skipped.
    std::vector<std::int64_t> groups{0, 0, 1, 0, 1, 0, 2, -1, -1, 1};
    std::vector<std::int64_t> values{3, 1, 2, 3, 2, 1, -1, 0, 0, 0};
    // The last argument is the number of groups. Group 3 has no rows, so its mode is -1.
    auto modes = group_modes(groups, values, 4);
    EXPECT_EQ(modes, (std::vector<std::int64_t>{1, 2, -1, -1}));
}

TEST(GroupModes, ManyDistinctValuesGiveTheSameAnswer) {
    // Codes this far apart take the sorting path instead of one counter per pair.
    std::vector<std::int64_t> groups{0, 0, 0, 1, 1, 1, 1};
    std::vector<std::int64_t> values{900000, 5, 900000, 7, 900000, 900001, 7};
    // In group 0, 900000 appears twice. In group 1, 7 appears twice against single 900000 and
    // 900001. Group 2 has no rows and gets -1.
    EXPECT_EQ(group_modes(groups, values, 3), (std::vector<std::int64_t>{900000, 7, -1}));
    std::vector<std::int64_t> tie_values{900000, 5, 5, 900001, 900000, 900000, 900001};
    // Group 0: 5 appears twice. Group 1: 900001 and 900000 tie at two each, and the smaller,
    // 900000, wins.
    EXPECT_EQ(group_modes(groups, tie_values, 2), (std::vector<std::int64_t>{5, 900000}));
}

TEST(GroupModes, RejectsBadInput) {
    std::vector<std::int64_t> groups{0, 5}, values{1, 1}, shorter{1};
    // Group 5 lies past 2 groups and gives out_of_range; values shorter than groups give
    // invalid_argument.
    EXPECT_THROW(group_modes(groups, values, 2), std::out_of_range);
    EXPECT_THROW(group_modes(groups, shorter, 6), std::invalid_argument);
}

TEST(PlanGroupFill, GroupSlotFallbackAndKeptGaps) {
    // Slots 0 and 1 are groups, slot 2 the overall value; slot 1 has no value.
    std::vector<std::int64_t> group_slot{0, 0, 1, -1, -1, -1, 0};
    std::vector<std::uint8_t> group_missing{0, 0, 0, 0, 1, 1, 0};
    std::vector<std::uint8_t> value_missing{1, 0, 1, 1, 1, 0, 1};
    std::vector<std::uint8_t> has_value{1, 0, 1};
    // Trace: row 0 takes group slot 0, and rows 1 and 5 already have values. Row 4's group is
    // missing, so it takes fallback slot 2. Row 6 takes slot 0.
    auto plan = plan_group_fill(group_slot, group_missing, value_missing, has_value, 2);
    // row 2: group without value keeps its gap; row 3: unseen group keeps its gap.
    EXPECT_EQ(plan.rows, (std::vector<std::int64_t>{0, 4, 6}));
    EXPECT_EQ(plan.slots, (std::vector<std::int64_t>{0, 2, 0}));

    auto no_fallback = plan_group_fill(group_slot, group_missing, value_missing, has_value, -1);
    // With no fallback (-1), row 4 keeps its gap.
    EXPECT_EQ(no_fallback.rows, (std::vector<std::int64_t>{0, 6}));
}

TEST(PlanGroupFill, RejectsMismatchedLengthsAndSlots) {
    std::vector<std::int64_t> group_slot{0, 3};
    std::vector<std::uint8_t> flags{1, 1}, one{1}, has_value{1, 1};
    // group_missing of length 1 against two rows is a length mismatch.
    EXPECT_THROW(plan_group_fill(group_slot, one, flags, has_value, -1), std::invalid_argument);
    // Slot 3 and fallback 2 both lie past the two has_value entries; those calls throw
    // out_of_range.
    EXPECT_THROW(plan_group_fill(group_slot, flags, flags, has_value, -1), std::out_of_range);
    EXPECT_THROW(plan_group_fill(group_slot, flags, flags, has_value, 2), std::out_of_range);
}

TEST(GroupStat, EachStatisticPerGroup) {
    using ov::kernels::GroupStat;
    using ov::kernels::group_stat;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // group 0: 1, 4, 2, 3 (a gap too); group 1: 5 alone; group 2: only a gap; group 3: none.
    std::vector<std::int64_t> groups{0, 0, 1, 0, -1, 0, 2, 0};
    std::vector<double> values{1.0, 4.0, 5.0, 2.0, 100.0, nan, nan, 3.0};
    auto expect = [&](GroupStat stat, std::vector<double> want) {
        auto got = group_stat(groups, values, 4, stat);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t g = 0; g < want.size(); ++g) {
            if (std::isnan(want[g])) EXPECT_TRUE(std::isnan(got[g])) << g;
            else EXPECT_DOUBLE_EQ(got[g], want[g]) << g;
        }
    };
    expect(GroupStat::Mean, {2.5, 5.0, nan, nan});
    expect(GroupStat::Median, {2.5, 5.0, nan, nan});
    expect(GroupStat::Min, {1.0, 5.0, nan, nan});
    expect(GroupStat::Max, {4.0, 5.0, nan, nan});
    // The deviations of 1 to 4 from 2.5 square to 2.25, 2.25, 0.25 and 0.25, which sum to 5, and
    // ddof 1 divides by 3. A lone value gives NaN.
    expect(GroupStat::StdDev, {std::sqrt(5.0 / 3.0), nan, nan, nan});
}

TEST(GroupStat, CompensatedSumDiffersFromNaiveSum) {
    // 1 + 1e16 - 1e16 ... : a plain running sum loses the small terms, the compensated one
    // keeps them, as pandas' grouped mean does.
    std::vector<std::int64_t> groups(4, 0);
    std::vector<double> values{1e16, 1.0, 1.0, -1e16};
    auto mean = ov::kernels::group_stat(groups, values, 1, ov::kernels::GroupStat::Mean);
    double naive = 0.0;
    for (double v : values) naive += v;
    // 1e16 + 1 rounds back to 1e16, so the naive sum loses both ones. The exact sum is 2, and 2/4
    // = 0.5.
    EXPECT_EQ(naive / 4, 0.0);
    EXPECT_EQ(mean[0], 0.5);
}

TEST(GroupStat, RejectsBadInput) {
    std::vector<std::int64_t> groups{0, 2};
    std::vector<double> values{1.0, 2.0}, shorter{1.0};
    // Group 2 with only 2 groups throws out_of_range; a length mismatch throws invalid_argument.
    EXPECT_THROW(ov::kernels::group_stat(groups, values, 2, ov::kernels::GroupStat::Mean), std::out_of_range);
    EXPECT_THROW(ov::kernels::group_stat(groups, shorter, 3, ov::kernels::GroupStat::Mean), std::invalid_argument);
}

TEST(Median, MiddleValuesAsNumpyGivesThem) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> values;
        double value;
        std::size_t count;
    };
    // Infinities count as present values. {-inf, inf} averages to NaN with count 2. Both -0.0
    // cases must give +0.0, including the odd case whose middle value is -0.0.
    const std::vector<Case> cases{
        {{5.0, nan, 1.0, 3.0}, 3.0, 3},
        {{4.0, 1.0, nan, 2.0, 3.0}, 2.5, 4},
        {{-0.0, 7.0, -0.0, -5.0}, 0.0, 4},   // -0.0 + -0.0 summed from zero is 0.0
        {{-0.0, 7.0, -5.0}, 0.0, 3},
        {{-inf, inf, 1.0, 2.0}, 1.5, 4},
        {{-inf, inf}, nan, 2},
    };
    for (const auto& c : cases) {
        auto got = ov::kernels::column_median(c.values);
        EXPECT_EQ(got.count, c.count);
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(got.value));
        } else {
            EXPECT_EQ(got.value, c.value);
            EXPECT_FALSE(std::signbit(got.value)) << got.value;
        }
    }
    std::vector<double> none{nan, nan};
    EXPECT_EQ(ov::kernels::column_median(none).count, 0u);
    EXPECT_TRUE(std::isnan(ov::kernels::column_median(none).value));
}

TEST(ColumnExtreme, SmallestAndLargestPresentValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> values{nan, 3.0, -7.5, inf, 2.0, nan};
    EXPECT_EQ(ov::kernels::column_extreme(values, false).value, -7.5);
    EXPECT_EQ(ov::kernels::column_extreme(values, true).value, inf);
    // The count is the number of non-NaN values, infinity included.
    EXPECT_EQ(ov::kernels::column_extreme(values, true).count, 4u);
    std::vector<double> none{nan};
    EXPECT_TRUE(std::isnan(ov::kernels::column_extreme(none, false).value));
    EXPECT_EQ(ov::kernels::column_extreme(none, false).count, 0u);
}
