/*
 * Builds the fixed layout of the sales report and turns sales into the texts printed in it.
 * makeDefinition copies the rows of kDetailItems into a report definition, in which captions are
 * printed as they stand and fields are named for the data source to supply. For sales held in
 * memory, SalesReportFieldNames and SalesReportTexts are paired by position, so both must keep the
 * same fields in the same order. TQuickReport3 passes one shared definition and its own data set
 * to the preview, the printer or the PDF writer.
 */
#include "app/report/SalesReport.h"

#include <cmath>
#include <cstdint>

#include "app/report/ReportDataSource.h"
#include "app/report/ReportOutput.h"
#include "app/report/ReportPreview.h"
#include "app/report/ReportRenderer.h"

namespace bidlark::app {

namespace {

// ---- the layout ----

constexpr double kMargin = 12.7;
constexpr double kTitleBandHeight = 10.6;
// Letter paper is 279.4 mm high, so the two 12.7 mm margins leave 254 mm. Three detail bands take
// 229.5 mm, which with the title band makes 240.1 mm; a fourth would not fit. A higher band can
// change the number of sales to a page.
constexpr double kDetailBandHeight = 76.5;
// The closest rows of the detail band, at 43.4 and 48.7 mm, are 5.3 mm apart, so items of 4.5 mm
// do not overlap the row below.
constexpr double kItemHeight = 4.5;
// The title label is as high as its 12-point line.
constexpr double kTitleLabelHeight = 4.9;

// Selects the font makeDefinition gives an item. Band leaves the item's font unset; the other
// styles set one explicitly and so do not follow a change of the band's font.
enum class TStyle {
  Underlined,  // bold, underlined 10 pt: most labels
  Bold,        // bold 10 pt, not underlined
  Band,        // the band's font: bold 10 pt, every field text
  // Gives the same font as Underlined; the four amounts on the right use it.
  BandUnderlined,
};

struct TItemRow {
  TReportItemKind Kind;
  const char* Text;  // caption or field name
  double Left;
  double Top;
  TStyle Style;
};

constexpr auto L = TReportItemKind::Label;
constexpr auto F = TReportItemKind::FieldText;

// The detail band, left edge and top in millimetres from the band's corner.
constexpr TItemRow kDetailItems[] = {
    {L, "Item Number", 9.3, 3.7, TStyle::Underlined},
    {F, "ItemNumber", 36.8, 3.7, TStyle::Band},
    {L, "Title", 60.1, 3.7, TStyle::Underlined},
    {F, "AuctionTitle", 70.6, 3.7, TStyle::Band},
    {L, "Date", 149.8, 3.7, TStyle::Underlined},
    {F, "Date", 160.3, 3.7, TStyle::Band},
    {L, "Buyers Name", 9.3, 12.7, TStyle::Underlined},
    {F, "BuyersName", 36.8, 12.7, TStyle::Band},
    {L, "Address 1", 9.3, 19.1, TStyle::Underlined},
    {F, "Address", 37.0, 19.1, TStyle::Band},
    {L, "Address 2", 9.3, 25.4, TStyle::Underlined},
    {F, "Address2", 37.0, 25.4, TStyle::Band},
    {L, "City State Zip", 9.3, 31.2, TStyle::Underlined},
    {F, "City", 37.0, 31.2, TStyle::Band},
    {F, "State", 66.4, 31.2, TStyle::Band},
    {F, "Zip", 100.3, 31.2, TStyle::Band},
    {L, "Country", 9.3, 37.8, TStyle::Underlined},
    {F, "Country", 37.0, 37.8, TStyle::Band},
    {L, "Phone", 9.3, 43.4, TStyle::Underlined},
    {F, "AreaCode", 37.0, 43.4, TStyle::Band},
    {F, "Phone", 55.0, 43.4, TStyle::Band},
    {L, "User Id", 9.3, 48.7, TStyle::Underlined},
    {F, "UserId", 37.0, 48.7, TStyle::Band},
    {L, "email ", 9.3, 55.0, TStyle::Underlined},
    {F, "email", 37.0, 55.6, TStyle::Band},
    {L, "Status", 9.3, 61.4, TStyle::Underlined},
    {F, "Status", 37.0, 61.4, TStyle::Band},
    {L, "Tracking", 9.3, 67.7, TStyle::Underlined},
    {F, "Tracking", 37.0, 67.7, TStyle::Band},
    {L, "Sale Price", 148.7, 17.5, TStyle::Bold},
    {F, "Price", 169.9, 17.5, TStyle::BandUnderlined},
    {L, "Sales Tax", 148.7, 28.0, TStyle::Bold},
    {F, "Tax", 169.9, 28.0, TStyle::BandUnderlined},
    {L, "Shipping", 148.7, 38.6, TStyle::Bold},
    {F, "Shipping", 169.9, 38.6, TStyle::BandUnderlined},
    {L, "Total Sale", 148.7, 49.2, TStyle::Bold},
    {F, "Total", 169.9, 49.2, TStyle::BandUnderlined},
    {L, "Payment", 148.7, 58.5, TStyle::Band},
    {F, "Payment", 169.9, 58.5, TStyle::Band},
};

// The size is in points, unlike the report's default font, which is set in pixels.
TReportFont arial(double points, bool bold, bool underline) {
  TReportFont font;
  font.Family = "Arial";
  font.PointSize = points;
  font.Bold = bold;
  font.Underline = underline;
  return font;
}

TReportDefinition makeDefinition() {
  TReportDefinition report;
  report.Name = "TQuickReport3";
  report.Title = "BIDLARK REPORT";
  report.Page.Paper = QPageSize::Letter;
  report.Page.Landscape = false;
  report.Page.LeftMarginMm = report.Page.TopMarginMm = kMargin;
  report.Page.RightMarginMm = report.Page.BottomMarginMm = kMargin;
  report.DefaultFont.Family = "Arial";
  report.DefaultFont.PixelSize = 13;
  report.PrintIfEmpty = true;

  // The title band is finished before the detail band is added, because adding to a container such
  // as std::vector may move its elements and leave title and titleLabel dangling.
  TReportBand& title = report.Bands.emplace_back();
  title.Kind = TReportBandKind::Title;
  title.HeightMm = kTitleBandHeight;
  title.Font = report.DefaultFont;
  TReportItem& titleLabel = title.Items.emplace_back();
  titleLabel.Kind = TReportItemKind::Label;
  titleLabel.Text = "BIDLARK REPORT";
  titleLabel.LeftMm = 59.3;
  titleLabel.TopMm = 2.1;
  titleLabel.HeightMm = kTitleLabelHeight;
  titleLabel.Font = arial(12, true, false);

  TReportBand& detail = report.Bands.emplace_back();
  detail.Kind = TReportBandKind::Detail;
  detail.HeightMm = kDetailBandHeight;
  detail.Frame = {true, true, true, true};
  detail.Font = arial(10, true, false);
  for (const TItemRow& row : kDetailItems) {
    TReportItem& item = detail.Items.emplace_back();
    item.Kind = row.Kind;
    item.Text = row.Text;
    item.LeftMm = row.Left;
    item.TopMm = row.Top;
    item.HeightMm = kItemHeight;
    switch (row.Style) {
      case TStyle::Underlined:
      case TStyle::BandUnderlined:
        item.Font = arial(10, true, true);
        break;
      case TStyle::Bold:
        item.Font = arial(10, true, false);
        break;
      // The item's font stays as constructed, so the bold 10-point font set on the detail band
      // above is the one meant to apply.
      case TStyle::Band:
        break;
    }
  }
  return report;
}

// ---- display texts ----

QString ansiText(const std::string& ansi) {
  // The bytes are decoded by code page and not as UTF-8 or Latin-1, so accented letters come out
  // as they were stored.
  return QString::fromStdU16String(engine::AnsiToUtf16(ansi));
}

// The width is a minimum, not a limit: 3 with width 2 gives "03", and 12 with width 1 stays "12".
QString twoOrOneDigits(int value, int digits) {
  return QString::number(value).rightJustified(digits, '0');
}

}  // namespace

// Works on the amount as a whole number of cents and cuts its digits apart: 1234.5 becomes
// "123450", then "1234" and "50", and with US settings "$1,234.50".
QString CurrencyDisplayText(double value, const engine::TaaLocaleSettings& settings) {
  // Infinity and NaN have no digits to group, so they come out as Qt's own words for them.
  if (!std::isfinite(value)) return QString::number(value);
  // Rounding the magnitude treats both signs alike: 0.125 and -0.125 both become 13 cents.
  const double cents = std::round(std::fabs(value) * 100.0);
  // Whole units beyond 2^53 cents lose their cents anyway; keep the digits.
  const QString digits = QString::number(cents, 'f', 0).rightJustified(3, '0');
  // The padding to three digits leaves at least one digit here: 5 cents is "005", which splits
  // into "0" and "05".
  const QString whole = digits.left(digits.size() - 2);
  const QString fraction = digits.right(2);
  QString grouped;
  for (qsizetype i = 0; i < whole.size(); ++i) {
    // A separator goes in where the digits left are a multiple of three: in "1234" that is before
    // the 2. The test i > 0 keeps "123" from starting with one, and a null separator turns
    // grouping off.
    if (i > 0 && (whole.size() - i) % 3 == 0 && settings.ThousandSeparator != '\0')
      grouped += QChar::fromLatin1(settings.ThousandSeparator);
    grouped += whole[i];
  }
  const QString currency = ansiText(settings.CurrencyString);
  // The sign depends on the rounded cents, so -0.004 is shown as zero without a minus.
  const QString sign = value < 0 && cents > 0 ? "-" : "";
  return sign + currency + grouped + QChar::fromLatin1(settings.DecimalSeparator) + fraction;
}

// Reads the format as runs of equal characters and replaces each run as a whole: 7 March 2024
// gives "03/07/2024" for MM/dd/yyyy and "3/7/24" for M/d/yy, if the separator is a slash.
QString ShortDateDisplayText(const engine::TCalendarDate& date, const engine::TaaLocaleSettings& settings) {
  if (date.Year == 0) return {};
  const std::string& format = settings.ShortDateFormat;
  QString text;
  for (std::size_t i = 0; i < format.size();) {
    const char c = format[i];
    std::size_t run = 1;
    while (i + run < format.size() && format[i + run] == c) ++run;
    if (c == 'd') {
      text += twoOrOneDigits(date.Day, run >= 2 ? 2 : 1);
    } else if (c == 'M') {
      text += twoOrOneDigits(date.Month, run >= 2 ? 2 : 1);
    } else if (c == 'y') {
      // One or two y's give the last two digits, so 2005 becomes "05"; longer runs give four.
      text += run <= 2 ? twoOrOneDigits(date.Year % 100, 2) : twoOrOneDigits(date.Year, 4);
    } else {
      // A slash stands for the date separator of the settings; other characters are copied as
      // often as they occur.
      const QChar out = c == '/' ? QChar::fromLatin1(settings.DateSeparator) : QChar::fromLatin1(c);
      text += QString(static_cast<qsizetype>(run), out);
    }
    i += run;
  }
  return text;
}

const QStringList& SalesReportFieldNames() {
  static const QStringList names = {
      "ItemNumber", "AuctionTitle", "Date",    "BuyersName", "Address",  "Address2", "City",
      "State",      "Zip",          "Country", "AreaCode",   "Phone",    "UserId",   "email",
      "Status",     "Tracking",     "Price",   "Tax",        "Shipping", "Total",    "Payment"};
  return names;
}

QStringList SalesReportTexts(const sample::TSalesRecord& sale, const engine::TaaLocaleSettings& settings) {
  const auto money = [&](double v) { return CurrencyDisplayText(v, settings); };
  // The order is that of SalesReportFieldNames; a text added or moved here without the same change
  // there would print under another field. The total is summed unrounded and rounded once, so
  // three amounts of 0.004 each show as 0.00 but total 0.01.
  return {ansiText(sale.ItemNumber),
          ansiText(sale.AuctionTitle),
          ShortDateDisplayText(sale.Date, settings),
          ansiText(sale.BuyersName),
          ansiText(sale.Address),
          ansiText(sale.Address2),
          ansiText(sale.City),
          ansiText(sale.State),
          ansiText(sale.Zip),
          ansiText(sale.Country),
          ansiText(sale.AreaCode),
          ansiText(sale.Phone),
          ansiText(sale.UserId),
          ansiText(sale.email),
          ansiText(sale.Status),
          ansiText(sale.Tracking),
          money(sale.Price),
          money(sale.Tax),
          money(sale.Shipping),
          money((sale.Price + sale.Tax) + sale.Shipping),
          ansiText(sale.Payment)};
}

std::unique_ptr<TMemoryReportDataSource> SalesReportSource(const std::vector<sample::TSalesRecord>& sales,
                                                           const engine::TaaLocaleSettings& settings) {
  auto source = std::make_unique<TMemoryReportDataSource>(SalesReportFieldNames());
  // The texts are formatted now, so later changes to the sales or the settings do not reach the
  // source.
  for (const sample::TSalesRecord& sale : sales) source->Append(SalesReportTexts(sale, settings));
  return source;
}

const TReportDefinition& TQuickReport3::Definition() {
  // Built on the first call and then shared by every report, so callers may keep the reference.
  static const TReportDefinition definition = makeDefinition();
  return definition;
}

void TQuickReport3::Preview(QWidget* parent) {
  PreviewReport(Definition(), dataSet_, parent);
}

void TQuickReport3::Print(QPrinter& printer) {
  // PrintReport takes a renderer instead of a definition and data set, so one is made here for the
  // length of the call.
  TReportRenderer renderer(Definition(), dataSet_);
  PrintReport(renderer, printer);
}

void TQuickReport3::WritePdf(const QString& path) {
  WriteReportPdf(Definition(), dataSet_, path);
}

}  // namespace bidlark::app
