#pragma once
// The sales report TQuickReport3: one block per sale on Letter paper, in the
// order and selection of the table it is bound to. Its layout is the table
// of bands and items in SalesReport.cpp; this header adds the display texts
// of sales fields and the entry points the program calls (preview, print,
// PDF).

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "app/report/ReportModel.h"
#include "engine/collation/LocaleSettings.h"
#include "sample/SalesSample.h"

class QPrinter;
class QWidget;

namespace bidlark::app {

class TMemoryReportDataSource;
class TReportDataSource;

// A currency value as the locale settings write money: the currency string,
// thousands grouped, two decimals ("$1,234.50", "-$3.00").
[[nodiscard]] QString CurrencyDisplayText(double value, const engine::TaaLocaleSettings& settings);
// A date in the settings' short date format ("3/7/2024" for M/d/yyyy);
// empty for the null date (year 0).
[[nodiscard]] QString ShortDateDisplayText(const engine::TCalendarDate& date,
                                           const engine::TaaLocaleSettings& settings);

// The fields the sales report prints, in a fixed order.
[[nodiscard]] const QStringList& SalesReportFieldNames();
// The display texts of a sale for those fields: stored text converted from
// the ANSI code page, money and dates in the settings' formats, and Total
// computed as the table computes it, (Price + Tax) + Shipping.
[[nodiscard]] QStringList SalesReportTexts(const sample::TSalesRecord& sale,
                                           const engine::TaaLocaleSettings& settings);
// Sales in memory as a report source, in the order given.
[[nodiscard]] std::unique_ptr<TMemoryReportDataSource> SalesReportSource(
    const std::vector<sample::TSalesRecord>& sales,
    const engine::TaaLocaleSettings& settings = engine::LocaleSettings());

// The report bound to the sales table. The data set must outlive it.
class TQuickReport3 {
 public:
  explicit TQuickReport3(TReportDataSource& dataSet) : dataSet_(dataSet) {}

  // The layout: Letter portrait, 12.7 mm margins, a title band and a framed
  // detail band of 76.5 mm, three sales to a page.
  [[nodiscard]] static const TReportDefinition& Definition();

  // Shows the report in its preview window until the user closes it. The
  // window is modal, so the table cannot change under the pages shown.
  void Preview(QWidget* parent = nullptr);
  // Prints every page on `printer`.
  void Print(QPrinter& printer);
  // Writes the report as a PDF file (see WriteReportPdf).
  void WritePdf(const QString& path);

 private:
  TReportDataSource& dataSet_;
};

}  // namespace bidlark::app
