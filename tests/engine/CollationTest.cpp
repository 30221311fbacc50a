/*
 * Checks how text is ordered, case-mapped and converted under a chosen locale and code page. Most
 * checks build a collation straight from explicit settings, so they leave the engine-wide settings
 * alone. Those that go through the shared collation or the conversion functions install settings
 * for a limited scope first. Byte strings are compared by a 256-entry rank table, and one test
 * turns that path off to reach the collator instead. Expected bytes are written as hex escapes,
 * and their meaning depends on the code page given to the settings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "engine/collation/Collation.h"
#include "engine/collation/LocaleSettings.h"

namespace bidlark::engine {
namespace {

// Only the name and the code page are set; the other fields keep the defaults of the type.
TaaLocaleSettings Settings(const char* name, std::int32_t codePage) {
  TaaLocaleSettings s;
  s.LocaleName = name;
  s.AnsiCodePage = codePage;
  return s;
}

// Sets the engine-wide settings for one test and restores the defaults.
class LocaleScope {
 public:
  // Scopes do not nest: the destructor installs the default settings, not those that were active
  // before. If the setter throws, no object exists and the destructor does not run.
  explicit LocaleScope(const TaaLocaleSettings& s) { SetLocaleSettings(s); }
  ~LocaleScope() { SetLocaleSettings(TaaLocaleSettings{}); }
};

int Ansi(const TaaCollation& c, const std::string& a, const std::string& b, bool ci = false) {
  return c.CompareAnsi(a, b, ci);
}

TEST(CollationTest, DefaultLocaleRanksAreDistinct) {
  const TaaCollation c(Settings("en_US", 1252));
  ASSERT_TRUE(c.RanksDistinct());
  // A set drops duplicates, so 256 members mean that no two bytes share a rank.
  std::set<int> ranks(c.Ranks().begin(), c.Ranks().end());
  EXPECT_EQ(ranks.size(), 256u);
  EXPECT_EQ(c.Ranks()[0], 0);  // the terminator sorts before everything
  // Punctuation before digits before letters; lower case before upper case;
  // accented letters after their base letter and before the next one.
  const auto& r = c.Ranks();
  EXPECT_LT(r['-'], r['0']);
  EXPECT_LT(r['9'], r['a']);
  EXPECT_LT(r['a'], r['A']);
  EXPECT_LT(r['A'], r['b']);
  EXPECT_LT(r['e'], r[0xE9]);  // e, e acute
  EXPECT_LT(r[0xC9], r['f']);  // E acute, f
  EXPECT_LT(r['z'], r[0xFE]);  // thorn sorts after z
}

// The expected value is the result for a against b. The test also swaps the operands and expects
// the negated value, so each pair needs listing in one direction only.
struct AnsiCase {
  const char* name;
  std::string a, b;
  bool ci;
  int expected;
};

class CollationAnsiTest : public testing::TestWithParam<AnsiCase> {};

TEST_P(CollationAnsiTest, ComparesByRank) {
  const TaaCollation c(Settings("en_US", 1252));
  const AnsiCase& t = GetParam();
  // The exact values -1, 0 and 1 are compared, not just the sign.
  EXPECT_EQ(Ansi(c, t.a, t.b, t.ci), t.expected);
  EXPECT_EQ(Ansi(c, t.b, t.a, t.ci), -t.expected);
}

// A hex escape takes in all hex digits that follow it. These literals work because the next
// character is a letter such as s or t; before a to f or a digit, the literal has to be split in
// two.
INSTANTIATE_TEST_SUITE_P(Cases, CollationAnsiTest,
                         testing::Values(AnsiCase{"equal", "Dallas", "Dallas", false, 0},
                                         AnsiCase{"first_difference", "abc", "abd", false, -1},
                                         AnsiCase{"shorter_first", "ab", "abc", false, -1},
                                         AnsiCase{"empty_first", "", "a", false, -1},
                                         AnsiCase{"lower_before_upper", "abc", "ABC", false, -1},
                                         AnsiCase{"case_ignored", "abc", "ABC", true, 0},
                                         AnsiCase{"case_ignored_then_letters", "abc", "ABD", true, -1},
                                         // The first differing rank decides, even a case difference.
                                         AnsiCase{"case_decides_at_first_difference", "Abc", "abd", false, 1},
                                         // Byte by byte: the accent at position 1 decides before
                                         // the later letters are looked at.
                                         AnsiCase{"accent_decides_early", "R\xE9sum\xE9", "Resumf", false, 1},
                                         AnsiCase{"accented_case_ignored", "\xE9t\xE9", "\xC9T\xC9", true, 0},
                                         AnsiCase{"space_before_letters", "Mc Neil", "McAdam", false, -1},
                                         AnsiCase{"digits_before_letters", "10 Main", "A Street", false, -1}),
                         [](const testing::TestParamInfo<AnsiCase>& c) { return std::string(c.param.name); });

TEST(CollationTest, TiedRanksCompareThroughTheCollator) {
  TaaCollation c(Settings("en_US", 1252));
  // The ranks of this locale are distinct, so the flag has to be cleared by hand to reach the
  // collator. The accented pair below shows that it took effect: by rank the result is 1, here it
  // is -1.
  c.TEST_SetRanksDistinct(false);
  // The whole strings collate: accents count only after the letters.
  EXPECT_EQ(Ansi(c, "R\xE9sum\xE9", "Resumf"), -1);
  EXPECT_EQ(Ansi(c, "Resumf", "R\xE9sum\xE9"), 1);
  EXPECT_EQ(Ansi(c, "abc", "ABC"), -1);
  EXPECT_EQ(Ansi(c, "abc", "ABC", true), 0);
  EXPECT_EQ(Ansi(c, "\xE9t\xE9", "\xC9T\xC9", true), 0);
  EXPECT_EQ(Ansi(c, "ab", "abc"), -1);
  EXPECT_EQ(Ansi(c, "Dallas", "Dallas"), 0);
  const char unterminated[] = {'a', 'b', 'c'};
  // The left side ends by its length, the right side at the zero counted in its length of 4. Both
  // therefore read as "abc" on this path too.
  EXPECT_EQ(c.CompareAnsi(unterminated, 3, "abc", 4, false), 0);
}

TEST(CollationTest, StringsEndAtZeroOrLength) {
  const TaaCollation c(Settings("en_US", 1252));
  const char a[] = {'a', 'b', 'c', 0, 'z'};
  const char b[] = {'a', 'b', 'c', 0, 'a'};
  EXPECT_EQ(c.CompareAnsi(a, 5, b, 5, false), 0);  // bytes after the zero do not count
  const char unterminated[] = {'a', 'b', 'c'};
  EXPECT_EQ(c.CompareAnsi(unterminated, 3, a, 5, false), 0);
  // With length 2 the left side is just "ab", a prefix of "abc", and so sorts first.
  EXPECT_EQ(c.CompareAnsi(unterminated, 2, a, 5, false), -1);
}

TEST(CollationTest, CaseTablesOfTheCodePage) {
  const TaaCollation c(Settings("en_US", 1252));
  EXPECT_EQ(c.UpperCase('a'), 'A');
  EXPECT_EQ(c.UpperCase(0xE9), 0xC9);  // e acute
  // The two bytes are 0x60 apart, while 0xE9 and 0xC9 are 0x20 apart, so no fixed offset could
  // replace the table.
  EXPECT_EQ(c.UpperCase(0xFF), 0x9F);  // y diaeresis: its capital is in the code page too
  EXPECT_EQ(c.UpperCase(0xDF), 0xDF);  // sharp s has no one-character capital
  EXPECT_EQ(c.LowerCase('I'), 'i');
  EXPECT_EQ(c.AnsiUpperCase("dallas"), "DALLAS");
}

TEST(CollationTest, WideTextUsesStringSort) {
  const TaaCollation c(Settings("en_US", 1252));
  // Punctuation is an ordinary character that sorts before letters.
  EXPECT_EQ(c.CompareWide(u"co-op", u"coo", false), -1);
  // Index 2 decides, '-' against 'o'. If the hyphen were skipped, "co-op" would equal "coop" here
  // and sort after "coo" above.
  EXPECT_EQ(c.CompareWide(u"co-op", u"coop", false), -1);
  EXPECT_EQ(c.CompareWide(u"abc", u"ABC", false), -1);
  EXPECT_EQ(c.CompareWide(u"abc", u"ABC", true), 0);
  // Ignoring case does not ignore accents.
  EXPECT_EQ(c.CompareWide(u"\u00E9t\u00E9", u"ETE", true), 1);
  EXPECT_EQ(c.CompareWide(u"ab", u"abc", false), -1);
  const char16_t withZero[] = {u'a', u'b', 0, u'z'};
  // The zero at index 2 ends the left side, although the length passed is 4.
  EXPECT_EQ(c.CompareWide(withZero, 4, u"ab", 2, false), 0);
}

TEST(CollationTest, TurkishTablesAreTheBuiltInOnes) {
  const TaaCollation builtIn(Settings("tr_TR", 1254));
  const TaaCollation derived(Settings("tr_TR", 1254), /*useBuiltInTables=*/false);
  EXPECT_EQ(builtIn.Ranks(), kTurkishRanks);
  EXPECT_EQ(builtIn.UpperTable(), kTurkishUpperCase);
  EXPECT_EQ(builtIn.LowerTable(), kTurkishLowerCase);
  // The built-in tables are what the locale's collation and case mapping give.
  EXPECT_EQ(derived.Ranks(), kTurkishRanks);
  // A failure here while the built-in checks hold means that the constants and the locale's own
  // data disagree.
  EXPECT_EQ(derived.UpperTable(), kTurkishUpperCase);
  EXPECT_EQ(derived.LowerTable(), kTurkishLowerCase);
  EXPECT_TRUE(builtIn.RanksDistinct());
}

