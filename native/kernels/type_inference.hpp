// Column type inference: classifies the values of one column and chooses its type word.
//
// The rule, applied to the values that are present (missing values are skipped; in text
// an empty or blank value counts as missing):
//   - numbers: "Integer" when every value is a whole number (also whole numbers stored as
//     floating point, such as 3.0, below 2^53 in magnitude), otherwise "Decimal";
//   - texts: every value "true"/"false" (any case) -> "Boolean"; every value a number ->
//     "Integer"/"Decimal" as above; every value a date -> "Datetime"; otherwise "Text" when
//     the column is free text or of high cardinality (see `decide_text`), else
//     "Categorical".
// A number in text is an optional sign, digits with an optional fraction, and an optional
// exponent; a whole part with a leading zero ("007", "01.5") is an identifier, not a
// number, so codes such as postal codes keep their zeros; so is a whole number beyond the
// 64-bit range. A date (years 1678 to 2261, what datetime64[ns] holds) is year-month-day
// (2021-03-04, 2021/3/4, 2021.03.04) or day/month first with a four-digit year
// (04/03/2021), a real calendar day in at least one reading, optionally followed by a time
// (T or blank, HH:MM[:SS[.fraction]], seconds up to 59) and a zone (Z or +HH[:MM]).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "kernels/text_column.hpp"

namespace ov::kernels {

enum class TypeWord { Integer, Decimal, Categorical, Boolean, Text, Datetime };

// The word as it stands in a schema table ("Integer", "Decimal", ...).
std::string_view type_word_name(TypeWord word);

// What one text value looks like.
enum class TextKind { Missing, Boolean, Integer, Decimal, Date, Other };
TextKind classify_text(std::string_view value);

// Floating-point values: how many are present and whether all of them are whole numbers.
struct NumberProfile {
    std::size_t count = 0;    // present (non-NaN) values
    std::size_t missing = 0;  // NaN values
    bool all_whole = true;    // every present value integral and below 2^53 in magnitude
};
NumberProfile profile_numbers(std::span<const double> values);
TypeWord decide_numbers(const NumberProfile& profile);

struct TextProfile {
    std::size_t count = 0;  // present, non-blank values
    std::size_t missing = 0;
    std::size_t booleans = 0, integers = 0, decimals = 0, dates = 0, others = 0;
    // Distinct present values (exact text), counted only when the rule needs them and only
    // until the high-cardinality limit is passed; 0 otherwise.
    std::size_t distinct = 0;
    std::size_t words = 0;     // blank-separated words over all present values
};
TextProfile profile_text(const TextColumn& column);

// Thresholds of the text rule: "Text" when the values hold more than kTextWordsPerValue
// words on average, or when there are more than kTextMinDistinct distinct values and they
// make up more than half of the present values.
inline constexpr double kTextWordsPerValue = 3.0;
inline constexpr std::size_t kTextMinDistinct = 50;
TypeWord decide_text(const TextProfile& profile);

// The dates of a text column read under the date rule above. Day and month of a value
// written with the year last are read day first when the first number exceeds 12, month
// first when the second does; values that fit both readings follow the column: day first
// when some value of the column can only be read day first and none only month first,
// else month first. So one column is never read in two orders.
inline constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();  // NaT
struct DateColumn {
    std::vector<std::int64_t> nanoseconds;  // since 1970-01-01 (UTC for zoned values); kNoTime
                                            // where missing or not a date
    std::size_t present = 0;                // non-blank values
    std::size_t parsed = 0;                 // of those, dates under the rule
    std::size_t zoned = 0;                  // of those, carrying a zone
    bool day_first = false;                 // the column's order for two-way values
};
DateColumn read_dates(const TextColumn& column);

// Median of the present (non-NaN) values, numpy's linear interpolation; NaN when none.
double median(std::span<const double> values);

// Mean (summed in row order) and median of the present values; NaN for both when none.
struct MeanMedian {
    double mean;
    double median;
};
MeanMedian mean_and_median(std::span<const double> values);

}  // namespace ov::kernels
