#pragma once
// Calendar dates and the day numbers the date fields store.

#include <cstdint>

namespace bidlark::engine {

// A calendar date.
struct TCalendarDate {
  std::int32_t Year = 0;
  std::int32_t Month = 0;
  std::int32_t Day = 0;
  bool operator==(const TCalendarDate&) const = default;
};

// The day number an ftDate field stores: days since 1 January of year 1,
// plus 1 (so 0001-01-01 is 1).
[[nodiscard]] std::int32_t DateToDayNumber(const TCalendarDate& date);
[[nodiscard]] TCalendarDate DayNumberToDate(std::int32_t dayNumber);

}  // namespace bidlark::engine
