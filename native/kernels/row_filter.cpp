/*
 * Evaluates the row conditions of a filter. Comparisons of a real, whole-number or text column
 * with one value give 0/1 flags, which flagged_positions turns into positions to keep or drop.
 * keep_long_words splits texts at Python's white space over decoded UTF-8 code points. A small ISO
 * 8601 reader checks dates and clock times, format_datetime writes the plain form,
 * read_plain_datetime accepts that form only, and epoch_nanoseconds turns a DateTime into the
 * nanosecond count used by timestamp cells.
 */
#include "kernels/row_filter.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace ov::kernels {

namespace {

template <class T>
bool holds(Comparison op, const T& cell, const T& value) {
    switch (op) {
        case Comparison::equal: return cell == value;
        case Comparison::greater: return cell > value;
        case Comparison::less: return cell < value;
        case Comparison::greater_equal: return cell >= value;
        case Comparison::less_equal: return cell <= value;
    }
    // Reached only for a value outside the listed comparisons, which then never holds.
    return false;
}

// The length in bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
    // A continuation byte or a byte above the four-byte leads counts as one, so a scan always
    // moves forward.
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// The code point at `at` and its length in bytes.
std::pair<char32_t, std::size_t> code_point(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t n = sequence_length(lead);
    // A sequence cut off by the end of the text is taken as its lead byte alone, with length 1.
    if (at + n > text.size()) return {lead, 1};
    // The lead keeps its payload bits, and each following byte adds six more: C3 A9 gives (0x03 <<
    // 6) | 0x29 = 0xE9. Continuation bytes are not checked, so malformed input still yields some
    // code point.
    char32_t cp = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return {cp, n};
}

// Python's str.isspace() for one code point (what str.split() splits at).
bool is_white(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Reads exactly n decimal digits at `at`. A short text fails before reading past its end, and
// `out` is left untouched on failure.
bool digits(std::string_view text, std::size_t at, std::size_t n, int& out) {
    if (at + n > text.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const char c = text[at + k];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Expects month 1..12; read_iso_datetime checks the month before calling.
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

// HH[:MM[:SS[.fff|.ffffff]]] from `at`; `at` moves past it. With `offset`, the form must be
// HH:MM, HH:MM:SS or HH:MM:SS.ffffff.
bool read_clock(std::string_view text, std::size_t& at, int& h, int& m, int& s, bool offset) {
    h = m = s = 0;
    if (!digits(text, at, 2, h)) return false;
    at += 2;
    int fields = 1;
    // Each later field is read only after its ':', so "07" alone is hour 7 with minute and second
    // 0.
    if (at < text.size() && text[at] == ':') {
        if (!digits(text, at + 1, 2, m)) return false;
        at += 3;
        fields = 2;
        if (at < text.size() && text[at] == ':') {
            if (!digits(text, at + 1, 2, s)) return false;
            at += 3;
            fields = 3;
            if (at < text.size() && text[at] == '.') {
                std::size_t n = 0;
                while (at + 1 + n < text.size() && text[at + 1 + n] >= '0' && text[at + 1 + n] <= '9') ++n;
                if (offset ? n != 6 : (n != 3 && n != 6)) return false;
                at += 1 + n;
            }
        }
    }
    // An offset needs at least HH:MM, so "+05" fails, while a clock of "05" alone is accepted.
    if (offset && fields < 2) return false;
    // Ranges are checked only after parsing, so "24:00" or second 60 fail the whole text.
    return h < 24 && m < 60 && s < 60;
}

}  // namespace

std::vector<std::uint8_t> compare_cells(std::span<const double> cells, Comparison op, double value) {
    std::vector<std::uint8_t> out(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i)
        out[i] = !std::isnan(cells[i]) && holds(op, cells[i], value);  // NaN compares false anyway
    return out;
}

std::vector<std::uint8_t> compare_cells(std::span<const std::int64_t> cells, Comparison op,
                                        std::int64_t value, std::optional<std::int64_t> missing) {
    std::vector<std::uint8_t> out(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i)
        out[i] = !(missing && cells[i] == *missing) && holds(op, cells[i], value);
    return out;
}

std::vector<std::uint8_t> compare_cells(const TextColumn& cells, Comparison op, std::string_view value) {
    std::vector<std::uint8_t> out(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i)
        out[i] = cells.present(i) && holds(op, cells.value(i), value);
    return out;
}

std::vector<std::int64_t> flagged_positions(std::span<const std::uint8_t> flags, bool keep) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < flags.size(); ++i)
        if ((flags[i] != 0) == keep) out.push_back(static_cast<std::int64_t>(i));
    return out;
}

std::vector<std::string> keep_long_words(const TextColumn& cells, double min_length) {
    std::vector<std::string> out(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // The first missing text throws, and the results of earlier rows are discarded with `out`.
        if (!cells.present(i)) throw std::invalid_argument("keep_long_words: missing text");
        const std::string_view text = cells.value(i);
        std::string& kept = out[i];
        std::size_t at = 0;
        while (at < text.size()) {
            // Skip white space, then take one word.
            auto [cp, n] = code_point(text, at);
            if (is_white(cp)) {
                at += n;
                continue;
            }
            const std::size_t begin = at;
            // Counts code points, not bytes. Because min_length is a double, 2.5 keeps words of
            // three or more code points.
            std::size_t length = 0;
            while (at < text.size()) {
                auto [c, k] = code_point(text, at);
                if (is_white(c)) break;
                at += k;
                ++length;
            }
            if (static_cast<double>(length) > min_length) {
                // Kept words are joined by one blank whatever white space split them: "a
                // bbb\tcccc" with min_length 2 gives "bbb cccc".
                if (!kept.empty()) kept += ' ';
                kept.append(text.substr(begin, at - begin));
            }
        }
    }
    return out;
}

std::optional<DateTime> read_iso_datetime(std::string_view text) {
    DateTime v;
    // digits bounds its own read of the year, and the size check comes before indexing positions 4
    // and 7.
    if (!digits(text, 0, 4, v.year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, v.month) ||
        text[7] != '-' || !digits(text, 8, 2, v.day))
        return std::nullopt;
    // The day is checked against its month's length, so 2023-02-29 fails and 2024-02-29 passes.
    // Year 0 is rejected, and four digits cap the year at 9999.
    if (v.year < 1 || v.month < 1 || v.month > 12 || v.day < 1 || v.day > days_in_month(v.year, v.month))
        return std::nullopt;
    if (text.size() == 10) return v;
    // One separator character of any kind, then the clock.
    std::size_t at = 10 + code_point(text, 10).second;
    // The separator's byte length comes from code_point, so a multi-byte separator is skipped
    // whole. A text that ends right after it fails in digits.
    if (!read_clock(text, at, v.hour, v.minute, v.second, false)) return std::nullopt;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        ++at;
        int h, m, s;
        // The offset is only checked; h, m and s are dropped, so the result is the wall-clock time
        // as written.
        if (!read_clock(text, at, h, m, s, true)) return std::nullopt;
    }
    // Trailing text such as "Z" leaves `at` short of the end and rejects the whole text.
    if (at != text.size()) return std::nullopt;
    return v;
}

