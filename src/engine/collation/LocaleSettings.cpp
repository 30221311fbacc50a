/*
 * Keeps the locale settings in force together with the collation built from them, fills settings
 * from ICU's locale data, and converts text between the 8-bit code page, UTF-16 and UTF-8.
 * SetLocaleSettings replaces settings and collation as a pair; without it, the first call of
 * Collation builds one from the default settings. Conversions use the collation's byte tables for
 * a single-byte code page and an ICU converter for others. The UTF-8 conversions pass through
 * UTF-16, so they follow the same code page.
 */
#include "engine/collation/LocaleSettings.h"

#include <unicode/ucnv.h>
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <memory>
#include <utility>

#include "codec/Exception.h"
#include "engine/collation/Collation.h"

namespace bidlark::engine {

namespace {

struct LocaleState {
  TaaLocaleSettings settings;
  // Null until SetLocaleSettings or the first Collation call; once set, it must match settings.
  std::unique_ptr<TaaCollation> collation;
};

LocaleState& State() {
  // Created on the first call, so it is ready even for code that runs during static
  // initialisation.
  static LocaleState state;
  return state;
}

std::string Language(const std::string& localeName) {
  // "tr_TR" and "tr-TR" both give "tr". Without a separator find_first_of returns npos, and substr
  // keeps the whole name.
  const auto cut = localeName.find_first_of("_-@.");
  return localeName.substr(0, cut);
}

// Windows locale identifiers of the locales the program is likely to meet.
struct LcidEntry {
  const char* name;
  std::int32_t lcid;
};
// Names are matched exactly and with an underscore; LocaleId brings a name into that form before
// searching.
constexpr LcidEntry kLcids[] = {
    {"en_US", 1033}, {"en_GB", 2057}, {"en_CA", 4105}, {"en_AU", 3081}, {"de_DE", 1031},
    {"de_AT", 3079}, {"de_CH", 2055}, {"fr_FR", 1036}, {"fr_CA", 3084}, {"es_ES", 3082},
    {"es_MX", 2058}, {"it_IT", 1040}, {"nl_NL", 1043}, {"pt_BR", 1046}, {"pt_PT", 2070},
    {"sv_SE", 1053}, {"da_DK", 1030}, {"nb_NO", 1044}, {"fi_FI", 1035}, {"pl_PL", 1045},
    {"cs_CZ", 1029}, {"hu_HU", 1038}, {"ru_RU", 1049}, {"el_GR", 1032}, {"tr_TR", 1055},
};

// The Windows code page of 8-bit text in the language's usual script.
std::int32_t CodePageForLanguage(const std::string& language) {
  static const std::pair<const char*, std::int32_t> kCodePages[] = {
      {"tr", 1254}, {"az", 1254}, {"ru", 1251}, {"uk", 1251}, {"bg", 1251}, {"be", 1251}, {"mk", 1251},
      {"sr", 1251}, {"kk", 1251}, {"pl", 1250}, {"cs", 1250}, {"sk", 1250}, {"hu", 1250}, {"hr", 1250},
      {"sl", 1250}, {"ro", 1250}, {"sq", 1250}, {"bs", 1250}, {"el", 1253}, {"he", 1255}, {"ar", 1256},
      {"fa", 1256}, {"ur", 1256}, {"et", 1257}, {"lv", 1257}, {"lt", 1257}, {"vi", 1258}, {"th", 874},
  };
  for (const auto& [lang, cp] : kCodePages) {
    if (language == lang) return cp;
  }
  return 1252;
}

std::u16string Icu16(const UChar* s, int32_t n) {
  return std::u16string(reinterpret_cast<const char16_t*>(s), n);
}

// A single separator character of a locale symbol; the default when the
// symbol is longer than one character or has no 8-bit form.
char SeparatorChar(const TaaCollation& collation, const std::u16string& symbol, char fallback) {
  // Symbols of several characters cannot fit the one-char setting, so the default stands.
  if (symbol.size() != 1) return fallback;
  if (symbol[0] == u'\u00A0' || symbol[0] == u'\u202F') return ' ';  // no-break spaces as grouping
  const int b = collation.UnicodeToByte(symbol[0]);
  // Zero is refused along with -1, because a zero byte would end any string the separator is put
  // into.
  return b > 0 ? static_cast<char>(b) : fallback;
}

// Turns an ICU date or time pattern into our format letters: d dd M MM yy
// yyyy for dates with "/" for the separator; h hh nn ss AMPM for times.
void ConvertDatePattern(const std::u16string& pattern, TaaLocaleSettings& out) {
  // Reads the pattern in runs of one repeated character. "dd.MM.yy" gives "dd/MM/yyyy" with "." as
  // the separator: the format keeps "/" as a placeholder and the real character is stored apart.
  std::string format;
  char separator = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    const char16_t c = pattern[i];
    std::size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    if (c == u'd') {
      format += run >= 2 ? "dd" : "d";
    } else if (c == u'M' || c == u'L') {
      format += run >= 2 ? "MM" : "M";
    } else if (c == u'y') {
      // A year of any width is written with four digits.
      format += "yyyy";
    } else if (c == u'\'' || c == u' ' || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) {
      // quoted text, era or weekday letters: not part of a short date
    } else if (c < 0x80) {
      if (!separator) separator = static_cast<char>(c);
      // Prevents a leading or doubled slash: in "d. M. yy" the dots add one slash each, the spaces
      // are skipped, and the result is "d/M/yyyy". A closing dot leaves a slash that is removed
      // after the loop.
      if (!format.empty() && format.back() != '/') format += '/';
    }
    i += run;
  }
  while (!format.empty() && format.back() == '/') format.pop_back();
  // A pattern without a usable part leaves the format already in the settings.
  if (!format.empty()) out.ShortDateFormat = format;
  if (separator) out.DateSeparator = separator;
}

// Works in runs like ConvertDatePattern. "h:mm:ss a" becomes "h:nn:ss AMPM"; "HH.mm.ss" becomes
// "hh:nn:ss" with "." as the separator.
void ConvertTimePattern(const std::u16string& pattern, TaaLocaleSettings& out) {
  std::string format;
  bool ampm = false;
  char separator = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    const char16_t c = pattern[i];
    std::size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    if (c == u'h' || c == u'H' || c == u'k' || c == u'K') {
      format += run >= 2 ? "hh" : "h";
    } else if (c == u'm') {
      // Minutes are nn in our letters, always two digits, which keeps them apart from the months.
      format += "nn";
    } else if (c == u's') {
      format += "ss";
    } else if (c == u'a') {
      ampm = true;
    } else if (c == u':' || c == u'.') {
      if (!separator) separator = static_cast<char>(c);
      format += ':';
    }
    i += run;
  }
  if (format.empty()) return;
  // The marker goes to the end wherever the pattern has it, since the loop only notes that it was
  // there.
  if (ampm) format += " AMPM";
  out.LongTimeFormat = format;
  if (separator) out.TimeSeparator = separator;
}

}  // namespace

