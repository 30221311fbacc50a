#pragma once
// Values as the user reads and types them, in the formats of the engine's
// locale settings (engine/LocaleSettings.h): the short date format, the long
// time format, the decimal and thousand separators and the currency string.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dataset/framework/Variant.h"

namespace bidlark::dataset::framework {

constexpr std::int32_t kMsPerDay = 86400000;

// A TDateTime split into the native forms a record stores: the day count
// (0001-01-01 is 1) and the milliseconds since midnight.
struct TDateTimeParts {
  std::int32_t Day = 0;
  std::int32_t Ms = 0;
};
[[nodiscard]] TDateTimeParts SplitDateTime(TDateTime value);
[[nodiscard]] TDateTime JoinDateTime(std::int32_t day, std::int32_t ms);
[[nodiscard]] TDateTime EncodeDate(std::int32_t year, std::int32_t month, std::int32_t day);
[[nodiscard]] TDateTime EncodeTime(std::int32_t hour, std::int32_t minute, std::int32_t second,
                                   std::int32_t ms);
void DecodeDate(TDateTime value, std::int32_t& year, std::int32_t& month, std::int32_t& day);

// ShortDateFormat ("M/d/yyyy": 1/31/2024), LongTimeFormat ("h:mm:ss AMPM":
// 1:05:00 PM), and the two joined by a space (the time left out at
// midnight).
[[nodiscard]] std::string FormatDateText(TDateTime value);
[[nodiscard]] std::string FormatTimeText(TDateTime value);
[[nodiscard]] std::string FormatDateTimeText(TDateTime value);
// Reads a date in the order of ShortDateFormat's day, month and year, with
// the date separator (or "/", "-", "."); a two-digit year is 19xx from 50 on
// and 20xx below. "" and malformed text give nullopt.
[[nodiscard]] std::optional<TDateTime> ParseDateText(std::string_view text);
// h[:mm[:ss[.zzz]]] with an optional AM/PM.
[[nodiscard]] std::optional<TDateTime> ParseTimeText(std::string_view text);
// A date, optionally followed by a time.
[[nodiscard]] std::optional<TDateTime> ParseDateTimeText(std::string_view text);

// The shortest text that reads back as the same double, with the locale's
// decimal separator.
[[nodiscard]] std::string FormatFloatText(double value);
// Fixed notation with `decimals` digits after the decimal separator, with
// thousand separators when asked.
[[nodiscard]] std::string FormatFixedText(double value, int decimals, bool thousands);
// CurrencyString before the amount with two decimals and thousand
// separators: "$1,234.50", "-$3.00".
[[nodiscard]] std::string FormatCurrencyText(double value);
// A number in either notation with the locale's decimal separator (thousand
// separators and a leading or trailing CurrencyString are accepted).
[[nodiscard]] std::optional<double> ParseFloatText(std::string_view text);
// A whole number (optional sign, digits only).
[[nodiscard]] std::optional<std::int64_t> ParseIntegerText(std::string_view text);

}  // namespace bidlark::dataset::framework
