/*
 * Computes per-group results over integer group codes, where a negative code means the row has no
 * group. group_modes picks each group's most frequent value, either by dense counting or by
 * sorting. plan_group_fill lists the missing rows to fill and the slot each draws from. group_stat
 * checks its inputs and dispatches to a mean, median, extreme or deviation routine that skips NaN.
 * The whole-column median and extreme return the value with the number of values used. A group
 * with no usable value gets -1 as its mode and NaN as its statistic.
 */
#include "kernels/group_fill.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace ov::kernels {

namespace {

// Dense counting: one counter per (group, value) pair.
std::vector<std::int64_t> modes_by_counting(std::span<const std::int64_t> groups,
                                            std::span<const std::int64_t> values,
                                            std::size_t n_groups, std::size_t n_values) {
    // The counters are laid out row-major by group. group_modes takes this path only when n_groups
    // * n_values stays within its limit.
    std::vector<std::uint32_t> counts(n_groups * n_values, 0);
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (groups[i] >= 0 && values[i] >= 0)
            ++counts[static_cast<std::size_t>(groups[i]) * n_values + static_cast<std::size_t>(values[i])];
    // A group whose rows are all skipped keeps -1, because a value needs a count above 0 to win.
    std::vector<std::int64_t> mode(n_groups, -1);
    for (std::size_t g = 0; g < n_groups; ++g) {
        std::uint32_t best = 0;
        const std::uint32_t* row = counts.data() + g * n_values;
        for (std::size_t v = 0; v < n_values; ++v)
            if (row[v] > best) {  // strictly more: a tie keeps the smaller value
                best = row[v];
                mode[g] = static_cast<std::int64_t>(v);
            }
    }
    return mode;
}

// Sorted (group, value) pairs, for many distinct values.
std::vector<std::int64_t> modes_by_sorting(std::span<const std::int64_t> groups,
                                           std::span<const std::int64_t> values,
                                           std::size_t n_groups) {
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    pairs.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (groups[i] >= 0 && values[i] >= 0) pairs.emplace_back(groups[i], values[i]);
    // Sorting orders by group, then by value, so equal pairs form consecutive runs.
    std::sort(pairs.begin(), pairs.end());

    std::vector<std::int64_t> mode(n_groups, -1);
    std::vector<std::size_t> best(n_groups, 0);
    for (std::size_t i = 0; i < pairs.size();) {
        std::size_t j = i;
        while (j < pairs.size() && pairs[j] == pairs[i]) ++j;
        auto [g, v] = pairs[i];
        // Runs come in ascending value order within a group, so a tie keeps the smaller.
        if (j - i > best[g]) {
            best[g] = j - i;
            mode[g] = v;
        }
        i = j;
    }
    return mode;
}

}  // namespace

std::vector<std::int64_t> group_modes(std::span<const std::int64_t> groups,
                                      std::span<const std::int64_t> values, std::size_t n_groups) {
    if (groups.size() != values.size())
        throw std::invalid_argument("group_modes: groups and values differ in length");
    // Starting at -1 means a column whose values are all negative gives n_values 0.
    std::int64_t max_value = -1;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // Only non-negative codes are checked, since negative codes mark rows without a group.
        if (groups[i] >= 0 && static_cast<std::size_t>(groups[i]) >= n_groups)
            throw std::out_of_range("group_modes: group code beyond the number of groups");
        max_value = std::max(max_value, values[i]);
    }
    // Values are used as codes 0..max_value, so values {0, 4, 2} give n_values 5.
    const auto n_values = static_cast<std::size_t>(max_value + 1);
    // Counting needs a counter per pair; past a few per row, sorting costs less memory.
    const std::size_t limit = 2 * groups.size() + 65536;
    // Testing n_groups against limit / n_values avoids overflowing the product. For example, 1,000
    // rows give a limit of 67,536. Then 10 groups with values up to 999 need 10,000 counters and
    // use counting. With n_values 0, counting gets an empty table and every mode stays -1.
    if (n_values == 0 || (n_values <= limit && n_groups <= limit / n_values))
        return modes_by_counting(groups, values, n_groups, n_values);
    return modes_by_sorting(groups, values, n_groups);
}

