// Text columns converted to numbers and to truth values, value for value and type for type
// as the table library's own conversions give them (`to_numeric` with errors coerced to
// missing; stripped, lower-cased words mapped to booleans).
//
// Numbers. A value is read when it is optional ASCII blanks (space, tab, line feed,
// vertical tab, form feed, carriage return), an optional sign, digits with an optional
// fraction ("5", "5.", ".5"), an optional exponent ("e-3", "E+07"), and optional blanks; or
// exactly one of "inf", "infinity" (any case, optional sign, no blanks). Anything else is
// missing: empty texts, blanks, "nan", "1,000", "1_000", "0x1A", non-ASCII digits or blanks.
// The result type follows the library's rule: any missing value or any value with a
// fraction or exponent gives float64; otherwise whole numbers give int64, or uint64 when
// one exceeds the int64 range and none is negative; a mix of both, or a whole number
// beyond the 64-bit ranges, gives float64.
//
// Values are read exactly where every correct reading agrees: at most 17 digits in all,
// digits that form a number below 2^53, and a decimal exponent within +-22 (then a single
// correctly rounded operation gives the value). A column holding any number outside that
// (more digits, tiny or huge exponents), or a text with an embedded NUL, is reported as not
// read, and the caller converts it the library's way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/text_column.hpp"

namespace ov::kernels {

enum class NumberType { Int64, UInt64, Float64 };

struct NumberColumn {
    bool read = false;  // false: a value outside the forms read here; nothing else is set
    NumberType type = NumberType::Int64;
    // One value per row in the 8 bytes of `type` (uint64 stored bit for bit); NaN where
    // missing when the type is float64.
    std::vector<std::int64_t> ints;
    std::vector<double> floats;
    std::size_t missing = 0;
};

NumberColumn read_numbers(const TextColumn& column);

// The numbers of a column of type word "Integer" or "Decimal" as the schema formatting
// gives them. `whole` (the word is "Integer"): without missing values an integer type stays
// as read and float64 values that are all whole numbers below 2^53 become int64; every other
// column becomes float64. `numbers` must have been read.
void shape_numbers(NumberColumn& numbers, bool whole);

// Truth words: each present text stripped of blanks (ASCII blanks and the separators
// \x1c-\x1f) and lower-cased; "true", "1", "1.0" are true, "false", "0", "0.0" false, and
// everything else, like a missing value, is missing (-1).
struct TruthColumn {
    bool read = false;  // false: a text with non-ASCII characters; nothing else is set
    std::vector<std::int8_t> values;  // 1 true, 0 false, -1 missing
    std::size_t missing = 0;
};

TruthColumn read_truth_words(const TextColumn& column);

}  // namespace ov::kernels
