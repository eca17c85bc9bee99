/*
 * Tests second_label_from_end, which splits a host at dots and returns the next-to-last piece, or
 * nothing without a dot, and its batch form. It also tests join_row_terms, which joins consecutive
 * runs of terms into one trimmed text per row.
 */
#include <gtest/gtest.h>

#include "kernels/text_parts.hpp"

using namespace ov::kernels;

TEST(SecondLabelFromEnd, PiecesBetweenDots) {
    struct Case { const char* host; std::optional<std::string> label; };
    // Pieces may be empty, so a trailing dot leaves an empty last piece: "a.b." gives "b" and "."
    // gives an empty label.
    const Case cases[] = {
        {"www.example.com", "example"},
        {"example.com", "example"},
        {"localhost", std::nullopt},
        {"", std::nullopt},
        {"10.1.2.3", "2"},
        {"a..b", ""},
        {"a.b.", "b"},
        {".b", ""},
        {".", ""},
        {"b\xc3\xbcro.example.de", "example"},
    };
    for (const auto& c : cases) {
        auto label = second_label_from_end(c.host);
        ASSERT_EQ(label.has_value(), c.label.has_value()) << c.host;
        if (label) {
            EXPECT_EQ(std::string(*label), *c.label) << c.host;
        }
    }
}

TEST(SecondLabelFromEnd, BatchKeepsMissingHosts) {
    std::vector<std::optional<std::string>> hosts = {"a.b.c", std::nullopt, "solo", "x.y"};
    auto labels = second_labels_from_end(hosts);
    ASSERT_EQ(labels.size(), 4u);
    EXPECT_EQ(labels[0], "b");
    EXPECT_FALSE(labels[1]);
    EXPECT_FALSE(labels[2]);
    EXPECT_EQ(labels[3], "x");
}

TEST(JoinRowTerms, JoinsPerRowAndTrims) {
    std::vector<std::string> terms = {"cat", "dog house", " pad ", "\tx", "y\n"};
    // Each length takes that many next terms, joined with one space, and the joined row is
    // trimmed, so "\tx" and "y\n" give "x y".
    std::vector<std::size_t> lengths = {2, 0, 1, 2};
    auto rows = join_row_terms(terms, lengths);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], "cat dog house");
    EXPECT_EQ(rows[1], "");
    EXPECT_EQ(rows[2], "pad");
    EXPECT_EQ(rows[3], "x y");
}

TEST(JoinRowTerms, RejectsLengthsThatDoNotMatchTheTerms) {
    std::vector<std::string> terms = {"a", "b"};
    // The lengths must add up to the number of terms, here 2, so sums of 3 and 1 throw.
    std::vector<std::size_t> too_many = {1, 2};
    std::vector<std::size_t> too_few = {1};
    EXPECT_THROW(join_row_terms(terms, too_many), std::invalid_argument);
    EXPECT_THROW(join_row_terms(terms, too_few), std::invalid_argument);
    EXPECT_TRUE(join_row_terms({}, {}).empty());
}
