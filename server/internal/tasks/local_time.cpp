#include "server/internal/tasks/local_time.h"

#include <ctime>

namespace tarvio::tasks {
namespace {

LocalDate FromTm(const std::tm& tm) {
  return {.year = tm.tm_year + 1900, .month = tm.tm_mon + 1, .day = tm.tm_mday, .weekday = (tm.tm_wday + 6) % 7};
}

std::tm ToTm(const LocalDate& date, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = date.year - 1900;
  tm.tm_mon = date.month - 1;
  tm.tm_mday = date.day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;  // let the zone's rules say whether summer time applies
  return tm;
}

}  // namespace

LocalDate DateOf(base::TimePoint t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return FromTm(tm);
}

base::TimePoint AtLocalTime(const LocalDate& date, int hour, int minute) {
  std::tm tm = ToTm(date, hour, minute);
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

LocalDate NextDay(const LocalDate& date) {
  // Noon exists on every day, whatever the clock does around midnight.
  std::tm tm = ToTm(date, 12, 0);
  tm.tm_mday += 1;
  std::mktime(&tm);
  return FromTm(tm);
}

}  // namespace tarvio::tasks
