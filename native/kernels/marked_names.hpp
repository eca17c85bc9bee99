// One text label per row of a table of marks: the names of the marked columns of the row,
// in column order, joined with a separator. Used to turn a multi-label target (one column
// per class) into one label per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov::kernels {

// `marks` holds n_rows * names.size() values, row after row; a non-zero value marks the
// column. A row without marks gives the empty text. Throws std::invalid_argument when the
// sizes disagree.
std::vector<std::string> join_marked_names(std::span<const std::uint8_t> marks, std::size_t n_rows,
                                           std::span<const std::string> names,
                                           std::string_view separator);

}  // namespace ov::kernels
