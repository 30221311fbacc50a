/*
 * Converts value texts into integers, doubles and date-times under the locale settings in force.
 * The public functions trim the text, and small readers then consume it from a position they
 * advance, returning false when the text does not fit. Only the parsing functions raise the error,
 * through Fail, and they pass it the untrimmed text so that the message quotes what was written. A
 * conversion must use up the whole trimmed text; leftover characters are an error.
 */
#include "engine/filter/ValueText.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <vector>

#include "engine/collation/LocaleSettings.h"
#include "engine/table/CalendarDate.h"

namespace bidlark::engine {

namespace {

[[noreturn]] void Fail(std::string_view text, const char* what) {
  throw EConvertError("'" + std::string(text) + "' is not a valid " + what);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The loop subtracts digits, because a two's complement type reaches one further below zero than
// above it.
template <typename T>
T ParseInteger(std::string_view text) {
  std::string_view s = TrimBlanks(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) Fail(text, "integer value");
  // Accumulated as a negative number, so that the minimum fits.
  T value = 0;
  for (const char c : s) {
    if (!IsDigit(c)) Fail(text, "integer value");
    const T digit = static_cast<T>(c - '0');
    // Tests before multiplying, so the step itself cannot overflow. For 32 bits and value
    // -214748364, digit 8 gives the limit -214748364 and passes, reaching -2147483648; digit 9
    // gives -214748363 and fails.
    if (value < (std::numeric_limits<T>::min() + digit) / 10) Fail(text, "integer value");
    value = static_cast<T>(value * 10 - digit);
  }
  if (!negative) {
    // The minimum has no positive counterpart: 2147483648 without a minus sign is out of range for
    // 32 bits.
    if (value == std::numeric_limits<T>::min()) Fail(text, "integer value");
    value = static_cast<T>(-value);
  }
  return value;
}

// Reads an unsigned decimal number of 1 to maxDigits digits at s[pos].
bool ReadNumber(std::string_view s, std::size_t& pos, int maxDigits, std::int32_t& value,
                int* digits = nullptr) {
  // Digits beyond maxDigits stay unread, so an overlong number shows up as an unexpected character
  // at the caller's next check. The callers ask for at most four digits, which keeps value far
  // from overflow.
  int count = 0;
  value = 0;
  while (pos < s.size() && IsDigit(s[pos]) && count < maxDigits) {
    value = value * 10 + (s[pos] - '0');
    ++pos;
    ++count;
  }
  if (digits != nullptr) *digits = count;
  return count > 0;
}

bool IsLeapYear(std::int32_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must already be known to be 1 to 12, since it indexes the table.
std::int32_t DaysInMonth(std::int32_t y, std::int32_t m) {
  static constexpr std::int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// The order of day, month and year in the short date format: a string of
// 'd', 'M' and 'y' in the order they first appear.
std::string DateOrder(const std::string& format) {
  std::string order;
  for (const char c : format) {
    // Letter case is folded and repeats are skipped, so "dd.mm.yyyy" gives "dMy".
    const char k = c == 'D' ? 'd' : (c == 'm' ? 'M' : (c == 'Y' ? 'y' : c));
    if ((k == 'd' || k == 'M' || k == 'y') && order.find(k) == std::string::npos) order += k;
  }
  // A format lacking one of the three parts falls back to month, day, year.
  if (order.size() != 3) order = "Mdy";
  return order;
}

// On failure pos may already have moved, so the caller must pass a position it can discard.
bool ReadDate(std::string_view s, std::size_t& pos, std::int32_t& dayNumber) {
  const TaaLocaleSettings& locale = LocaleSettings();
  const std::string order = DateOrder(locale.ShortDateFormat);
  std::int32_t day = 0;
  std::int32_t month = 0;
  std::int32_t year = 0;
  for (std::size_t part = 0; part < 3; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != locale.DateSeparator) return false;
      ++pos;
    }
    std::int32_t v = 0;
    int digits = 0;
    if (!ReadNumber(s, pos, order[part] == 'y' ? 4 : 2, v, &digits)) return false;
    if (order[part] == 'd') {
      day = v;
    } else if (order[part] == 'M') {
      month = v;
    } else {
      // The count of digits decides, not the value: "49" is 2049 and "50" is 1950, but "0049"
      // stays year 49.
      year = digits <= 2 ? (v < 50 ? 2000 + v : 1900 + v) : v;
    }
  }
  // The month range is tested before DaysInMonth is called, which relies on it.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  dayNumber = DateToDayNumber({year, month, day});
  return true;
}

// The word must be given in upper case, as only the text is converted. pos must not exceed
// s.size(), or the unsigned subtraction wraps.
bool MatchWord(std::string_view s, std::size_t pos, std::string_view word) {
  if (s.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[pos + i])) != word[i]) return false;
  }
  return true;
}

