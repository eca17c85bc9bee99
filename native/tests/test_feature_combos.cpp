/*
 * Tests combine_pairs, which applies an operation to pairs of columns and returns one block of
 * rows per pair, and split_texts, which splits each text at a delimiter and stores the parts part
 * by part.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kernels/feature_combos.hpp"
#include "text_columns.hpp"

using namespace ov::kernels;
using ov::testing::Texts;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// NaN never equals itself, so NaN entries are checked with isnan; every other entry must match
// exactly.
void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << i;
        else
            EXPECT_EQ(got[i], want[i]) << i;
    }
}

}  // namespace

TEST(CombinePairs, RealValuesWithMissingCells) {
    const std::vector<double> a = {2, 5, NaN, NaN, 1.5};
    const std::vector<double> b = {5, 2, 4, NaN, 2};
    const std::vector<std::span<const double>> cols = {a, b};
    const std::vector<std::pair<std::size_t, std::size_t>> pairs = {{0, 1}, {1, 0}};
    // The output holds pair (0,1)'s five rows, then pair (1,0)'s. Missing cells act as 0 in add
    // (NaN + 4 = 4, NaN + NaN = 0) and as 1 in multiply (4 and 1). abs_diff keeps them as NaN.
    expect_same(combine_pairs(PairOp::add, cols, pairs, 5),
                {7, 7, 4, 0, 3.5, 7, 7, 4, 0, 3.5});
    expect_same(combine_pairs(PairOp::abs_diff, cols, pairs, 5),
                {3, 3, NaN, NaN, 0.5, 3, 3, NaN, NaN, 0.5});
    expect_same(combine_pairs(PairOp::multiply, cols, pairs, 5),
                {10, 10, 4, 1, 3, 10, 10, 4, 1, 3});
}

TEST(CombinePairs, WholeNumbersWrapLikeNumpy) {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::int64_t> a = {2, 5, big, std::numeric_limits<std::int64_t>::min()};
    const std::vector<std::int64_t> b = {5, 2, 1, 0};
    const std::vector<std::span<const std::int64_t>> cols = {a, b};
    const std::vector<std::pair<std::size_t, std::size_t>> pairs = {{0, 1}};
    // int64 wraps around: max + 1 becomes min.
    EXPECT_EQ(combine_pairs(PairOp::add, cols, pairs, 4),
              (std::vector<std::int64_t>{7, 7, std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::min()}));
    EXPECT_EQ(combine_pairs(PairOp::abs_diff, cols, pairs, 4),
              (std::vector<std::int64_t>{3, 3, big - 1, std::numeric_limits<std::int64_t>::min()}));
    EXPECT_EQ(combine_pairs(PairOp::multiply, cols, pairs, 4),
              (std::vector<std::int64_t>{10, 10, big, 0}));
}

TEST(CombinePairs, RejectsBadShapes) {
    const std::vector<double> a = {1, 2};
    const std::vector<std::span<const double>> cols = {a};
    const std::vector<std::pair<std::size_t, std::size_t>> pairs = {{0, 1}};
    // A pair index past the single column throws, as does the second call, which asks for three
    // rows from a two-row column with a self pair. No pairs give an empty output.
    EXPECT_THROW(combine_pairs(PairOp::add, cols, pairs, 2), std::invalid_argument);
    const std::vector<std::pair<std::size_t, std::size_t>> self = {{0, 0}};
    EXPECT_THROW(combine_pairs(PairOp::add, cols, self, 3), std::invalid_argument);
    EXPECT_TRUE(combine_pairs(PairOp::add, cols, {}, 2).empty());
}

TEST(SplitTexts, KeepsThePartsEveryRowHas) {
    Texts t;
    t.add("a-b-c").add("d-e").add("f--g-h");
    // The kept parts are the fewest any row has, capped by the count. The rows split into 3, 2 and
    // 4 parts, since "f--g-h" gives f, "", g, h, so 2 parts are kept. The cells hold part 0 of
    // every row, then part 1.
    auto s = split_texts(t.view(), "-", 3);
    EXPECT_TRUE(s.delimiter_found);
    ASSERT_EQ(s.parts, 2u);
    const std::vector<std::string> want = {"a", "d", "f", "b", "e", ""};
    ASSERT_EQ(s.cells.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(std::string(s.cells[k]), want[k]) << k;
}

TEST(SplitTexts, CountCapsThePartsAndMultiByteDelimiters) {
    Texts t;
    t.add("x\xc2\xb7y\xc2\xb7z").add("\xc2\xb7q\xc2\xb7r\xc2\xb7s");  // "·" as delimiter
    // The two-byte delimiter is matched as a whole. The second text starts with it, so its first
    // part is empty, and the count of 2 drops the remaining parts.
    auto s = split_texts(t.view(), "\xc2\xb7", 2);
    ASSERT_EQ(s.parts, 2u);
    EXPECT_EQ(std::string(s.cells[0]), "x");
    EXPECT_EQ(std::string(s.cells[1]), "");
    EXPECT_EQ(std::string(s.cells[2]), "y");
    EXPECT_EQ(std::string(s.cells[3]), "q");
}

TEST(SplitTexts, NoDelimiterGivesOnePartAndNoRowsGiveNone) {
    Texts t;
    t.add("abc").add("");
    // When no row holds the delimiter, each text is a single part. Zero rows give zero parts.
    auto s = split_texts(t.view(), "-", 3);
    EXPECT_FALSE(s.delimiter_found);
    ASSERT_EQ(s.parts, 1u);
    EXPECT_EQ(std::string(s.cells[0]), "abc");
    EXPECT_EQ(std::string(s.cells[1]), "");

    Texts none;
    auto e = split_texts(none.view(), "-", 3);
    EXPECT_EQ(e.parts, 0u);
    EXPECT_FALSE(e.delimiter_found);
}

TEST(SplitTexts, RejectsMissingTextsAndEmptyDelimiter) {
    Texts t;
    // add with false adds a missing entry. A missing text, and an empty delimiter, each throw.
    t.add("a-b").add("", false);
    EXPECT_THROW(split_texts(t.view(), "-", 2), std::invalid_argument);
    Texts u;
    u.add("a");
    EXPECT_THROW(split_texts(u.view(), "", 2), std::invalid_argument);
}
