/*
 * Tests columns_from_features, which returns, in column order, the positions of the columns
 * derived from the given feature names.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "kernels/feature_columns.hpp"

using ov::kernels::columns_from_features;
using Names = std::vector<std::string>;
using Positions = std::vector<std::size_t>;

TEST(ColumnsFromFeatures, PlainLevelAndHashedColumnsOfAFeature) {
    Names columns{"price", "price___high", "hashing_price_0", "hashing_price_12", "prices", "price_x",
                  "xprice", "hashing_prices_0", "temp"};
    // From these cases: a column counts when it equals the feature, starts with the feature
    // followed by "___", or is "hashing_", the feature, "_" and a suffix. "prices", "price_x",
    // "xprice" and "hashing_prices_0" do not count.
    EXPECT_EQ(columns_from_features(columns, Names{"price"}), (Positions{0, 1, 2, 3}));
}

TEST(ColumnsFromFeatures, FeatureNamesWithUnderscores) {
    Names columns{"unit_price___a", "hashing_unit_price_3", "hashing_unit_0", "hashing_a_b_1"};
    EXPECT_EQ(columns_from_features(columns, Names{"unit_price"}), (Positions{0, 1}));
    // a hashed column over two features counts only when the joined names are one feature
    EXPECT_EQ(columns_from_features(columns, Names{"a", "b"}), Positions{});
    EXPECT_EQ(columns_from_features(columns, Names{"a_b"}), (Positions{3}));
}

TEST(ColumnsFromFeatures, OnlyTheFirstLevelMarkCountsAndOrderFollowsColumns) {
    // Only the first "___" splits a name, so "b___x___y" belongs to b, and "hashing_b_1___z" is
    // the hashed column "hashing_b_1". Positions follow the column order, not the feature order.
    Names columns{"b___x___y", "a", "hashing_b_1___z", "b"};
    EXPECT_EQ(columns_from_features(columns, Names{"b", "a"}), (Positions{0, 1, 2, 3}));
    EXPECT_EQ(columns_from_features(Names{}, Names{"a"}), Positions{});
    EXPECT_EQ(columns_from_features(columns, Names{}), Positions{});
}

TEST(ColumnsFromFeatures, ShortHashingNamesHaveAnEmptyMiddle) {
    Names columns{"hashing_", "hashing_7", "hashing__1"};
    // With no underscore after the prefix, as in "hashing_7", the middle is empty. So only the
    // empty feature name matches these three columns, and "7" matches none.
    EXPECT_EQ(columns_from_features(columns, Names{""}), (Positions{0, 1, 2}));
    EXPECT_EQ(columns_from_features(columns, Names{"7"}), Positions{});
}
