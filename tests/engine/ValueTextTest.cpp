// Value texts as filters and searches give them: integers, numbers with the
// locale's decimal separator, dates in the locale's order, times.

#include <gtest/gtest.h>

#include <string>

#include "engine/collation/LocaleSettings.h"
#include "engine/filter/ValueText.h"
#include "sample/SalesSample.h"

namespace bidlark::engine {
namespace {

class ValueTextTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLocaleSettings(TaaLocaleSettings{}); }
  void TearDown() override { SetLocaleSettings(TaaLocaleSettings{}); }

  template <typename F>
  static std::string Message(F&& f) {
    try {
      f();
    } catch (const EConvertError& e) {
      return e.what();
    }
    return "(no error)";
  }
};

TEST_F(ValueTextTest, Integers) {
  EXPECT_EQ(aaStrToInt(" -42 "), -42);
  EXPECT_EQ(aaStrToInt("+7"), 7);
  EXPECT_EQ(aaStrToInt("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(aaStrToInt64("9223372036854775807"), 9223372036854775807LL);
  EXPECT_EQ(Message([] { (void)aaStrToInt("2147483648"); }), "'2147483648' is not a valid integer value");
  EXPECT_EQ(Message([] { (void)aaStrToInt("12a"); }), "'12a' is not a valid integer value");
  EXPECT_EQ(Message([] { (void)aaStrToInt(""); }), "'' is not a valid integer value");
  EXPECT_EQ(Message([] { (void)aaStrToInt("--1"); }), "'--1' is not a valid integer value");
}

TEST_F(ValueTextTest, NumbersFollowTheDecimalSeparator) {
  EXPECT_DOUBLE_EQ(aaStrToFloat("1.5"), 1.5);
  EXPECT_DOUBLE_EQ(aaStrToFloat("-.25"), -0.25);
  EXPECT_DOUBLE_EQ(aaStrToFloat("3."), 3.0);
  EXPECT_DOUBLE_EQ(aaStrToFloat("1.5e3"), 1500.0);
  EXPECT_DOUBLE_EQ(aaStrToFloat("+2E-2"), 0.02);
  EXPECT_EQ(Message([] { (void)aaStrToFloat("1,5"); }), "'1,5' is not a valid floating point value");
  EXPECT_EQ(Message([] { (void)aaStrToFloat("1e"); }), "'1e' is not a valid floating point value");
  EXPECT_EQ(Message([] { (void)aaStrToFloat("."); }), "'.' is not a valid floating point value");
  TaaLocaleSettings comma;
  comma.DecimalSeparator = ',';
  SetLocaleSettings(comma);
  EXPECT_DOUBLE_EQ(aaStrToFloat("1,5"), 1.5);
  EXPECT_EQ(Message([] { (void)aaStrToFloat("1.5"); }), "'1.5' is not a valid floating point value");
}

TEST_F(ValueTextTest, DatesInTheLocalesOrder) {
  EXPECT_EQ(aaStrToDateTime("12/31/2020").DayNumber, DateToDayNumber({2020, 12, 31}));
  EXPECT_EQ(aaStrToDateTime("2/29/2024").DayNumber, DateToDayNumber({2024, 2, 29}));
  EXPECT_EQ(aaStrToDateTime("1/2/49").DayNumber, DateToDayNumber({2049, 1, 2}));
  EXPECT_EQ(aaStrToDateTime("1/2/50").DayNumber, DateToDayNumber({1950, 1, 2}));
  EXPECT_EQ(Message([] { (void)aaStrToDateTime("2/29/2023"); }), "'2/29/2023' is not a valid date and time");
  EXPECT_EQ(Message([] { (void)aaStrToDateTime("31/12/2020"); }),
            "'31/12/2020' is not a valid date and time");
  EXPECT_EQ(Message([] { (void)aaStrToDateTime("1/2/20201"); }), "'1/2/20201' is not a valid date and time");
  TaaLocaleSettings day;
  day.ShortDateFormat = "dd.MM.yyyy";
  day.DateSeparator = '.';
  SetLocaleSettings(day);
  EXPECT_EQ(aaStrToDateTime("31.12.2020").DayNumber, DateToDayNumber({2020, 12, 31}));
  EXPECT_EQ(Message([] { (void)aaStrToDateTime("12/31/2020"); }),
            "'12/31/2020' is not a valid date and time");
}

TEST_F(ValueTextTest, TimesAloneAndAfterDates) {
  const TaaDateTimeValue t = aaStrToDateTime("13:05:09.25");
  EXPECT_EQ(t.DayNumber, kZeroDateDayNumber);
  EXPECT_EQ(t.DayNumber, DateToDayNumber({1899, 12, 30}));
  EXPECT_EQ(t.Milliseconds, ((13 * 60 + 5) * 60 + 9) * 1000 + 250);
  EXPECT_EQ(aaStrToDateTime("12:00 AM").Milliseconds, 0);
  EXPECT_EQ(aaStrToDateTime("12:30 pm").Milliseconds, (12 * 60 + 30) * 60000);
  EXPECT_EQ(aaStrToDateTime("7 PM").Milliseconds, 19 * 3600000);
  const TaaDateTimeValue both = aaStrToDateTime("3/1/2021  6:15");
  EXPECT_EQ(both.DayNumber, DateToDayNumber({2021, 3, 1}));
  EXPECT_EQ(both.Milliseconds, (6 * 60 + 15) * 60000);
  EXPECT_EQ(Message([] { (void)aaStrToDateTime("24:00"); }), "'24:00' is not a valid date and time");
  EXPECT_EQ(Message([] { (void)aaStrToDateTime("13:00 PM"); }), "'13:00 PM' is not a valid date and time");
  EXPECT_EQ(Message([] { (void)aaStrToDateTime("10"); }), "'10' is not a valid date and time");
  EXPECT_EQ(Message([] { (void)aaStrToDateTime(""); }), "'' is not a valid date and time");
}

}  // namespace
}  // namespace bidlark::engine
