/*
 * Gives each distinct value a code in order of first appearance, ranks values by order, and
 * remaps, flags and counts those codes. Code -1 stands for missing: first_seen emits it, and the
 * mapping, flag, fill and count helpers treat any negative code as missing. The three first_seen
 * overloads differ only in how a row becomes a 64-bit key, and share one hash table.
 * ascending_ranks gives each row its place in sorted order, while text_ranks gives equal texts one
 * dense rank.
 */
#include "kernels/value_codes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace ov::kernels {

namespace {

// Open addressing over a power-of-two table of (key, code) entries that grows at half load.
// `key_of(row, key)` gives false for a missing row.
template <class KeyOf>
FirstSeen first_seen_by(std::size_t n, KeyOf key_of) {
    struct Entry {
        std::uint64_t key;
        std::int64_t code;  // -1: free
    };
    FirstSeen out;
    out.codes.resize(n);
    // Growing once more than half the slots are used keeps a free slot for every probe, so the
    // probing loops end.
    std::size_t capacity = 64, used = 0;
    std::vector<Entry> table(capacity, Entry{0, -1});
    // Shifts and one multiply fold the high key bits into the low ones, which the mask keeps.
    auto slot_of = [](std::uint64_t key, std::size_t cap) {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        return static_cast<std::size_t>(key) & (cap - 1);
    };
    for (std::size_t r = 0; r < n; ++r) {
        std::uint64_t key;
        if (!key_of(r, key)) {
            out.codes[r] = -1;
            continue;
        }
        std::size_t s = slot_of(key, capacity);
        while (table[s].code >= 0 && table[s].key != key) s = (s + 1) & (capacity - 1);
        if (table[s].code >= 0) {
            out.codes[r] = table[s].code;
            continue;
        }
        // Codes count up from 0 in first-seen order, and first_rows[code] is the row where that
        // key first appears; for values {7, 3, 7} codes are {0, 1, 0} and first_rows {0, 1}.
        const auto code = static_cast<std::int64_t>(used++);
        table[s] = {key, code};
        out.codes[r] = code;
        out.first_rows.push_back(r);
        if (used * 2 > capacity) {
            // Rehashing moves entries with their codes, so codes already given stay valid.
            std::vector<Entry> old(std::move(table));
            capacity *= 2;
            table.assign(capacity, Entry{0, -1});
            for (const Entry& e : old) {
                if (e.code < 0) continue;
                std::size_t t = slot_of(e.key, capacity);
                while (table[t].code >= 0) t = (t + 1) & (capacity - 1);
                table[t] = e;
            }
        }
    }
    return out;
}

template <class T>
std::vector<std::int64_t> ranks_by_value(std::span<const T> values) {
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Not stable: equal values get consecutive ranks in no set order. For {30, 10, 20} the ranks
    // are {2, 0, 1}.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    std::vector<std::int64_t> rank(values.size());
    for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<std::int64_t>(i);
    return rank;
}

}  // namespace

FirstSeen first_seen(std::span<const double> values) {
    return first_seen_by(values.size(), [&](std::size_t r, std::uint64_t& key) {
        const double v = values[r];
        if (std::isnan(v)) return false;
        // -0.0 and 0.0 share a key, so both zeros get one code; NaN rows are missing.
        key = std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v);
        return true;
    });
}

FirstSeen first_seen(std::span<const std::int64_t> values) {
    return first_seen_by(values.size(), [&](std::size_t r, std::uint64_t& key) {
        key = static_cast<std::uint64_t>(values[r]);
        return true;
    });
}

FirstSeen first_seen(std::span<const std::uintptr_t> keys) {
    return first_seen_by(keys.size(), [&](std::size_t r, std::uint64_t& key) {
        key = static_cast<std::uint64_t>(keys[r]);
        return true;
    });
}

std::vector<std::int64_t> ascending_ranks(std::span<const double> values) { return ranks_by_value(values); }
std::vector<std::int64_t> ascending_ranks(std::span<const std::int64_t> values) { return ranks_by_value(values); }

TextRanks text_ranks(std::span<const std::string_view> texts, std::span<const std::uint8_t> present) {
    if (texts.size() != present.size()) throw std::invalid_argument("text_ranks: texts and flags differ in length");
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < texts.size(); ++k)
        if (present[k]) order.push_back(k);
    // Stable: among equal texts the first key leads its run.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
    TextRanks out;
    // Keys whose flag is 0 keep rank -1.
    out.rank_of_key.assign(texts.size(), -1);
    for (std::size_t i = 0; i < order.size(); ++i) {
        // A new rank starts at each change of text; for texts {"b", "a", "b"} all present,
        // first_key is {1, 0} and rank_of_key {1, 0, 1}.
        if (i == 0 || texts[order[i]] != texts[order[i - 1]]) out.first_key.push_back(order[i]);
        out.rank_of_key[order[i]] = static_cast<std::int64_t>(out.first_key.size() - 1);
    }
    return out;
}

void map_codes(std::span<std::int64_t> codes, std::span<const std::int64_t> table) {
    const auto size = static_cast<std::int64_t>(table.size());
    for (std::int64_t& c : codes) {
        if (c >= size) throw std::out_of_range("map_codes: code beyond the table");
        // Negative codes stay -1 and table entries below -1 also become -1, so the result holds
        // only -1 or a table value of at least 0.
        c = c < 0 ? -1 : std::max<std::int64_t>(table[static_cast<std::size_t>(c)], -1);
    }
}

std::vector<std::uint8_t> map_flags(std::span<const std::int64_t> codes, std::span<const std::uint8_t> table) {
    const auto size = static_cast<std::int64_t>(table.size());
    std::vector<std::uint8_t> out(codes.size());
    for (std::size_t r = 0; r < codes.size(); ++r) {
        const std::int64_t c = codes[r];
        if (c >= size) throw std::out_of_range("map_flags: code beyond the table");
        // Missing codes give flag 0.
        out[r] = c < 0 ? 0 : table[static_cast<std::size_t>(c)];
    }
    return out;
}

void fill_missing_codes(std::span<std::int64_t> codes, std::int64_t code) {
    for (std::int64_t& c : codes)
        if (c < 0) c = code;
}

std::vector<std::uint8_t> missing_flags(std::span<const std::int64_t> codes) {
    std::vector<std::uint8_t> out(codes.size());
    for (std::size_t r = 0; r < codes.size(); ++r) out[r] = codes[r] < 0;
    return out;
}

MostFrequent most_frequent(std::span<const std::int64_t> codes, std::size_t n_codes) {
    std::vector<std::int64_t> counts(n_codes, 0);
    for (std::int64_t c : codes) {
        if (c < 0) continue;
        if (static_cast<std::size_t>(c) >= n_codes) throw std::out_of_range("most_frequent: code beyond the codes");
        ++counts[static_cast<std::size_t>(c)];
    }
    MostFrequent out;
    // Only a count above zero can win, and ties go to the lowest code: counts {2, 3, 3} give code
    // 1 with tied set, {3, 3, 4} give code 2 with tied cleared. With no counted code, out keeps
    // its initial values.
    std::int64_t best = 0;
    for (std::size_t c = 0; c < n_codes; ++c) {
        if (counts[c] > best) {
            best = counts[c];
            out.code = static_cast<std::int64_t>(c);
            out.tied = false;
        } else if (counts[c] == best && best > 0) {
            out.tied = true;
        }
    }
    return out;
}

}  // namespace ov::kernels
