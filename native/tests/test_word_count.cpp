/*
 * Tests count_words on text columns built with Texts. A word is split off at blanks and
 * punctuation, but an underscore stays inside it. Missing entries add no words. UTF-8 letters and
 * case are kept, and results run from the highest count down, with equal counts in byte order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/word_count.hpp"
#include "text_columns.hpp"

using namespace ov::kernels;
using ov::testing::Texts;

namespace {

}  // namespace

TEST(CountWords, SplitsOnPunctuationAndBlanks) {
    auto counts = count_words(Texts().add("the cat, the hat!").add("hat-trick  the_end").view());
    std::vector<std::pair<std::string, std::size_t>> got;
    for (auto& w : counts) got.emplace_back(w.word, w.count);
    std::vector<std::pair<std::string, std::size_t>> want{
        {"hat", 2}, {"the", 2}, {"cat", 1}, {"the_end", 1}, {"trick", 1}};
    EXPECT_EQ(got, want);
}

TEST(CountWords, MissingAndEmptyValuesHoldNoWords) {
    // "ghost words" sits in the data but is flagged missing, so it is never counted.
    auto counts = count_words(Texts().add("ghost words", false).add("").add(" ... ").add("one").view());
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].word, "one");
}

TEST(CountWords, KeepsUtf8LettersInsideWords) {
    auto counts = count_words(Texts().add("caf\xc3\xa9 caf\xc3\xa9 na\xc3\xafve").view());
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].word, "caf\xc3\xa9");
    EXPECT_EQ(counts[0].count, 2u);
    EXPECT_EQ(counts[1].word, "na\xc3\xafve");
}

TEST(CountWords, CaseIsKept) {
    auto counts = count_words(Texts().add("Word word").view());
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].word, "Word");  // equal counts: byte order
}
