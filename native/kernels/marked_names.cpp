/*
 * Builds one label per row from a row-major table of marks: each row's slice of `marks` picks
 * names in column order, and the picked names are joined by the separator. The sizes are checked
 * before any row is read.
 */
#include "kernels/marked_names.hpp"

#include <stdexcept>

namespace ov::kernels {

std::vector<std::string> join_marked_names(std::span<const std::uint8_t> marks, std::size_t n_rows,
                                           std::span<const std::string> names,
                                           std::string_view separator) {
    const std::size_t n_cols = names.size();
    // Every row slice stays inside `marks` only when the sizes agree. With no names, `marks` must
    // be empty and every row gets the empty label.
    if (marks.size() != n_rows * n_cols)
        throw std::invalid_argument("join_marked_names: " + std::to_string(marks.size()) +
                                    " marks for " + std::to_string(n_rows) + " rows of " +
                                    std::to_string(n_cols) + " columns");
    std::vector<std::string> labels(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        const std::uint8_t* row = marks.data() + r * n_cols;
        std::string& label = labels[r];
        // `first` puts the separator only between names. Marks 0,1,1 over names a,b,c with "|"
        // give "b|c", with no separator in front.
        bool first = true;
        for (std::size_t c = 0; c < n_cols; ++c) {
            if (!row[c]) continue;
            if (!first) label.append(separator);
            label.append(names[c]);
            first = false;
        }
    }
    return labels;
}

}  // namespace ov::kernels
