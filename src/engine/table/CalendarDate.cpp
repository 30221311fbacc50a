/*
 * Converts calendar dates to day numbers and back by counting in eras of 400 years, which have
 * 146097 days each, with years that start on 1 March.
 */
#include "engine/table/CalendarDate.h"

namespace bidlark::engine {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // January and February count as months 10 and 11 of the year before, which puts the leap day
  // last. For 1970-01-01 that gives year 1969, era 4, day of year 306 and day of era 135080;
  // 584388 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The day number of 1970-01-01.
constexpr std::int64_t kUnixEpochDayNumber = 719163;

}  // namespace

std::int32_t DateToDayNumber(const TCalendarDate& date) {
  return static_cast<std::int32_t>(daysFromCivil(date.Year, date.Month, date.Day) + kUnixEpochDayNumber);
}

TCalendarDate DayNumberToDate(std::int32_t dayNumber) {
  std::int64_t z = static_cast<std::int64_t>(dayNumber) - kUnixEpochDayNumber + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {static_cast<std::int32_t>(y), static_cast<std::int32_t>(m), static_cast<std::int32_t>(d)};
}

}  // namespace bidlark::engine
