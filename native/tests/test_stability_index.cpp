#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "kernels/stability_index.hpp"

using namespace ov::kernels;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Counts = std::vector<std::int64_t>;

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
}
}  // namespace

TEST(PairwiseSum, MatchesEightAccumulatorsAndHalving) {
    // 1e16 swallows a single 1 but not the 1s that the accumulators gather first.
    std::vector<double> v(16, 1.0);
    v[0] = 1e16;
    double plain = 0;
    for (double x : v) plain += x;
    EXPECT_EQ(plain, 1e16);
    EXPECT_EQ(pairwise_sum(v), 1e16 + 16.0 - 2.0);  // r0 = 1e16 + 1, the other seven hold 2
    std::vector<double> many(1000, 0.1);
    EXPECT_NEAR(pairwise_sum(many), 100.0, 1e-12);
    EXPECT_EQ(pairwise_sum(std::vector<double>{}), 0.0);
}

TEST(RoundPlaces, HalvesGoToEvenAfterScaling) {
    EXPECT_EQ(round_places(0.125, 2), 0.12);
    EXPECT_EQ(round_places(0.135, 2), 0.14);  // 13.5 after scaling
    EXPECT_EQ(round_places(0.1996, 2), 0.2);
    EXPECT_EQ(round_places(-0.104, 2), -0.1);
    EXPECT_TRUE(std::isinf(round_places(kInf, 2)));
}

