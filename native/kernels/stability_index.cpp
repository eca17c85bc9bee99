#include "kernels/stability_index.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace ov::kernels {

namespace {

constexpr std::size_t kBlock = 128;

// Puts the order statistics at the sorted positions [idx, idx_end) into place.
void select_positions(double* base, double* first, double* last, const std::size_t* idx,
                      const std::size_t* idx_end) {
    if (idx == idx_end || first >= last) return;
    const std::size_t* mid = idx + (idx_end - idx) / 2;
    double* nth = base + *mid;
    std::nth_element(first, nth, last);
    select_positions(base, first, nth, idx, mid);
    select_positions(base, nth + 1, last, mid + 1, idx_end);
}

constexpr std::size_t kBuckets = 4096;
constexpr std::size_t kSmall = 1 << 14;

// Equal-width buckets between lo and hi; the bucket of a value is monotonic in the value,
// so buckets keep the order of the values. A missing value goes to the extra bucket
// kBuckets.
struct Grid {
    double lo = 0, scale = 0;
    static constexpr double top = static_cast<double>(kBuckets - 1);
    static bool usable(double lo, double hi) {
        const double scale = static_cast<double>(kBuckets) / (hi - lo);
        return lo < hi && std::isfinite(lo) && std::isfinite(hi) && std::isfinite(scale) && scale > 0;
    }
    Grid(double lo_, double hi_) : lo(lo_), scale(static_cast<double>(kBuckets) / (hi_ - lo_)) {}
    std::size_t of(double v) const {
        const double x = (v - lo) * scale;
        const auto b = static_cast<std::size_t>(static_cast<std::int64_t>(x < top ? x : top));
        return std::isnan(v) ? kBuckets : b;
    }
};

// The non-missing values counted per bucket, and the values of the buckets that hold the
// wanted ranks gathered.
struct Gathered {
    std::vector<std::uint32_t> hist;
    std::vector<int> slot;                     // bucket -> index into members, or -1
    std::vector<std::vector<double>> members;  // the values of each chosen bucket
};

void order_statistics(std::span<const double> values, std::size_t count, double lo, double hi,
                      std::span<const std::size_t> ranks, std::span<double> out, Gathered* keep = nullptr);

// Selects the ranks of `values` (all present) in place.
void select_in_place(std::vector<double>& values, std::span<const std::size_t> ranks, std::span<double> out) {
    double* base = values.data();
    select_positions(base, base, base + values.size(), ranks.data(), ranks.data() + ranks.size());
    for (std::size_t i = 0; i < ranks.size(); ++i) out[i] = values[ranks[i]];
}

// The values at the sorted ranks `ranks` (ascending, distinct, below `count`, the number
// of non-missing values) of the non-missing values, whose minimum is lo and maximum hi.
// The histogram narrows each rank down to one bucket, whose values are then selected; a
// crowded bucket is bucketed again. `keep`, when given and buckets were used, receives
// the histogram and the gathered buckets.
void order_statistics(std::span<const double> values, std::size_t count, double lo, double hi,
                      std::span<const std::size_t> ranks, std::span<double> out, Gathered* keep) {
    if (count <= kSmall || !Grid::usable(lo, hi)) {
        std::vector<double> kept;
        kept.reserve(count);
        for (double v : values)
            if (!std::isnan(v)) kept.push_back(v);
        select_in_place(kept, ranks, out);
        return;
    }
    const Grid grid(lo, hi);
    Gathered local;
    Gathered& g = keep ? *keep : local;
    g.hist.assign(kBuckets + 1, 0);
    for (double v : values) ++g.hist[grid.of(v)];
    // the bucket of each rank, and the rank within that bucket
    std::vector<std::size_t> bucket(ranks.size()), within(ranks.size());
    g.slot.assign(kBuckets + 1, -1);
    std::vector<std::size_t> chosen;
    std::size_t before = 0, b = 0;
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        while (before + g.hist[b] <= ranks[i]) before += g.hist[b++];
        bucket[i] = b;
        within[i] = ranks[i] - before;
        if (g.slot[b] < 0) {
            g.slot[b] = static_cast<int>(chosen.size());
            chosen.push_back(b);
        }
    }
    g.members.assign(chosen.size(), {});
    for (std::size_t j = 0; j < chosen.size(); ++j) g.members[j].reserve(g.hist[chosen[j]]);
    for (double v : values) {
        const int s = g.slot[grid.of(v)];
        if (s >= 0) g.members[static_cast<std::size_t>(s)].push_back(v);
    }
    for (std::size_t j = 0; j < chosen.size(); ++j) {
        std::vector<std::size_t> sub, at;
        for (std::size_t i = 0; i < ranks.size(); ++i)
            if (bucket[i] == chosen[j]) {
                sub.push_back(within[i]);
                at.push_back(i);
            }
        std::vector<double>& m = g.members[j];
        std::vector<double> found(sub.size());
        if (m.size() * 2 > count) {
            // one bucket holds most values: narrow it down again
            const auto [mn, mx] = std::minmax_element(m.begin(), m.end());
            order_statistics(m, m.size(), *mn, *mx, sub, found);
        } else {
            select_in_place(m, sub, found);
        }
        for (std::size_t i = 0; i < sub.size(); ++i) out[at[i]] = found[i];
    }
}

