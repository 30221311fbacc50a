#pragma once
// LIKE patterns of the filter language.
//
// A pattern is matched from the start of the value and of the pattern:
//  - when the rest of the pattern is exactly "%", the match succeeds,
//    whatever is left of the value (nothing included);
//  - when the value is used up, the match succeeds only if the pattern is
//    used up too;
//  - "%" followed by more pattern: the rest of the pattern is tried against
//    the rest of the value starting at each of its characters in turn (so
//    such a "%" never matches an empty remainder);
//  - "_" matches any one character;
//  - any other character matches one value character that compares equal to
//    it as a one-character string under the locale's collation, without
//    regard to case when asked;
//  - a pattern used up while the value is not fails.
// There is no escape character; "*" and "?" are ordinary characters.
//
// The matchers below give exactly these answers in time proportional to
// value length x pattern length (the plain recursive reading of the rules
// is exponential in the number of "%").

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bidlark::engine {

// 8-bit text in the ANSI code page.
[[nodiscard]] bool IsStrMatchPattern(std::string_view value, std::string_view pattern, bool caseInsensitive);
// 16-bit text.
[[nodiscard]] bool IsWideStrMatchPattern(std::u16string_view value, std::u16string_view pattern,
                                         bool caseInsensitive);

// One 8-bit pattern prepared for matching many values (a whole-table
// LIKE): the characters each pattern character stands for are worked out
// once, under the collation in force when it is made.
class TaaAnsiLikePattern {
 public:
  TaaAnsiLikePattern(std::string_view pattern, bool caseInsensitive);
  [[nodiscard]] bool Matches(std::string_view value) const;

 private:
  struct Token {
    std::uint8_t Kind;  // 0: a character class, 1: "_", 2: "%"
    std::uint16_t Class;
  };
  // One class token matching at value position i.
  [[nodiscard]] bool TokenMatches(const Token& t, std::uint8_t c) const {
    return t.Kind == 1 || classes_[t.Class][c];
  }
  // Tokens first .. first+count-1 (no "%" among them) against value[at..].
  [[nodiscard]] bool LiteralAt(const std::uint8_t* v, std::size_t at, std::size_t first,
                               std::size_t count) const;

  std::vector<Token> tokens_;
  // The shape of the pattern: a run of non-"%" tokens with or without one
  // "%" before and after it (the common patterns, matched directly), or
  // anything else (the table).
  enum class Shape : std::uint8_t { Literal, Prefix, Suffix, Contains, General };
  Shape shape_ = Shape::General;
  // classes_[c][b]: byte b matches class c.
  std::vector<std::array<bool, 256>> classes_;
  mutable std::vector<std::uint8_t> column_;
  mutable std::vector<std::uint8_t> next_;
};

// The same for 16-bit text; character comparisons are remembered per
// pattern character.
class TaaWideLikePattern {
 public:
  TaaWideLikePattern(std::u16string_view pattern, bool caseInsensitive);
  [[nodiscard]] bool Matches(std::u16string_view value) const;

 private:
  [[nodiscard]] bool Same(std::size_t k, char16_t c) const;

  std::u16string pattern_;
  bool caseInsensitive_;
  mutable std::vector<std::unordered_map<char16_t, bool>> seen_;
  mutable std::vector<std::uint8_t> column_;
  mutable std::vector<std::uint8_t> next_;
};

}  // namespace bidlark::engine