TEST(DecileEdges, InterpolatesAndDropsRepeatedValues) {
    std::vector<double> ten{9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 10};
    expect_near_all(decile_edges(ten), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    // Levels are taken to per cent and back: position 10 x 0.30000000000000004
    EXPECT_EQ(decile_edges(ten)[3], 3.0000000000000004);
    expect_near_all(decile_edges(std::vector<double>{kNaN, 0, 10}), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    expect_near_all(decile_edges(std::vector<double>{0, 0, 0, 10}), {0, 1, 4, 7, 10});
    EXPECT_EQ(decile_edges(std::vector<double>{5, 5, kNaN}), (std::vector<double>{5}));
    EXPECT_TRUE(decile_edges(std::vector<double>{kNaN}).empty());
}

TEST(BinCounts, RightClosedBinsWithOpenOuterEnds) {
    std::vector<double> edges{0, 1, 4};
    // 0, 1, 0.5 in the first bin, 1.5 and 4 in the second; the missing value in none
    std::vector<double> inside{0, 1, 1.5, 4, kNaN, 0.5};
    EXPECT_EQ(bin_counts(inside, edges), (Counts{3, 2}));
    // below the lowest edge: first bin; above the highest (infinity too): last bin
    std::vector<double> outside{-1, -kInf, 4.5, kInf, kNaN};
    EXPECT_EQ(bin_counts(outside, edges), (Counts{2, 2}));
    EXPECT_TRUE(bin_counts(inside, std::vector<double>{1}).empty());
    // More edges than the padded fast path holds take the binary search.
    std::vector<double> wide;
    for (int i = 0; i <= 20; ++i) wide.push_back(i);
    std::vector<double> w{0, 0.5, 20, 21, kNaN, 10, -3};
    auto c = bin_counts(w, wide);
    ASSERT_EQ(c.size(), 20u);
    EXPECT_EQ(c[0], 3);
    EXPECT_EQ(c[9], 1);
    EXPECT_EQ(c[19], 2);
}

TEST(StabilityIndex, TermsSkipUndefinedPairs) {
    // 0.5 / 0.5 against 0.25 / 0.75
    EXPECT_NEAR(stability_sum(std::vector<double>{0.5, 0.5}, std::vector<double>{0.25, 0.75}), 0.1277, 1e-4);
    // both 0: skipped; a = 0: adds nothing; e = 0 < a: infinite
    EXPECT_EQ(stability_sum(std::vector<double>{0, 0.5}, std::vector<double>{0, 0.5}), 0.0);
    EXPECT_TRUE(std::isinf(stability_sum(std::vector<double>{0, 1}, std::vector<double>{0.5, 0.5})));
    EXPECT_EQ(stability_sum(std::vector<double>{kNaN}, std::vector<double>{0.5}), 0.0);
}

TEST(StabilityIndex, ShareTablesPoolKeysTheBaselineLacks) {
    using Held = std::vector<std::uint8_t>;
    const std::vector<double> e{0.5, 0.25, 0.25, kNaN, kNaN}, a{0.25, 0.25, kNaN, 0.3, 0.2};
    // the last two keys are pooled: 0.5 against the smallest positive baseline share 0.25
    const double held_terms = (0.25 - 0.5) * std::log(1.5);
    EXPECT_DOUBLE_EQ(frequency_stability_sum(e, a, Held{1, 1, 1, 0, 0}), held_terms + 0.25 * std::log(3.0));
    // every key held: the plain index
    EXPECT_EQ(frequency_stability_sum(e, a, Held{1, 1, 1, 1, 1}), stability_sum(e, a));
    // keys the baseline lacks but with no incoming share: nothing pooled
    const std::vector<double> none_in{0.25, 0.25, kNaN, 0.0, kNaN};
    EXPECT_EQ(frequency_stability_sum(e, none_in, Held{1, 1, 1, 0, 0}), held_terms);
    // a held key with baseline share 0 still makes the index infinite
    const std::vector<double> zero{0.0, 0.5, kNaN}, some{0.1, 0.5, 0.4};
    EXPECT_TRUE(std::isinf(frequency_stability_sum(zero, some, Held{1, 1, 0})));
    // no positive baseline share to pool against: the pooled key is left out
    const std::vector<double> empty_base{0.0, kNaN}, only_new{0.0, 0.7};
    EXPECT_EQ(frequency_stability_sum(empty_base, only_new, Held{1, 0}), 0.0);
}

TEST(StabilityIndex, NumericFromBaselineDeciles) {
    std::vector<double> same{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto r = numeric_stability_index(same, same);
    EXPECT_TRUE(r.binned);
    EXPECT_EQ(r.sum, 0.0);
    // Baseline 0, 0, 0, 10: an incoming 2 falls into a bin that holds no baseline value.
    std::vector<double> lumpy{0, 0, 0, 10}, two{2};
    EXPECT_TRUE(std::isinf(numeric_stability_index(lumpy, two).sum));
    // Fewer than two distinct baseline values: no bin.
    EXPECT_FALSE(numeric_stability_index(std::vector<double>{3, 3, kNaN}, two).binned);
    // An empty incoming sample: every share 0 / 0, nothing summed.
    EXPECT_EQ(numeric_stability_index(same, std::vector<double>{}).sum, 0.0);
}

TEST(StabilityIndex, CategoriesPoolUnseenValuesAndCountMissingOnlyInTotals) {
    // red, blue against red, red: blue empties and adds nothing
    std::vector<std::int64_t> e{0, 1}, a{0, 0};
    EXPECT_NEAR(category_stability_index(e, a, 2, 0), 0.5 * std::log(3.0), 1e-15);
    // red, blue against red, green, green, green: green is pooled with the baseline share
    // of one value, 1/2, against 3/4
    std::vector<std::int64_t> b{0, -1, -1, -1};
    const double pooled = (0.25 - 0.5) * std::log(1.5) + (0.75 - 0.5) * std::log(2.5);
    EXPECT_DOUBLE_EQ(category_stability_index(e, b, 2, 0), pooled);
    EXPECT_EQ(round_places(category_stability_index(e, b, 2, 0), 2), 0.13);
    // the same codes as missing values count only in the incoming total
    EXPECT_NEAR(round_places(category_stability_index(e, b, 2, 3), 2), -0.1, 1e-15);
    EXPECT_EQ(category_counts(std::vector<std::int64_t>{0, -1, 2, 7, 2}, 3), (Counts{1, 0, 2}));
}

TEST(Standardizer, PopulationDeviationAndConstantColumns) {
    auto s = fit_standardizer(std::vector<double>{0, kNaN, 2});
    EXPECT_EQ(s.count, 2u);
    EXPECT_EQ(s.mean, 1.0);
    EXPECT_EQ(s.scale, 1.0);
    std::vector<double> in{4, 4.5, -2.5, -2, kNaN};
    EXPECT_EQ(beyond_z(in, s, 3), (Counts{1, 2}));
    auto c = fit_standardizer(std::vector<double>{5, 5, 5});
    EXPECT_EQ(c.variance, 0.0);
    EXPECT_EQ(c.scale, 1.0);
    EXPECT_EQ(beyond_z(std::vector<double>{8, 8.5}, c, 3), (Counts{1}));
    // 0.1 repeated has a rounding-level variance: still a constant column
    auto r = fit_standardizer(std::vector<double>(10, 0.1));
    EXPECT_EQ(r.scale, 1.0);
    auto wide = fit_standardizer(std::vector<double>{1, 2, 3, 4});
    EXPECT_DOUBLE_EQ(wide.scale, std::sqrt(1.25));
    EXPECT_TRUE(std::isnan(fit_standardizer(std::vector<double>{kNaN}).mean));
}

TEST(Percentages, RoundedSharesAndEmptyTotals) {
    EXPECT_EQ(percentages(Counts{2, 1}, 3), (std::vector<double>{66.67, 33.33}));
    EXPECT_EQ(percentages(Counts{1, 2}, 4), (std::vector<double>{25.0, 50.0}));
    EXPECT_EQ(percentages(Counts{0, 0}, 0), (std::vector<double>{0.0, 0.0}));
}

TEST(ContainingCounts, SubstringsOfPresentTexts) {
    std::vector<std::string_view> texts{"a,b", "b", "", "cat"};
    std::vector<std::uint8_t> present{1, 1, 0, 1};
    std::vector<std::string_view> needles{"a", "b", "", "z"};
    EXPECT_EQ(containing_counts(texts, present, needles), (Counts{2, 2, 3, 0}));
}

TEST(StabilityIndex, LargeSamplesCountBinsLikeTheBinRule) {
    // Large baselines take the bucketed order statistics and count their own bins from
    // the buckets; the result must equal plain binning over the same edges.
    std::uint64_t state = 42;
    auto next = [&state]() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (int t = 0; t < 40; ++t) {
        const std::size_t n = 20000 + static_cast<std::size_t>(next() * 60000);
        std::vector<double> e(n), a(n / 2);
        for (auto& v : e) {
            const double u = next();
            v = t % 4 == 0 ? std::floor(u * 7) : t % 4 == 1 ? std::log(u) : t % 4 == 2 ? 1e9 + u : u * u;
            if (next() < 0.02) v = kNaN;
        }
        if (t % 5 == 0) e[7] = 1e12;  // one far value crowds the others into one bucket
        for (auto& v : a) v = e[static_cast<std::size_t>(next() * static_cast<double>(n))] * (1 + next() / 10);
        const auto edges = decile_edges(e);
        ASSERT_GE(edges.size(), 2u);
        const double plain = stability_sum(shares_highest_first(bin_counts(e, edges), e.size()),
                                           shares_highest_first(bin_counts(a, edges), a.size()));
        const auto index = numeric_stability_index(e, a);
        EXPECT_TRUE(index.binned);
        EXPECT_EQ(index.sum, plain) << t;
        EXPECT_EQ(numeric_stability_index(e, e).sum, 0.0) << t;
        // open outer bins: values beyond the baseline's range count as its extremes
        std::vector<double> stretched(a), clipped(a);
        for (std::size_t i = 0; i < a.size(); i += 7) stretched[i] = a[i] * 3 - 1e3 * (i % 2 ? 1 : -1);
        for (std::size_t i = 0; i < a.size(); ++i)
            clipped[i] = std::isnan(stretched[i]) ? kNaN : std::clamp(stretched[i], edges.front(), edges.back());
        EXPECT_EQ(numeric_stability_index(e, stretched).sum, numeric_stability_index(e, clipped).sum) << t;
    }
}

TEST(KeyCounts, FirstAppearanceAndGrowth) {
    std::vector<std::uintptr_t> rows;
    for (std::uintptr_t i = 0; i < 1000; ++i) rows.push_back((i * 7919) % 300 * 16);
    auto k = count_keys(rows);
    ASSERT_EQ(k.keys.size(), 300u);
    EXPECT_EQ(k.keys[0], 0u);
    EXPECT_EQ(k.keys[1], 7919u % 300 * 16);
    std::int64_t total = 0;
    for (auto c : k.counts) total += c;
    EXPECT_EQ(total, 1000);
    EXPECT_TRUE(count_keys(std::vector<std::uintptr_t>{}).keys.empty());
}

TEST(TextCategories, TextsDecideAndUnseenValuesArePooled) {
    // baseline keys: "red" twice (two objects), "blue", a missing value
    std::vector<std::string_view> e_texts{"red", "blue", "red", ""};
    std::vector<std::uint8_t> e_present{kText, kText, kText, kMissingValue};
    std::vector<std::int64_t> e_counts{1, 1, 1, 1};
    const KeyedTexts e{e_texts, e_present, e_counts, 4};
    // incoming keys: "red", "green", a missing value, a value that is no text
    std::vector<std::string_view> a_texts{"red", "green", "", ""};
    std::vector<std::uint8_t> a_present{kText, kText, kMissingValue, kOtherValue};
    // red 2 of 4 against 2 of 4 adds 0, blue empties and adds nothing: only in range
    std::vector<std::int64_t> in_range{2, 0, 2, 0};
    EXPECT_EQ(text_category_index(e, {a_texts, a_present, in_range, 4}), 0.0);
    std::vector<std::int64_t> a_more{3, 0, 1, 0};
    EXPECT_NEAR(text_category_index(e, {a_texts, a_present, a_more, 4}), 0.25 * std::log(2.5), 1e-15);
    // green and the value that is no text are pooled: 2 of 4 against one baseline value's 1/4
    std::vector<std::int64_t> unseen{2, 1, 0, 1};
    EXPECT_DOUBLE_EQ(text_category_index(e, {a_texts, a_present, unseen, 4}),
                     (0.0 - 0.25) * std::log(1.0) + (0.5 - 0.25) * std::log(3.0));
}