TEST(CollationTest, TurkishCaseAndOrder) {
  const TaaCollation c(Settings("tr_TR", 1254));
  // These are bytes of code page 1254; in 1252 the same values are other letters, 0xDD for
  // instance Y acute.
  constexpr std::uint8_t kDottedCapitalI = 0xDD;
  constexpr std::uint8_t kDotlessSmallI = 0xFD;
  constexpr std::uint8_t kSmallGBreve = 0xF0;
  EXPECT_EQ(c.UpperCase('i'), kDottedCapitalI);
  EXPECT_EQ(c.UpperCase(kDotlessSmallI), 'I');
  EXPECT_EQ(c.LowerCase('I'), kDotlessSmallI);
  EXPECT_EQ(c.LowerCase(kDottedCapitalI), 'i');
  const auto& r = c.Ranks();
  EXPECT_LT(r['h'], r[kDotlessSmallI]);
  EXPECT_LT(r[kDotlessSmallI], r['i']);
  EXPECT_LT(r['g'], r[kSmallGBreve]);
  EXPECT_LT(r[kSmallGBreve], r['h']);
  // Without regard to case, i pairs with the dotted capital and the dotless
  // i with I.
  EXPECT_EQ(Ansi(c, "ist", "\xDDST", true), 0);
  EXPECT_EQ(Ansi(c, "\xFDs", "IS", true), 0);
  // The capital of i is 0xDD here, not I, so the pair differs even with case ignored.
  EXPECT_NE(Ansi(c, "is", "IS", true), 0);
  EXPECT_EQ(c.CompareWide(u"istanbul", u"\u0130STANBUL", true), 0);
}