// "de_DE.UTF-8" is cut to "de_DE" and gives 1031. "tr_CY" is not in the table but still gets the
// Turkish identifier, on which the choice of collation tables depends. Other unlisted names give
// 0.
std::int32_t TaaLocaleSettings::LocaleId() const {
  std::string name = LocaleName;
  for (auto& c : name) {
    if (c == '-') c = '_';
  }
  name = name.substr(0, name.find_first_of("@."));
  for (const auto& e : kLcids) {
    if (name == e.name) return e.lcid;
  }
  // Turkish collates by its own tables whatever the region.
  if (Language(name) == "tr") return kTurkishLocaleId;
  return 0;
}

// Builds settings without putting them in force. What ICU cannot supply keeps its default, but an
// unusable code page or collation throws.
TaaLocaleSettings TaaLocaleSettings::ForLocale(const std::string& localeName) {
  TaaLocaleSettings s;
  s.LocaleName = localeName;
  s.AnsiCodePage = CodePageForLanguage(Language(localeName));
  // Name and code page must be set before this line, as the collation is built from them. It also
  // converts the symbols below, so they are in the new locale's code page and not in that of the
  // settings in force.
  const TaaCollation collation(s);  // validates the name and the code page

  UErrorCode status = U_ZERO_ERROR;
  UNumberFormat* nf = unum_open(UNUM_DECIMAL, nullptr, 0, localeName.c_str(), nullptr, &status);
  if (U_SUCCESS(status) && nf) {
    UChar buf[16];
    // Cleared before each call, because ICU returns at once when handed a failed status: one
    // missing symbol would otherwise lose the ones after it.
    status = U_ZERO_ERROR;
    int32_t n = unum_getSymbol(nf, UNUM_DECIMAL_SEPARATOR_SYMBOL, buf, 16, &status);
    if (U_SUCCESS(status) && n > 0) s.DecimalSeparator = SeparatorChar(collation, Icu16(buf, n), '.');
    status = U_ZERO_ERROR;
    n = unum_getSymbol(nf, UNUM_GROUPING_SEPARATOR_SYMBOL, buf, 16, &status);
    if (U_SUCCESS(status) && n > 0) s.ThousandSeparator = SeparatorChar(collation, Icu16(buf, n), ',');
    status = U_ZERO_ERROR;
    n = unum_getSymbol(nf, UNUM_CURRENCY_SYMBOL, buf, 16, &status);
    // May be several characters long, so it is converted as a string; characters the code page
    // lacks become "?".
    if (U_SUCCESS(status) && n > 0) s.CurrencyString = Utf16ToAnsiWith(collation, Icu16(buf, n));
    unum_close(nf);
  }
  status = U_ZERO_ERROR;
  // The first argument is the time style and the second the date style, so this asks for a short
  // date alone.
  UDateFormat* df = udat_open(UDAT_NONE, UDAT_SHORT, localeName.c_str(), nullptr, 0, nullptr, 0, &status);
  if (U_SUCCESS(status) && df) {
    UChar buf[64];
    status = U_ZERO_ERROR;
    // False asks for the standard pattern letters, which ConvertDatePattern expects, rather than
    // localized ones.
    const int32_t n = udat_toPattern(df, false, buf, 64, &status);
    if (U_SUCCESS(status) && n > 0) ConvertDatePattern(Icu16(buf, n), s);
    udat_close(df);
  }
  status = U_ZERO_ERROR;
  // The medium style is taken for its seconds, which LongTimeFormat needs.
  UDateFormat* tf = udat_open(UDAT_MEDIUM, UDAT_NONE, localeName.c_str(), nullptr, 0, nullptr, 0, &status);
  if (U_SUCCESS(status) && tf) {
    UChar buf[64];
    status = U_ZERO_ERROR;
    const int32_t n = udat_toPattern(tf, false, buf, 64, &status);
    if (U_SUCCESS(status) && n > 0) ConvertTimePattern(Icu16(buf, n), s);
    udat_close(tf);
  }
  return s;
}

