// The framework's text forms of values in the engine's locale settings, and
// variant conversions.

#include <gtest/gtest.h>

#include "DatasetTestSupport.h"
#include "dataset/framework/Types.h"
#include "dataset/framework/ValueText.h"
#include "dataset/framework/Variant.h"

namespace bidlark::dataset::test {
namespace {

using namespace framework;

class ValueTextTest : public EngineTest {};

// The expected texts are those of the default locale that EngineTest sets up: month first, a
// 12-hour clock. A date-time without a time part prints as the bare date, while one second past
// midnight shows 12:00:01 AM. Parsing is more lenient and also takes dashes, a two-digit year and
// 24-hour times.
TEST_F(ValueTextTest, DatesAndTimesInTheDefaultFormats) {
  const TDateTime date = EncodeDate(2024, 1, 31);
  EXPECT_EQ(FormatDateText(date), "1/31/2024");
  EXPECT_EQ(FormatTimeText(EncodeTime(13, 5, 0, 0)), "1:05:00 PM");
  EXPECT_EQ(FormatDateTimeText(date + EncodeTime(0, 0, 1, 0)), "1/31/2024 12:00:01 AM");
  EXPECT_EQ(FormatDateTimeText(date), "1/31/2024");
  EXPECT_EQ(ParseDateText("1/31/2024"), date);
  EXPECT_EQ(ParseDateText("01-31-24"), date);
  EXPECT_EQ(ParseTimeText("1:05 pm"), EncodeTime(13, 5, 0, 0));
  EXPECT_EQ(ParseDateTimeText("1/31/2024 13:05"), date + EncodeTime(13, 5, 0, 0));
  // Refused are an empty text, a day the month lacks, a 13th month, a missing year, letters, and a
  // fourth part.
  for (const char* text : {"", "2/30/2024", "13/1/2024", "1/31", "a/b/c", "1/31/2024/5"})
    EXPECT_FALSE(ParseDateText(text).has_value()) << text;
  for (const char* text : {"25:00", "12:61", "13:00 PM", "x", "0:132252.1"})
    EXPECT_FALSE(ParseTimeText(text).has_value()) << text;
}

TEST_F(ValueTextTest, NumbersAndCurrency) {
  EXPECT_EQ(FormatCurrencyText(1234.5), "$1,234.50");
  EXPECT_EQ(FormatCurrencyText(-3), "-$3.00");
  // The amount rounds to zero at two decimals, and the minus sign goes with it.
  EXPECT_EQ(FormatCurrencyText(-0.001), "$0.00");
  EXPECT_EQ(FormatFloatText(0.1), "0.1");
  EXPECT_EQ(FormatFixedText(2.5, 2, false), "2.50");
  // Currency sign and thousands separators are skipped, so formatted amounts can be read back.
  EXPECT_EQ(ParseFloatText("$1,234.50"), 1234.5);
  EXPECT_EQ(ParseFloatText("-2.5e3"), -2500.0);
  EXPECT_FALSE(ParseFloatText("12,3x").has_value());
  EXPECT_FALSE(ParseFloatText("").has_value());
  EXPECT_EQ(ParseIntegerText(" +42 "), 42);
  EXPECT_FALSE(ParseIntegerText("4.2").has_value());
}

TEST_F(ValueTextTest, VariantConversions) {
  EXPECT_EQ(TVariant("12").AsInt64(), 12);
  EXPECT_EQ(TVariant(true).AsString(), "True");
  EXPECT_EQ(TVariant::Date(EncodeDate(2024, 1, 31)).AsString(), "1/31/2024");
  EXPECT_TRUE(TVariant::Null().IsNull());
  EXPECT_EQ(TVariant::Typed(varSmallint, 5).VarType(), varSmallint);
  try {
    (void)TVariant("abc").AsInt64();
    // Reached only if the conversion raised nothing; without it the test would pass in silence.
    ADD_FAILURE() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Could not convert variant of type (String) into type (Int64)");
  }
}

}  // namespace
}  // namespace bidlark::dataset::test
