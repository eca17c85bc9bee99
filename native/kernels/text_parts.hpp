// Small text loops of the text steps: host labels of URLs and the rebuilt text of term rows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov::kernels {

// The second piece from the end of `host` split at every "." (as Python's
// `host.split(".")[-2]`); no value when the host has fewer than two pieces. Empty pieces
// count: "a..b" gives "", "a.b." gives "b".
std::optional<std::string_view> second_label_from_end(std::string_view host);

// The same for every host; a host without value gives no value.
std::vector<std::optional<std::string>> second_labels_from_end(
    std::span<const std::optional<std::string>> hosts);

// Joins the terms of each row with single spaces and trims the whitespace at both ends.
// `terms` holds the terms of all rows one after another; `row_lengths[i]` is how many of
// them belong to row i (their sum must equal terms.size()). A row without terms gives "".
std::vector<std::string> join_row_terms(std::span<const std::string> terms,
                                        std::span<const std::size_t> row_lengths);

}  // namespace ov::kernels