const TaaLocaleSettings& LocaleSettings() {
  return State().settings;
}

void SetLocaleSettings(const TaaLocaleSettings& settings) {
  // Built before the state is touched: if the constructor throws, the old settings and collation
  // remain in force together.
  auto collation = std::make_unique<TaaCollation>(settings);
  LocaleState& state = State();
  state.settings = settings;
  // Destroys the previous collation, so references obtained earlier from Collation are no longer
  // valid.
  state.collation = std::move(collation);
}

const TaaCollation& Collation() {
  LocaleState& state = State();
  // If construction throws, the pointer stays null and the next call tries again.
  if (!state.collation) state.collation = std::make_unique<TaaCollation>(state.settings);
  return *state.collation;
}

TaaCollation& TEST_MutableCollation() {
  (void)Collation();
  return *State().collation;
}

// ---- code-page conversion ----

namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Returns an empty string when the converter cannot be opened or the conversion fails.
std::u16string MultiByteToUtf16(const TaaCollation& collation, std::string_view ansi) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(collation.ConverterName().c_str(), &status));
  if (U_FAILURE(status)) return {};
  std::u16string out(ansi.size() * 2 + 2, u'\0');
  const int32_t n =
      ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                    ansi.data(), static_cast<int32_t>(ansi.size()), &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Utf16ToMultiByte(const TaaCollation& collation, std::u16string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(collation.ConverterName().c_str(), &status));
  if (U_FAILURE(status)) return {};
  ucnv_setSubstChars(conv.get(), "?", 1, &status);
  // A code page may refuse "?" as its substitute; clearing the status lets the conversion go on
  // with the converter's own.
  status = U_ZERO_ERROR;
  std::string out(text.size() * 4 + 4, '\0');
  const int32_t n = ucnv_fromUChars(conv.get(), out.data(), static_cast<int32_t>(out.size()),
                                    reinterpret_cast<const UChar*>(text.data()),
                                    static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return {};
  // ICU reports the length without the closing zero, so this drops both the zero and the spare
  // room.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// With a single-byte code page, the private-use characters that stand for undefined bytes are in
// the table too, so such bytes come back unchanged from AnsiToUtf16.
std::string Utf16ToAnsiWith(const TaaCollation& collation, std::u16string_view text) {
  if (!collation.IsSingleByteCodePage()) return Utf16ToMultiByte(collation, text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) ++i;  // one "?" for a surrogate pair
    // c still holds the first half of a pair, which has no byte, so "A" followed by an emoji gives
    // "A?".
    const int b = collation.UnicodeToByte(c);
    out.push_back(b >= 0 ? static_cast<char>(b) : '?');
  }
  return out;
}

std::u16string AnsiToUtf16(std::string_view ansi) {
  const TaaCollation& collation = Collation();
  if (!collation.IsSingleByteCodePage()) return MultiByteToUtf16(collation, ansi);
  // One character per byte, zero bytes included, so positions in both strings agree.
  std::u16string out(ansi.size(), u'\0');
  for (std::size_t i = 0; i < ansi.size(); ++i)
    out[i] = collation.ByteToUnicode(static_cast<std::uint8_t>(ansi[i]));
  return out;
}

std::string Utf16ToAnsi(std::u16string_view text) {
  return Utf16ToAnsiWith(Collation(), text);
}

std::string AnsiToUtf8(std::string_view ansi) {
  const std::u16string wide = AnsiToUtf16(ansi);
  // A UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair takes four for its two
  // units, so the buffer is large enough with its closing zero.
  std::string out(wide.size() * 3 + 1, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n, reinterpret_cast<const UChar*>(wide.data()),
              static_cast<int32_t>(wide.size()), &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
  // UTF-8 never decodes to more UTF-16 units than it has bytes: four bytes give at most a pair.
  // The extra unit holds the closing zero.
  std::u16string wide(utf8.size() + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = 0;
  // Malformed sequences become U+FFFD instead of failing the call; the byte tables never hold that
  // character, so single-byte code pages show it as "?".
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()), &n,
                       utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  wide.resize(static_cast<std::size_t>(n));
  return Utf16ToAnsi(wide);
}

}  // namespace bidlark::engine