GapFill plan_group_fill(std::span<const std::int64_t> group_slot,
                        std::span<const std::uint8_t> group_missing,
                        std::span<const std::uint8_t> value_missing,
                        std::span<const std::uint8_t> slot_has_value,
                        std::int64_t fallback_slot) {
    // The length of value_missing sets the number of rows that the other columns must match.
    const std::size_t n = value_missing.size();
    if (group_slot.size() != n || group_missing.size() != n)
        throw std::invalid_argument("plan_group_fill: columns differ in length");
    const auto n_slots = static_cast<std::int64_t>(slot_has_value.size());
    // A negative fallback is allowed and means there is no fallback; such rows are then dropped at
    // the slot < 0 test.
    if (fallback_slot >= n_slots)
        throw std::out_of_range("plan_group_fill: fallback slot beyond the slots");
    GapFill plan;
    for (std::size_t r = 0; r < n; ++r) {
        if (!value_missing[r]) continue;
        std::int64_t slot = group_slot[r];
        // A negative slot takes the fallback only when the row's group is missing. A row whose
        // group is present but has no slot is left unfilled.
        if (slot < 0) {
            if (!group_missing[r]) continue;
            slot = fallback_slot;
        }
        if (slot < 0) continue;
        if (slot >= n_slots) throw std::out_of_range("plan_group_fill: slot beyond the slots");
        // A row whose slot has no value to give is left as it is.
        if (!slot_has_value[slot]) continue;
        // rows and slots stay parallel and in ascending row order.
        plan.rows.push_back(static_cast<std::int64_t>(r));
        plan.slots.push_back(slot);
    }
    return plan;
}

}  // namespace ov::kernels

namespace ov::kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Calls visit(group, value) for each row that has a group and a value, in row order.
template <class Visit>
void for_each_present(std::span<const std::int64_t> groups, std::span<const double> values, Visit visit) {
    // Negative group codes and NaN values are both skipped, so every routine below sees only rows
    // that have both.
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (groups[i] >= 0 && !std::isnan(values[i])) visit(static_cast<std::size_t>(groups[i]), values[i]);
}

std::vector<double> group_means(std::span<const std::int64_t> groups, std::span<const double> values,
                                std::size_t n_groups) {
    std::vector<double> sum(n_groups, 0.0), compensation(n_groups, 0.0);
    std::vector<std::int64_t> count(n_groups, 0);
    for_each_present(groups, values, [&](std::size_t g, double v) {
        ++count[g];
        // This is Kahan summation: compensation carries the low-order bits lost when v joins a
        // large sum and subtracts them from the next value.
        const double y = v - compensation[g];
        const double t = sum[g] + y;
        compensation[g] = t - sum[g] - y;
        sum[g] = t;
    });
    std::vector<double> out(n_groups, kNaN);
    for (std::size_t g = 0; g < n_groups; ++g)
        if (count[g]) out[g] = sum[g] / static_cast<double>(count[g]);
    return out;
}

std::vector<double> group_std(std::span<const std::int64_t> groups, std::span<const double> values,
                              std::size_t n_groups) {
    std::vector<double> mean(n_groups, 0.0), m2(n_groups, 0.0);
    std::vector<std::int64_t> count(n_groups, 0);
    for_each_present(groups, values, [&](std::size_t g, double v) {
        ++count[g];
        const double old_mean = mean[g];
        // This is a per-group Welford update; m2 gathers squared deviations so the sample
        // deviation can divide by count - 1.
        mean[g] += (v - old_mean) / static_cast<double>(count[g]);
        m2[g] += (v - mean[g]) * (v - old_mean);
    });
    std::vector<double> out(n_groups, kNaN);
    for (std::size_t g = 0; g < n_groups; ++g)
        if (count[g] > 1) out[g] = std::sqrt(m2[g] / static_cast<double>(count[g] - 1));
    return out;
}

std::vector<double> group_extremes(std::span<const std::int64_t> groups, std::span<const double> values,
                                   std::size_t n_groups, bool largest) {
    std::vector<double> out(n_groups, kNaN);
    for_each_present(groups, values, [&](std::size_t g, double v) {
        double& best = out[g];
        // The first value replaces the NaN start; after that a value replaces the best only when
        // it is strictly beyond it.
        if (std::isnan(best) || (largest ? v > best : v < best)) best = v;
    });
    return out;
}

