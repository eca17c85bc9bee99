/*
 * Splits each present text of a column into maximal runs of word bytes and tallies each distinct
 * run in a hash map. It then copies the tallies into words and sorts them by descending count,
 * with equal counts in ascending byte order.
 */
#include "kernels/word_count.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace ov::kernels {

namespace {

// Every byte from 0x80 up is a lead or continuation byte of a multi-byte UTF-8 character, so such
// characters never split a word.
bool word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c >= 0x80;
}

}  // namespace

std::vector<WordCount> count_words(const TextColumn& column) {
    // The keys view the column's own texts, so they stay valid only while the column does; each
    // word is copied into a std::string when the result is built.
    std::unordered_map<std::string_view, std::size_t> counts;
    for (std::size_t i = 0; i < column.size(); ++i) {
        if (!column.present(i)) continue;
        std::string_view text = column.value(i);
        std::size_t pos = 0;
        while (pos < text.size()) {
            while (pos < text.size() && !word_byte(static_cast<unsigned char>(text[pos]))) ++pos;
            std::size_t start = pos;
            while (pos < text.size() && word_byte(static_cast<unsigned char>(text[pos]))) ++pos;
            // When only separators remain, pos equals start and nothing is counted. Example: "a, b
            // a" counts "a" twice and "b" once.
            if (pos > start) ++counts[text.substr(start, pos - start)];
        }
    }
    std::vector<WordCount> out;
    out.reserve(counts.size());
    for (const auto& [word, count] : counts) out.push_back({std::string(word), count});
    std::sort(out.begin(), out.end(), [](const WordCount& a, const WordCount& b) {
        return a.count != b.count ? a.count > b.count : a.word < b.word;
    });
    return out;
}

}  // namespace ov::kernels
