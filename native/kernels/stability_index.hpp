// Drift measures over columns of numbers: the population stability index over baseline
// decile bins or baseline categories, and the share of incoming values far from the
// baseline in standard deviations. NaN marks a missing value.
//
// The arithmetic follows numpy and pandas step by step (quantile interpolation, bin rules,
// pairwise summation, rounding), so the results agree with the same computation written
// with those libraries to the last bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ov::kernels {

// Sum as numpy adds float64 arrays (pairwise, eight accumulators, blocks of 128).
double pairwise_sum(std::span<const double> values);

// Rounded to `decimals` places as numpy rounds: the value scaled by 10^decimals, rounded
// to the nearest whole number with halves to even, scaled back.
double round_places(double value, int decimals);

// The distinct values, ascending, of the quantiles at the levels 0, 0.1, ..., 1.0 of the
// non-missing values (linear interpolation between the order statistics around
// (n - 1) x level). Empty when there is no value.
std::vector<double> decile_edges(std::span<const double> values);

// Counts per bin over ascending distinct `edges`: bin i covers edge[i] < v <= edge[i+1],
// and the first bin also holds edge[0]. The outermost bins are open: a value below the
// lowest edge counts in the first bin, one above the highest edge in the last. Missing
// values fall in no bin. edges.size() - 1 counts (none with fewer than two edges).
std::vector<std::int64_t> bin_counts(std::span<const double> values, std::span<const double> edges);

// Counts per category of category codes (code -1 or outside [0, categories): no category).
std::vector<std::int64_t> category_counts(std::span<const std::int64_t> codes, std::size_t categories);

// Counts as shares of `total`, highest bin (or last category) first.
std::vector<double> shares_highest_first(std::span<const std::int64_t> counts, std::size_t total);

// The index of paired shares e (baseline) and a (incoming): the sum of
// (a - e) * ln(1 + a / e) over the pairs, a term that is not a number (0 / 0, or a pair
// with a missing share) left out. Not rounded; infinite when a pair has e = 0 < a.
double stability_sum(std::span<const double> expected_shares, std::span<const double> actual_shares);

// The index of two share tables lined up key by key, where `held` is 0 for the keys the
// baseline table does not hold. The incoming shares of those keys are pooled under one
// key whose baseline share is the smallest positive baseline share; its term comes after
// the others. With no positive incoming share at such keys (or no positive baseline
// share) the result is stability_sum of the held keys.
double frequency_stability_sum(std::span<const double> expected_shares, std::span<const double> actual_shares,
                               std::span<const std::uint8_t> held);

// The index of a numeric feature: bins from the baseline's deciles, shares over the
// lengths of the samples (missing values count in the totals, in no bin). `binned` is
// false when the baseline has fewer than two distinct values and so no bin.
struct NumericIndex {
    bool binned = false;
    double sum = 0.0;
};
NumericIndex numeric_stability_index(std::span<const double> expected, std::span<const double> actual);

// The index of a categorical feature from category codes of both samples against the
// baseline's categories; totals are the sample lengths. Codes outside [0, categories) have
// no category: `actual_missing` of the incoming ones are missing values, the others are
// values the baseline never holds. Those are pooled under one key after the categories,
// whose baseline share is that of one value (1 / baseline length); without them the key
// is left out.
double category_stability_index(std::span<const std::int64_t> expected_codes,
                                std::span<const std::int64_t> actual_codes, std::size_t categories,
                                std::size_t actual_missing);

// The distinct keys of the rows (opaque identities, such as the addresses of the value
// objects of a column) in order of first appearance, with how often each occurs.
struct KeyCounts {
    std::vector<std::uintptr_t> keys;
    std::vector<std::int64_t> counts;
};
KeyCounts count_keys(std::span<const std::uintptr_t> rows);

// The index of a categorical feature from the texts behind the distinct keys of both
// samples and their counts. The categories are the distinct baseline texts in order of
// first appearance; totals are the sample lengths. A baseline key that is no text has no
// category. Incoming values that are no baseline text (other texts, and values that are
// neither text nor missing) are pooled as in category_stability_index.
inline constexpr std::uint8_t kMissingValue = 0;  // missing: no key, only in the total
inline constexpr std::uint8_t kText = 1;          // a text
inline constexpr std::uint8_t kOtherValue = 2;    // a value that is no text
struct KeyedTexts {
    std::span<const std::string_view> texts;   // per distinct key
    std::span<const std::uint8_t> present;     // per distinct key: kMissingValue, kText, kOtherValue
    std::span<const std::int64_t> counts;      // per distinct key
    std::size_t total = 0;                     // rows of the sample
};
double text_category_index(const KeyedTexts& expected, const KeyedTexts& actual);

// The mean and scale a standard scaler learns from one column: mean and population
// deviation of the non-missing values; a variance within the rounding error of the
// two-pass algorithm counts as a constant column, whose scale is 1.
struct Standardizer {
    std::size_t count = 0;
    double mean = 0.0;
    double variance = 0.0;
    double scale = 1.0;
};
Standardizer fit_standardizer(std::span<const double> values);

// Positions of the values whose absolute z-score is strictly above `threshold`; a missing
// value is never selected.
std::vector<std::int64_t> beyond_z(std::span<const double> values, const Standardizer& s, double threshold);

// Whether any value is infinite.
bool any_infinite(std::span<const double> values);

// Each count as a percentage of `total` (count / total x 100), rounded to 2 places; 0.0
// for every count when the total is 0.
std::vector<double> percentages(std::span<const std::int64_t> counts, std::int64_t total);

// For each needle, the number of present texts that contain it (byte substring; an empty
// needle is in every present text).
std::vector<std::int64_t> containing_counts(std::span<const std::string_view> texts,
                                            std::span<const std::uint8_t> present,
                                            std::span<const std::string_view> needles);

}  // namespace ov::kernels
