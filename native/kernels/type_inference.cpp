/*
 * Classifies each text value as missing, boolean, number, date or other, profiles a column from
 * those classes plus word and distinct counts, and turns a profile into a type word;
 * floating-point columns get their own whole-number profile. The date reader shares one field
 * parser with the classifier, converts the fields to nanoseconds since the epoch, and settles day
 * or month order for the whole column after one pass. profile_text must run before decide_text,
 * since decide_text reads only the counts, and distinct values are gathered only when the earlier
 * rules cannot settle the column. Median and mean skip NaN values.
 */
#include "kernels/type_inference.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

namespace ov::kernels {

namespace {

// Only the six ASCII blanks; unlike the trim of the text steps, the separators \x1c-\x1f are not
// stripped, so a value made of them is not missing here.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Case-folds only a; b must already be lower case, as both literals passed here are.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// Reads 1..max_digits digits at s[pos]; returns the value or -1.
int read_number(std::string_view s, std::size_t& pos, std::size_t min_digits, std::size_t max_digits) {
    // Reading stops after max_digits, and a digit right after that rejects the value, so "12345"
    // read with at most 4 digits gives -1 rather than 1234. Fewer than min_digits digits,
    // including none, also gives -1, which every caller rejects through its range check.
    std::size_t start = pos;
    int value = 0;
    while (pos < s.size() && is_digit(s[pos]) && pos - start < max_digits) {
        value = value * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos - start < min_digits) return -1;
    if (pos < s.size() && is_digit(s[pos])) return -1;  // too many digits
    return value;
}

// The fields of one date value as written.
struct DateFields {
    int first = 0, second = 0, third = 0;  // the three date numbers in written order
    bool year_first = false;               // first is the (four-digit) year
    int hour = 0, minute = 0, sec = 0;
    std::int64_t nanos = 0;   // fraction of the second
    bool zoned = false;
    int offset_minutes = 0;  // east of UTC
};

// [T| ]HH:MM[:SS[.frac]][Z|+HH[:MM]|-HH[:MM]] at s[pos] up to the end.
bool time_part(std::string_view s, std::size_t pos, DateFields& f) {
    // Date only: the value is valid with a midnight time and no zone, as the fields default to
    // zero.
    if (pos == s.size()) return true;
    if (s[pos] != 'T' && s[pos] != ' ') return false;
    ++pos;
    while (pos < s.size() && s[pos] == ' ') ++pos;
    // Hours take one or two digits ("9:05" is read) but minutes, seconds and zone parts need
    // exactly two.
    int hh = read_number(s, pos, 1, 2);
    if (hh < 0 || hh > 23 || pos >= s.size() || s[pos] != ':') return false;
    ++pos;
    int mm = read_number(s, pos, 2, 2);
    if (mm < 0 || mm > 59) return false;
    f.hour = hh;
    f.minute = mm;
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        int ss = read_number(s, pos, 2, 2);
        if (ss < 0 || ss > 59) return false;  // no leap second: datetime64 cannot hold it
        f.sec = ss;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
            ++pos;
            std::size_t start = pos;
            // Each fraction digit is weighted from 10^8 down, so ".5" adds 500000000 and ".123"
            // adds 123000000; after nine digits the weight is 0.
            std::int64_t scale = 100000000;
            while (pos < s.size() && is_digit(s[pos])) {
                f.nanos += (s[pos] - '0') * scale;  // digits beyond nanoseconds are dropped
                scale /= 10;
                ++pos;
            }
            if (pos == start) return false;
        }
    }
    if (pos == s.size()) return true;
    // Z counts only as the last character; a Z followed by more text fails below.
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
        f.zoned = true;
        return true;
    }
    // One blank may stand between the time and a signed offset, as in "10:30 +02:00".
    if (s[pos] == ' ') ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int zh = read_number(s, pos, 2, 2);
        // Offsets run to 14 hours; the minutes are optional and the colon between hours and
        // minutes may be left out ("+0530").
        if (zh < 0 || zh > 14) return false;
        if (pos < s.size() && s[pos] == ':') ++pos;
        int zm = 0;
        if (pos != s.size()) {
            zm = read_number(s, pos, 2, 2);
            if (zm < 0 || zm > 59 || pos != s.size()) return false;
        }
        f.zoned = true;
        // Stored east of UTC: "-03:30" gives -210 minutes.
        f.offset_minutes = sign * (zh * 60 + zm);
        return true;
    }
    return false;
}

