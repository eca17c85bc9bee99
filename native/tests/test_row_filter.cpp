/*
 * Tests the row-filter kernels: comparing real, whole-number and text cells with one value into
 * 0/1 flags, turning flags into positions, keeping long words, and reading, writing and converting
 * date-times. Texts builds text columns, and its add with a second false argument makes a missing
 * entry. Dates go from text to a value with read_iso_datetime, back to text with format_datetime,
 * and to nanoseconds since 1970 with epoch_nanoseconds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/row_filter.hpp"
#include "text_columns.hpp"

using namespace ov::kernels;
using ov::testing::Texts;

namespace {

// Every comparison with NaN is false, so a NaN cell is flagged 0 under each comparison below.
const double NaN = std::numeric_limits<double>::quiet_NaN();

using Flags = std::vector<std::uint8_t>;

}  // namespace

TEST(CompareCells, RealsAgainstAValue) {
    const std::vector<double> cells = {4, 5, 6, NaN};
    EXPECT_EQ(compare_cells(cells, Comparison::equal, 5), (Flags{0, 1, 0, 0}));
    EXPECT_EQ(compare_cells(cells, Comparison::greater, 5), (Flags{0, 0, 1, 0}));
    EXPECT_EQ(compare_cells(cells, Comparison::less, 5), (Flags{1, 0, 0, 0}));
    EXPECT_EQ(compare_cells(cells, Comparison::greater_equal, 5), (Flags{0, 1, 1, 0}));
    EXPECT_EQ(compare_cells(cells, Comparison::less_equal, 5), (Flags{1, 1, 0, 0}));
}

TEST(CompareCells, WholeNumbersWithAMissingMarker) {
    const std::int64_t nat = std::numeric_limits<std::int64_t>::min();
    const std::vector<std::int64_t> cells = {4, 5, nat};
    EXPECT_EQ(compare_cells(cells, Comparison::less_equal, 5), (Flags{1, 1, 1}));
    // Without the fourth argument the int64 minimum is an ordinary small number and passes
    // less_equal 5; passed as the marker, it is treated as missing and flagged 0.
    EXPECT_EQ(compare_cells(cells, Comparison::less_equal, 5, nat), (Flags{1, 1, 0}));
}

TEST(CompareCells, TextsByCodePoint) {
    Texts t;
    t.add("b").add("a").add("", false).add("\xc3\xa9").add("ba");
    EXPECT_EQ(compare_cells(t.view(), Comparison::equal, "b"), (Flags{1, 0, 0, 0, 0}));
    // By code point, "ba" and the multi-byte text both sort above "b", and the missing entry is
    // flagged 0 under every comparison.
    EXPECT_EQ(compare_cells(t.view(), Comparison::greater, "b"), (Flags{0, 0, 0, 1, 1}));
    EXPECT_EQ(compare_cells(t.view(), Comparison::less, "b"), (Flags{0, 1, 0, 0, 0}));
}

TEST(FlaggedPositions, KeepOrDrop) {
    const Flags f = {1, 0, 1, 0};
    EXPECT_EQ(flagged_positions(f), (std::vector<std::int64_t>{0, 2}));
    // Passing false returns the positions of the zero flags instead.
    EXPECT_EQ(flagged_positions(f, false), (std::vector<std::int64_t>{1, 3}));
}

TEST(KeepLongWords, SplitsAtUnicodeWhiteSpace) {
    Texts t;
    // Splitting the literals ends each \x escape, which would otherwise swallow the hex letters
    // that follow it.
    t.add("a bb ccc dddd").add("a bb").add("  ccc\t\t dddd \n").add("").add("\xc3\xa9\xc3\xa9\xc3\xa9 xx")
        .add("abc\xe2\x80\x83" "defg\x1f" "hij").add("abc\xe2\x80\x8b" "def");
    auto out = keep_long_words(t.view(), 2);
    // Words longer than two code points stay and are rejoined by one space. The 0x1f byte and the
    // sixth text's three-byte sequence split words, while the seventh text's sequence does not.
    const std::vector<std::string> want = {"ccc dddd", "", "ccc dddd", "", "\xc3\xa9\xc3\xa9\xc3\xa9",
                                           "abc defg hij", "abc\xe2\x80\x8b" "def"};
    EXPECT_EQ(out, want);
    EXPECT_EQ(keep_long_words(t.view(), 2.5)[0], "ccc dddd");
    // A NaN limit keeps no word.
    EXPECT_EQ(keep_long_words(t.view(), NaN)[0], "");
}

TEST(KeepLongWords, MissingTextThrows) {
    Texts t;
    t.add("abc").add("", false);
    EXPECT_THROW(keep_long_words(t.view(), 1), std::invalid_argument);
}

TEST(ReadIsoDatetime, AcceptedForms) {
    struct Case { const char* text; const char* written; };
    // A date alone, or with a time after any single separator character, is accepted, as are a 3-
    // or 6-digit fraction and an hours:minutes offset. In the written form the fraction and offset
    // vanish and the clock time stays as given.
    const Case cases[] = {
        {"2021-03-04", "2021-03-04 00:00:00"},
        {"2021-03-04T10", "2021-03-04 10:00:00"},
        {"2021-03-04 10:20", "2021-03-04 10:20:00"},
        {"2021-03-04T10:20:30", "2021-03-04 10:20:30"},
        {"2021-03-04T10:20:30.123", "2021-03-04 10:20:30"},
        {"2021-03-04T10:20:30.123456", "2021-03-04 10:20:30"},
        {"2021-03-04T10:20:30.123+02:00", "2021-03-04 10:20:30"},
        {"2021-03-04T23:59:59-05:30:15", "2021-03-04 23:59:59"},
        {"2021-03-04T10:20+01:00:00.000001", "2021-03-04 10:20:00"},
        {"2021-03-04x10:20", "2021-03-04 10:20:00"},
        {"2021-03-04\xc3\xa9" "10:20", "2021-03-04 10:20:00"},
        {"2020-02-29", "2020-02-29 00:00:00"},
        {"0001-01-01", "0001-01-01 00:00:00"},
    };
    for (const auto& c : cases) {
        auto v = read_iso_datetime(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(format_datetime(*v), c.written) << c.text;
    }
}

TEST(ReadIsoDatetime, RejectedForms) {
    // Unpadded dates, partial times, Z, 2- or 4-digit fractions, offsets without a colon and
    // minutes or at 24 hours, impossible dates, year 0 and surrounding blanks all fail.
    const char* cases[] = {
        "", "2021-3-4", "20210304", "2021/03/04", "2021-03-04T", "2021-03-04T1", "2021-03-04T10:2",
        "2021-03-04T10:20:30Z", "2021-03-04T10:20:30.12", "2021-03-04T10:20:30.1234",
        "2021-03-04T10:20:30+02", "2021-03-04T10:20:30+0200", "2021-03-04T10:20:30+24:00",
        "2021-03-04T10:20:30+02:00:00.123", "2021-02-29", "2021-13-01", "2021-00-10", "0000-01-01",
        "2021-03-04T24:00", "2021-03-04T10:60", "2021-03-04T10:20:60", "2021-03-04T10:20:30 ",
        " 2021-03-04", "2021-W09-4", "2021-063", "2021-03-04T10.5",
    };
    for (const char* text : cases) EXPECT_FALSE(read_iso_datetime(text).has_value()) << text;
}

TEST(ReadPlainDatetime, OnlyTheWrittenForm) {
    // Only the exact form that format_datetime writes is read back.
    EXPECT_TRUE(read_plain_datetime("2021-03-04 10:20:30").has_value());
    EXPECT_FALSE(read_plain_datetime("2021-03-04T10:20:30").has_value());
    EXPECT_FALSE(read_plain_datetime("2021-03-04").has_value());
    EXPECT_FALSE(read_plain_datetime("2021-03-04 10:20").has_value());
}

TEST(EpochNanoseconds, CivilDaysAndRange) {
    EXPECT_EQ(epoch_nanoseconds({1970, 1, 1, 0, 0, 0}), 0);
    EXPECT_EQ(epoch_nanoseconds({2021, 3, 4, 0, 0, 0}), 1614816000LL * 1'000'000'000LL);
    EXPECT_EQ(epoch_nanoseconds({1969, 12, 31, 23, 59, 59}), -1'000'000'000LL);
    EXPECT_EQ(epoch_nanoseconds({2000, 2, 29, 12, 0, 0}), 951825600LL * 1'000'000'000LL);
    // Years 1600 and 2300 lie outside the roughly 1677 to 2262 span of signed 64-bit nanoseconds
    // since 1970, so no value is returned.
    EXPECT_FALSE(epoch_nanoseconds({1600, 1, 1, 0, 0, 0}).has_value());
    EXPECT_FALSE(epoch_nanoseconds({2300, 1, 1, 0, 0, 0}).has_value());
}
