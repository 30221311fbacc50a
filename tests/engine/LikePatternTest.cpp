// LIKE patterns and the selections filters are evaluated into.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/support/BitsArray.h"
#include "engine/filter/LikePattern.h"
#include "engine/collation/LocaleSettings.h"

namespace bidlark::engine {
namespace {

// The matching rules read literally, recursively (exponential, for short
// texts only).
bool Reference(std::string_view v, std::string_view p, bool ci) {
  // Tested before the empty checks, so a lone '%' matches any text, the empty one too. On an empty
  // value, "%a" gets past this line and fails at the next, because its pattern is not used up.
  if (p == "%") return true;
  if (v.empty()) return p.empty();
  if (p.empty()) return false;
  if (p[0] == '%') {
    // A '%' that is not last tries each start in the value but stops short of its end, so what
    // follows is never tried against an empty rest. For "x" like "x%%" the x leaves an empty value
    // against "%%", which fails; for "xy" the y is left, and the second '%' takes it.
    for (std::size_t j = 0; j < v.size(); ++j) {
      if (Reference(v.substr(j), p.substr(1), ci)) return true;
    }
    return false;
  }
  // The casts matter for bytes above 0x7F: where char is signed they would reach tolower as
  // negative numbers, for which it is undefined.
  const bool same = p[0] == '_' || v[0] == p[0] ||
                    (ci && std::tolower(static_cast<unsigned char>(v[0])) ==
                               std::tolower(static_cast<unsigned char>(p[0])));
  return same && Reference(v.substr(1), p.substr(1), ci);
}

struct LikeCase {
  const char* name;
  const char* value;
  const char* pattern;
  bool caseInsensitive;
  bool matches;
};

const LikeCase kLikeCases[] = {
    {"Prefix", "Dallas", "Da%", false, true},
    {"Suffix", "Dallas", "%as", false, true},
    {"SuffixWholeValue", "as", "%as", false, true},
    {"OneCharacter", "Dallas", "D_llas", false, true},
    {"OneCharacterTooMany", "Dalas", "D_llas", false, false},
    {"CaseMatters", "dallas", "Da%", false, false},
    {"CaseIgnored", "dallas", "DA%", true, true},
    {"PercentAloneMatchesEmpty", "", "%", false, true},
    {"EmptyMatchesEmpty", "", "", false, true},
    {"EmptyPatternRefusesText", "x", "", false, false},
    {"PercentThenMoreNeverMatchesEmptyRest", "", "%a", false, false},
    {"TwoPercentsNeedACharacter", "x", "x%%", false, false},
    {"TwoPercentsWithACharacter", "xy", "x%%", false, true},
    {"TrailingPercentMatchesEmptyRest", "x", "x%", false, true},
    {"PatternLongerThanValue", "Da", "Dal", false, false},
    {"ValueLongerThanPattern", "Dallas", "Dal", false, false},
    {"StarIsOrdinary", "D*", "D*", false, true},
    {"StarIsNoWildcard", "Dallas", "D*", false, false},
    {"QuestionIsOrdinary", "Dallas", "D?llas", false, false},
    {"MiddleRun", "Kansas City", "K%s C%", false, true},
    {"AccentedCaseIgnored", "\xC4rger", "\xE4rger", true, true},
    {"AccentedCaseMatters", "\xC4rger", "\xE4rger", false, false},
};

class LikePatternCaseTest : public ::testing::TestWithParam<LikeCase> {
 protected:
  // Puts default settings in place before each case, so that the accented rows do not depend on
  // what another test set.
  void SetUp() override { SetLocaleSettings(TaaLocaleSettings{}); }
};

TEST_P(LikePatternCaseTest, Matches) {
  const LikeCase& c = GetParam();
  // Each row runs through the byte matcher and, converted to UTF-16, through the wide one; both
  // must give the same answer.
  EXPECT_EQ(IsStrMatchPattern(c.value, c.pattern, c.caseInsensitive), c.matches);
  const std::u16string value = AnsiToUtf16(c.value);
  const std::u16string pattern = AnsiToUtf16(c.pattern);
  EXPECT_EQ(IsWideStrMatchPattern(value, pattern, c.caseInsensitive), c.matches);
}

INSTANTIATE_TEST_SUITE_P(Cases, LikePatternCaseTest, ::testing::ValuesIn(kLikeCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(LikePatternTest, AgreesWithTheRulesOnRandomTexts) {
  SetLocaleSettings(TaaLocaleSettings{});
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(7);
  const std::string valueChars = "abAB";
  // Two of the six characters are '%', so runs of wildcards come up often. There is no 'B': in a
  // value it can be matched only by a wildcard or, ignoring case, by 'b'.
  const std::string patternChars = "abA%%_";
  for (int i = 0; i < 20000; ++i) {
    std::string v;
    std::string p;
    // Values get 0 to 6 characters and patterns 0 to 5: empty texts are covered, and the
    // exponential reference stays cheap.
    for (int n = static_cast<int>(random() % 7); n > 0; --n) v += valueChars[random() % valueChars.size()];
    for (int n = static_cast<int>(random() % 6); n > 0; --n)
      p += patternChars[random() % patternChars.size()];
    const bool ci = (random() & 1) != 0;
    ASSERT_EQ(IsStrMatchPattern(v, p, ci), Reference(v, p, ci))
        << "'" << v << "' like '" << p << "' ci " << ci;
    ASSERT_EQ(IsWideStrMatchPattern(AnsiToUtf16(v), AnsiToUtf16(p), ci), Reference(v, p, ci))
        << "'" << v << "' like '" << p << "' ci " << ci;
  }
}

TEST(LikePatternTest, ManyRunsStayFast) {
  // Read literally, this pattern tries every split of the value.
  const std::string value(4000, 'a');
  const std::string pattern = "%a%a%a%a%a%a%a%a%a%a%a%a%a%a%b";
  // The value has no 'b', so the match fails only once every placement of the runs is ruled out; a
  // matcher that backtracks over each '%' would not finish in useful time.
  EXPECT_FALSE(IsStrMatchPattern(value, pattern, false));
  EXPECT_TRUE(IsStrMatchPattern(value + "b", pattern, false));
}

TEST(BitsArrayTest, CombinesByteByByte) {
  // The sizes differ on purpose, to show what combining does with entries that only the longer
  // operand has.
  TBitsArray a(6);
  TBitsArray b(8);
  EXPECT_EQ(a.Count(), 0);
  a.SetBit(1, 1);
  a.SetBit(4, 1);
  b.SetBit(4, 1);
  b.SetBit(5, 1);
  b.SetBit(7, 1);
  TBitsArray both = a;
  both.AndBits(b);
  EXPECT_EQ(both.Count(), 1);
  EXPECT_EQ(both.GetBit(4), 1);
  TBitsArray either = a;
  either.OrBits(b);
  // Entries 1, 4 and 5. Bit 7 of b lies past the six entries of a and is dropped, so the result
  // keeps the size of its left side.
  EXPECT_EQ(either.Count(), 3);
  EXPECT_EQ(either.FindFirst(1), 1);
  EXPECT_EQ(either.FindNext(), 4);
  EXPECT_EQ(either.FindNext(), 5);
  EXPECT_EQ(either.FindNext(), -1);
  // Once the search has run out, asking again still gives -1 and does not start over.
  EXPECT_EQ(either.FindNext(), -1);
  either.NotBits();
  // Inverting 1, 4 and 5 within six entries leaves 0, 2 and 3 set; FindNext goes on from the entry
  // FindFirst gave.
  EXPECT_EQ(either.FindFirst(1), 0);
  EXPECT_EQ(either.FindNext(), 2);
  EXPECT_EQ(either.FindFirst(0), 1);
  either.SetBits(1);
  EXPECT_EQ(either.Count(), 6);
  either.SetSize(8);
  EXPECT_EQ(either.Count(), 6);  // entries kept, new ones 0
  EXPECT_EQ(either.GetBit(7), 0);
}

}  // namespace
}  // namespace bidlark::engine