// Years that datetime64[ns] holds: a date outside them could not be formatted without loss.
constexpr int kMinYear = 1678;
constexpr int kMaxYear = 2261;

bool is_separator(char c) { return c == '-' || c == '/' || c == '.'; }

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Months are 1-based; valid_day range-checks m before this indexes the table.
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

bool valid_day(int y, int m, int d) { return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m); }

// The written fields of a date value (see the header for the forms); false when the text
// is not of one of the forms.
bool parse_fields(std::string_view s, DateFields& f) {
    // Every accepted form has at least eight characters (such as "1/2/2021") and starts with a
    // digit, so shorter texts are rejected before any reading.
    if (s.size() < 8 || !is_digit(s[0])) return false;
    std::size_t pos = 0;
    int first = read_number(s, pos, 1, 4);
    if (first < 0 || pos >= s.size() || !is_separator(s[pos])) return false;
    char sep = s[pos];
    // Four digits before the first separator mean the year comes first; read_number stops at four,
    // so pos equals the digit count.
    if (pos == 4) {  // year first
        if (first < kMinYear || first > kMaxYear) return false;
        ++pos;
        int month = read_number(s, pos, 1, 2);
        if (month < 1 || month > 12 || pos >= s.size() || s[pos] != sep) return false;
        ++pos;
        int day = read_number(s, pos, 1, 2);
        if (!valid_day(first, month, day)) return false;
        f.first = first;
        f.second = month;
        f.third = day;
        f.year_first = true;
        return time_part(s, pos, f);
    }
    // Three digits before the separator match neither form.
    if (pos > 2) return false;
    ++pos;
    int second = read_number(s, pos, 1, 2);
    if (second < 1 || pos >= s.size() || s[pos] != sep) return false;
    ++pos;
    std::size_t year_start = pos;
    int year = read_number(s, pos, 4, 4);
    if (year < kMinYear || year > kMaxYear || pos - year_start != 4) return false;
    // Year-last forms: each of the two leading numbers must be a possible day, and at most one may
    // exceed 12.
    if (first < 1 || first > 31 || second > 31) return false;
    if (first > 12 && second > 12) return false;
    // Valid in at least one reading: day first when the first number exceeds 12, month
    // first when the second does; both numbers up to 12 fit any month either way.
    if (first > 12 && !valid_day(year, second, first)) return false;
    if (second > 12 && !valid_day(year, first, second)) return false;
    f.first = first;
    f.second = second;
    f.third = year;
    f.year_first = false;
    return time_part(s, pos, f);
}

bool is_date(std::string_view s) {
    DateFields f;
    return parse_fields(s, f);
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(int y, int m, int d) {
    // Counts years from March so the leap day falls at the end of a year; an era is a 400-year
    // block of 146097 days. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080,
    // and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = static_cast<int>(y - era * 400);
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Returns Integer, Decimal or Other.
TextKind number_kind(std::string_view s) {
    // The caller passes a trimmed, non-empty text, so s[0] exists.
    std::size_t pos = 0;
    if (s[pos] == '+' || s[pos] == '-') ++pos;
    std::size_t int_start = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    std::size_t int_digits = pos - int_start;
    // A lone "0" passes, as do "0.5" and "-0"; only a whole part of two or more digits starting
    // with 0 is rejected.
    if (int_digits > 1 && s[int_start] == '0') return TextKind::Other;  // identifier such as 007
    std::size_t frac_digits = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t frac_start = pos;
        while (pos < s.size() && is_digit(s[pos])) ++pos;
        frac_digits = pos - frac_start;
    }
    if (int_digits + frac_digits == 0) return TextKind::Other;
    // A text with a '.' is never a plain integer, so "5." goes on to the floating-point reading
    // below.
    const bool plain_integer = pos == s.size() && s.find('.') == std::string_view::npos;
    if (plain_integer) {
        // Exact when it fits in 64 bits; longer digit strings are identifiers, which a
        // conversion to numbers would round.
        std::int64_t exact = 0;
        // from_chars takes a leading '-' but not '+', hence the skip; a value beyond int64, such
        // as "9223372036854775808", reports out of range and gives Other.
        auto [end, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), exact);
        return ec == std::errc() && end == s.data() + s.size() ? TextKind::Integer : TextKind::Other;
    }
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        ++pos;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
        std::size_t exp_start = pos;
        while (pos < s.size() && is_digit(s[pos])) ++pos;
        if (pos == exp_start) return TextKind::Other;
    }
    if (pos != s.size()) return TextKind::Other;
    double value = 0.0;
    // The sign is left out: only the magnitude decides whole or not.
    auto body = s.substr(int_start);
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // An exponent too large for a double, as in "1e999", still counts as a number, a decimal.
    if (ec == std::errc::result_out_of_range) return TextKind::Decimal;
    if (ec != std::errc() || end != body.data() + body.size()) return TextKind::Other;
    if (!std::isfinite(value)) return TextKind::Decimal;
    // Written fractions and exponents do not decide: "1.0" and "1e5" are whole values below 2^53
    // and count as Integer, "1.5" and "1e20" as Decimal.
    if (std::floor(value) == value && std::fabs(value) < 9007199254740992.0) return TextKind::Integer;
    return TextKind::Decimal;
}

}  // namespace