struct Deciles {
    std::vector<double> edges;
    bool counted = false;              // whether `counts` holds the bins of the values
    std::vector<std::int64_t> counts;  // per bin over `edges`
};

// The decile edges of the values and, with `count_bins`, the values counted per bin
// from the histogram and the gathered buckets when that is possible.
Deciles deciles(std::span<const double> values, bool count_bins) {
    Deciles out;
    std::size_t n = 0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double v : values) {
        if (std::isnan(v)) continue;
        ++n;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (n == 0) return out;

    // Levels k x 0.1, taken to per cent and back as the percentile routine does.
    std::array<std::size_t, 11> lo_rank{}, hi_rank{};
    std::array<double, 11> gamma{};
    std::vector<std::size_t> ranks;
    for (int k = 0; k <= 10; ++k) {
        const double level = (static_cast<double>(k) * 0.1 * 100.0) / 100.0;
        const double virt = static_cast<double>(n - 1) * level;
        double previous = std::floor(virt);
        if (virt >= static_cast<double>(n - 1)) {
            lo_rank[k] = hi_rank[k] = n - 1;
            previous = -1.0;
        } else if (virt < 0) {
            lo_rank[k] = hi_rank[k] = 0;
        } else {
            lo_rank[k] = static_cast<std::size_t>(previous);
            hi_rank[k] = lo_rank[k] + 1;
        }
        gamma[k] = virt - previous;
        ranks.push_back(lo_rank[k]);
        ranks.push_back(hi_rank[k]);
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    std::vector<double> at(ranks.size());
    Gathered g;
    order_statistics(values, n, lo, hi, ranks, at, &g);
    auto value_at = [&](std::size_t rank) {
        return at[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), rank) - ranks.begin())];
    };

    std::vector<double>& edges = out.edges;
    for (int k = 0; k <= 10; ++k) {
        const double a = value_at(lo_rank[k]), b = value_at(hi_rank[k]);
        const double diff = b - a;
        const double q = gamma[k] >= 0.5 ? b - diff * (1 - gamma[k]) : a + diff * gamma[k];
        if (!std::isnan(q)) edges.push_back(q);
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

    // Every edge lies between two neighbouring order statistics, whose buckets were
    // gathered; a bucket strictly between those two holds no value. So the values up to an
    // edge are those of the buckets below the edge's bucket plus, when that bucket was
    // gathered, its values up to the edge. The lowest edge is the minimum.
    if (!count_bins || g.hist.empty() || edges.size() < 2 || edges.front() != lo) return out;
    const Grid grid(lo, hi);
    std::vector<std::int64_t> below(kBuckets + 1, 0);
    for (std::size_t b = 0; b < kBuckets; ++b) below[b + 1] = below[b] + g.hist[b];
    auto up_to = [&](double edge) {
        const std::size_t b = grid.of(edge);
        std::int64_t total = below[b];
        if (g.slot[b] >= 0)
            for (double v : g.members[static_cast<std::size_t>(g.slot[b])]) total += v <= edge;
        return total;
    };
    out.counts.resize(edges.size() - 1);
    std::int64_t previous = 0;
    for (std::size_t j = 1; j < edges.size(); ++j) {
        const std::int64_t now = up_to(edges[j]);
        out.counts[j - 1] = now - previous;
        previous = now;
    }
    out.counted = true;
    return out;
}

