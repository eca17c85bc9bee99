/*
 * Turns nanosecond timestamps into calendar fields. calendar_fields floors the count to whole
 * seconds and days, converts the day count to a civil date and splits the seconds within the day.
 * date_parts runs it over a column. It writes only the requested parts into zero-filled columns
 * and flags kNaT rows as missing.
 */
#include "kernels/date_parts.hpp"

namespace ov::kernels {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // C++ division truncates toward zero, but this rounds toward minus infinity. For example, -1
    // ns gives -1 second, so pre-1970 times land on the previous day instead of on 1970-01-01.
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

struct Civil {
    std::int64_t year;
    int month, day;
};

// Days since 1970-01-01 to year, month, day (H. Hinnant's civil_from_days).
constexpr Civil civil_from_days(std::int64_t z) {
    z += 719'468;
    // Days are grouped in eras of 146097 days, the length of 400 Gregorian years. floor_div keeps
    // the era right for days before the start.
    const std::int64_t era = floor_div(z, 146'097);
    const std::int64_t doe = z - era * 146'097;                                  // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11]
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March: 0..9 become March..December, and 10 and 11 become January and
    // February. That is why the year gains one below for months up to 2.
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

}  // namespace

CalendarFields calendar_fields(std::int64_t nanoseconds) {
    const std::int64_t seconds = floor_div(nanoseconds, kNanosPerSecond);
    const std::int64_t days = floor_div(seconds, kSecondsPerDay);
    // Because days was floored, in_day stays in 0..86399 even for negative seconds.
    const std::int64_t in_day = seconds - days * kSecondsPerDay;
    const Civil civil = civil_from_days(days);
    CalendarFields f;
    f.year = civil.year;
    f.month = civil.month;
    f.quarter = (civil.month - 1) / 3 + 1;
    f.day = civil.day;
    // Adding 3 makes day 0 weekday 3. floor_mod keeps the result in 0..6 for negative days, e.g.
    // day -1 gives 2, a Wednesday.
    f.weekday = static_cast<int>(floor_mod(days + 3, 7));  // 1970-01-01 was a Thursday
    f.hour = static_cast<int>(in_day / 3600);
    f.minute = static_cast<int>(in_day % 3600 / 60);
    f.second = static_cast<int>(in_day % 60);
    return f;
}

DatePartColumns date_parts(std::span<const std::int64_t> nanoseconds, unsigned parts) {
    const std::size_t n = nanoseconds.size();
    DatePartColumns out;
    auto reserve = [&](unsigned part, auto& column) {
        // Only requested parts get n zeros; the others stay empty, so a caller must test the bit
        // before reading that column.
        if (parts & part) column.assign(n, 0);
    };
    reserve(kYear, out.year);
    reserve(kQuarter, out.quarter);
    reserve(kMonth, out.month);
    reserve(kDay, out.day);
    reserve(kWeekday, out.weekday);
    reserve(kHour, out.hour);
    reserve(kMinute, out.minute);
    reserve(kSecond, out.second);
    out.missing.assign(n, 0);

    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t ns = nanoseconds[i];
        // calendar_fields must not see kNaT. The row keeps the zeros set above and is only
        // flagged.
        if (ns == kNaT) {
            out.missing[i] = 1;
            ++out.missing_count;
            continue;
        }
        const CalendarFields f = calendar_fields(ns);
        if (parts & kYear) out.year[i] = f.year;
        if (parts & kQuarter) out.quarter[i] = static_cast<std::int8_t>(f.quarter);
        if (parts & kMonth) out.month[i] = static_cast<std::int8_t>(f.month);
        if (parts & kDay) out.day[i] = static_cast<std::int8_t>(f.day);
        if (parts & kWeekday) out.weekday[i] = static_cast<std::int8_t>(f.weekday);
        if (parts & kHour) out.hour[i] = static_cast<std::int8_t>(f.hour);
        if (parts & kMinute) out.minute[i] = static_cast<std::int8_t>(f.minute);
        if (parts & kSecond) out.second[i] = static_cast<std::int8_t>(f.second);
    }
    return out;
}

}  // namespace ov::kernels