std::string format_datetime(const DateTime& v) {
    char buf[32];
    // %04d pads years below 1000, so year 1 is written "0001".
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", v.year, v.month, v.day, v.hour,
                  v.minute, v.second);
    return buf;
}

std::optional<DateTime> read_plain_datetime(std::string_view text) {
    // The fixed layout is checked before the full parse and the round trip through
    // format_datetime, so "2024-01-05 07:08:09" passes and any fraction or offset fails on size.
    if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
    auto v = read_iso_datetime(text);
    if (!v || format_datetime(*v) != text) return std::nullopt;
    return v;
}

std::optional<std::int64_t> epoch_nanoseconds(const DateTime& v) {
    // Days from 1970-01-01 (H. Hinnant's days_from_civil).
    const std::int64_t y = v.year - (v.month <= 2 ? 1 : 0);
    // Subtracting 399 makes the division round down for a negative y.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (v.month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + v.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + doe - 719468;
    const std::int64_t seconds = days * 86400 + v.hour * 3600 + v.minute * 60 + v.second;
    constexpr std::int64_t kNano = 1'000'000'000;
    // kMax is the truncated quotient, so seconds * kNano cannot overflow. -kMax * kNano stays
    // above the lowest int64, so the result never equals that value.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNano;
    if (seconds > kMax || seconds < -kMax) return std::nullopt;
    return seconds * kNano;
}

}  // namespace ov::kernels