// Pairwise sum of term(i) for i in [first, first + n), in numpy's order.
template <class Term>
double pairwise_terms(std::size_t first, std::size_t n, const Term& term) {
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < n; ++i) res += term(first + i);
        return res;
    }
    if (n <= kBlock) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = term(first + j);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += term(first + i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += term(first + i);
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_terms(first, n2, term) + pairwise_terms(first + n2, n - n2, term);
}

}  // namespace

double pairwise_sum(std::span<const double> values) {
    // A reduction starts from the identity 0 and adds the pairwise sum of every value.
    const double* a = values.data();
    return 0.0 + pairwise_terms(0, values.size(), [a](std::size_t i) { return a[i]; });
}

double round_places(double value, int decimals) {
    const double factor = std::pow(10.0, decimals);
    return std::nearbyint(value * factor) / factor;
}

std::vector<double> decile_edges(std::span<const double> values) { return deciles(values, false).edges; }

std::vector<std::int64_t> bin_counts(std::span<const double> values, std::span<const double> edges) {
    const std::size_t m = edges.size();
    if (m < 2) return {};
    // Slot s counts the values with s edges below them (a missing value has none). The
    // values at or below the lowest edge join the first bin, those above every edge the
    // last one.
    std::vector<std::int64_t> slots(m + 1, 0);
    std::int64_t at_or_below_lowest = 0;
    const double lowest = edges[0];
    if (m < 16) {
        // Edges padded with +inf, which no value exceeds, searched without branches; four
        // sets of slots keep runs of one bin from waiting on each other.
        std::array<double, 16> p;
        p.fill(std::numeric_limits<double>::infinity());
        std::copy(edges.begin(), edges.end(), p.begin());
        auto edges_below = [&p](double v) {
            std::size_t s = 0;
            s += p[s + 7] < v ? 8 : 0;
            s += p[s + 3] < v ? 4 : 0;
            s += p[s + 1] < v ? 2 : 0;
            s += p[s] < v ? 1 : 0;
            return s;
        };
        std::array<std::array<std::int64_t, 16>, 4> lanes{};
        const std::size_t n = values.size();
        for (std::size_t i = 0; i < n; ++i) {
            const double v = values[i];
            ++lanes[i & 3][edges_below(v)];
            at_or_below_lowest += v <= lowest;
        }
        for (std::size_t s = 0; s <= m; ++s) slots[s] = lanes[0][s] + lanes[1][s] + lanes[2][s] + lanes[3][s];
    } else {
        for (double v : values) {
            if (std::isnan(v)) {
                ++slots[0];
                continue;
            }
            ++slots[static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), v) - edges.begin())];
            at_or_below_lowest += v <= lowest;
        }
    }
    std::vector<std::int64_t> counts(slots.begin() + 1, slots.begin() + static_cast<std::ptrdiff_t>(m));
    counts.front() += at_or_below_lowest;
    counts.back() += slots[m];
    return counts;
}

std::vector<std::int64_t> category_counts(std::span<const std::int64_t> codes, std::size_t categories) {
    std::vector<std::int64_t> counts(categories, 0);
    for (std::int64_t c : codes)
        if (c >= 0 && static_cast<std::size_t>(c) < categories) ++counts[static_cast<std::size_t>(c)];
    return counts;
}

std::vector<double> shares_highest_first(std::span<const std::int64_t> counts, std::size_t total) {
    std::vector<double> shares(counts.size());
    const double t = static_cast<double>(total);
    for (std::size_t i = 0; i < counts.size(); ++i)
        shares[i] = static_cast<double>(counts[counts.size() - 1 - i]) / t;
    return shares;
}

