// Summary statistics over one column of numbers; NaN marks a missing value.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ov::kernels {

struct Summary {
    std::size_t count = 0;    // non-missing values
    std::size_t missing = 0;  // NaN values
    double mean = 0.0;        // NaN when count == 0
    double std = 0.0;         // sample standard deviation (ddof 1); NaN when count < 2
    double min = 0.0;         // NaN when count == 0
    double max = 0.0;         // NaN when count == 0
};

Summary summarize(std::span<const double> values);

// Quantiles of the non-missing values with linear interpolation between closest ranks
// (numpy's and pandas' default). NaN for every q when there is no value.
std::vector<double> quantiles(std::span<const double> values, std::span<const double> qs);

}  // namespace ov::kernels
