// Columns as codes of their distinct values, the way a column is grouped or counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ov::kernels {

// The distinct values of a column in order of first appearance, and each row's index
// among them.
struct FirstSeen {
    std::vector<std::int64_t> codes;      // per row; -1 for a missing value
    std::vector<std::size_t> first_rows;  // per distinct value, the row where it first appears
};

// NaN is missing; 0.0 and -0.0 are one value (the one seen first stands for both).
FirstSeen first_seen(std::span<const double> values);
// Every value is present.
FirstSeen first_seen(std::span<const std::int64_t> values);
// Opaque identities (such as the addresses of a column's value objects); every key present.
FirstSeen first_seen(std::span<const std::uintptr_t> keys);

// The rank of each of the distinct `values` in ascending order (values differ pairwise, no NaN).
std::vector<std::int64_t> ascending_ranks(std::span<const double> values);
std::vector<std::int64_t> ascending_ranks(std::span<const std::int64_t> values);

// Keys standing for texts (`present` 0: a missing value). Equal texts share one rank; ranks
// follow the byte order of the texts (for UTF-8, the order of their code points).
struct TextRanks {
    std::vector<std::int64_t> rank_of_key;  // per key; -1 for a missing key
    std::vector<std::size_t> first_key;     // per rank, the first key holding its text
};
TextRanks text_ranks(std::span<const std::string_view> texts, std::span<const std::uint8_t> present);

// Each code replaced by its entry in `table`; a negative code (or entry) gives -1.
void map_codes(std::span<std::int64_t> codes, std::span<const std::int64_t> table);

// Each code's flag in `table`; a negative code gives 0.
std::vector<std::uint8_t> map_flags(std::span<const std::int64_t> codes, std::span<const std::uint8_t> table);

// Every negative (missing) code set to `code`.
void fill_missing_codes(std::span<std::int64_t> codes, std::int64_t code);

// 1 for each negative (missing) code, else 0.
std::vector<std::uint8_t> missing_flags(std::span<const std::int64_t> codes);

// The most frequent of codes 0 .. n_codes-1 (negative codes are skipped): the smallest such
// code, or -1 when there is none; `tied` when another code is as frequent.
struct MostFrequent {
    std::int64_t code = -1;
    bool tied = false;
};
MostFrequent most_frequent(std::span<const std::int64_t> codes, std::size_t n_codes);

}  // namespace ov::kernels
