// Per-group statistics and gap filling over group codes.
//
// Groups and values arrive as codes: a group code is the group's slot (0 .. n_groups-1)
// or negative for a row that belongs to no group; a value code is the rank of the value
// among the column's sorted distinct values, or negative for a missing value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ov::kernels {

// For each group, the smallest value code among its most frequent codes; -1 for a group
// that holds no value.
std::vector<std::int64_t> group_modes(std::span<const std::int64_t> groups,
                                      std::span<const std::int64_t> values, std::size_t n_groups);

// A statistic of each group's values.
enum class GroupStat { Mean, Median, Min, Max, StdDev };

// For each group, the statistic of its present values (NaN is missing), exactly as pandas'
// grouped reductions compute it: the mean sums with compensation (Kahan) in row order, the
// standard deviation (ddof 1) is the square root of Welford's running variance, a median
// of an even count is the sum of the two middle values halved. A group without values (or
// with one value, for the standard deviation) gets NaN; rows of a negative group are skipped.
std::vector<double> group_stat(std::span<const std::int64_t> groups, std::span<const double> values,
                               std::size_t n_groups, GroupStat stat);

// A statistic of a column's present values (NaN is missing) and how many there are; the
// value is NaN when there is none.
struct ColumnStat {
    double value;
    std::size_t count;
};

// The median as numpy's median gives it: the middle value, or the two middle values summed
// from zero and halved (so -0.0 comes out as 0.0).
ColumnStat column_median(std::span<const double> values);

// The smallest or largest value.
ColumnStat column_extreme(std::span<const double> values, bool largest);

// The gaps of one column to fill and, for each, the slot of the value that fills it.
struct GapFill {
    std::vector<std::int64_t> rows;   // row positions, ascending
    std::vector<std::int64_t> slots;  // slot of the fill value for each row
};

// One pass over the rows of one column. A missing cell (`value_missing`) takes the slot of
// its row's group (`group_slot`, negative when the row's group has no slot); a missing cell
// whose group value is itself missing (`group_missing`) takes `fallback_slot` (negative:
// none). Cells whose slot has no value (`slot_has_value`) keep their gap.
GapFill plan_group_fill(std::span<const std::int64_t> group_slot,
                        std::span<const std::uint8_t> group_missing,
                        std::span<const std::uint8_t> value_missing,
                        std::span<const std::uint8_t> slot_has_value,
                        std::int64_t fallback_slot);

}  // namespace ov::kernels