TEST(CollationTest, OtherLocalesAndCodePages) {
  // Every locale a seller may run gives distinct ranks: the fast path.
  for (const auto& [name, cp] : std::vector<std::pair<const char*, int>>{{"de_DE", 1252},
                                                                         {"fr_FR", 1252},
                                                                         {"sv_SE", 1252},
                                                                         {"pl_PL", 1250},
                                                                         {"ru_RU", 1251},
                                                                         {"el_GR", 1253}}) {
    const TaaCollation c(Settings(name, cp));
    EXPECT_TRUE(c.RanksDistinct()) << name;
  }
  // Swedish sorts a-ring after z.
  const TaaCollation sv(Settings("sv_SE", 1252));
  EXPECT_EQ(Ansi(sv, "\xE5", "z"), 1);
  const TaaCollation de(Settings("de_DE", 1252));
  // The bytes and the code page match the Swedish case; only the locale differs, and it reverses
  // the result.
  EXPECT_EQ(Ansi(de, "\xE5", "z"), -1);
}

TEST(CollationTest, UnknownCodePageFails) {
  EXPECT_THROW(TaaCollation(Settings("en_US", 99999)), Exception);
  // A copy taken before the failing call, to show that a rejected code page leaves the active
  // settings unchanged.
  const TaaLocaleSettings before = LocaleSettings();
  EXPECT_THROW(SetLocaleSettings(Settings("en_US", 99999)), Exception);
  EXPECT_EQ(LocaleSettings(), before);
}

