/*
 * Summarizes one column in a single pass, skipping NaN: count, mean, sample deviation and range.
 * Quantiles are read from a sorted copy of the non-NaN values. Neither function keeps state
 * between calls.
 */
#include "kernels/column_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ov::kernels {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

Summary summarize(std::span<const double> values) {
    Summary s;
    double mean = 0.0, m2 = 0.0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double v : values) {
        if (std::isnan(v)) {
            ++s.missing;
            continue;
        }
        ++s.count;
        // Welford's update keeps the variance exact for large offsets.
        double delta = v - mean;
        mean += delta / static_cast<double>(s.count);
        m2 += delta * (v - mean);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (s.count == 0) {
        s.mean = s.std = s.min = s.max = kNaN;
        return s;
    }
    s.mean = mean;
    // With one value, m2 is 0 and count - 1 is 0, so the deviation is left NaN instead of dividing
    // by zero.
    s.std = s.count > 1 ? std::sqrt(m2 / static_cast<double>(s.count - 1)) : kNaN;
    s.min = lo;
    s.max = hi;
    return s;
}

std::vector<double> quantiles(std::span<const double> values, std::span<const double> qs) {
    std::vector<double> sorted;
    sorted.reserve(values.size());
    for (double v : values)
        if (!std::isnan(v)) sorted.push_back(v);
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> out;
    out.reserve(qs.size());
    for (double q : qs) {
        if (sorted.empty()) {
            out.push_back(kNaN);
            continue;
        }
        // The position q·(n − 1) is taken in the sorted values. For example, q = 0.5 over 4 values
        // gives 1.5, halfway between the second and the third.
        double pos = q * static_cast<double>(sorted.size() - 1);
        auto lo = static_cast<std::size_t>(std::floor(pos));
        // Clamping keeps q = 1, where pos is n − 1, from reading past the end.
        std::size_t hi = std::min(lo + 1, sorted.size() - 1);
        double frac = pos - static_cast<double>(lo);
        out.push_back(sorted[lo] + (sorted[hi] - sorted[lo]) * frac);
    }
    return out;
}

}  // namespace ov::kernels
