// Outlier bands of numeric columns and the rows that fall outside them. NaN marks a
// missing value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ov::kernels {

enum class Detection {
    factor,  // mean -/+ 3 standard deviations
    iqr,     // q25 - 1.5 IQR .. q75 + 1.5 IQR
    none,    // no band: rows are tested by their z-score
};

struct OutlierStats {
    double mean = 0.0;    // NaN without values
    double std = 0.0;     // sample standard deviation; NaN with fewer than two values
    double median = 0.0;  // NaN without values
    bool has_band = false;
    double lower = 0.0;   // band bounds, meaningful when has_band (NaN: no bound)
    double upper = 0.0;
};

// A column's fitted statistics with the band its detection method makes of them: mean
// -/+ 3 standard deviations, or q25 - 1.5 IQR .. q75 + 1.5 IQR from the quartiles `q25` and
// `q75` (read for Detection::iqr only); no band for Detection::none.
OutlierStats with_band(double mean, double std, double median, Detection detection, double q25,
                       double q75);

// The band the detection used for a column: its own band, or mean -/+ 3 standard
// deviations when it was tested by z-score.
struct Band {
    double lower, upper;
};
Band effective_band(const OutlierStats& stats);

// Positions (ascending) of the live rows that are outliers: outside [lower, upper] with a
// band, |(value - mean) / std| > 3 without one. Missing values and missing bounds flag
// nothing. `alive` marks the rows still in the frame; empty means every row.
std::vector<std::int64_t> flag_outliers(std::span<const double> values, const OutlierStats& stats,
                                        std::span<const std::uint8_t> alive = {});

// Marks the given rows as gone.
void drop_rows(std::span<std::uint8_t> alive, std::span<const std::int64_t> rows);

// Positions of the rows still alive, ascending.
std::vector<std::int64_t> live_rows(std::span<const std::uint8_t> alive);

}  // namespace ov::kernels