// The two middle values of the n (> 0) values from `first`, which are reordered around
// them; for an odd n both are the middle value.
struct Middle {
    double lower, upper;
};
Middle middle_values(std::vector<double>::iterator first, std::size_t n) {
    auto mid = first + static_cast<std::ptrdiff_t>(n / 2);
    // nth_element puts the (n/2)-th smallest at mid and nothing larger before it. So the largest
    // value in front of mid is the lower middle: for {4,1,3,2}, mid holds 3 and the lower middle
    // is 2.
    std::nth_element(first, mid, first + static_cast<std::ptrdiff_t>(n));
    const double upper = *mid;
    return {n % 2 ? upper : *std::max_element(first, mid), upper};
}

std::vector<double> group_medians(std::span<const std::int64_t> groups, std::span<const double> values,
                                  std::size_t n_groups) {
    // The present values laid out group after group (a counting sort on the group codes).
    std::vector<std::size_t> start(n_groups + 1, 0);
    // Counts go one slot ahead, and prefix sums turn them into offsets. For example, groups
    // {1,0,1} give start [0,1,3]: group 0 fills [0,1) and group 1 fills [1,3).
    for_each_present(groups, values, [&](std::size_t g, double) { ++start[g + 1]; });
    for (std::size_t g = 0; g < n_groups; ++g) start[g + 1] += start[g];
    std::vector<double> laid(start[n_groups]);
    // next is each group's write cursor, starting at the group's offset.
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for_each_present(groups, values, [&](std::size_t g, double v) { laid[next[g]++] = v; });

    std::vector<double> out(n_groups, kNaN);
    for (std::size_t g = 0; g < n_groups; ++g) {
        const std::size_t n = start[g + 1] - start[g];
        if (n == 0) continue;
        const Middle m = middle_values(laid.begin() + static_cast<std::ptrdiff_t>(start[g]), n);
        // An even count averages the two middle values.
        out[g] = n % 2 ? m.upper : (m.upper + m.lower) / 2;
    }
    return out;
}

}  // namespace

ColumnStat column_median(std::span<const double> values) {
    std::vector<double> present;
    present.reserve(values.size());
    for (double v : values)
        if (!std::isnan(v)) present.push_back(v);
    const std::size_t n = present.size();
    // An empty column, or one that is all NaN, gives NaN with count 0.
    if (n == 0) return {kNaN, 0};
    const Middle m = middle_values(present.begin(), n);
    // An odd count uses the middle value, and an even one the mean of the two middles: {1,2,3,4}
    // gives (2 + 3) / 2 = 2.5.
    const double sum = n % 2 ? 0.0 + m.upper : 0.0 + m.lower + m.upper;
    return {sum / static_cast<double>(n % 2 == 0 ? 2 : 1), n};
}

ColumnStat column_extreme(std::span<const double> values, bool largest) {
    ColumnStat out{kNaN, 0};
    for (double v : values) {
        if (std::isnan(v)) continue;
        // The first present value sets the result whatever it is; count also ends as the number of
        // present values.
        if (out.count++ == 0 || (largest ? v > out.value : v < out.value)) out.value = v;
    }
    return out;
}

std::vector<double> group_stat(std::span<const std::int64_t> groups, std::span<const double> values,
                               std::size_t n_groups, GroupStat stat) {
    if (groups.size() != values.size())
        throw std::invalid_argument("group_stat: groups and values differ in length");
    // Only the upper bound is checked; negative codes are valid and mean the row has no group.
    for (std::int64_t g : groups)
        if (g >= static_cast<std::int64_t>(n_groups)) throw std::out_of_range("group_stat: group code out of range");
    switch (stat) {
        case GroupStat::Mean: return group_means(groups, values, n_groups);
        case GroupStat::Median: return group_medians(groups, values, n_groups);
        case GroupStat::Min: return group_extremes(groups, values, n_groups, false);
        case GroupStat::Max: return group_extremes(groups, values, n_groups, true);
        case GroupStat::StdDev: return group_std(groups, values, n_groups);
    }
    // Reached only for a stat value outside the listed enumerators.
    throw std::invalid_argument("group_stat: unknown statistic");
}

}  // namespace ov::kernels