double stability_sum(std::span<const double> expected_shares, std::span<const double> actual_shares) {
    const std::size_t n = std::min(expected_shares.size(), actual_shares.size());
    std::vector<double> terms(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double e = expected_shares[i], a = actual_shares[i];
        const double term = (a - e) * std::log(1 + a / e);
        terms[i] = std::isnan(term) ? 0.0 : term;
    }
    return pairwise_sum(terms);
}

NumericIndex numeric_stability_index(std::span<const double> expected, std::span<const double> actual) {
    NumericIndex out;
    const Deciles d = deciles(expected, true);
    const std::vector<double>& edges = d.edges;
    if (edges.size() < 2) return out;
    out.binned = true;
    const auto e = shares_highest_first(d.counted ? d.counts : bin_counts(expected, edges), expected.size());
    const auto a = shares_highest_first(bin_counts(actual, edges), actual.size());
    out.sum = stability_sum(e, a);
    return out;
}

namespace {

// The index over the baseline categories, highest first, and after them the pooled key of
// the incoming values that are no baseline category, whose baseline share is that of one
// value. Without such values the pooled key is left out, so that the index of the
// categories alone stays exactly as it is.
double pooled_category_index(std::span<const std::int64_t> expected_counts, std::size_t expected_total,
                             std::span<const std::int64_t> actual_counts, std::size_t actual_total,
                             std::int64_t unseen) {
    auto e = shares_highest_first(expected_counts, expected_total);
    auto a = shares_highest_first(actual_counts, actual_total);
    if (unseen > 0) {
        e.push_back(1.0 / static_cast<double>(expected_total));
        a.push_back(static_cast<double>(unseen) / static_cast<double>(actual_total));
    }
    return stability_sum(e, a);
}

}  // namespace

double category_stability_index(std::span<const std::int64_t> expected_codes,
                                std::span<const std::int64_t> actual_codes, std::size_t categories,
                                std::size_t actual_missing) {
    const auto e = category_counts(expected_codes, categories);
    const auto a = category_counts(actual_codes, categories);
    std::int64_t outside = static_cast<std::int64_t>(actual_codes.size());
    for (std::int64_t c : a) outside -= c;
    const std::int64_t unseen = outside - static_cast<std::int64_t>(actual_missing);
    return pooled_category_index(e, expected_codes.size(), a, actual_codes.size(), unseen);
}

double frequency_stability_sum(std::span<const double> expected_shares, std::span<const double> actual_shares,
                               std::span<const std::uint8_t> held) {
    const std::size_t n = std::min({expected_shares.size(), actual_shares.size(), held.size()});
    std::vector<double> terms(n);
    double smallest = std::numeric_limits<double>::infinity(), pooled = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = expected_shares[i], a = actual_shares[i];
        if (!held[i]) {
            if (!std::isnan(a)) pooled += a;
            continue;  // its term is 0 here: the key enters through the pooled term
        }
        if (e > 0 && e < smallest) smallest = e;
        const double term = (a - e) * std::log(1 + a / e);
        terms[i] = std::isnan(term) ? 0.0 : term;
    }
    if (pooled > 0 && std::isfinite(smallest)) {
        const double term = (pooled - smallest) * std::log(1 + pooled / smallest);
        terms.push_back(std::isnan(term) ? 0.0 : term);
    }
    return pairwise_sum(terms);
}

KeyCounts count_keys(std::span<const std::uintptr_t> rows) {
    KeyCounts out;
    // Open addressing over a power-of-two table that grows at half load; slot -1 is free.
    std::size_t capacity = 64;
    std::vector<std::int64_t> slots(capacity, -1);
    auto slot_of = [](std::uintptr_t key, std::size_t cap) {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> 20) & (cap - 1);
    };
    for (std::uintptr_t key : rows) {
        std::size_t s = slot_of(key, capacity);
        while (slots[s] >= 0 && out.keys[static_cast<std::size_t>(slots[s])] != key) s = (s + 1) & (capacity - 1);
        if (slots[s] >= 0) {
            ++out.counts[static_cast<std::size_t>(slots[s])];
            continue;
        }
        slots[s] = static_cast<std::int64_t>(out.keys.size());
        out.keys.push_back(key);
        out.counts.push_back(1);
        if (out.keys.size() * 2 > capacity) {
            capacity *= 2;
            slots.assign(capacity, -1);
            for (std::size_t i = 0; i < out.keys.size(); ++i) {
                std::size_t t = slot_of(out.keys[i], capacity);
                while (slots[t] >= 0) t = (t + 1) & (capacity - 1);
                slots[t] = static_cast<std::int64_t>(i);
            }
        }
    }
    return out;
}

