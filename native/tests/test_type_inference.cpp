/*
 * Tests type inference. classify_text sorts one text into a TextKind, profile_text and
 * profile_numbers gather counts over a column, and decide_text and decide_numbers turn a profile
 * into a TypeWord. read_dates reads text into nanoseconds since 1970, using one day or month order
 * per column and kNoTime where no time results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kernels/type_inference.hpp"
#include "text_columns.hpp"

using namespace ov::kernels;
using ov::testing::Texts;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Profiles a column and decides its type word in one step.
TypeWord decide(const Texts& t) { return decide_text(profile_text(t.view())); }

}  // namespace

TEST(ClassifyText, Kinds) {
    EXPECT_EQ(classify_text("  "), TextKind::Missing);
    EXPECT_EQ(classify_text("TRUE"), TextKind::Boolean);
    EXPECT_EQ(classify_text(" false "), TextKind::Boolean);
    EXPECT_EQ(classify_text("-12"), TextKind::Integer);
    // A number is Integer when its value is whole, so "+3.0" and "1e3" count, while "1e400" is
    // Decimal.
    EXPECT_EQ(classify_text("+3.0"), TextKind::Integer);
    EXPECT_EQ(classify_text("1e3"), TextKind::Integer);
    EXPECT_EQ(classify_text("0.5"), TextKind::Decimal);
    EXPECT_EQ(classify_text(".5"), TextKind::Decimal);
    EXPECT_EQ(classify_text("1e400"), TextKind::Decimal);
    EXPECT_EQ(classify_text("0"), TextKind::Integer);
    // Leading zeros, digit grouping, nan, inf and incomplete numbers are Other, as are values past
    // the int64 range.
    EXPECT_EQ(classify_text("007"), TextKind::Other);
    EXPECT_EQ(classify_text("1,000"), TextKind::Other);
    EXPECT_EQ(classify_text("nan"), TextKind::Other);
    EXPECT_EQ(classify_text("inf"), TextKind::Other);
    EXPECT_EQ(classify_text("1e"), TextKind::Other);
    EXPECT_EQ(classify_text("."), TextKind::Other);
    EXPECT_EQ(classify_text("9223372036854775807"), TextKind::Integer);
    EXPECT_EQ(classify_text("-9223372036854775808"), TextKind::Integer);
    EXPECT_EQ(classify_text("9223372036854775808"), TextKind::Other);  // beyond 64 bits: an identifier
}

TEST(ClassifyText, Dates) {
    // Accepted: dashes, slashes or dots between year, month and day; day-first or month-first
    // slashed dates; times with seconds, fractions, Z or offsets; and leap days.
    for (const char* d : {"2021-03-04", "2021/3/4", "2021.03.04", "2021-03-04 10:30",
                          "2021-03-04T10:30:15", "2021-03-04T10:30:15.123Z",
                          "2021-03-04 10:30:15+02:00", "04/03/2021", "12/31/2020",
                          "31-12-2020 23:59:59", "2020-02-29", "29/02/2020", "02/29/2020"})
        EXPECT_EQ(classify_text(d), TextKind::Date) << d;
    // Rejected: impossible months, days and hours, mixed separators, two-digit years, trailing
    // text, compact digits, second 60, non-leap February 29, April 31, and years as far out as
    // 1500 or 9999.
    for (const char* d : {"2021-13-04", "2021-03-32", "2021-03/04", "13/13/2021", "1/2/21",
                          "2021-03-04 25:00", "2021-03-04x", "20210304", "9999-12-31",
                          "01/01/1500", "2021-02-29", "2021-04-31", "31/04/2021", "04/31/2021",
                          "2021-03-04 10:00:60"})
        EXPECT_NE(classify_text(d), TextKind::Date) << d;
}

TEST(ProfileNumbers, WholeNumbersAndMissing) {
    // NaN counts as missing. Whole values give Integer, while a fraction, an infinity, a whole
    // 1e20 beyond int64, or no value at all gives Decimal.
    std::vector<double> whole{1.0, kNaN, -3.0, 0.0};
    auto p = profile_numbers(whole);
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(p.missing, 1u);
    EXPECT_EQ(decide_numbers(p), TypeWord::Integer);
    std::vector<double> fractional{1.0, 2.5};
    EXPECT_EQ(decide_numbers(profile_numbers(fractional)), TypeWord::Decimal);
    std::vector<double> infinite{1.0, std::numeric_limits<double>::infinity()};
    EXPECT_EQ(decide_numbers(profile_numbers(infinite)), TypeWord::Decimal);
    std::vector<double> huge{1e20};  // whole, but no 64-bit integer holds it exactly
    EXPECT_EQ(decide_numbers(profile_numbers(huge)), TypeWord::Decimal);
    std::vector<double> empty{kNaN};
    EXPECT_EQ(decide_numbers(profile_numbers(empty)), TypeWord::Decimal);
}

TEST(ProfileText, TypeWords) {
    // Missing and blank entries do not sway the decision. Mixed whole and fractional numbers are
    // Decimal, numbers mixed with words or no values are Categorical, and a four-word value is
    // Text while a three-word one is not.
    EXPECT_EQ(decide(Texts().add("true").add("x", false).add("False")), TypeWord::Boolean);
    EXPECT_EQ(decide(Texts().add("1").add("").add("2")), TypeWord::Integer);
    EXPECT_EQ(decide(Texts().add("1").add("2.5")), TypeWord::Decimal);
    EXPECT_EQ(decide(Texts().add("2020-01-01").add("2020-01-02 10:00")), TypeWord::Datetime);
    EXPECT_EQ(decide(Texts().add("1").add("a")), TypeWord::Categorical);
    EXPECT_EQ(decide(Texts().add("", false)), TypeWord::Categorical);
    EXPECT_EQ(decide(Texts()), TypeWord::Categorical);
    EXPECT_EQ(decide(Texts().add("one two three four")), TypeWord::Text);
    EXPECT_EQ(decide(Texts().add("one two three")), TypeWord::Categorical);
}

TEST(ProfileText, MissingValuesAreCounted) {
    // The entry flagged missing and the blank one both count as missing. The two "a" entries give
    // a count of 2, one distinct value and two words.
    auto p = profile_text(Texts().add("a").add("zzz", false).add("  ").add("a").view());
    EXPECT_EQ(p.count, 2u);
    EXPECT_EQ(p.missing, 2u);
    EXPECT_EQ(p.distinct, 1u);
    EXPECT_EQ(p.words, 2u);
}

TEST(ProfileText, Cardinality) {
    Texts many, few;
    for (int i = 0; i < 200; ++i) many.add("id" + std::to_string(i));
    for (int i = 0; i < 200; ++i) few.add("id" + std::to_string(i % 50));
    // 200 distinct values read as Text, while 50 values repeated over 200 rows read as categories.
    EXPECT_EQ(decide(many), TypeWord::Text);
    EXPECT_EQ(decide(few), TypeWord::Categorical);
    // Distinct values are counted until the limit is passed, not further.
    EXPECT_LE(profile_text(many.view()).distinct, 101u);
    // Few rows of distinct values: below the minimum, still categories.
    Texts small;
    for (int i = 0; i < 40; ++i) small.add("id" + std::to_string(i));
    EXPECT_EQ(decide(small), TypeWord::Categorical);
}

TEST(ReadDates, OneOrderPerColumn) {
    // 31/12/2020 can only be day first: the two-way 04/03/2021 follows it.
    auto day_first = read_dates(Texts().add("31/12/2020").add("04/03/2021").add("x", false).add(" ")
                                    .add("2021-03-04").view());
    EXPECT_TRUE(day_first.day_first);
    // The missing entry and the blank are not present and get kNoTime. 1609372800 s is 2020-12-31
    // and 1614816000 s is 2021-03-04, so 04/03/2021 was read day first.
    EXPECT_EQ(day_first.present, 3u);
    EXPECT_EQ(day_first.parsed, 3u);
    EXPECT_EQ(day_first.nanoseconds,
              (std::vector<std::int64_t>{1609372800000000000, 1614816000000000000, kNoTime, kNoTime,
                                         1614816000000000000}));
    // Without such a value, month first; a value that only fits one reading keeps it.
    auto month_first = read_dates(Texts().add("12/31/2020").add("04/03/2021").add("13/01/2021").view());
    EXPECT_FALSE(month_first.day_first);
    // Read month first, 04/03/2021 is April 3, which is 1617408000 s. 13/01/2021 fits only day
    // first and gives January 13.
    EXPECT_EQ(month_first.nanoseconds[1], 1617408000000000000);
    EXPECT_EQ(month_first.nanoseconds[2], read_dates(Texts().add("2021-01-13").view()).nanoseconds[0]);
}

TEST(ReadDates, TimesZonesAndNonDates) {
    auto d = read_dates(Texts().add("2021-03-04T10:30:15.5").add("2021-03-04 10:30+02:00")
                            .add("2021-03-04T10:30:15.123456789999Z").add("not a date")
                            .add("1678-01-01").add("2261-12-31 23:59:59.999999999").view());
    EXPECT_EQ(d.present, 6u);
    EXPECT_EQ(d.parsed, 5u);
    // Both the offset and the Z count as zoned, and "not a date" is present but not parsed.
    EXPECT_EQ(d.zoned, 2u);
    EXPECT_EQ(d.nanoseconds[0], 1614853815500000000);
    // 10:30 at +02:00 is 08:30 UTC, which is 1614816000 + 30600 seconds.
    EXPECT_EQ(d.nanoseconds[1], 1614846600000000000);  // the instant, in UTC
    EXPECT_EQ(d.nanoseconds[2], 1614853815123456789);  // digits beyond nanoseconds dropped
    EXPECT_EQ(d.nanoseconds[3], kNoTime);
    // The 1678 and late-2261 values lie just inside the range of signed 64-bit nanoseconds.
    EXPECT_EQ(d.nanoseconds[4], -9214560000000000000);
    EXPECT_EQ(d.nanoseconds[5], 9214646399999999999);
}

TEST(Median, LikeNumpy) {
    // NaN is skipped, so 3, 1, 2 give 2. Four values give the mean of the middle two, and all NaN
    // gives NaN.
    std::vector<double> odd{3.0, kNaN, 1.0, 2.0};
    EXPECT_DOUBLE_EQ(median(odd), 2.0);
    std::vector<double> even{4.0, 1.0, 3.0, 2.0};
    EXPECT_DOUBLE_EQ(median(even), 2.5);
    std::vector<double> none{kNaN};
    EXPECT_TRUE(std::isnan(median(none)));
}

TEST(TypeWordName, Words) {
    EXPECT_EQ(type_word_name(TypeWord::Datetime), "Datetime");
    EXPECT_EQ(type_word_name(TypeWord::Categorical), "Categorical");
}
