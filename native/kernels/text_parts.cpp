/*
 * Splits host names at dots to pick the second label from the end, and rebuilds one text per row
 * from a flat list of terms and per-row counts. The host helpers work on views and copy only the
 * label they return; join_row_terms walks the terms once with a cursor, so rows are cut strictly
 * in order and the counts must use up every term.
 */
#include "kernels/text_parts.hpp"

#include <stdexcept>

namespace ov::kernels {

namespace {

// The whitespace that Python's str.strip() removes within ASCII.
bool is_space(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        case '\x1c': case '\x1d': case '\x1e': case '\x1f':
            return true;
        default:
            return false;
    }
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string_view> second_label_from_end(std::string_view host) {
    const std::size_t last = host.rfind('.');
    if (last == std::string_view::npos) return std::nullopt;
    // The last == 0 guard matters: last - 1 would wrap to npos and rfind would find the same dot
    // again. For "a.b.c", last is 3, previous 1, and the label spans 2..3, giving "b"; for "a.b"
    // there is no earlier dot and the label starts at 0.
    const std::size_t previous = last == 0 ? std::string_view::npos : host.rfind('.', last - 1);
    const std::size_t start = previous == std::string_view::npos ? 0 : previous + 1;
    return host.substr(start, last - start);
}

std::vector<std::optional<std::string>> second_labels_from_end(
    std::span<const std::optional<std::string>> hosts) {
    std::vector<std::optional<std::string>> labels;
    labels.reserve(hosts.size());
    for (const auto& host : hosts) {
        std::optional<std::string_view> label;
        if (host) label = second_label_from_end(*host);
        labels.push_back(label ? std::optional<std::string>(std::string(*label)) : std::nullopt);
    }
    return labels;
}

std::vector<std::string> join_row_terms(std::span<const std::string> terms,
                                        std::span<const std::size_t> row_lengths) {
    std::vector<std::string> rows;
    rows.reserve(row_lengths.size());
    std::size_t next = 0;
    for (std::size_t length : row_lengths) {
        // Compared as a remainder so next + length cannot overflow; next never exceeds
        // terms.size() here.
        if (length > terms.size() - next)
            throw std::invalid_argument("join_row_terms: row lengths exceed the terms given");
        std::string joined;
        for (std::size_t i = 0; i < length; ++i) {
            if (i) joined += ' ';
            joined += terms[next + i];
        }
        next += length;
        // Only the row's ends are trimmed: blanks inside terms stay, so terms "a" and " b" give "a
        // b".
        rows.emplace_back(trim(joined));
    }
    if (next != terms.size())
        throw std::invalid_argument("join_row_terms: terms left over after the last row");
    return rows;
}

}  // namespace ov::kernels
