#include "dataset/framework/ValueText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/collation/LocaleSettings.h"
#include "engine/table/CalendarDate.h"

namespace bidlark::dataset::framework {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string padded(std::int64_t value, int width) {
  std::string s = std::to_string(value < 0 ? -value : value);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return value < 0 ? "-" + s : s;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Splits text into runs of digits; anything between is a separator. Returns
// false when a run holds a non-separator character.
bool digitRuns(std::string_view text, std::vector<std::string_view>& runs, std::string_view separators) {
  runs.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    if (isDigit(text[i])) {
      std::size_t j = i;
      while (j < text.size() && isDigit(text[j])) ++j;
      runs.push_back(text.substr(i, j - i));
      i = j;
    } else if (separators.find(text[i]) != std::string_view::npos) {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

std::int32_t toInt(std::string_view digits) {
  std::int32_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > 100000) return -1;
  }
  return v;
}

std::int32_t daysInMonth(std::int32_t year, std::int32_t month) {
  static constexpr std::int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

TDateTimeParts SplitDateTime(TDateTime value) {
  const double totalMs = std::nearbyint(value * kMsPerDay);
  const auto total = static_cast<std::int64_t>(totalMs);
  TDateTimeParts parts;
  parts.Day = static_cast<std::int32_t>(total / kMsPerDay);
  parts.Ms = static_cast<std::int32_t>(total % kMsPerDay);
  return parts;
}

TDateTime JoinDateTime(std::int32_t day, std::int32_t ms) {
  return static_cast<double>(day) + static_cast<double>(ms) / kMsPerDay;
}

TDateTime EncodeDate(std::int32_t year, std::int32_t month, std::int32_t day) {
  return engine::DateToDayNumber({year, month, day});
}

TDateTime EncodeTime(std::int32_t hour, std::int32_t minute, std::int32_t second, std::int32_t ms) {
  return static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + ms) / kMsPerDay;
}

void DecodeDate(TDateTime value, std::int32_t& year, std::int32_t& month, std::int32_t& day) {
  const engine::TCalendarDate d = engine::DayNumberToDate(SplitDateTime(value).Day);
  year = d.Year;
  month = d.Month;
  day = d.Day;
}

std::string FormatDateText(TDateTime value) {
  const auto& settings = engine::LocaleSettings();
  std::int32_t y = 0, m = 0, d = 0;
  DecodeDate(value, y, m, d);
  const std::string& f = settings.ShortDateFormat;
  std::string out;
  for (std::size_t i = 0; i < f.size();) {
    const char c = f[i];
    std::size_t n = 1;
    while (i + n < f.size() && f[i + n] == c) ++n;
    if (c == 'd' || c == 'D') {
      out += n >= 2 ? padded(d, 2) : std::to_string(d);
    } else if (c == 'M' || c == 'm') {
      out += n >= 2 ? padded(m, 2) : std::to_string(m);
    } else if (c == 'y' || c == 'Y') {
      out += n <= 2 ? padded(y % 100, 2) : padded(y, 4);
    } else if (c == '/') {
      out.append(n, settings.DateSeparator);
    } else {
      out.append(n, c);
    }
    i += n;
  }
  return out;
}

std::string FormatTimeText(TDateTime value) {
  const auto& settings = engine::LocaleSettings();
  const std::int32_t ms = SplitDateTime(value).Ms;
  const std::int32_t hour = ms / 3600000;
  const std::int32_t minute = ms / 60000 % 60;
  const std::int32_t second = ms / 1000 % 60;
  const std::string& f = settings.LongTimeFormat;
  const bool ampm = f.find("AMPM") != std::string::npos || f.find("AM/PM") != std::string::npos ||
                    f.find("tt") != std::string::npos;
  std::string out;
  for (std::size_t i = 0; i < f.size();) {
    if (f.compare(i, 4, "AMPM") == 0 || f.compare(i, 5, "AM/PM") == 0) {
      out += hour < 12 ? "AM" : "PM";
      i += f.compare(i, 4, "AMPM") == 0 ? 4 : 5;
      continue;
    }
    const char c = f[i];
    std::size_t n = 1;
    while (i + n < f.size() && f[i + n] == c) ++n;
    if (c == 'h' || c == 'H') {
      std::int32_t h = hour;
      if (ampm) h = hour % 12 == 0 ? 12 : hour % 12;
      out += n >= 2 ? padded(h, 2) : std::to_string(h);
    } else if (c == 'm' || c == 'n') {
      out += n >= 2 ? padded(minute, 2) : std::to_string(minute);
    } else if (c == 's') {
      out += n >= 2 ? padded(second, 2) : std::to_string(second);
    } else if (c == 't') {
      out += hour < 12 ? "AM" : "PM";
    } else if (c == ':') {
      out.append(n, settings.TimeSeparator);
    } else {
      out.append(n, c);
    }
    i += n;
  }
  return out;
}

std::string FormatDateTimeText(TDateTime value) {
  const TDateTimeParts parts = SplitDateTime(value);
  std::string out = FormatDateText(value);
  if (parts.Ms != 0) out += " " + FormatTimeText(value);
  return out;
}

std::optional<TDateTime> ParseDateText(std::string_view text) {
  const auto& settings = engine::LocaleSettings();
  text = trim(text);
  std::vector<std::string_view> runs;
  const std::string separators = std::string(1, settings.DateSeparator) + "/-.";
  if (text.empty() || !digitRuns(text, runs, separators) || runs.size() != 3) return std::nullopt;
  // The order of day, month and year in the format.
  std::string order;
  for (char c : settings.ShortDateFormat) {
    const char k = c == 'D' ? 'd' : (c == 'm' ? 'M' : (c == 'Y' ? 'y' : c));
    if ((k == 'd' || k == 'M' || k == 'y') && order.find(k) == std::string::npos) order += k;
  }
  if (order.size() != 3) order = "Mdy";
  std::int32_t y = 0, m = 0, d = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::int32_t v = toInt(runs[i]);
    if (order[i] == 'd') d = v;
    if (order[i] == 'M') m = v;
    if (order[i] == 'y') {
      y = v;
      if (runs[i].size() <= 2) y += y < 50 ? 2000 : 1900;
    }
  }
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return std::nullopt;
  return EncodeDate(y, m, d);
}

std::optional<TDateTime> ParseTimeText(std::string_view text) {
  text = trim(text);
  int ampm = 0;  // 1 AM, 2 PM
  auto endsWithNoCase = [&](std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
      char c = text[text.size() - suffix.size() + i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != suffix[i]) return false;
    }
    return true;
  };
  if (endsWithNoCase("AM")) ampm = 1;
  if (endsWithNoCase("PM")) ampm = 2;
  if (ampm != 0) text = trim(text.substr(0, text.size() - 2));
  std::vector<std::string_view> runs;
  const std::string separators = std::string(1, engine::LocaleSettings().TimeSeparator) + ":.";
  if (text.empty() || !digitRuns(text, runs, separators) || runs.empty() || runs.size() > 4)
    return std::nullopt;
  std::int32_t parts[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < runs.size(); ++i) parts[i] = toInt(runs[i]);
  std::int32_t h = parts[0];
  if (ampm != 0) {
    if (h < 1 || h > 12) return std::nullopt;
    h = h % 12 + (ampm == 2 ? 12 : 0);
  }
  for (const std::int32_t part : parts) {
    if (part < 0) return std::nullopt;  // a run too long to be a number
  }
  if (h > 23 || parts[1] > 59 || parts[2] > 59 || parts[3] > 999) return std::nullopt;
  return EncodeTime(h, parts[1], parts[2], parts[3]);
}

