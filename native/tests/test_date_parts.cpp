#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "kernels/date_parts.hpp"

using namespace ov::kernels;

namespace {

constexpr std::int64_t kNsSecond = 1'000'000'000;
constexpr std::int64_t kNsDay = 86'400 * kNsSecond;

// Nanoseconds since the epoch for a UTC civil date and time, built with chrono's sys_days.
std::int64_t at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    using namespace std::chrono;
    const auto days = sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
    return static_cast<std::int64_t>(days) * kNsDay + (hh * 3600LL + mm * 60LL + ss) * kNsSecond;
}

}  // namespace

TEST(CalendarFields, KnownTimestamps) {
    struct Case {
        std::int64_t ns;
        CalendarFields want;
    };
    // Each expected value lists year, quarter, month, day, weekday (Monday 0, so Thursday is 3),
    // hour, minute and second.
    const std::vector<Case> cases{
        {0, {1970, 1, 1, 1, 3, 0, 0, 0}},                                   // a Thursday
        {at(2000, 2, 29, 23, 59, 59), {2000, 1, 2, 29, 1, 23, 59, 59}},     // leap day, Tuesday
        {at(2020, 12, 31, 12, 30, 5), {2020, 4, 12, 31, 3, 12, 30, 5}},
        {at(1900, 3, 1), {1900, 1, 3, 1, 3, 0, 0, 0}},                      // 1900 is no leap year
        {-1, {1969, 4, 12, 31, 2, 23, 59, 59}},                            // one ns before the epoch
        {at(1677, 9, 22), {1677, 3, 9, 22, 2, 0, 0, 0}},                    // near the ns range's start
        {at(2262, 4, 11, 23, 47, 16), {2262, 2, 4, 11, 4, 23, 47, 16}},     // near its end
    };
    for (const auto& c : cases) {
        const CalendarFields f = calendar_fields(c.ns);
        EXPECT_EQ(f.year, c.want.year) << c.ns;
        EXPECT_EQ(f.quarter, c.want.quarter) << c.ns;
        EXPECT_EQ(f.month, c.want.month) << c.ns;
        EXPECT_EQ(f.day, c.want.day) << c.ns;
        EXPECT_EQ(f.weekday, c.want.weekday) << c.ns;
        EXPECT_EQ(f.hour, c.want.hour) << c.ns;
        EXPECT_EQ(f.minute, c.want.minute) << c.ns;
        EXPECT_EQ(f.second, c.want.second) << c.ns;
    }
}

TEST(CalendarFields, EveryDayAgreesWithChrono) {
    using namespace std::chrono;
    // About 290 years on each side of the epoch. Every day's date and weekday is compared with
    // chrono.
    for (std::int64_t d = -106'000; d <= 106'000; ++d) {  // about 1680 to 2260
        const sys_days sd{days{d}};
        const year_month_day ymd{sd};
        const weekday wd{sd};
        // Half a second before the end of the day, so flooring of the seconds shows.
        const CalendarFields f = calendar_fields(d * kNsDay + kNsDay - kNsSecond / 2);
        ASSERT_EQ(f.year, static_cast<int>(ymd.year())) << d;
        ASSERT_EQ(f.month, static_cast<int>(static_cast<unsigned>(ymd.month()))) << d;
        ASSERT_EQ(f.day, static_cast<int>(static_cast<unsigned>(ymd.day()))) << d;
        // iso_encoding numbers Monday 1 through Sunday 7; subtracting 1 matches the Monday-0
        // weekday.
        ASSERT_EQ(f.weekday, static_cast<int>(wd.iso_encoding()) - 1) << d;
        ASSERT_EQ(f.hour, 23);
        ASSERT_EQ(f.second, 59);
    }
}

TEST(DateParts, FillsOnlyRequestedPartsAndFlagsMissing) {
    // kNaT marks a missing timestamp.
    const std::vector<std::int64_t> ns{at(2021, 7, 4, 6, 5, 4), kNaT, at(1999, 1, 1)};
    // The parts are requested as bit flags. Only year, hour and weekday are filled; the other
    // vectors stay empty.
    const DatePartColumns out = date_parts(ns, kYear | kHour | kWeekday);
    EXPECT_EQ(out.year, (std::vector<std::int64_t>{2021, 0, 1999}));
    EXPECT_EQ(out.hour, (std::vector<std::int8_t>{6, 0, 0}));
    // A missing row gets 0 in every requested part and 1 in missing. 2021-07-04 was a Sunday (6),
    // and 1999-01-01 a Friday (4).
    EXPECT_EQ(out.weekday, (std::vector<std::int8_t>{6, 0, 4}));  // Sunday, -, Friday
    EXPECT_TRUE(out.quarter.empty());
    EXPECT_TRUE(out.month.empty());
    EXPECT_TRUE(out.second.empty());
    EXPECT_EQ(out.missing, (std::vector<std::uint8_t>{0, 1, 0}));
    EXPECT_EQ(out.missing_count, 1u);
}

TEST(DateParts, EmptyInput) {
    // No rows give empty vectors and a missing count of 0.
    const DatePartColumns out = date_parts({}, kYear | kSecond);
    EXPECT_TRUE(out.year.empty());
    EXPECT_TRUE(out.missing.empty());
    EXPECT_EQ(out.missing_count, 0u);
}
