// Generated columns: row-wise combinations of pairs of numeric columns, and text cells cut
// into parts at a delimiter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kernels/text_column.hpp"

namespace ov::kernels {

// How a pair of cells (a, b) becomes one value.
//   add:      a + b; a missing value is skipped (one missing gives the other, two give 0)
//   abs_diff: |a - b|; a missing value on either side gives a missing value
//   multiply: a * b; a missing value is skipped (one missing gives the other, two give 1)
enum class PairOp { add, abs_diff, multiply };

// Source columns by position and the pairs (first, second) of source positions to combine.
using PairList = std::span<const std::pair<std::size_t, std::size_t>>;

// Real-valued pairs (NaN is missing). All columns hold `rows` values. The result is
// column-major: the values of pair p are [p * rows, (p + 1) * rows).
std::vector<double> combine_pairs(PairOp op, std::span<const std::span<const double>> columns,
                                  PairList pairs, std::size_t rows);

// Whole-number pairs (no missing values). Arithmetic wraps around on overflow, as numpy's
// int64 arithmetic does. Same layout as above.
std::vector<std::int64_t> combine_pairs(PairOp op,
                                        std::span<const std::span<const std::int64_t>> columns,
                                        PairList pairs, std::size_t rows);

// Every text of `column` cut at each occurrence of `delimiter` (a non-empty text taken
// literally; empty parts count), keeping at most `max_parts` leading part positions.
struct TextSplit {
    // The leading part positions that every row has: min over rows of min(parts, max_parts).
    // 0 when there are no rows.
    std::size_t parts = 0;
    // Whether some text contains the delimiter.
    bool delimiter_found = false;
    // Part j of row i at cells[j * rows + i] for j < parts; views into the column's buffer.
    std::vector<std::string_view> cells;
};

// Throws std::invalid_argument for an empty delimiter or a missing entry in `column`.
TextSplit split_texts(const TextColumn& column, std::string_view delimiter, std::size_t max_parts);

}  // namespace ov::kernels
