/*
 * Tests for the kernels that turn column values into integer codes. first_seen numbers the
 * distinct values in order of first appearance. ascending_ranks and text_ranks number them in
 * sorted order. The map, flag and fill helpers and most_frequent then work on those codes.
 * Throughout, -1 marks a missing value: it gets no first row and no rank, and it passes through
 * lookups unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "kernels/value_codes.hpp"

namespace k = ov::kernels;

namespace {
using Codes = std::vector<std::int64_t>;
using Rows = std::vector<std::size_t>;
}  // namespace

TEST(FirstSeen, DoublesMissingAndSignedZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN gets -1 and no first row, while -0.0 and 0.0 share code 1, so first_rows holds rows 0
    // (2.5), 2 (-0.0) and 5 (7.0).
    std::vector<double> values{2.5, nan, -0.0, 2.5, 0.0, 7.0, nan, -0.0};
    auto got = k::first_seen(std::span<const double>(values));
    EXPECT_EQ(got.codes, (Codes{0, -1, 1, 0, 1, 2, -1, 1}));
    EXPECT_EQ(got.first_rows, (Rows{0, 2, 5}));
}

TEST(FirstSeen, IntegersAndKeysGrowPastTheFirstTable) {
    // More distinct values than the first table holds: codes stay those of first appearance.
    std::vector<std::int64_t> values;
    // 7919 shares no factor with 300, so rows 0 to 299 hit all 300 residues and the values span
    // -150 to 149; rows 300 to 499 only repeat them.
    for (std::int64_t i = 0; i < 500; ++i) values.push_back((i * 7919) % 300 - 150);
    auto got = k::first_seen(std::span<const std::int64_t>(values));
    ASSERT_EQ(got.first_rows.size(), 300u);
    // Each row's code must lead back to a first row that holds the same value.
    for (std::size_t r = 0; r < values.size(); ++r)
        EXPECT_EQ(values[got.first_rows[static_cast<std::size_t>(got.codes[r])]], values[r]);
    // First rows strictly increase, which means codes follow order of first appearance.
    for (std::size_t c = 1; c < got.first_rows.size(); ++c) EXPECT_LT(got.first_rows[c - 1], got.first_rows[c]);

    std::vector<std::uintptr_t> keys{40, 8, 40, 16, 8};
    auto by_key = k::first_seen(std::span<const std::uintptr_t>(keys));
    EXPECT_EQ(by_key.codes, (Codes{0, 1, 0, 2, 1}));
    EXPECT_EQ(by_key.first_rows, (Rows{0, 1, 3}));
}

TEST(AscendingRanks, DoublesAndIntegers) {
    // -0.0 ranks between -1.0 and 3.5; a rank is the 0-based position in ascending order.
    std::vector<double> d{3.5, -1.0, 1e300, -0.0};
    EXPECT_EQ(k::ascending_ranks(std::span<const double>(d)), (Codes{2, 0, 3, 1}));
    std::vector<std::int64_t> i{5, -9, 0};
    EXPECT_EQ(k::ascending_ranks(std::span<const std::int64_t>(i)), (Codes{2, 0, 1}));
}

TEST(TextRanks, EqualTextsShareARankInByteOrder) {
    // "é" (0xC3 0xA9) sorts after "z" as its code point does; key 3 is missing.
    std::vector<std::string_view> texts{"b", "\xC3\xA9", "a", "", "b", "z", "ab"};
    std::vector<std::uint8_t> present{1, 1, 1, 0, 1, 1, 1};
    auto got = k::text_ranks(texts, present);
    // The sorted order is "a", "ab", "b", "z", "é", and the empty text at key 3 is missing, so it
    // gets -1. first_key gives, for each rank, the first key that holds it.
    EXPECT_EQ(got.rank_of_key, (Codes{2, 4, 0, -1, 2, 3, 1}));
    EXPECT_EQ(got.first_key, (Rows{2, 6, 0, 5, 1}));
    std::vector<std::uint8_t> short_flags{1};
    // Presence flags shorter than the texts are rejected.
    EXPECT_THROW(k::text_ranks(texts, short_flags), std::invalid_argument);
}

TEST(MapCodes, LooksUpAndKeepsMissing) {
    std::vector<std::int64_t> codes{0, -1, 2, 1}, table{5, -3, 1};
    Codes mapped = codes;
    k::map_codes(mapped, table);
    // Code 1 looks up -3 in the table and comes out as -1, just as the input -1 stays -1.
    EXPECT_EQ(mapped, (Codes{5, -1, 1, -1}));
    std::vector<std::int64_t> beyond{3};
    EXPECT_THROW(k::map_codes(beyond, table), std::out_of_range);
    std::vector<std::uint8_t> flags{1, 0, 1};
    // A missing code gives flag 0, and code 1 takes flags[1], which is 0.
    EXPECT_EQ(k::map_flags(codes, flags), (std::vector<std::uint8_t>{1, 0, 1, 0}));
    EXPECT_THROW(k::map_flags(beyond, flags), std::out_of_range);
    EXPECT_EQ(k::missing_flags(codes), (std::vector<std::uint8_t>{0, 1, 0, 0}));
    k::fill_missing_codes(codes, 7);
    EXPECT_EQ(codes, (Codes{0, 7, 2, 1}));
}

// Missing codes are not counted; n bounds the codes, and a code at or past n throws. An empty
// input gives -1, untied.
TEST(MostFrequent, SmallestCodeAndTies) {
    struct Case {
        Codes codes;
        std::size_t n;
        std::int64_t code;
        bool tied;
    };
    const std::vector<Case> cases{
        {{2, 1, 2, -1, -1, -1}, 3, 2, false},
        {{3, 1, 3, 1, 0}, 4, 1, true},  // 1 and 3 twice each: the smaller, flagged
        {{1, 1, 0, 2, 2, 2}, 3, 2, false},
        {{-1, -1}, 2, -1, false},  // nothing present
        {{}, 0, -1, false},
    };
    for (const auto& c : cases) {
        auto got = k::most_frequent(c.codes, c.n);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.tied, c.tied);
    }
    std::vector<std::int64_t> beyond{4};
    EXPECT_THROW(k::most_frequent(beyond, 2), std::out_of_range);
}
