#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernels/group_fill.hpp"

using ov::kernels::group_modes;
using ov::kernels::plan_group_fill;

TEST(GroupModes, SmallestOfMostFrequentPerGroup) {
    // group 0: values 3, 1, 3, 1 -> tie, smallest code 1; group 1: 2, 2, 0 -> 2;
    // group 2: only missing values -> -1; rows without a group are skipped.
    std::vector<std::int64_t> groups{0, 0, 1, 0, 1, 0, 2, -1, -1, 1};
    std::vector<std::int64_t> values{3, 1, 2, 3, 2, 1, -1, 0, 0, 0};
    auto modes = group_modes(groups, values, 4);
    EXPECT_EQ(modes, (std::vector<std::int64_t>{1, 2, -1, -1}));
}

TEST(GroupModes, ManyDistinctValuesGiveTheSameAnswer) {
    // Codes this far apart take the sorting path instead of one counter per pair.
    std::vector<std::int64_t> groups{0, 0, 0, 1, 1, 1, 1};
    std::vector<std::int64_t> values{900000, 5, 900000, 7, 900000, 900001, 7};
    EXPECT_EQ(group_modes(groups, values, 3), (std::vector<std::int64_t>{900000, 7, -1}));
    std::vector<std::int64_t> tie_values{900000, 5, 5, 900001, 900000, 900000, 900001};
    EXPECT_EQ(group_modes(groups, tie_values, 2), (std::vector<std::int64_t>{5, 900000}));
}

TEST(GroupModes, RejectsBadInput) {
    std::vector<std::int64_t> groups{0, 5}, values{1, 1}, shorter{1};
    EXPECT_THROW(group_modes(groups, values, 2), std::out_of_range);
    EXPECT_THROW(group_modes(groups, shorter, 6), std::invalid_argument);
}

TEST(PlanGroupFill, GroupSlotFallbackAndKeptGaps) {
    // Slots 0 and 1 are groups, slot 2 the overall value; slot 1 has no value.
    std::vector<std::int64_t> group_slot{0, 0, 1, -1, -1, -1, 0};
    std::vector<std::uint8_t> group_missing{0, 0, 0, 0, 1, 1, 0};
    std::vector<std::uint8_t> value_missing{1, 0, 1, 1, 1, 0, 1};
    std::vector<std::uint8_t> has_value{1, 0, 1};
    auto plan = plan_group_fill(group_slot, group_missing, value_missing, has_value, 2);
    // row 2: group without value keeps its gap; row 3: unseen group keeps its gap.
    EXPECT_EQ(plan.rows, (std::vector<std::int64_t>{0, 4, 6}));
    EXPECT_EQ(plan.slots, (std::vector<std::int64_t>{0, 2, 0}));

    auto no_fallback = plan_group_fill(group_slot, group_missing, value_missing, has_value, -1);
    EXPECT_EQ(no_fallback.rows, (std::vector<std::int64_t>{0, 6}));
}

TEST(PlanGroupFill, RejectsMismatchedLengthsAndSlots) {
    std::vector<std::int64_t> group_slot{0, 3};
    std::vector<std::uint8_t> flags{1, 1}, one{1}, has_value{1, 1};
    EXPECT_THROW(plan_group_fill(group_slot, one, flags, has_value, -1), std::invalid_argument);
    EXPECT_THROW(plan_group_fill(group_slot, flags, flags, has_value, -1), std::out_of_range);
    EXPECT_THROW(plan_group_fill(group_slot, flags, flags, has_value, 2), std::out_of_range);
}
