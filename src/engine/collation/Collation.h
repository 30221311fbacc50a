#pragma once
// Collation of text keys under the user locale (LocaleSettings.h).
//
// 8-bit text (ftString) is compared through a rank per byte value: the rank
// of byte b is the number of byte values whose one-character strings sort
// before b's under the locale's word-sort collation. When every rank is
// distinct, two strings compare byte by byte through the rank table, the
// first differing rank decides and the string that ends first sorts first;
// the case-insensitive form compares the ranks of the upper-case forms. If
// the locale leaves two byte values tied, every comparison goes to the
// locale's collator instead. The Turkish locale uses built-in rank and case
// tables (its dotted and dotless i change case differently).
//
// 16-bit text (ftWideString) is compared by the locale's collator with
// string-sort rules: punctuation and symbols are ordinary characters.
//
// A comparison never changes the strings compared. Strings end at their
// first zero character or at the given length, whichever comes first, so a
// field without its terminating zero (a damaged record) is read only within
// its size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/collation/LocaleSettings.h"

struct UCollator;

namespace bidlark::engine {

class TaaCollation {
 public:
  // Builds the tables for the given settings; fails with a clear message when
  // ICU knows neither the code page nor the locale. useBuiltInTables false
  // derives the Turkish tables from ICU instead of taking the built-in ones
  // (how the built-in tables were made; tests compare the two).
  explicit TaaCollation(const TaaLocaleSettings& settings, bool useBuiltInTables = true);
  ~TaaCollation();
  TaaCollation(const TaaCollation&) = delete;
  TaaCollation& operator=(const TaaCollation&) = delete;

  // -1, 0 or +1. Lengths are upper bounds (field sizes); the strings end at
  // their first zero byte within them.
  [[nodiscard]] int CompareAnsi(const char* a, std::size_t aLength, const char* b, std::size_t bLength,
                                bool caseInsensitive) const {
    if (!ranksDistinct_) return CompareAnsiByCollator(a, aLength, b, bLength, caseInsensitive);
    return CompareAnsiByRank(reinterpret_cast<const std::uint8_t*>(a), aLength,
                             reinterpret_cast<const std::uint8_t*>(b), bLength,
                             caseInsensitive ? ciRank_.data() : rank_.data());
  }
  [[nodiscard]] int CompareAnsi(std::string_view a, std::string_view b, bool caseInsensitive) const {
    return CompareAnsi(a.data(), a.size(), b.data(), b.size(), caseInsensitive);
  }
  // Lengths are in 16-bit characters.
  [[nodiscard]] int CompareWide(const char16_t* a, std::size_t aLength, const char16_t* b,
                                std::size_t bLength, bool caseInsensitive) const;
  [[nodiscard]] int CompareWide(std::u16string_view a, std::u16string_view b, bool caseInsensitive) const {
    return CompareWide(a.data(), a.size(), b.data(), b.size(), caseInsensitive);
  }

  // 16-bit text compared by its letters alone (primary strength: letter
  // case and accents weigh nothing), the case rule applied as CompareWide
  // applies it. CompareWide's order refines this one: a string that sorts
  // before another here sorts before it there too.
  [[nodiscard]] int CompareWidePrimary(const char16_t* a, std::size_t aLength, const char16_t* b,
                                       std::size_t bLength, bool caseInsensitive) const;
  // Whether 16-bit text ends with the start of a contraction (characters
  // the collation weighs as one unit, such as a digraph sorted as a letter
  // of its own): then the characters that follow it in a longer text can
  // change the weights of its last characters, and the longer text's
  // letters need not begin with its letters.
  [[nodiscard]] bool EndsWithContractionStart(const char16_t* s, std::size_t length,
                                              bool caseInsensitive) const;

  // Appends the sort key of 16-bit text: byte strings whose order (memcmp,
  // the shorter first) is CompareWide's. The key ends with a zero byte and
  // holds no other.
  void AppendWideSortKey(const char16_t* s, std::size_t length, bool caseInsensitive,
                         std::vector<std::uint8_t>& out) const;

  // Whether two characters compare equal as one-character strings (LIKE
  // pattern matching).
  [[nodiscard]] bool SameAnsiChar(std::uint8_t a, std::uint8_t b, bool caseInsensitive) const;
  [[nodiscard]] bool SameWideChar(char16_t a, char16_t b, bool caseInsensitive) const;

