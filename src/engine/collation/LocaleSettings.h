#pragma once
// The user locale as the engine sees it: one engine-wide settings object, set
// once at start-up (the program fills it from the system locale, tests set
// it explicitly). Everything locale-dependent below the app reads it from
// here: the collation of text keys, the 8-bit code page that text fields are
// stored in, and the number and date formats used when values are turned
// into text and back.
//
// 8-bit text is kept as bytes in the ANSI code page; the conversions below
// turn it into Unicode and back through that code page.

#include <cstdint>
#include <string>
#include <string_view>

namespace bidlark::engine {

struct TaaLocaleSettings {
  // Locale name in ICU/POSIX form ("en_US", "tr_TR", "de_DE").
  std::string LocaleName = "en_US";
  // The 8-bit code page of stored text (a Windows code page number).
  std::int32_t AnsiCodePage = 1252;
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  char DateSeparator = '/';
  // Short date format in the letters d, dd, M, MM, yy, yyyy and the date
  // separator written as "/" (replaced by DateSeparator when formatting).
  std::string ShortDateFormat = "M/d/yyyy";
  char TimeSeparator = ':';
  std::string LongTimeFormat = "h:mm:ss AMPM";
  std::string CurrencyString = "$";

  // The Windows locale identifier of the locale's language and region
  // (1033 en-US, 1055 tr-TR, ...); 0 when it is not one this table knows.
  [[nodiscard]] std::int32_t LocaleId() const;

  // Settings for a named locale, with the separators and date format taken
  // from the locale's data and the code page usual for its language
  // (windows-1252 unless the language is written in another one).
  [[nodiscard]] static TaaLocaleSettings ForLocale(const std::string& localeName);

  bool operator==(const TaaLocaleSettings&) const = default;
};

// Locale identifier of the Turkish locale, which collates and changes case
// through built-in tables.
constexpr std::int32_t kTurkishLocaleId = 1055;

// The settings in force. Before any call of SetLocaleSettings these are the
// defaults above (en_US, windows-1252).
[[nodiscard]] const TaaLocaleSettings& LocaleSettings();
// Replaces the settings and rebuilds everything derived from them (the
// collation tables). Fails when the code page or the locale is unknown to
// ICU; the settings in force stay unchanged then.
void SetLocaleSettings(const TaaLocaleSettings& settings);

// Code-page conversion of 8-bit text in the ANSI code page of the settings
// in force. A byte the code page leaves undefined converts to the C1 control
// or private-use character that stands for it, so that conversions never
// lose bytes; Unicode characters the code page cannot hold become "?".
[[nodiscard]] std::u16string AnsiToUtf16(std::string_view ansi);
[[nodiscard]] std::string Utf16ToAnsi(std::u16string_view text);
[[nodiscard]] std::string AnsiToUtf8(std::string_view ansi);
[[nodiscard]] std::string Utf8ToAnsi(std::string_view utf8);

}  // namespace bidlark::engine