std::optional<TDateTime> ParseDateTimeText(std::string_view text) {
  text = trim(text);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return ParseDateText(text);
  const auto date = ParseDateText(text.substr(0, space));
  const auto time = ParseTimeText(text.substr(space + 1));
  if (!date || !time) return std::nullopt;
  return *date + *time;
}

std::string FormatFloatText(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, result.ptr);
  const char sep = engine::LocaleSettings().DecimalSeparator;
  for (char& c : s) {
    if (c == '.') c = sep;
  }
  return s;
}

std::string FormatFixedText(double value, int decimals, bool thousands) {
  const auto& settings = engine::LocaleSettings();
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string s(buf);
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.erase(0, 1);
  const std::size_t dot = s.find('.');
  std::string whole = s.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  if (negative && whole.find_first_not_of('0') == std::string::npos &&
      frac.find_first_not_of('0') == std::string::npos) {
    negative = false;  // no "-0.00"
  }
  if (thousands) {
    for (int i = static_cast<int>(whole.size()) - 3; i > 0; i -= 3)
      whole.insert(static_cast<std::size_t>(i), 1, settings.ThousandSeparator);
  }
  std::string out = (negative ? "-" : "") + whole;
  if (!frac.empty()) out += settings.DecimalSeparator + frac;
  return out;
}

std::string FormatCurrencyText(double value) {
  const std::string amount = FormatFixedText(std::fabs(value), 2, true);
  const bool negative = value < 0 && amount.find_first_of("123456789") != std::string::npos;
  return (negative ? "-" : "") + engine::LocaleSettings().CurrencyString + amount;
}

std::optional<double> ParseFloatText(std::string_view text) {
  const auto& settings = engine::LocaleSettings();
  text = trim(text);
  const std::string_view currency = settings.CurrencyString;
  std::string s;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (!currency.empty() && text.starts_with(currency)) text.remove_prefix(currency.size());
  if (!currency.empty() && text.ends_with(currency)) text.remove_suffix(currency.size());
  text = trim(text);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c == settings.DecimalSeparator) {
      s += '.';
    } else if (c == settings.ThousandSeparator && settings.ThousandSeparator != settings.DecimalSeparator) {
      continue;
    } else if (isDigit(c) || c == 'e' || c == 'E' || c == '-' || c == '+') {
      s += c;
    } else {
      return std::nullopt;
    }
  }
  double value = 0;
  const auto result = std::from_chars(s.data(), s.data() + s.size(), value);
  if (result.ec != std::errc() || result.ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<std::int64_t> ParseIntegerText(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
    return std::nullopt;
  return value;
}

}  // namespace bidlark::dataset::framework