  // The rank tables and whether comparisons use them.
  [[nodiscard]] const std::array<std::uint8_t, 256>& Ranks() const { return rank_; }
  [[nodiscard]] bool RanksDistinct() const { return ranksDistinct_; }
  // Upper- and lower-case forms of a byte in the code page (the byte itself
  // when the code page has no other form).
  [[nodiscard]] std::uint8_t UpperCase(std::uint8_t c) const { return upper_[c]; }
  [[nodiscard]] std::uint8_t LowerCase(std::uint8_t c) const { return lower_[c]; }
  [[nodiscard]] const std::array<std::uint8_t, 256>& UpperTable() const { return upper_; }
  [[nodiscard]] const std::array<std::uint8_t, 256>& LowerTable() const { return lower_; }
  [[nodiscard]] std::string AnsiUpperCase(std::string_view s) const;
  // The upper-case form of a 16-bit character as the case-insensitive
  // comparisons take it (one character for one).
  [[nodiscard]] char16_t WideUpper(char16_t c) const;
  [[nodiscard]] std::string AnsiLowerCase(std::string_view s) const;

  // The Unicode character a byte of the code page stands for (the same
  // mapping the code-page conversions use for single-byte code pages).
  [[nodiscard]] char16_t ByteToUnicode(std::uint8_t c) const { return toUnicode_[c]; }
  // The byte for a Unicode character, or -1 when the code page has none.
  [[nodiscard]] int UnicodeToByte(char16_t c) const;
  [[nodiscard]] bool IsSingleByteCodePage() const { return singleByte_; }
  [[nodiscard]] const std::string& ConverterName() const { return converterName_; }

  // Test hook: compare 8-bit text through the collator, as in a locale that
  // leaves byte ranks tied. Not for production code.
  void TEST_SetRanksDistinct(bool distinct) { ranksDistinct_ = distinct; }

 private:
  struct Collators;

  // Byte by byte through a rank table: the first differing rank decides,
  // the string that ends first sorts first.
  static int CompareAnsiByRank(const std::uint8_t* a, std::size_t aLength, const std::uint8_t* b,
                               std::size_t bLength, const std::uint8_t* ranks) {
    const std::size_t n = aLength < bLength ? aLength : bLength;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t ca = a[i];
      const std::uint8_t cb = b[i];
      if (ca == cb) {
        if (ca == 0) return 0;
        continue;
      }
      if (ca == 0) return -1;
      if (cb == 0) return 1;
      const std::uint8_t ra = ranks[ca];
      const std::uint8_t rb = ranks[cb];
      if (ra != rb) return ra < rb ? -1 : 1;
    }
    // A length bound reached: the string with characters left sorts after.
    const bool aMore = aLength > n && a[n] != 0;
    const bool bMore = bLength > n && b[n] != 0;
    if (aMore == bMore) return 0;
    return aMore ? 1 : -1;
  }
  int CompareAnsiByCollator(const char* a, std::size_t aLength, const char* b, std::size_t bLength,
                            bool caseInsensitive) const;
  void DeriveRanks();
  void DeriveCaseTables(const std::string& localeName);
  void UseTurkishTables();
  int CompareWideBy(UCollator* coll, const char16_t* a, std::size_t aLength, const char16_t* b,
                    std::size_t bLength, bool caseInsensitive) const;
  void CollectContractionStarts() const;

  std::array<std::uint8_t, 256> rank_{};
  std::array<std::uint8_t, 256> ciRank_{};  // rank_[upper_[b]]
  std::array<std::uint8_t, 256> upper_{};
  std::array<std::uint8_t, 256> lower_{};
  std::array<char16_t, 256> toUnicode_{};
  // (character << 8 | byte) for every byte, sorted: the reverse mapping.
  std::array<std::uint32_t, 256> fromUnicode_{};
  bool ranksDistinct_ = false;
  bool singleByte_ = true;
  bool turkish_ = false;
  std::string converterName_;
  std::unique_ptr<Collators> collators_;
  // Every proper leading part of a contraction, gathered on first use.
  mutable std::once_flag contractionStartsOnce_;
  mutable std::unordered_set<std::u16string> contractionStarts_;
  mutable std::size_t longestContractionStart_ = 0;
};

// The collation of the settings in force (rebuilt by SetLocaleSettings).
[[nodiscard]] const TaaCollation& Collation();
// Test hook: the collation in force, for TEST_ methods.
[[nodiscard]] TaaCollation& TEST_MutableCollation();

// Utf16ToAnsi through a given collation's code page.
[[nodiscard]] std::string Utf16ToAnsiWith(const TaaCollation& collation, std::u16string_view text);

// The built-in tables of the Turkish locale over windows-1254.
extern const std::array<std::uint8_t, 256> kTurkishRanks;
extern const std::array<std::uint8_t, 256> kTurkishUpperCase;
extern const std::array<std::uint8_t, 256> kTurkishLowerCase;

}  // namespace bidlark::engine
