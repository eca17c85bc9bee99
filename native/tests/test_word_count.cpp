#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/word_count.hpp"

using namespace ov::kernels;

namespace {

struct Texts {
    std::string data;
    std::vector<std::int64_t> offsets{0};
    std::vector<std::uint8_t> bits;
    std::size_t n = 0;
    Texts& add(const std::string& v, bool present = true) {
        data += v;
        offsets.push_back(static_cast<std::int64_t>(data.size()));
        if (bits.size() * 8 <= n) bits.push_back(0);
        if (present) bits[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
        ++n;
        return *this;
    }
    TextColumn view() const { return {offsets, data.data(), bits.data(), 0}; }
};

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
