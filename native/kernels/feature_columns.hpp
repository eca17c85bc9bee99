// Which columns of a prepared frame stem from a set of source features. Preparation steps
// name their output columns after the feature they come from: the feature itself, the
// feature followed by "___" and a level (encoded categories), or "hashing_" followed by the
// feature, "_" and a number (hashed columns).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace ov::kernels {

// The positions, in column order, of the columns that stem from one of `features`. The
// part of a column name before its first "___" (the whole name when it holds none) must be
// a feature, or else start with "hashing_" and, without its first and last "_"-separated
// fragments, be a feature.
std::vector<std::size_t> columns_from_features(std::span<const std::string> columns,
                                               std::span<const std::string> features);

}  // namespace ov::kernels