std::string_view type_word_name(TypeWord word) {
    switch (word) {
        case TypeWord::Integer: return "Integer";
        case TypeWord::Decimal: return "Decimal";
        case TypeWord::Categorical: return "Categorical";
        case TypeWord::Boolean: return "Boolean";
        case TypeWord::Text: return "Text";
        case TypeWord::Datetime: return "Datetime";
    }
    // Reached only for a value outside the enumerators.
    return "Categorical";
}

TextKind classify_text(std::string_view value) {
    std::string_view s = trim(value);
    if (s.empty()) return TextKind::Missing;
    // Booleans are tested before numbers, and numbers before dates; a date text always fails the
    // number reading at its separator.
    if (iequals(s, "true") || iequals(s, "false")) return TextKind::Boolean;
    TextKind number = number_kind(s);
    if (number != TextKind::Other) return number;
    if (is_date(s)) return TextKind::Date;
    return TextKind::Other;
}

NumberProfile profile_numbers(std::span<const double> values) {
    NumberProfile p;
    for (double v : values) {
        if (std::isnan(v)) {
            ++p.missing;
            continue;
        }
        ++p.count;
        // Whole numbers beyond 2^53 are not exact in floating point and may not fit in 64
        // bits: they stay decimals.
        if (p.all_whole && (!std::isfinite(v) || std::floor(v) != v || std::fabs(v) >= 9007199254740992.0))
            p.all_whole = false;
    }
    return p;
}

TypeWord decide_numbers(const NumberProfile& p) {
    // A column with no present values gets Decimal, not Integer.
    if (p.count == 0) return TypeWord::Decimal;
    return p.all_whole ? TypeWord::Integer : TypeWord::Decimal;
}

namespace {

// Whether the decision of `decide_text` depends on the number of distinct values.
bool needs_distinct(const TextProfile& p) {
    // These are the early returns of decide_text, plus its words-per-value rule; in any of them
    // the distinct count is never read.
    if (p.count == 0 || p.booleans == p.count || p.integers + p.decimals == p.count ||
        p.dates == p.count)
        return false;
    return static_cast<double>(p.words) <= kTextWordsPerValue * static_cast<double>(p.count);
}

}  // namespace

TextProfile profile_text(const TextColumn& column) {
    TextProfile p;
    const std::size_t n = column.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!column.present(i)) {
            ++p.missing;
            continue;
        }
        std::string_view v = column.value(i);
        switch (classify_text(v)) {
            // A blank text is missing, and continue skips both the count and the word tally.
            case TextKind::Missing: ++p.missing; continue;
            case TextKind::Boolean: ++p.booleans; break;
            case TextKind::Integer: ++p.integers; break;
            case TextKind::Decimal: ++p.decimals; break;
            case TextKind::Date: ++p.dates; break;
            case TextKind::Other: ++p.others; break;
        }
        ++p.count;
        bool in_word = false;
        // Words are runs of non-blank characters in the untrimmed value: "a  b " holds 2.
        for (char c : v) {
            bool blank = is_blank(c);
            if (!blank && !in_word) ++p.words;
            in_word = !blank;
        }
    }
    if (!needs_distinct(p)) return p;
    // Distinct values are counted only until the column is known to be of high
    // cardinality; beyond that the exact number changes nothing.
    const std::size_t cap = std::max(kTextMinDistinct, p.count / 2) + 1;
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < n && seen.size() < cap; ++i) {
        if (!column.present(i)) continue;
        std::string_view v = column.value(i);
        if (trim(v).empty()) continue;
        // Values are compared untrimmed, so "a" and "a " count as two.
        seen.insert(v);
    }
    p.distinct = seen.size();
    return p;
}