TEST(CollationTest, EngineWideSettingsDriveTheCollation) {
  {
    // The inner block ends this scope before the checks below, which expect the defaults again.
    const LocaleScope scope(Settings("tr_TR", 1254));
    EXPECT_EQ(Collation().UpperCase('i'), 0xDD);
    EXPECT_EQ(LocaleSettings().LocaleId(), kTurkishLocaleId);
  }
  EXPECT_EQ(Collation().UpperCase('i'), 'I');
  EXPECT_EQ(LocaleSettings().AnsiCodePage, 1252);
}

TEST(LocaleSettingsTest, CodePageConversionKeepsEveryByte) {
  // The conversions take no code page argument; they use the engine-wide one.
  const LocaleScope scope(Settings("en_US", 1252));
  std::string all;
  // Zero is left out, so byte b stands at index b - 1; the euro sign, 0x80, is therefore looked up
  // at 127.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::u16string wide = AnsiToUtf16(all);
  EXPECT_EQ(wide[0x80 - 1], u'\u20AC');  // euro sign
  EXPECT_EQ(Utf16ToAnsi(wide), all);
  EXPECT_EQ(AnsiToUtf8("Caf\xE9"), "Caf\xC3\xA9");
  // The euro sign has a byte in 1252 and becomes 0x80. The last character, three bytes of UTF-8,
  // has none and becomes a single question mark.
  EXPECT_EQ(Utf8ToAnsi("Caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD"), "Caf\xE9 \x80 ?");
}

TEST(LocaleSettingsTest, ForLocaleTakesTheLocaleData) {
  const TaaLocaleSettings us = TaaLocaleSettings::ForLocale("en_US");
  EXPECT_EQ(us.AnsiCodePage, 1252);
  EXPECT_EQ(us.DecimalSeparator, '.');
  EXPECT_EQ(us.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(us.DateSeparator, '/');
  const TaaLocaleSettings de = TaaLocaleSettings::ForLocale("de_DE");
  EXPECT_EQ(de.DecimalSeparator, ',');
  EXPECT_EQ(de.ThousandSeparator, '.');
  EXPECT_EQ(de.DateSeparator, '.');
  // The format keeps its slashes although the separator of this locale is a dot, so the format
  // alone does not give the locale's separator.
  EXPECT_EQ(de.ShortDateFormat, "dd/MM/yyyy");
  // Minutes are written nn, which keeps them apart from the MM of months.
  EXPECT_EQ(de.LongTimeFormat, "hh:nn:ss");
  const TaaLocaleSettings tr = TaaLocaleSettings::ForLocale("tr_TR");
  EXPECT_EQ(tr.AnsiCodePage, 1254);
  EXPECT_EQ(tr.LocaleId(), kTurkishLocaleId);
}

}  // namespace
}  // namespace bidlark::engine
