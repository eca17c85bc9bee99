/*
 * Tests read_numbers, which reads a text column into Int64, UInt64 or Float64 cells with a missing
 * count, or sets read false to decline the column. It also covers shape_numbers, which then
 * changes that type, and read_truth_words, which gives 1, 0, or -1 for missing. std::from_chars
 * serves as the correctly rounded reference.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/text_convert.hpp"
#include "text_columns.hpp"

using namespace ov::kernels;
using ov::testing::Texts;

namespace {

NumberColumn numbers_of(const std::vector<std::string>& texts) {
    Texts t;
    for (const auto& s : texts) t.add(s);
    return read_numbers(t.view());
}

}  // namespace

TEST(ReadNumbers, OneValueForms) {
    struct Case {
        std::string text;
        double value;  // NaN: missing
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // ASCII blanks around a number are allowed, yet " inf" is missing. Infinity words ignore case,
    // while nan, separators, hex, dangling signs or exponents, multi-byte characters and byte 0x1c
    // all give a missing entry.
    const std::vector<Case> cases = {
        {"1.5", 1.5},        {" -2.25\t", -2.25}, {"+.5", 0.5},      {"5.", 5.0},
        {"1e3", 1000.0},     {"2.5E-2", 0.025},   {"-0.0", -0.0},    {"\v7.5\f", 7.5},
        {"inf", inf},        {"-Infinity", -inf}, {"+INF", inf},     {" inf", nan},
        {"nan", nan},        {"", nan},           {"   ", nan},      {"1,000.5", nan},
        {"1_000.5", nan},    {"0x1A", nan},       {"1e", nan},       {"1e+", nan},
        {".", nan},          {"+-1.5", nan},      {"1.5.1", nan},    {"\xd9\xa1.5", nan},
        {"\xc2\xa0" "1.5", nan}, {"\x1c" "1.5", nan}, {"1.5 x", nan},
    };
    for (const auto& c : cases) {
        // A fraction beside each value keeps the column float64 whatever the value is.
        NumberColumn col = numbers_of({c.text, "0.5"});
        ASSERT_TRUE(col.read) << c.text;
        ASSERT_EQ(col.type, NumberType::Float64) << c.text;
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(col.floats[0])) << c.text;
            EXPECT_EQ(col.missing, 1u) << c.text;
        } else {
            EXPECT_EQ(col.floats[0], c.value) << c.text;
            // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is checked separately for
            // the "-0.0" case.
            EXPECT_EQ(std::signbit(col.floats[0]), std::signbit(c.value)) << c.text;
            EXPECT_EQ(col.missing, 0u) << c.text;
        }
    }
}

TEST(ReadNumbers, ResultTypes) {
    struct Case {
        std::vector<std::string> texts;
        NumberType type;
    };
    // Whole numbers within int64 give Int64, and leading zeros and -0 still count as whole. One
    // value above the int64 maximum moves the column to UInt64, and a fraction, blank, infinity or
    // word makes it Float64.
    const std::vector<Case> cases = {
        {{"1", " 2 ", "+3", "-4"}, NumberType::Int64},
        {{"-0", "007"}, NumberType::Int64},
        {{"9223372036854775807", "-9223372036854775808"}, NumberType::Int64},
        {{"9223372036854775808", "1"}, NumberType::UInt64},
        {{"18446744073709551615"}, NumberType::UInt64},
        {{"1", "2.0"}, NumberType::Float64},
        {{"1", ""}, NumberType::Float64},
        {{"1", "inf"}, NumberType::Float64},
        {{"1", "x"}, NumberType::Float64},
        {{}, NumberType::Int64},
    };
    for (const auto& c : cases) {
        NumberColumn col = numbers_of(c.texts);
        ASSERT_TRUE(col.read) << ::testing::PrintToString(c.texts);
        EXPECT_EQ(col.type, c.type) << ::testing::PrintToString(c.texts);
    }
    // No integer type holds both the uint64 maximum and the int64 minimum, and float64 cannot hold
    // the maximum exactly, so the column is declined.
    NumberColumn big = numbers_of({"18446744073709551615", "-9223372036854775808", "7"});
    EXPECT_FALSE(big.read) << "a whole number the library reads inexactly into float64";
    NumberColumn edges = numbers_of({"9223372036854775807", "-9223372036854775808", "-0"});
    ASSERT_EQ(edges.type, NumberType::Int64);
    EXPECT_EQ(edges.ints, (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(),
                                                     std::numeric_limits<std::int64_t>::min(), 0}));
    NumberColumn unsigned_col = numbers_of({"18446744073709551615", "1"});
    // UInt64 values share the int64 vector, and casting back recovers the full unsigned value.
    EXPECT_EQ(static_cast<std::uint64_t>(unsigned_col.ints[0]), std::numeric_limits<std::uint64_t>::max());
}

TEST(ReadNumbers, FormsLeftToTheLibrary) {
    // Each of these makes read false. The embedded NUL needs the pointer-and-length string
    // constructor, because a plain literal would stop at the NUL.
    for (const std::vector<std::string>& texts : std::vector<std::vector<std::string>>{
             {"0.123456789012345678"},       // more than 17 digits
             {"1e-30"},                      // exponent beyond the exact range
             {"9007199254740993.5"},         // mantissa beyond 2^53
             {std::string("1\0" "2", 3)},             // embedded NUL
             {"18446744073709551616"},       // beyond uint64
             {"123456789012345678", "1.5"},  // whole number, read inexactly, in a float column
         }) {
        EXPECT_FALSE(numbers_of(texts).read) << ::testing::PrintToString(texts);
    }
}

TEST(ReadNumbers, MissingEntriesAndAgreementWithCorrectRounding) {
    Texts t;
    // A text flagged missing gives NaN even though "3" would read, and the column becomes Float64.
    t.add("3", false).add("4");
    NumberColumn col = read_numbers(t.view());
    ASSERT_TRUE(col.read);
    EXPECT_EQ(col.type, NumberType::Float64);
    EXPECT_TRUE(std::isnan(col.floats[0]));
    EXPECT_EQ(col.floats[1], 4.0);

    // Random decimals within the exact forms agree with a correctly rounded reading.
    std::mt19937_64 rng(7);
    std::vector<std::string> texts;
    // Each text has up to 14 mantissa digits, a point placed up to 14 digits from the end (12345
    // with 2 gives 123.45), perhaps an exponent from -7 to 7, and perhaps a sign. ".0" is appended
    // when neither point nor exponent appears.
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t mantissa = rng() % 100000000000000ULL;
        const int point = static_cast<int>(rng() % 15);
        std::string digits = std::to_string(mantissa);
        if (point < static_cast<int>(digits.size())) digits.insert(digits.size() - point, ".");
        if (rng() % 3 == 0) digits += "e" + std::to_string(static_cast<int>(rng() % 15) - 7);
        if (rng() % 2) digits = "-" + digits;
        texts.push_back(digits + (digits.find_first_of(".e") == std::string::npos ? ".0" : ""));
    }
    NumberColumn many = numbers_of(texts);
    ASSERT_TRUE(many.read);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        double expected = 0.0;
        std::from_chars(texts[i].data(), texts[i].data() + texts[i].size(), expected);
        ASSERT_EQ(many.floats[i], expected) << texts[i];
    }
}

TEST(ShapeNumbers, WholeAndDecimalColumns) {
    NumberColumn ints = numbers_of({"1", "2"});
    shape_numbers(ints, true);
    EXPECT_EQ(ints.type, NumberType::Int64);

    // With true, a Float64 column of whole values becomes Int64, while a missing cell or a
    // fraction keeps it Float64.
    NumberColumn whole_floats = numbers_of({"1.0", "2e1"});
    shape_numbers(whole_floats, true);
    ASSERT_EQ(whole_floats.type, NumberType::Int64);
    EXPECT_EQ(whole_floats.ints, (std::vector<std::int64_t>{1, 20}));

    NumberColumn with_gap = numbers_of({"1", ""});
    shape_numbers(with_gap, true);
    EXPECT_EQ(with_gap.type, NumberType::Float64);

    NumberColumn fractions = numbers_of({"1.5", "2"});
    shape_numbers(fractions, true);
    EXPECT_EQ(fractions.type, NumberType::Float64);

    NumberColumn unsigned_col = numbers_of({"18446744073709551615"});
    // With false, the UInt64 column becomes Float64. The expected literal is itself the nearest
    // double, 2^64.
    shape_numbers(unsigned_col, false);
    ASSERT_EQ(unsigned_col.type, NumberType::Float64);
    EXPECT_EQ(unsigned_col.floats[0], 18446744073709551615.0);
}

TEST(ReadTruthWords, Words) {
    Texts t;
    t.add(" TRUE ").add("false\n").add("1").add("0.0").add("1.00").add("yes").add("x", false).add("\x1f" "True");
    // Blanks, including byte 0x1f, are trimmed and case is ignored. "1" and "0.0" read as truth
    // values but "1.00" and "yes" do not, and like the missing entry they give -1 and add to
    // missing.
    TruthColumn col = read_truth_words(t.view());
    ASSERT_TRUE(col.read);
    EXPECT_EQ(col.values, (std::vector<std::int8_t>{1, 0, 1, 0, -1, -1, -1, 1}));
    EXPECT_EQ(col.missing, 3u);

    Texts wide;
    wide.add("true").add("\xc2\xa0true");
    // A non-ASCII blank declines the whole column instead of making one entry missing.
    EXPECT_FALSE(read_truth_words(wide.view()).read) << "non-ASCII blanks are left to the library";
}