bool ReadTime(std::string_view s, std::size_t& pos, std::int32_t& milliseconds) {
  const char sep = LocaleSettings().TimeSeparator;
  std::int32_t h = 0;
  std::int32_t m = 0;
  std::int32_t sec = 0;
  std::int32_t ms = 0;
  if (!ReadNumber(s, pos, 2, h)) return false;
  if (pos < s.size() && s[pos] == sep) {
    ++pos;
    if (!ReadNumber(s, pos, 2, m)) return false;
    if (pos < s.size() && s[pos] == sep) {
      ++pos;
      if (!ReadNumber(s, pos, 2, sec)) return false;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0;
        if (!ReadNumber(s, pos, 3, ms, &digits)) return false;
        // Scales a short fraction to milliseconds: ".5" becomes 500 and ".05" becomes 50.
        for (; digits < 3; ++digits) ms *= 10;
      }
    }
  }
  // Looks past blanks with a separate position, so pos stays right after the digits when no AM or
  // PM follows.
  std::size_t p = pos;
  while (p < s.size() && s[p] == ' ') ++p;
  if (MatchWord(s, p, "AM") || MatchWord(s, p, "PM")) {
    if (h < 1 || h > 12) return false;
    const bool pm = std::toupper(static_cast<unsigned char>(s[p])) == 'P';
    // Taking the hour modulo 12 first puts 12 AM at 0 and 12 PM at 12, while 1 PM becomes 13.
    h = h % 12 + (pm ? 12 : 0);
    pos = p + 2;
  }
  if (h > 23 || m > 59 || sec > 59) return false;
  milliseconds = ((h * 60 + m) * 60 + sec) * 1000 + ms;
  return true;
}

}  // namespace

std::int32_t aaStrToInt(std::string_view text) {
  return ParseInteger<std::int32_t>(text);
}

std::int64_t aaStrToInt64(std::string_view text) {
  return ParseInteger<std::int64_t>(text);
}

double aaStrToFloat(std::string_view text) {
  const char sep = LocaleSettings().DecimalSeparator;
  std::string_view s = TrimBlanks(text);
  // The number is rebuilt with '.' as its separator because std::from_chars ignores the locale. A
  // leading '+' is dropped, since from_chars does not accept one there.
  std::string plain;
  plain.reserve(s.size());
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') plain += '-';
    ++i;
  }
  int digits = 0;
  while (i < s.size() && IsDigit(s[i])) {
    plain += s[i++];
    ++digits;
  }
  if (i < s.size() && s[i] == sep) {
    plain += '.';
    ++i;
    while (i < s.size() && IsDigit(s[i])) {
      plain += s[i++];
      ++digits;
    }
  }
  // Digits on both sides of the separator count together, so either side may be empty but not
  // both.
  if (digits == 0) Fail(text, "floating point value");
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    plain += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) plain += s[i++];
    int expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) {
      plain += s[i++];
      ++expDigits;
    }
    if (expDigits == 0) Fail(text, "floating point value");
  }
  if (i != s.size()) Fail(text, "floating point value");
  double value = 0;
  const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  // Also catches well-formed numbers outside the range of double, such as 1e999.
  if (ec != std::errc() || end != plain.data() + plain.size()) Fail(text, "floating point value");
  return value;
}

TaaDateTimeValue aaStrToDateTime(std::string_view text) {
  const std::string_view s = TrimBlanks(text);
  TaaDateTimeValue result;
  result.DayNumber = kZeroDateDayNumber;
  std::size_t pos = 0;
  std::size_t datePos = 0;
  std::int32_t day = 0;
  // A date is tried first, on its own position. With '/' between date parts, "10:30" stops at the
  // colon and is then read again from the start as a time.
  if (ReadDate(s, datePos, day)) {
    result.DayNumber = day;
    pos = datePos;
    // Rejects a date that runs straight into other text, such as a fifth digit of the year.
    if (pos < s.size() && s[pos] != ' ') Fail(text, "date and time");
    while (pos < s.size() && s[pos] == ' ') ++pos;
    if (pos < s.size() && !ReadTime(s, pos, result.Milliseconds)) Fail(text, "date and time");
  } else {
    pos = 0;
    // "12:30" and "12 PM" are accepted as times, but "12" alone is refused by the test below.
    if (!ReadTime(s, pos, result.Milliseconds)) Fail(text, "date and time");
    // A time alone must say it is one: a bare number is neither.
    if (s.find(LocaleSettings().TimeSeparator) == std::string_view::npos &&
        !(MatchWord(s, s.size() >= 2 ? s.size() - 2 : 0, "AM") ||
          MatchWord(s, s.size() >= 2 ? s.size() - 2 : 0, "PM")))
      Fail(text, "date and time");
  }
  while (pos < s.size() && s[pos] == ' ') ++pos;
  if (pos != s.size()) Fail(text, "date and time");
  return result;
}

}  // namespace bidlark::engine
