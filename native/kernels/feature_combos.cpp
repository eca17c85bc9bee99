/*
 * Builds generated columns. combine_pairs first checks every column's length and every pair index.
 * It then fills one block of rows values per pair through the element-wise combine for the column
 * type. split_texts finds, in a first pass, how many delimiter-separated parts every row shares.
 * In a second pass it stores views of those parts, part-major.
 */
#include "kernels/feature_combos.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ov::kernels {

namespace {

template <class T>
void check_columns(std::span<const std::span<const T>> columns, PairList pairs, std::size_t rows) {
    // All checks run before the output is sized, so a wrong length or pair index throws before any
    // work is done.
    for (const auto& c : columns)
        if (c.size() != rows) throw std::invalid_argument("combine_pairs: column length differs from rows");
    for (const auto& [a, b] : pairs)
        if (a >= columns.size() || b >= columns.size())
            throw std::invalid_argument("combine_pairs: pair names a column that does not exist");
}

double combine(PairOp op, double a, double b) {
    switch (op) {
        case PairOp::add:
            // A missing value is skipped as in a sum: NaN + 2 gives 2, and NaN + NaN gives 0, the
            // empty sum.
            if (std::isnan(a)) return std::isnan(b) ? 0.0 : b;
            return std::isnan(b) ? a : a + b;
        case PairOp::abs_diff:
            return std::fabs(a - b);  // NaN on either side stays NaN
        case PairOp::multiply:
            // Same skipping as add, but two missing values give 1, the empty product.
            if (std::isnan(a)) return std::isnan(b) ? 1.0 : b;
            return std::isnan(b) ? a : a * b;
    }
    return 0.0;
}

std::int64_t combine(PairOp op, std::int64_t a, std::int64_t b) {
    // Unsigned arithmetic: defined wrap-around, the same bits numpy produces.
    const auto ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
    switch (op) {
        case PairOp::add:
            return static_cast<std::int64_t>(ua + ub);
        case PairOp::abs_diff: {
            // The difference is taken in unsigned arithmetic and negated the same way when
            // negative. For example, 3 and 5 give -2, then 2.
            const auto d = static_cast<std::int64_t>(ua - ub);
            return d < 0 ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(d)) : d;
        }
        case PairOp::multiply:
            return static_cast<std::int64_t>(ua * ub);
    }
    return 0;
}

template <class T>
std::vector<T> combine_all(PairOp op, std::span<const std::span<const T>> columns, PairList pairs,
                           std::size_t rows) {
    check_columns(columns, pairs, rows);
    std::vector<T> out(pairs.size() * rows);
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const auto& a = columns[pairs[p].first];
        const auto& b = columns[pairs[p].second];
        // Pair p writes the block that starts at p * rows, which makes the result column-major.
        T* dst = out.data() + p * rows;
        for (std::size_t i = 0; i < rows; ++i) dst[i] = combine(op, a[i], b[i]);
    }
    return out;
}

}  // namespace

std::vector<double> combine_pairs(PairOp op, std::span<const std::span<const double>> columns,
                                  PairList pairs, std::size_t rows) {
    return combine_all(op, columns, pairs, rows);
}

std::vector<std::int64_t> combine_pairs(PairOp op,
                                        std::span<const std::span<const std::int64_t>> columns,
                                        PairList pairs, std::size_t rows) {
    return combine_all(op, columns, pairs, rows);
}

TextSplit split_texts(const TextColumn& column, std::string_view delimiter, std::size_t max_parts) {
    if (delimiter.empty()) throw std::invalid_argument("split_texts: empty delimiter");
    const std::size_t rows = column.size();
    TextSplit out;
    // With nothing to keep, only the presence checks and the delimiter detection run; parts stays
    // 0 and cells stays empty.
    if (rows == 0 || max_parts == 0) {
        for (std::size_t i = 0; i < rows; ++i) {
            if (!column.present(i)) throw std::invalid_argument("split_texts: missing text");
            if (column.value(i).find(delimiter) != std::string_view::npos) out.delimiter_found = true;
        }
        return out;
    }
    // First pass: how many leading parts every row has, and whether the delimiter occurs.
    std::size_t common = max_parts;
    for (std::size_t i = 0; i < rows; ++i) {
        if (!column.present(i)) throw std::invalid_argument("split_texts: missing text");
        const std::string_view text = column.value(i);
        std::size_t parts = 1, at = text.find(delimiter);
        if (at != std::string_view::npos) out.delimiter_found = true;
        // Counting stops at the running minimum, so no row is scanned past the fewest parts found
        // so far. For example, max_parts 3 with rows "a,b" and "a,b,c,d" gives common 2.
        while (at != std::string_view::npos && parts < common) {
            ++parts;
            // The search resumes after the whole delimiter, so overlapping occurrences count once:
            // "aa" in "aaa" is found once.
            at = text.find(delimiter, at + delimiter.size());
        }
        common = std::min(common, parts);
    }
    out.parts = common;
    // Second pass: the views of the kept parts.
    out.cells.resize(common * rows);
    for (std::size_t i = 0; i < rows; ++i) {
        // Presence is not checked again here; the first pass has already thrown on a missing
        // entry.
        const std::string_view text = column.value(i);
        std::size_t begin = 0;
        for (std::size_t j = 0; j < common; ++j) {
            const std::size_t at = text.find(delimiter, begin);
            // A part ends at the next delimiter or at the text's end. Text past the kept parts is
            // dropped: "a,b,c" with common 2 gives "a" and "b". The views are valid only while the
            // column's storage lives.
            const std::size_t end = at == std::string_view::npos ? text.size() : at;
            out.cells[j * rows + i] = text.substr(begin, end - begin);
            begin = end + delimiter.size();
        }
    }
    return out;
}

}  // namespace ov::kernels
