#include "kernels/stability_index.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace ov::kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kBlock = 128;

double pairwise(const double* a, std::size_t n) {
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= kBlock) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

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

}  // namespace

double pairwise_sum(std::span<const double> values) {
    // A reduction starts from the identity 0 and adds the pairwise sum of every value.
    return 0.0 + pairwise(values.data(), values.size());
}

double round_places(double value, int decimals) {
    const double factor = std::pow(10.0, decimals);
    return std::nearbyint(value * factor) / factor;
}

std::vector<double> decile_edges(std::span<const double> values) {
    std::vector<double> sorted;
    sorted.reserve(values.size());
    for (double v : values)
        if (!std::isnan(v)) sorted.push_back(v);
    if (sorted.empty()) return {};
    const std::size_t n = sorted.size();

    // Levels k x 0.1, taken to per cent and back as the percentile routine does.
    std::array<std::size_t, 11> lo{}, hi{};
    std::array<double, 11> gamma{};
    std::vector<std::size_t> positions;
    for (int k = 0; k <= 10; ++k) {
        const double level = (static_cast<double>(k) * 0.1 * 100.0) / 100.0;
        const double virt = static_cast<double>(n - 1) * level;
        double previous = std::floor(virt);
        if (virt >= static_cast<double>(n - 1)) {
            lo[k] = hi[k] = n - 1;
            previous = -1.0;
        } else if (virt < 0) {
            lo[k] = hi[k] = 0;
        } else {
            lo[k] = static_cast<std::size_t>(previous);
            hi[k] = lo[k] + 1;
        }
        gamma[k] = virt - previous;
        positions.push_back(lo[k]);
        positions.push_back(hi[k]);
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    double* base = sorted.data();
    select_positions(base, base, base + n, positions.data(), positions.data() + positions.size());

    std::vector<double> edges;
    edges.reserve(11);
    for (int k = 0; k <= 10; ++k) {
        const double a = sorted[lo[k]], b = sorted[hi[k]];
        const double diff = b - a;
        const double q = gamma[k] >= 0.5 ? b - diff * (1 - gamma[k]) : a + diff * gamma[k];
        if (!std::isnan(q)) edges.push_back(q);
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    return edges;
}

std::vector<std::int64_t> bin_counts(std::span<const double> values, std::span<const double> edges) {
    const std::size_t m = edges.size();
    if (m < 2) return {};
    // Slot s counts the values with s edges below them; edge values are padded with +inf,
    // which no value exceeds, so the inner loop has a fixed length.
    std::array<double, 16> padded;
    padded.fill(std::numeric_limits<double>::infinity());
    const bool small = m <= padded.size();
    if (small) std::copy(edges.begin(), edges.end(), padded.begin());
    std::vector<std::int64_t> slots(m + 1, 0);
    std::int64_t at_lowest = 0;
    const double lowest = edges[0];
    for (double v : values) {
        std::size_t below = 0;
        if (small) {
            for (std::size_t j = 0; j < padded.size(); ++j) below += padded[j] < v;
        } else {
            below = static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), v) - edges.begin());
            if (std::isnan(v)) below = 0;
        }
        ++slots[below];
        at_lowest += v == lowest;
    }
    std::vector<std::int64_t> counts(slots.begin() + 1, slots.begin() + static_cast<std::ptrdiff_t>(m));
    counts[0] += at_lowest;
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
    const std::vector<double> edges = decile_edges(expected);
    if (edges.size() < 2) return out;
    out.binned = true;
    const auto e = shares_highest_first(bin_counts(expected, edges), expected.size());
    const auto a = shares_highest_first(bin_counts(actual, edges), actual.size());
    out.sum = stability_sum(e, a);
    return out;
}

double category_stability_index(std::span<const std::int64_t> expected_codes,
                                std::span<const std::int64_t> actual_codes, std::size_t categories) {
    const auto e = shares_highest_first(category_counts(expected_codes, categories), expected_codes.size());
    const auto a = shares_highest_first(category_counts(actual_codes, categories), actual_codes.size());
    return stability_sum(e, a);
}

Standardizer fit_standardizer(std::span<const double> values) {
    Standardizer s;
    bool any_missing = false;
    for (double v : values) {
        if (std::isnan(v))
            any_missing = true;
        else
            ++s.count;
    }
    const double count = static_cast<double>(s.count);
    // Missing values take part as zeros, at their places, in every sum.
    double sum;
    if (any_missing) {
        std::vector<double> filled(values.begin(), values.end());
        for (double& v : filled)
            if (std::isnan(v)) v = 0.0;
        sum = pairwise_sum(filled);
    } else {
        sum = pairwise_sum(values);
    }
    s.mean = (0.0 + sum) / count;
    const double centre = sum / count;
    std::vector<double> centred(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        centred[i] = std::isnan(values[i]) ? 0.0 : values[i] - centre;
    const double correction = pairwise_sum(centred);
    for (double& v : centred) v = v * v;
    double unnormalized = pairwise_sum(centred);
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
