#pragma once
// Calendar arithmetic in the server's local time zone, on the C library
// (g++ 12's <chrono> has no time zones). Days are stepped by the calendar,
// never by 86400 s: days around a clock change last 23 or 25 hours.

#include <tuple>

#include "server/internal/base/clock.h"

namespace tarvio::tasks {

struct LocalDate {
  int year = 1970;
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int weekday = 3;  // Monday 0 .. Sunday 6

  auto operator<=>(const LocalDate& other) const {
    return std::tie(year, month, day) <=> std::tie(other.year, other.month, other.day);
  }
  bool operator==(const LocalDate& other) const {
    return year == other.year && month == other.month && day == other.day;
  }
};

LocalDate DateOf(base::TimePoint t);
// The date's wall time hour:minute:00; a time a clock change skips or
// repeats maps as the C library decides. glibc moves a skipped time on by
// the change, so later wall times of a day may come out earlier.
base::TimePoint AtLocalTime(const LocalDate& date, int hour, int minute);
LocalDate NextDay(const LocalDate& date);

}  // namespace tarvio::tasks
