// Calendar parts of timestamps given as nanoseconds since 1970-01-01 (proleptic Gregorian
// calendar, no time zone: the values are read as wall-clock times).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace ov::kernels {

// The value that marks a missing timestamp (numpy's NaT as int64).
inline constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

struct CalendarFields {
    std::int64_t year = 0;
    int quarter = 0;  // 1..4
    int month = 0;    // 1..12
    int day = 0;      // 1..31
    int weekday = 0;  // Monday = 0 .. Sunday = 6
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The fields of one timestamp (which must not be kNaT).
CalendarFields calendar_fields(std::int64_t nanoseconds);

// Which parts `date_parts` fills; combine with `|`.
enum DatePart : unsigned {
    kYear = 1u << 0,
    kQuarter = 1u << 1,
    kMonth = 1u << 2,
    kDay = 1u << 3,
    kWeekday = 1u << 4,
    kHour = 1u << 5,
    kMinute = 1u << 6,
    kSecond = 1u << 7,
};

// One column per part; only the requested ones are filled (the others stay empty). Rows
// whose timestamp is missing hold 0 and are flagged in `missing`.
struct DatePartColumns {
    std::vector<std::int64_t> year;
    std::vector<std::int8_t> quarter, month, day, weekday, hour, minute, second;
    std::vector<std::uint8_t> missing;  // 1 where the timestamp is kNaT
    std::size_t missing_count = 0;
};

// The requested parts of every timestamp, in one pass.
DatePartColumns date_parts(std::span<const std::int64_t> nanoseconds, unsigned parts);

}  // namespace ov::kernels
