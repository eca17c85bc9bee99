// Row tests of the conditional row filter: comparisons of a column with one value, the
// long-words rule for texts, and the date-time texts of filter values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/text_column.hpp"

namespace ov::kernels {

// The cell stands on the left: `cell > value` for greater.
enum class Comparison { equal, greater, less, greater_equal, less_equal };

// One flag per cell, 1 where the comparison holds. A missing cell passes no comparison.
// Real numbers: NaN is missing.
std::vector<std::uint8_t> compare_cells(std::span<const double> cells, Comparison op, double value);
// Whole numbers (also timestamps as nanoseconds): `missing`, when given, is the marker of a
// missing cell (NaT).
std::vector<std::uint8_t> compare_cells(std::span<const std::int64_t> cells, Comparison op,
                                        std::int64_t value,
                                        std::optional<std::int64_t> missing = std::nullopt);
// Texts, compared by code point (byte order of UTF-8).
std::vector<std::uint8_t> compare_cells(const TextColumn& cells, Comparison op, std::string_view value);

// Positions (ascending) of the cells whose flag is set (`keep` true) or clear (`keep` false).
std::vector<std::int64_t> flagged_positions(std::span<const std::uint8_t> flags, bool keep = true);

// Each text reduced to its words longer than `min_length` characters (code points),
// strictly, in order, joined with one blank. Words are what Python's str.split() gives:
// runs of anything but Unicode white space. A text without such words becomes "".
// Throws std::invalid_argument at a missing entry.
std::vector<std::string> keep_long_words(const TextColumn& cells, double min_length);

// A calendar date and wall-clock time (proleptic Gregorian calendar, no zone).
struct DateTime {
    int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    bool operator==(const DateTime&) const = default;
};

// Reads an ISO 8601 date or date-time text of these forms, and nothing else:
//   YYYY-MM-DD
//   YYYY-MM-DD<sep>HH[:MM[:SS[.fff|.ffffff]]][<offset>]
// where <sep> is any one character and <offset> is +HH:MM, +HH:MM:SS or +HH:MM:SS.ffffff
// (or the same with "-"), smaller than 24 hours. Fields must name a real date and time
// (year 1 to 9999). The fraction and the offset are read and dropped: the result is the
// wall-clock time as written. No value for any other text (a zone letter such as "Z",
// basic forms without "-" or ":", week or ordinal dates, a lone separator).
std::optional<DateTime> read_iso_datetime(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" (the year with four digits).
std::string format_datetime(const DateTime& value);

// Reads exactly the form that format_datetime writes.
std::optional<DateTime> read_plain_datetime(std::string_view text);

// Nanoseconds since 1970-01-01 00:00:00; no value outside what int64 holds (or on the
// value that marks a missing timestamp).
std::optional<std::int64_t> epoch_nanoseconds(const DateTime& value);

}  // namespace ov::kernels
