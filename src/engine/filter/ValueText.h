#pragma once
// Value texts: turning the text of a value (as a user writes it in a filter
// or a search) into the value a field stores, under the locale settings in
// force (LocaleSettings.h). A text that does not convert raises
// EConvertError with a message that quotes it.
//
//  - integers: optional blanks, an optional sign and decimal digits, within
//    the range of the result type;
//  - floating-point numbers: an optional sign, digits with at most one
//    locale decimal separator, an optional exponent (e or E, optional sign,
//    digits); blanks around it are allowed;
//  - dates and times: a date in the order of the locale's short date format
//    (day, month and year numbers separated by the locale's date separator;
//    a year of one or two digits means 2000-2049 below 50, else 1950-1999),
//    optionally followed by blanks and a time, or a time alone; a time is
//    hours[:minutes[:seconds[.milliseconds]]] with the locale's time
//    separator, optionally followed by AM or PM.

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/Exception.h"

namespace bidlark::engine {

class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

[[nodiscard]] std::int32_t aaStrToInt(std::string_view text);
[[nodiscard]] std::int64_t aaStrToInt64(std::string_view text);
[[nodiscard]] double aaStrToFloat(std::string_view text);

// A date and time as the engine stores them: the day number (days since
// 1 January of year 1, plus 1) and the milliseconds since midnight. A time
// alone has the day number of 30 December 1899 (the zero of date-time
// values).
struct TaaDateTimeValue {
  std::int32_t DayNumber = 0;
  std::int32_t Milliseconds = 0;
};
constexpr std::int32_t kZeroDateDayNumber = 693594;  // 1899-12-30

// Fails with "'<text>' is not a valid date and time".
[[nodiscard]] TaaDateTimeValue aaStrToDateTime(std::string_view text);

}  // namespace bidlark::engine
