#include "kernels/group_fill.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace ov::kernels {

std::vector<std::int64_t> group_modes(std::span<const std::int64_t> groups,
                                      std::span<const std::int64_t> values, std::size_t n_groups) {
    if (groups.size() != values.size())
        throw std::invalid_argument("group_modes: groups and values differ in length");
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    pairs.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        std::int64_t g = groups[i], v = values[i];
        if (g < 0 || v < 0) continue;
        if (static_cast<std::size_t>(g) >= n_groups)
            throw std::out_of_range("group_modes: group code beyond the number of groups");
        pairs.emplace_back(g, v);
    }
    std::sort(pairs.begin(), pairs.end());

    std::vector<std::int64_t> mode(n_groups, -1);
    std::vector<std::size_t> best(n_groups, 0);
    for (std::size_t i = 0; i < pairs.size();) {
        std::size_t j = i;
        while (j < pairs.size() && pairs[j] == pairs[i]) ++j;
        auto [g, v] = pairs[i];
        std::size_t count = j - i;
        // Runs come in ascending value order within a group, so a tie keeps the smaller.
        if (count > best[g]) {
            best[g] = count;
            mode[g] = v;
        }
        i = j;
    }
    return mode;
}

GapFill plan_group_fill(std::span<const std::int64_t> group_slot,
                        std::span<const std::uint8_t> group_missing,
                        std::span<const std::uint8_t> value_missing,
                        std::span<const std::uint8_t> slot_has_value,
                        std::int64_t fallback_slot) {
    const std::size_t n = value_missing.size();
    if (group_slot.size() != n || group_missing.size() != n)
        throw std::invalid_argument("plan_group_fill: columns differ in length");
    const auto n_slots = static_cast<std::int64_t>(slot_has_value.size());
    if (fallback_slot >= n_slots)
        throw std::out_of_range("plan_group_fill: fallback slot beyond the slots");
    GapFill plan;
    for (std::size_t r = 0; r < n; ++r) {
        if (!value_missing[r]) continue;
        std::int64_t slot = group_slot[r];
        if (slot < 0) {
            if (!group_missing[r]) continue;
            slot = fallback_slot;
        }
        if (slot < 0) continue;
        if (slot >= n_slots) throw std::out_of_range("plan_group_fill: slot beyond the slots");
        if (!slot_has_value[slot]) continue;
        plan.rows.push_back(static_cast<std::int64_t>(r));
        plan.slots.push_back(slot);
    }
    return plan;
}

}  // namespace ov::kernels
