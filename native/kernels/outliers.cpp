/*
 * Builds a column's outlier band from its fitted statistics, flags the live rows outside it, and
 * keeps a byte mask of the rows still present. with_band fixes the band once per column, and
 * flag_outliers reads it. When there is no band, flag_outliers tests z-scores instead, and
 * effective_band reports the bounds that test implies. drop_rows clears rows in the mask and
 * live_rows lists what remains, so a mask narrowed after one column can be passed to flag_outliers
 * for the next.
 */
#include "kernels/outliers.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace ov::kernels {

namespace {
constexpr double kCut = 3.0;       // standard deviations for the factor band and z-score
constexpr double kIqrCut = 1.5;    // inter-quartile ranges beyond the quartiles
}  // namespace

OutlierStats with_band(double mean, double std, double median, Detection detection, double q25,
                       double q75) {
    OutlierStats s;
    s.mean = mean;
    s.std = std;
    s.median = median;
    switch (detection) {
        case Detection::factor: {
            double cut = kCut * std;
            s.has_band = true;
            s.lower = mean - cut;
            s.upper = mean + cut;
            break;
        }
        case Detection::iqr: {
            // For example, q25 10 and q75 20 give a cut of 15 and a band of -5..35. A NaN quartile
            // makes both bounds NaN, which flags nothing.
            double cut = kIqrCut * (q75 - q25);
            s.has_band = true;
            s.lower = q25 - cut;
            s.upper = q75 + cut;
            break;
        }
        case Detection::none:
            s.has_band = false;
            // flag_outliers never reads these NaN bounds: without a band it takes the z-score
            // path.
            s.lower = s.upper = std::numeric_limits<double>::quiet_NaN();
            break;
    }
    return s;
}

Band effective_band(const OutlierStats& stats) {
    if (stats.has_band) return {stats.lower, stats.upper};
    // This is the set where |z| <= 3, so mean 50 and std 10 give 20..80.
    double cut = kCut * stats.std;
    return {stats.mean - cut, stats.mean + cut};
}

std::vector<std::int64_t> flag_outliers(std::span<const double> values, const OutlierStats& stats,
                                        std::span<const std::uint8_t> alive) {
    if (!alive.empty() && alive.size() != values.size())
        throw std::invalid_argument("flag_outliers: alive mask and values differ in length");
    std::vector<std::int64_t> rows;
    auto live = [&](std::size_t i) { return alive.empty() || alive[i]; };
    if (stats.has_band) {
        // NaN compares false on either side, so missing values and bounds flag nothing.
        for (std::size_t i = 0; i < values.size(); ++i)
            if (live(i) && (values[i] < stats.lower || values[i] > stats.upper))
                rows.push_back(static_cast<std::int64_t>(i));
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!live(i)) continue;
            // A std of 0 gives an infinite z for any value off the mean, which is flagged, and 0/0
            // NaN at the mean, which is not. A NaN mean or std flags nothing.
            double z = (values[i] - stats.mean) / stats.std;
            if (std::fabs(z) > kCut) rows.push_back(static_cast<std::int64_t>(i));
        }
    }
    return rows;
}

void drop_rows(std::span<std::uint8_t> alive, std::span<const std::int64_t> rows) {
    for (std::int64_t r : rows) {
        // A bad row throws after the earlier rows in the list are already cleared, so the mask may
        // be left partly changed.
        if (r < 0 || static_cast<std::size_t>(r) >= alive.size())
            throw std::out_of_range("drop_rows: row beyond the mask");
        alive[static_cast<std::size_t>(r)] = 0;
    }
}

std::vector<std::int64_t> live_rows(std::span<const std::uint8_t> alive) {
    std::vector<std::int64_t> rows;
    rows.reserve(alive.size());
    for (std::size_t i = 0; i < alive.size(); ++i)
        if (alive[i]) rows.push_back(static_cast<std::int64_t>(i));
    return rows;
}

}  // namespace ov::kernels
