/*
 * Reads a column of texts as numbers or as truth words. read_cell sorts one text into missing,
 * whole, fraction, infinite or unsure, and read_numbers walks the column with it: a single unsure
 * cell returns a default NumberColumn, otherwise the forms seen choose Float64, Int64 or UInt64
 * and only the matching buffer is kept. shape_numbers then converts a read column to Int64 or
 * Float64. read_truth_words maps truth words to 1 or 0, and anything else to -1 as missing.
 */
#include "kernels/text_convert.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "kernels/type_inference.hpp"

namespace ov::kernels {

namespace {

// Blanks are the space and the five bytes from '\t' to '\r'; the unsigned subtraction wraps bytes
// below '\t' to large values, so one comparison checks the range.
bool is_blank(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') < 5u; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `s` is lowercased, so `word` must already be lowercase ASCII.
bool iequals(std::string_view s, std::string_view word) {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (lower(s[i]) != word[i]) return false;
    return true;
}

// Every power of ten up to 1e22 is exact in a double, which the single multiplication or division
// in read_cell relies on.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// Every integer below 2^53 is exact in a double.
constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

enum class Form { Missing, Whole, Fraction, Infinite, Unsure };

struct Cell {
    Form form = Form::Missing;
    bool negative = false;
    std::uint64_t magnitude = 0;  // Whole: the exact magnitude
    bool exact_double = true;     // Whole: `value` is what the library's reading gives
    double value = 0.0;
};

// One text under the number forms of the header.
Cell read_cell(std::string_view s) {
    Cell cell;
    if (s.empty()) return cell;
    if (s.find('\0') != std::string_view::npos) {
        cell.form = Form::Unsure;
        return cell;
    }
    std::size_t p = 0;
    const std::size_t n = s.size();
    while (p < n && is_blank(s[p])) ++p;
    // A sign is read only after leading blanks and before the first digit.
    if (p < n && (s[p] == '+' || s[p] == '-')) cell.negative = s[p++] == '-';
    std::uint64_t mantissa = 0;
    std::size_t digits = 0;  // every digit, leading zeros included
    bool overflow = false;
    // Reads a run of digits into the mantissa; returns how many.
    auto digit_run = [&]() {
        const std::size_t start = p;
        for (; p < n && is_digit(s[p]); ++p) {
            const unsigned d = static_cast<unsigned>(s[p] - '0');
            // This keeps mantissa * 10 + d within uint64; after an overflow the mantissa stops
            // growing, but `digits` still counts.
            if (mantissa > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
            else mantissa = mantissa * 10 + d;
        }
        digits += p - start;
        return p - start;
    };
    digit_run();
    bool whole = true;
    std::size_t fraction_digits = 0;
    if (p < n && s[p] == '.') {
        whole = false;
        ++p;
        fraction_digits = digit_run();
    }
    // At least one digit is needed before or after the point: "5." and ".5" are numbers, while "."
    // and "-" are not.
    bool valid = digits > 0;
    long exponent = 0;
    if (valid && p < n && (s[p] == 'e' || s[p] == 'E')) {
        std::size_t q = p + 1;
        bool exp_negative = false;
        if (q < n && (s[q] == '+' || s[q] == '-')) exp_negative = s[q++] == '-';
        std::size_t exp_digits = 0;
        while (q < n && is_digit(s[q])) {
            // Only six exponent digits are accumulated; more than five returns Unsure anyway, so
            // the exponent stays at most 99999.
            if (exp_digits < 6) exponent = exponent * 10 + (s[q] - '0');
            ++exp_digits;
            ++q;
        }
        if (exp_digits > 0) {
            if (exp_digits > 5) {
                cell.form = Form::Unsure;
                return cell;
            }
            // Any exponent makes the text a fraction, so "1e3" is read as a float and not as a
            // whole number.
            whole = false;
            if (exp_negative) exponent = -exponent;
            p = q;
        }
        // Without digits the "e" stays unread, and the text is not a number.
    }
    while (p < n && is_blank(s[p])) ++p;
    // Trailing blanks are allowed, but any other leftover byte makes the text invalid.
    valid = valid && p == n;
    // The infinity words are compared with the whole text, blanks included; any other invalid
    // text, such as "abc", becomes a missing value.
    if (!valid) {
        for (std::string_view word : {"inf", "+inf", "infinity", "+infinity"})
            if (iequals(s, word)) {
                cell.form = Form::Infinite;
                cell.value = std::numeric_limits<double>::infinity();
                return cell;
            }
        for (std::string_view word : {"-inf", "-infinity"})
            if (iequals(s, word)) {
                cell.form = Form::Infinite;
                cell.value = -std::numeric_limits<double>::infinity();
                return cell;
            }
        return cell;  // missing
    }
    // A value is exact when there is no overflow, at most 17 digits and a mantissa below 2^53.
    const bool exact = !overflow && digits <= 17 && mantissa < kExactLimit;
    if (whole) {
        // A whole number beyond uint64 gives Unsure, which abandons the column.
        if (overflow) {
            cell.form = Form::Unsure;
            return cell;
        }
        cell.form = Form::Whole;
        cell.magnitude = mantissa;
        // For 2^53 and above, the cast rounds, and the flag records that the double is not exact.
        cell.exact_double = exact;
        const double v = static_cast<double>(mantissa);
        cell.value = cell.negative ? -v : v;
        return cell;
    }
    // For example, "12.345e1" gives mantissa 12345, 3 fraction digits and exponent 1 - 3 = -2, so
    // v = 12345 / 1e2 = 123.45.
    exponent -= static_cast<long>(fraction_digits);
    if (!exact || exponent > 22 || exponent < -22) {
        cell.form = Form::Unsure;
        return cell;
    }
    // A mantissa below 2^53 is exact in a double and so are the powers of ten up to 1e22:
    // one correctly rounded multiplication or division gives the correctly rounded value.
    double v = static_cast<double>(mantissa);
    v = exponent >= 0 ? v * kPowersOfTen[exponent] : v / kPowersOfTen[-exponent];
    cell.form = Form::Fraction;
    cell.value = cell.negative ? -v : v;
    return cell;
}

}  // namespace

NumberColumn read_numbers(const TextColumn& column) {
    NumberColumn out;
    const std::size_t n = column.size();
    out.floats.resize(n);
    out.ints.resize(n);
    bool seen_float = false, seen_int = false, seen_signed = false, seen_unsigned = false;
    bool inexact_whole = false;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < n; ++i) {
        Cell cell;
        // An absent value keeps the default Missing form.
        if (column.present(i)) cell = read_cell(column.value(i));
        switch (cell.form) {
            case Form::Unsure:
                return NumberColumn{};
            case Form::Missing:
                out.floats[i] = kNaN;
                out.ints[i] = 0;
                ++out.missing;
                // A missing value is NaN, which only Float64 can hold.
                seen_float = true;
                break;
            case Form::Infinite:
            case Form::Fraction:
                out.floats[i] = cell.value;
                out.ints[i] = 0;
                seen_float = true;
                break;
            case Form::Whole: {
                out.floats[i] = cell.value;
                inexact_whole |= !cell.exact_double;
                seen_int = true;
                const std::uint64_t m = cell.magnitude;
                if (cell.negative) {
                    // A negative magnitude above 2^63 fits no int64, so it forces Float64; ints[i]
                    // stays 0 and that buffer is dropped.
                    if (m > kInt64Max + 1) {  // below the int64 range
                        seen_float = true;
                        break;
                    }
                    seen_signed |= m > 0;
                    // -2^63 is taken directly because negating 2^63 as int64 would overflow.
                    out.ints[i] = m == kInt64Max + 1 ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(m);
                } else {
                    seen_unsigned |= m > kInt64Max;
                    // A magnitude above int64 max keeps the uint64 bit pattern; shape_numbers
                    // reads it back as unsigned.
                    out.ints[i] = static_cast<std::int64_t>(m);  // uint64 bit for bit
                }
                break;
            }
        }
    }
    // Negative values mixed with values above int64 max fit neither integer type.
    seen_float |= seen_signed && seen_unsigned;
    if (seen_float) {
        // Whole numbers the library reads inexactly into floating point: its own reading.
        if (inexact_whole) return NumberColumn{};
        out.type = NumberType::Float64;
        out.ints = {};
    } else {
        // For example, "5" and "18446744073709551615" give UInt64, while "-1" and "2" give Int64.
        out.type = seen_int && seen_unsigned ? NumberType::UInt64 : NumberType::Int64;
        out.floats = {};
    }
    out.read = true;
    return out;
}

// With `whole` set and no missing values, a Float64 column that decide_numbers judges Integer is
// truncated to Int64, and an integer column is left as it is. In every other case the column ends
// as Float64.
void shape_numbers(NumberColumn& numbers, bool whole) {
    const bool missing = numbers.missing > 0;
    if (whole && !missing) {
        if (numbers.type != NumberType::Float64) return;
        if (decide_numbers(profile_numbers(numbers.floats)) == TypeWord::Integer) {
            numbers.ints.resize(numbers.floats.size());
            for (std::size_t i = 0; i < numbers.floats.size(); ++i)
                numbers.ints[i] = static_cast<std::int64_t>(numbers.floats[i]);
            numbers.floats = {};
            numbers.type = NumberType::Int64;
            return;
        }
    }
    if (numbers.type == NumberType::Float64) return;
    numbers.floats.resize(numbers.ints.size());
    if (numbers.type == NumberType::UInt64) {
        for (std::size_t i = 0; i < numbers.ints.size(); ++i)
            numbers.floats[i] = static_cast<double>(static_cast<std::uint64_t>(numbers.ints[i]));
    } else {
        for (std::size_t i = 0; i < numbers.ints.size(); ++i)
            numbers.floats[i] = static_cast<double>(numbers.ints[i]);
    }
    numbers.ints = {};
    numbers.type = NumberType::Float64;
}

TruthColumn read_truth_words(const TextColumn& column) {
    TruthColumn out;
    const std::size_t n = column.size();
    out.values.resize(n);
    // Besides blanks, the bytes 0x1c to 0x1f are also trimmed.
    auto strip = [](char c) { return is_blank(c) || (c >= '\x1c' && c <= '\x1f'); };
    for (std::size_t i = 0; i < n; ++i) {
        std::int8_t v = -1;
        if (column.present(i)) {
            std::string_view s = column.value(i);
            for (char c : s)
                if (static_cast<unsigned char>(c) >= 0x80) return TruthColumn{};
            std::size_t b = 0, e = s.size();
            while (b < e && strip(s[b])) ++b;
            while (e > b && strip(s[e - 1])) --e;
            s = s.substr(b, e - b);
            // For example, " TRUE " gives 1 and "0.0" gives 0; "yes" stays -1 and counts as
            // missing.
            if (iequals(s, "true") || s == "1" || s == "1.0") v = 1;
            else if (iequals(s, "false") || s == "0" || s == "0.0") v = 0;
        }
        out.values[i] = v;
        out.missing += v < 0;
    }
    out.read = true;
    return out;
}

}  // namespace ov::kernels