TypeWord decide_text(const TextProfile& p) {
    if (p.count == 0) return TypeWord::Categorical;
    if (p.booleans == p.count) return TypeWord::Boolean;
    // A mix of integers and decimals falls to Decimal; booleans or dates mixed with numbers fall
    // through to the word and distinct rules.
    if (p.integers == p.count) return TypeWord::Integer;
    if (p.integers + p.decimals == p.count) return TypeWord::Decimal;
    if (p.dates == p.count) return TypeWord::Datetime;
    double words_per_value = static_cast<double>(p.words) / static_cast<double>(p.count);
    if (words_per_value > kTextWordsPerValue) return TypeWord::Text;
    // Example: 200 values with 120 distinct give Text; with 40 distinct, Categorical, since 40 is
    // not above 50.
    if (p.distinct > kTextMinDistinct && 2 * p.distinct > p.count) return TypeWord::Text;
    return TypeWord::Categorical;
}

double median(std::span<const double> values) {
    std::vector<double> present;
    present.reserve(values.size());
    for (double v : values)
        if (!std::isnan(v)) present.push_back(v);
    if (present.empty()) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = present.size();
    auto mid = present.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(present.begin(), mid, present.end());
    double upper = *mid;
    if (n % 2 == 1) return upper;
    // For even n the lower middle is the largest value before mid, since nth_element leaves only
    // values not above *mid there. For {4, 1, 3, 2}: mid holds 3, the lower is 2, and the result
    // is 2.5.
    double lower = *std::max_element(present.begin(), mid);
    return lower + (upper - lower) * 0.5;
}

MeanMedian mean_and_median(std::span<const double> values) {
    double sum = 0.0;
    std::size_t n = 0;
    for (double v : values) {
        if (std::isnan(v)) continue;
        sum += v;
        ++n;
    }
    // An empty or all-NaN span gives a NaN mean; the median does likewise.
    const double mean = n ? sum / static_cast<double>(n) : std::numeric_limits<double>::quiet_NaN();
    return {mean, median(values)};
}

DateColumn read_dates(const TextColumn& column) {
    DateColumn out;
    const std::size_t n = column.size();
    // Every row starts as kNoTime; only rows that parse get a time.
    out.nanoseconds.assign(n, kNoTime);
    constexpr std::int64_t kSecond = 1000000000;
    // A value that only one reading fits is read that way; the others follow the column's
    // order (`day_first`).
    auto nanoseconds = [](const DateFields& f, bool day_first) {
        int y, m, d;
        if (f.year_first) {
            y = f.first, m = f.second, d = f.third;
        } else {
            // A first number above 12 forces day first; a second above 12 forces month first even
            // in a day-first column; otherwise the column's order decides.
            const bool by_day = f.first > 12 || (f.second <= 12 && day_first);
            y = f.third;
            m = by_day ? f.second : f.first;
            d = by_day ? f.first : f.second;
        }
        // The offset is subtracted to give UTC: "2021-03-04T10:00+02:00" is 08:00 UTC. Values
        // without a zone are taken as they stand.
        const std::int64_t seconds = days_from_civil(y, m, d) * 86400 + f.hour * 3600 + f.minute * 60 +
                                     f.sec - static_cast<std::int64_t>(f.offset_minutes) * 60;
        return seconds * kSecond + f.nanos;
    };
    // One pass reads every value, two-way values month first; they are read again only
    // when the column turns out to be written day first.
    std::vector<char> two_way(n, 0);
    std::size_t day_first_only = 0, month_first_only = 0, two_way_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!column.present(i)) continue;
        std::string_view s = trim(column.value(i));
        if (s.empty()) continue;
        ++out.present;
        DateFields f;
        if (!parse_fields(s, f)) continue;
        ++out.parsed;
        if (f.zoned) ++out.zoned;
        if (!f.year_first) {
            // Dates written year first count toward neither order.
            day_first_only += f.first > 12;
            month_first_only += f.second > 12;
            if (f.first <= 12 && f.second <= 12) {
                two_way[i] = 1;
                ++two_way_count;
            }
        }
        out.nanoseconds[i] = nanoseconds(f, false);
    }
    // One value that fits only month first keeps the whole column month first, however many values
    // fit only day first.
    out.day_first = day_first_only > 0 && month_first_only == 0;
    if (out.day_first && two_way_count > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!two_way[i]) continue;
            DateFields f;
            // The re-read cannot fail: two_way is set only for rows whose text parsed in the first
            // pass.
            parse_fields(trim(column.value(i)), f);
            out.nanoseconds[i] = nanoseconds(f, true);
        }
    }
    return out;
}

}  // namespace ov::kernels