double text_category_index(const KeyedTexts& expected, const KeyedTexts& actual) {
    std::unordered_map<std::string_view, std::size_t> category;
    std::vector<std::int64_t> e_counts;
    for (std::size_t i = 0; i < expected.texts.size(); ++i) {
        if (expected.present[i] != kText) continue;
        auto [it, added] = category.try_emplace(expected.texts[i], e_counts.size());
        if (added) e_counts.push_back(0);
        e_counts[it->second] += expected.counts[i];
    }
    std::vector<std::int64_t> a_counts(e_counts.size(), 0);
    std::int64_t unseen = 0;
    for (std::size_t i = 0; i < actual.texts.size(); ++i) {
        if (actual.present[i] == kMissingValue) continue;
        auto it = actual.present[i] == kText ? category.find(actual.texts[i]) : category.end();
        if (it != category.end())
            a_counts[it->second] += actual.counts[i];
        else
            unseen += actual.counts[i];
    }
    return pooled_category_index(e_counts, expected.total, a_counts, actual.total, unseen);
}

Standardizer fit_standardizer(std::span<const double> values) {
    Standardizer s;
    for (double v : values)
        if (!std::isnan(v)) ++s.count;
    const double count = static_cast<double>(s.count);
    const double* x = values.data();
    const std::size_t n = values.size();
    // Missing values take part as zeros, at their places, in every sum (the two-pass
    // algorithm with its correction term).
    const double sum = 0.0 + pairwise_terms(0, n, [x](std::size_t i) { return std::isnan(x[i]) ? 0.0 : x[i]; });
    s.mean = (0.0 + sum) / count;
    const double centre = sum / count;
    const double correction = 0.0 + pairwise_terms(0, n, [x, centre](std::size_t i) {
        return std::isnan(x[i]) ? 0.0 : x[i] - centre;
    });
    double unnormalized = 0.0 + pairwise_terms(0, n, [x, centre](std::size_t i) {
        const double d = x[i] - centre;
        return std::isnan(x[i]) ? 0.0 : d * d;
    });
    unnormalized -= correction * correction / count;
    s.variance = unnormalized / count;
    const double eps = std::numeric_limits<double>::epsilon();
    const double bound = count * eps * s.variance + (count * s.mean * eps) * (count * s.mean * eps);
    s.scale = s.variance <= bound ? 1.0 : std::sqrt(s.variance);
    return s;
}

std::vector<std::int64_t> beyond_z(std::span<const double> values, const Standardizer& s, double threshold) {
    std::vector<std::int64_t> rows;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double z = (values[i] - s.mean) / s.scale;
        if (std::fabs(z) > threshold) rows.push_back(static_cast<std::int64_t>(i));
    }
    return rows;
}

bool any_infinite(std::span<const double> values) {
    for (double v : values)
        if (std::isinf(v)) return true;
    return false;
}

std::vector<double> percentages(std::span<const std::int64_t> counts, std::int64_t total) {
    std::vector<double> out(counts.size(), 0.0);
    if (total == 0) return out;
    for (std::size_t i = 0; i < counts.size(); ++i)
        out[i] = round_places(static_cast<double>(counts[i]) / static_cast<double>(total) * 100, 2);
    return out;
}

std::vector<std::int64_t> containing_counts(std::span<const std::string_view> texts,
                                            std::span<const std::uint8_t> present,
                                            std::span<const std::string_view> needles) {
    std::vector<std::int64_t> counts(needles.size(), 0);
    for (std::size_t k = 0; k < needles.size(); ++k)
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (present[i] && texts[i].find(needles[k]) != std::string_view::npos) ++counts[k];
    return counts;
}

}  // namespace ov::kernels
