// The sales report as it comes out in PDF: pages, blocks, the position of
// every item, the order of the records, and what a failed run leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPrinter>
#include <QProcess>
#include <algorithm>

#include "ReportTestSupport.h"
#include "app/report/ReportOutput.h"
#include "app/report/ReportRenderer.h"
#include "app/report/SalesReport.h"
#include "support/TestSupport.h"

namespace bidlark::test {
namespace {

using app::TQuickReport3;

// Prints generated sales through the report to PDF files in a temporary folder, then reads the
// words and page sizes back and compares them with a layout kept here in millimetres. The
// fixture's helpers carry the usual path: records go into a data source, the report writes
// report.pdf, and the parsed text comes back for the checks. Expected positions add up from the
// page margin, the title band on the first page, the block's place on its page and the item's
// offset. Other tests look at rendered pixels, failed writes, printing of a page range and the
// separate driver program.
constexpr double kTolerance = 0.3;  // mm
// The margin applies on both sides of a Letter page: 215.9 - 2 * 12.7 leaves 190.5 mm of width,
// and 279.4 - 2 * 12.7 leaves 254 mm of height.
constexpr double kMargin = 12.7;
constexpr double kTitleHeight = 10.6;
// Three blocks take 229.5 mm and fit into 254 mm even below the title (240.1 mm); a fourth would
// need 306 mm without it. The page counts expected below follow from this, so seven sales split
// into 3, 3 and 1.
constexpr double kBlockHeight = 76.5;

// Where each text of a sale's block stands, from the band's top left corner;
// a field is given by its index in SalesReportFieldNames().
struct ExpectedItem {
  // A row uses either Label or Field: label rows hold -1 as Field, and the lookup tests Label
  // first, so that -1 is never taken as an index.
  const char* Label;  // nullptr for a field text
  int Field;
  double Left;
  double Top;
};

// Small differences here matter: the email text stands at 55.6 beside its label at 55.0, which the
// 0.3 mm tolerance tells apart. The left edges 36.8 and 37.0 are closer than the tolerance, so a
// search by column finds the texts of both.
constexpr ExpectedItem kBlockItems[] = {
    {"Item Number", -1, 9.3, 3.7},     {nullptr, 0, 36.8, 3.7},        {"Title", -1, 60.1, 3.7},
    {nullptr, 1, 70.6, 3.7},           {"Date", -1, 149.8, 3.7},       {nullptr, 2, 160.3, 3.7},
    {"Buyers Name", -1, 9.3, 12.7},    {nullptr, 3, 36.8, 12.7},       {"Address 1", -1, 9.3, 19.1},
    {nullptr, 4, 37.0, 19.1},          {"Address 2", -1, 9.3, 25.4},   {nullptr, 5, 37.0, 25.4},
    {"City State Zip", -1, 9.3, 31.2}, {nullptr, 6, 37.0, 31.2},       {nullptr, 7, 66.4, 31.2},
    {nullptr, 8, 100.3, 31.2},         {"Country", -1, 9.3, 37.8},     {nullptr, 9, 37.0, 37.8},
    {"Phone", -1, 9.3, 43.4},          {nullptr, 10, 37.0, 43.4},      {nullptr, 11, 55.0, 43.4},
    {"User Id", -1, 9.3, 48.7},        {nullptr, 12, 37.0, 48.7},      {"email", -1, 9.3, 55.0},
    {nullptr, 13, 37.0, 55.6},         {"Status", -1, 9.3, 61.4},      {nullptr, 14, 37.0, 61.4},
    {"Tracking", -1, 9.3, 67.7},       {nullptr, 15, 37.0, 67.7},      {"Sale Price", -1, 148.7, 17.5},
    {nullptr, 16, 169.9, 17.5},        {"Sales Tax", -1, 148.7, 28.0}, {nullptr, 17, 169.9, 28.0},
    {"Shipping", -1, 148.7, 38.6},     {nullptr, 18, 169.9, 38.6},     {"Total Sale", -1, 148.7, 49.2},
    {nullptr, 19, 169.9, 49.2},        {"Payment", -1, 148.7, 58.5},   {nullptr, 20, 169.9, 58.5},
};

class SalesReportPdfTest : public testing::Test {
 protected:
  QString pdfPath(const char* name = "report.pdf") const {
    return QString::fromStdString((dir_ / name).string());
  }
  // The source is a named local because the report works on a reference to it while writing. The
  // name read back must stay the default of pdfPath().
  PdfText printSales(const std::vector<sample::TSalesRecord>& sales) {
    const auto source = app::SalesReportSource(sales);
    TQuickReport3(*source).WritePdf(pdfPath());
    return readPdfText(dir_ / "report.pdf");
  }
  // The item numbers of a page, top to bottom.
  static QStringList itemNumbersOn(const PdfText& pdf, int page) {
    // The column alone does not single out item numbers, since the buyer's name shares 36.8 and
    // the address lines at 37.0 lie within the tolerance. The later filter keeps words of nine
    // characters that parse as a positive number; toLongLong() gives 0 for other text.
    std::vector<PdfWord> words;
    for (const PdfWord& w : pdf.OnPage(page))
      if (std::abs(w.Left - (kMargin + 36.8)) < kTolerance) words.push_back(w);
    // Sorting by height makes the result independent of the order in which the words were
    // extracted, so a comparison with the sales shows the order on paper.
    std::sort(words.begin(), words.end(), [](const PdfWord& a, const PdfWord& b) { return a.Top < b.Top; });
    QStringList numbers;
    for (const PdfWord& w : words)
      if (w.Text.size() == 9 && w.Text.toLongLong() > 0) numbers << w.Text;
    return numbers;
  }
  static QStringList itemNumbersOf(const std::vector<sample::TSalesRecord>& sales) {
    QStringList numbers;
    for (const auto& s : sales) numbers << QString::fromStdString(s.ItemNumber);
    return numbers;
  }
  // GoogleTest creates a new fixture object for each test, so the fixed name report.pdf never
  // meets a file from another test.
  TempDir dir_;
};

TEST_F(SalesReportPdfTest, SevenSalesGiveThreePagesOfThreeThreeAndOne) {
  const auto sales = makeSales(7);
  const PdfText pdf = printSales(sales);
  ASSERT_EQ(pdf.PageCount(), 3);
  const QStringList all = itemNumbersOf(sales);
  EXPECT_EQ(itemNumbersOn(pdf, 0), all.mid(0, 3));
  EXPECT_EQ(itemNumbersOn(pdf, 1), all.mid(3, 3));
  EXPECT_EQ(itemNumbersOn(pdf, 2), all.mid(6, 1));
  // The label "Title" is printed once per block, which makes its count the number of blocks on the
  // page: 3, 3 and 1.
  for (int page = 0; page < 3; ++page) EXPECT_EQ(pdf.Count(page, "Title"), page < 2 ? 3 : 1) << page;
  EXPECT_EQ(pdf.Count(0, "BIDLARK"), 1);
  EXPECT_EQ(pdf.Count(1, "BIDLARK") + pdf.Count(2, "BIDLARK"), 0);
}

TEST_F(SalesReportPdfTest, EmptyTableGivesOnePageWithTheTitleAlone) {
  const PdfText pdf = printSales({});
  ASSERT_EQ(pdf.PageCount(), 1);
  EXPECT_EQ(pdf.PageText(0), "BIDLARK REPORT");
  // The exact page text checked above consists of two words; the first gives the title's corner,
  // expected at 72.0 mm from the left and 14.8 mm from the top.
  const PdfWord& title = pdf.Words.front();
  EXPECT_NEAR(title.Left, kMargin + 59.3, kTolerance);
  EXPECT_NEAR(title.Top, kMargin + 2.1, kTolerance);
}

TEST_F(SalesReportPdfTest, PagesAreLetterPortrait) {
  const PdfText pdf = printSales(makeSales(4));
  ASSERT_EQ(pdf.PageCount(), 2);
  for (int page = 0; page < 2; ++page) {
    EXPECT_NEAR(pdf.PageWidthsMm[static_cast<std::size_t>(page)], 215.9, 0.1);
    EXPECT_NEAR(pdf.PageHeightsMm[static_cast<std::size_t>(page)], 279.4, 0.1);
  }
}

// Every label and field text of every block on the first two pages, found
// in the PDF at its position: the title band pushes page 1's blocks down by
// its height, page 2 starts at the top margin.
TEST_F(SalesReportPdfTest, EveryItemStandsAtItsPositionInEachBlock) {
  auto sales = makeSales(4);
  for (auto& sale : sales) {
    sale.Address2 = "Suite 4";  // no field empty, so every item prints
    sale.Tracking = "1Z999";
  }
  const PdfText pdf = printSales(sales);
  ASSERT_EQ(pdf.PageCount(), 2);
  for (int block = 0; block < 4; ++block) {
    const int page = block < 3 ? 0 : 1;
    // Block 2 starts at 12.7 + 10.6 + 2 * 76.5 = 176.3 mm on the first page; block 3 opens the
    // second page at 12.7 mm, without a title above it.
    const double bandTop = kMargin + (page == 0 ? kTitleHeight + block * kBlockHeight : 0);
    const QStringList texts =
        app::SalesReportTexts(sales[static_cast<std::size_t>(block)], engine::LocaleSettings());
    for (const ExpectedItem& item : kBlockItems) {
      const QString text = item.Label ? QString(item.Label) : texts[item.Field];
      // The PDF is read as single words, so a text such as "City State Zip" is looked up by
      // "City", the word that stands at the item's left edge. Taking front() needs at least one
      // word, hence the fields filled in above.
      const QString firstWord = text.split(' ', Qt::SkipEmptyParts).front();
      const double left = kMargin + item.Left;
      const double top = bandTop + item.Top;
      const auto words = pdf.OnPage(page);
      const bool found = std::any_of(words.begin(), words.end(), [&](const PdfWord& w) {
        return w.Text == firstWord && std::abs(w.Left - left) < kTolerance &&
               std::abs(w.Top - top) < kTolerance;
      });
      EXPECT_TRUE(found) << "block " << block << ": \"" << text.toStdString() << "\" not at " << left << ", "
                         << top << " mm";
    }
  }
}

// The frames are drawn in the PDF too (pdftotext sees only words): the page
// rendered back to pixels has the band edges dark and the title band clear.
TEST_F(SalesReportPdfTest, BlocksAreFramedInThePdf) {
  printSales(makeSales(2));
  ASSERT_TRUE(renderPdfPages(dir_ / "report.pdf", dir_ / "page", 100));
  const QImage page(QString::fromStdString((dir_ / "page-1.png").string()));
  ASSERT_FALSE(page.isNull());
  // The scale comes from the picture's real width, so the millimetre positions hold whatever
  // resolution the page was rendered at.
  const double px = page.width() / 215.9;
  // Counts the pixel columns between two x positions that have a dark pixel at the given height.
  // Three neighbouring rows are examined, because rounding or smoothing can put a thin line one
  // row off; a grey value below 128 counts as dark.
  const auto darkRow = [&](double yMm, double fromMm, double toMm) {
    int dark = 0;
    const int y = static_cast<int>(yMm * px);
    for (int x = static_cast<int>(fromMm * px); x < static_cast<int>(toMm * px); ++x) {
      int darkest = 255;
      for (int dy = -1; dy <= 1; ++dy) darkest = std::min(darkest, qGray(page.pixel(x, y + dy)));
      dark += darkest < 128 ? 1 : 0;
    }
    return dark;
  };
  const double top = kMargin + kTitleHeight;
  const int width = static_cast<int>(190.5 * px);
  // Nine tenths of the 190.5 mm band width is enough, which leaves room for rounding at the ends
  // but not for a missing edge.
  EXPECT_GT(darkRow(top + 0.1, kMargin, kMargin + 190.5), width * 9 / 10) << "top edge of block 1";
  EXPECT_GT(darkRow(top + 2 * kBlockHeight - 0.1, kMargin, kMargin + 190.5), width * 9 / 10)
      << "bottom of block 2";
  // This row lies 3 mm below the second block, at 179.3 mm, and is scanned over the full page
  // width: with two sales, no empty third frame may appear.
  EXPECT_EQ(darkRow(top + 2 * kBlockHeight + 3, 0, 215.9), 0) << "below the blocks";
}

TEST_F(SalesReportPdfTest, RecordsPrintInTheSourceOrder) {
  auto sales = makeSales(5);
  std::reverse(sales.begin(), sales.end());
  // Reversing and then swapping gives the original positions 5, 2, 3, 4, 1. That is neither
  // ascending nor descending, so a report that sorted its records either way would fail.
  std::swap(sales[1], sales[3]);
  const PdfText pdf = printSales(sales);
  ASSERT_EQ(pdf.PageCount(), 2);
  EXPECT_EQ(itemNumbersOn(pdf, 0) + itemNumbersOn(pdf, 1), itemNumbersOf(sales));
}

TEST_F(SalesReportPdfTest, EmptyFieldsPrintNothing) {
  auto sales = makeSales(1);
  sales[0].Address2.clear();
  sales[0].Tracking.clear();
  sales[0].email.clear();
  const PdfText pdf = printSales(sales);
  const double bandTop = kMargin + kTitleHeight;
  // These are the offsets of the second address line, the tracking and the email texts. The window
  // from 30 to 140 mm inside the margin leaves out the labels at 9.3 and the money column from
  // 148.7, which still print.
  for (const double top : {25.4, 67.7, 55.6}) {
    for (const PdfWord& w : pdf.OnPage(0))
      EXPECT_FALSE(std::abs(w.Top - (bandTop + top)) < kTolerance && w.Left > kMargin + 30 &&
                   w.Left < kMargin + 140)
          << "\"" << w.Text.toStdString() << "\" printed at " << top << " mm";
  }
}

TEST_F(SalesReportPdfTest, UnwritablePathFailsNamingIt) {
  const auto source = app::SalesReportSource(makeSales(2));
  const QString path = QString::fromStdString((dir_ / "no such folder" / "report.pdf").string());
  // The message is compared up to the colon after the path; the reason that follows it is left
  // open.
  EXPECT_THAT([&] { TQuickReport3(*source).WritePdf(path); },
              testing::ThrowsMessage<app::EReportError>(
                  testing::StartsWith(("Cannot write the report to \"" + path + "\": ").toStdString())));
  // Here the target is an existing folder instead of a file, and the type of the exception is all
  // that is checked.
  EXPECT_THAT([&] { TQuickReport3(*source).WritePdf(QString::fromStdString(dir_.path().string())); },
              testing::Throws<app::EReportError>());
}

// A run that fails half-way keeps the earlier PDF under the target name and
// leaves no temporary file beside it.
TEST_F(SalesReportPdfTest, FailedRunLeavesTheEarlierFileAndNoTemporary) {
  const auto good = app::SalesReportSource(makeSales(2));
  TQuickReport3(*good).WritePdf(pdfPath());
  QFile file(pdfPath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray before = file.readAll();
  // Closing releases the target before the second run writes to that name, and lets the same QFile
  // be opened again afterwards.
  file.close();

  // Four sales need a second page, so the failure comes after the first page has had its records.
  ShortSource vanishing(app::SalesReportSource(makeSales(4)), 10);  // page 2 runs out of records
  EXPECT_THAT(
      [&] { TQuickReport3(vanishing).WritePdf(pdfPath()); },
      testing::ThrowsMessage<app::EReportError>(testing::StrEq("TQuickReport3: record 5 is missing")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), before);
  // The listing covers the whole folder, so a leftover file under any visible name would make it
  // differ.
  EXPECT_EQ(QDir(QString::fromStdString(dir_.path().string())).entryList(QDir::Files),
            QStringList{"report.pdf"});
}

// Printing goes through the same pages; a page range prints just those.
TEST_F(SalesReportPdfTest, PrintsAPageRangeOnAPrinter) {
  const auto sales = makeSales(8);
  const auto source = app::SalesReportSource(sales);
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(pdfPath("printed.pdf"));
  app::TReportRenderer renderer(TQuickReport3::Definition(), *source);
  // The range counts from zero and includes both ends: eight sales make pages of 3, 3 and 2, and
  // pages 1 to 2 bring records 3 to 7.
  app::PrintReport(renderer, printer, 1, 2);
  const PdfText pdf = readPdfText(dir_ / "printed.pdf");
  ASSERT_EQ(pdf.PageCount(), 2);
  EXPECT_EQ(itemNumbersOn(pdf, 0), itemNumbersOf(sales).mid(3, 3));
  EXPECT_EQ(itemNumbersOn(pdf, 1), itemNumbersOf(sales).mid(6, 2));
  EXPECT_NEAR(pdf.PageWidthsMm[0], 215.9, 0.1);
}

TEST_F(SalesReportPdfTest, DriverWritesTheReportOrFailsWithOneLine) {
  QProcess driver;
  driver.start(BIDLARK_REPORT_DRIVER, {pdfPath(), "7"});
  ASSERT_TRUE(driver.waitForFinished(60000));
  EXPECT_EQ(driver.exitCode(), 0) << driver.readAllStandardError().toStdString();
  EXPECT_EQ(readPdfText(dir_ / "report.pdf").PageCount(), 3);

  // The folder "missing" is never created, so the driver's default number of sales is enough to
  // reach the write error.
  const QString bad = QString::fromStdString((dir_ / "missing" / "out.pdf").string());
  driver.start(BIDLARK_REPORT_DRIVER, {bad});
  ASSERT_TRUE(driver.waitForFinished(60000));
  EXPECT_EQ(driver.exitCode(), 1);
  const QString error = QString::fromLocal8Bit(driver.readAllStandardError());
  EXPECT_TRUE(error.startsWith("Cannot write the report to \"" + bad + "\": ")) << error.toStdString();
  // A single newline shows that the error is one line, with no Qt warnings around it.
  EXPECT_EQ(error.count('\n'), 1);
}

}  // namespace
}  // namespace bidlark::test
