// Word counts over a column of texts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kernels/text_column.hpp"

namespace ov::kernels {

struct WordCount {
    std::string word;
    std::size_t count = 0;
};

// A word is a maximal run of ASCII letters, digits and "_", together with every byte of a
// multi-byte UTF-8 character (so letters outside ASCII stay inside their word); everything
// else separates words. Missing values hold no words. The words are compared exactly (the
// caller folds case first if it wants to). Result: one entry per distinct word, most
// frequent first, equal counts in ascending byte order of the word.
std::vector<WordCount> count_words(const TextColumn& column);

}  // namespace ov::kernels
