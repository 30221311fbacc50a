// Display texts of sales fields in the locale settings' formats.
#include <gtest/gtest.h>

#include "ReportTestSupport.h"
#include "app/report/SalesReport.h"

namespace bidlark::test {
namespace {

engine::TaaLocaleSettings usSettings() {
  return engine::TaaLocaleSettings{};
}

// Sets just what differs from the defaults, which serve as the US settings.
engine::TaaLocaleSettings germanSettings() {
  engine::TaaLocaleSettings s;
  s.DecimalSeparator = ',';
  s.ThousandSeparator = '.';
  s.DateSeparator = '.';
  // The slash is a placeholder for DateSeparator, so with '.' the date prints as 07.03.2024.
  s.ShortDateFormat = "dd/MM/yyyy";
  // The settings hold code page bytes while the display text is Unicode, so the "german" case also
  // checks that this byte arrives as U+20AC.
  s.CurrencyString = "\x80";  // the euro sign in windows-1252
  return s;
}

struct CurrencyCase {
  const char* Name;
  double Value;
  bool German;
  const char* Text;
};

// GoogleTest finds this overload by the type's namespace and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const CurrencyCase& row, std::ostream* os) {
  *os << row.Name;
}

class CurrencyText : public testing::TestWithParam<CurrencyCase> {};

TEST_P(CurrencyText, InTheSettingsFormat) {
  const CurrencyCase& c = GetParam();
  EXPECT_EQ(app::CurrencyDisplayText(c.Value, c.German ? germanSettings() : usSettings()),
            QString::fromUtf8(c.Text));
}

// 2.675000001 lies clearly above the tie, whereas 2.675 itself has no exact binary form and could
// round either way. -0.001 rounds to zero and must lose its minus sign. The names become part of
// the test names, hence underscores and no spaces.
INSTANTIATE_TEST_SUITE_P(Values, CurrencyText,
                         testing::Values(CurrencyCase{"zero", 0, false, "$0.00"},
                                         CurrencyCase{"cents", 0.5, false, "$0.50"},
                                         CurrencyCase{"rounded_half_up", 2.675000001, false, "$2.68"},
                                         CurrencyCase{"thousands", 1234.5, false, "$1,234.50"},
                                         CurrencyCase{"millions", 1234567.891, false, "$1,234,567.89"},
                                         CurrencyCase{"negative", -3, false, "-$3.00"},
                                         CurrencyCase{"negative_rounding_to_zero", -0.001, false, "$0.00"},
                                         CurrencyCase{"german", 1234.5, true, "\u20AC1.234,50"}),
                         [](const auto& row) { return std::string(row.param.Name); });

struct DateCase {
  const char* Name;
  const char* Format;
  char Separator;
  engine::TCalendarDate Date;
  const char* Text;
};

void PrintTo(const DateCase& row, std::ostream* os) {
  *os << row.Name;
}

class ShortDateText : public testing::TestWithParam<DateCase> {};

// Format and separator come from the case; the remaining settings keep their defaults.
TEST_P(ShortDateText, InTheSettingsFormat) {
  const DateCase& c = GetParam();
  engine::TaaLocaleSettings s;
  s.ShortDateFormat = c.Format;
  s.DateSeparator = c.Separator;
  EXPECT_EQ(app::ShortDateDisplayText(c.Date, s), QString(c.Text));
}

// One letter prints a day or month unpadded and two letters pad it, so March 7 is "3/7" or
// "07.03". "yy" keeps the last two digits, 2009 giving "09". A date of all zeros stands for null
// and prints as an empty text.
INSTANTIATE_TEST_SUITE_P(
    Formats, ShortDateText,
    testing::Values(DateCase{"us", "M/d/yyyy", '/', {2024, 3, 7}, "3/7/2024"},
                    DateCase{"us_two_digit_month", "M/d/yyyy", '/', {2024, 11, 30}, "11/30/2024"},
                    DateCase{"german", "dd/MM/yyyy", '.', {2024, 3, 7}, "07.03.2024"},
                    DateCase{"short_year", "yy/MM/dd", '-', {2009, 12, 1}, "09-12-01"},
                    DateCase{"null", "M/d/yyyy", '/', {0, 0, 0}, ""}),
    [](const auto& row) { return std::string(row.param.Name); });

TEST(SalesReportTexts, TotalIsPricePlusTaxPlusShippingAndTextComesFromTheCodePage) {
  sample::TSalesRecord sale = makeSales(1).front();
  sale.Price = 10.10;
  sale.Tax = 0.83;
  sale.Shipping = 4.5;
  sale.Investment = 99;  // no part of the total
  // The space after \xE9 matters: a hex escape takes in every hex digit that follows it.
  sale.AuctionTitle = "Caf\xE9 table";
  sale.Date = {2025, 1, 2};
  const QStringList texts = app::SalesReportTexts(sale, usSettings());
  const QStringList& names = app::SalesReportFieldNames();
  // Texts and names are parallel lists, and the lookups below use a name's index to find its text,
  // so a difference in size stops the test here.
  ASSERT_EQ(texts.size(), names.size());
  // 10.10 + 0.83 + 4.50 = 15.43; with the investment counted in it would be 114.43.
  EXPECT_EQ(texts[names.indexOf("Total")], "$15.43");
  EXPECT_EQ(texts[names.indexOf("Price")], "$10.10");
  EXPECT_EQ(texts[names.indexOf("AuctionTitle")], QString::fromUtf8("Caf\u00E9 table"));
  EXPECT_EQ(texts[names.indexOf("Date")], "1/2/2025");
}

}  // namespace
}  // namespace bidlark::test
