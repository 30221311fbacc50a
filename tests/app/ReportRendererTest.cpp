// The renderer over any definition and source: the page plan, field
// binding, fonts, frames, and how it walks a source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QFontInfo>
#include <QImage>
#include <QPainter>

#include "ReportTestSupport.h"
#include "app/report/ReportDataSource.h"
#include "app/report/ReportRenderer.h"
#include "app/report/SalesReport.h"

namespace bidlark::test {
namespace {

using app::TPlacedBand;
using app::TQuickReport3;
using app::TReportRenderer;

// The detail bands of each page of the sales report over `records` sales.
std::vector<int> blocksPerPage(std::int64_t records) {
  const app::TReportLayout layout = app::PaginateReport(TQuickReport3::Definition(), records);
  std::vector<int> blocks;
  for (int page = 0; page < layout.PageCount(); ++page) {
    const auto bands = layout.PageBands(page);
    blocks.push_back(static_cast<int>(
        std::count_if(bands.begin(), bands.end(), [](const TPlacedBand& b) { return b.Record >= 0; })));
  }
  return blocks;
}

struct PaginationCase {
  const char* Name;
  std::int64_t Records;
  std::vector<int> Blocks;
};

void PrintTo(const PaginationCase& row, std::ostream* os) {
  *os << row.Name;
}

class SalesPagination : public testing::TestWithParam<PaginationCase> {};

TEST_P(SalesPagination, ThreeBlocksToAPage) {
  EXPECT_EQ(blocksPerPage(GetParam().Records), GetParam().Blocks);
}

INSTANTIATE_TEST_SUITE_P(Records, SalesPagination,
                         testing::Values(PaginationCase{"none", 0, {0}}, PaginationCase{"one", 1, {1}},
                                         PaginationCase{"three", 3, {3}}, PaginationCase{"four", 4, {3, 1}},
                                         PaginationCase{"six", 6, {3, 3}},
                                         PaginationCase{"seven", 7, {3, 3, 1}},
                                         PaginationCase{"ten", 10, {3, 3, 3, 1}}),
                         [](const auto& row) { return std::string(row.param.Name); });

TEST(ReportLayout, TitleOnlyOnTheFirstPageAndBandsStackedDown) {
  const app::TReportLayout layout = app::PaginateReport(TQuickReport3::Definition(), 100);
  ASSERT_EQ(layout.PageCount(), 34);
  const auto first = layout.PageBands(0);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].Record, -1);
  EXPECT_DOUBLE_EQ(first[0].TopMm, 0);
  EXPECT_NEAR(first[1].TopMm, 10.6, 1e-9);
  EXPECT_NEAR(first[3].TopMm, 10.6 + 2 * 76.5, 1e-9);
  const auto second = layout.PageBands(1);
  EXPECT_EQ(second[0].Record, 3);
  EXPECT_DOUBLE_EQ(second[0].TopMm, 0);
  EXPECT_EQ(layout.PageBands(33).front().Record, 99);
  EXPECT_TRUE(layout.PageBands(34).empty());
}

TEST(ReportLayout, BandTallerThanThePageGetsAPageOfItsOwn) {
  app::TReportDefinition report = TQuickReport3::Definition();
  report.Bands[1].HeightMm = 300;
  const app::TReportLayout layout = app::PaginateReport(report, 2);
  ASSERT_EQ(layout.PageCount(), 3);
  EXPECT_EQ(layout.PageBands(0).size(), 1u);  // the title
  EXPECT_EQ(layout.PageBands(2).front().Record, 1);
}

// Bands that fill the printable height exactly (up to rounding) share the
// page.
TEST(ReportLayout, BandsThatFillThePageExactlyStayOnIt) {
  app::TReportDefinition report = TQuickReport3::Definition();
  report.Bands.erase(report.Bands.begin());  // no title
  report.Bands[0].HeightMm = 254.0 / 3;
  const app::TReportLayout layout = app::PaginateReport(report, 6);
  ASSERT_EQ(layout.PageCount(), 2);
  EXPECT_EQ(layout.PageBands(0).size(), 3u);
  EXPECT_EQ(layout.PageBands(1).front().Record, 3);
}

TEST(ReportLayout, NoPageForAnEmptySourceUnlessPrintedWhenEmpty) {
  app::TReportDefinition report = TQuickReport3::Definition();
  report.PrintIfEmpty = false;
  EXPECT_EQ(app::PaginateReport(report, 0).PageCount(), 0);
  EXPECT_EQ(app::PaginateReport(report, 1).PageCount(), 1);
}

TEST(ReportRenderer, UnknownFieldFailsNamingIt) {
  QStringList fields = app::SalesReportFieldNames();
  fields.removeAll("Zip");
  app::TMemoryReportDataSource source(fields);
  EXPECT_THAT(
      [&] { TReportRenderer renderer(TQuickReport3::Definition(), source); },
      testing::ThrowsMessage<app::EReportError>(testing::StrEq("TQuickReport3: Field 'Zip' not found")));
}

// Arial is asked for by name and must come out as its metric-compatible
// substitute, not as whatever sans serif happens to be first.
TEST(ReportRenderer, ArialResolvesToAMetricCompatibleFamily) {
  for (const app::TReportBand& band : TQuickReport3::Definition().Bands) {
    for (const app::TReportItem& item : band.Items) {
      const app::TReportFont& font = item.Font ? *item.Font : band.Font;
      EXPECT_EQ(font.Family, "Arial");
      EXPECT_EQ(QFontInfo(app::ResolveReportFont(font)).family(), "Liberation Sans")
          << item.Text.toStdString();
    }
  }
}

constexpr double kDpi = 100;
constexpr double kPx = kDpi / 25.4;

// Page `page` of the sales report over `sales`, drawn at 100 dpi.
QImage drawSalesPage(const std::vector<sample::TSalesRecord>& sales, int page) {
  const auto source = app::SalesReportSource(sales);
  TReportRenderer renderer(TQuickReport3::Definition(), *source);
  QImage image(static_cast<int>(215.9 * kPx), static_cast<int>(279.4 * kPx), QImage::Format_RGB32);
  image.setDotsPerMeterX(static_cast<int>(kDpi / 0.0254));
  image.setDotsPerMeterY(static_cast<int>(kDpi / 0.0254));
  image.fill(Qt::white);
  QPainter painter(&image);
  renderer.DrawPage(painter, page);
  return image;
}

// Any dark pixel within a pixel of the point (a line is antialiased).
bool darkAt(const QImage& image, double xMm, double yMm) {
  const int x = static_cast<int>(xMm * kPx);
  const int y = static_cast<int>(yMm * kPx);
  int darkest = 255;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) darkest = std::min(darkest, qGray(image.pixel(x + dx, y + dy)));
  return darkest < 128;
}

// Any dark pixel in a rectangle.
bool inkIn(const QImage& image, const QRectF& mm) {
  for (int y = static_cast<int>(mm.top() * kPx); y < static_cast<int>(mm.bottom() * kPx); ++y)
    for (int x = static_cast<int>(mm.left() * kPx); x < static_cast<int>(mm.right() * kPx); ++x)
      if (qGray(image.pixel(x, y)) < 128) return true;
  return false;
}

TEST(ReportRenderer, DetailBandsAreFramedAndTheTitleIsNot) {
  const QImage image = drawSalesPage(makeSales(1), 0);
  const double top = 12.7 + 10.6;
  const double bottom = top + 76.5;
  EXPECT_TRUE(darkAt(image, 12.75, top + 40)) << "left edge";
  EXPECT_TRUE(darkAt(image, 12.7 + 190.4, top + 40)) << "right edge";
  EXPECT_TRUE(darkAt(image, 100, top + 0.1)) << "top edge";
  EXPECT_TRUE(darkAt(image, 100, bottom - 0.1)) << "bottom edge";
  EXPECT_FALSE(darkAt(image, 12.75, 12.7 + 5)) << "title band";
  EXPECT_FALSE(darkAt(image, 100, bottom + 5)) << "below the last block";
}

// A title as long as the field holds is cut off before the "Date" label,
// and nothing runs past the band's right edge into the margin.
TEST(ReportRenderer, LongTextIsCutOffAtTheNextItemOnItsLine) {
  auto sales = makeSales(1);
  sales[0].AuctionTitle = std::string(45, 'W');
  sales[0].Date = {2026, 1, 2};  // "1/2/2026" ends well before the frame
  const QImage image = drawSalesPage(sales, 0);
  const double line = 12.7 + 10.6 + 3.7;
  EXPECT_TRUE(inkIn(image, QRectF(12.7 + 140, line, 9, 4))) << "the title up to the label";
  EXPECT_FALSE(inkIn(image, QRectF(12.7 + 181, line, 9, 4))) << "title past the date";
  EXPECT_FALSE(inkIn(image, QRectF(12.7 + 190.5 + 0.5, line, 12, 4))) << "title in the margin";
  const auto source = app::SalesReportSource(sales);
  TReportRenderer renderer(TQuickReport3::Definition(), *source);
  const app::TPageContent content = renderer.ComposePage(0);
  const auto title = std::find_if(content.Texts.begin(), content.Texts.end(),
                                  [](const app::TPlacedText& t) { return t.Band == 1 && t.Item == 3; });
  ASSERT_NE(title, content.Texts.end());
  EXPECT_NEAR(title->ClipRightMm, 12.7 + 149.8, 1e-9);
}

// A source that offers only First and Next, counting its steps.
class ForwardOnlySource final : public app::TReportDataSource {
 public:
  explicit ForwardOnlySource(std::unique_ptr<app::TMemoryReportDataSource> rows) : rows_(std::move(rows)) {}
  void BeginReport() override { ++begins; }
  void EndReport() override { ++ends; }
  bool First() override {
    ++firsts;
    return rows_->First();
  }
  bool Next() override {
    ++nexts;
    return rows_->Next();
  }
  [[nodiscard]] int FieldIndex(const QString& name) const override { return rows_->FieldIndex(name); }
  [[nodiscard]] QString FieldText(int field) const override { return rows_->FieldText(field); }
  int begins = 0, ends = 0, firsts = 0, nexts = 0;

 private:
  std::unique_ptr<app::TMemoryReportDataSource> rows_;
};

// A whole run over a forward-only source walks it once to count and once to
// print, and tells the source when it starts and ends.
TEST(ReportRenderer, WalksAForwardOnlySourceOnceThroughARun) {
  const auto sales = makeSales(30);
  ForwardOnlySource source(app::SalesReportSource(sales));
  {
    TReportRenderer renderer(TQuickReport3::Definition(), source);
    EXPECT_EQ(source.begins, 1);
    ASSERT_EQ(renderer.PageCount(), 10);
    for (int page = 0; page < renderer.PageCount(); ++page) {
      const app::TPageContent content = renderer.ComposePage(page);
      const std::int64_t firstRecord = page * 3;
      // Item 1 of the detail band is the item number.
      const auto number = std::find_if(content.Texts.begin(), content.Texts.end(),
                                       [](const app::TPlacedText& t) { return t.Band == 1 && t.Item == 1; });
      ASSERT_NE(number, content.Texts.end());
      EXPECT_EQ(number->Text.toStdString(), sales[static_cast<std::size_t>(firstRecord)].ItemNumber);
    }
    EXPECT_EQ(source.firsts, 2);
    EXPECT_LE(source.nexts, 2 * 30);
    EXPECT_EQ(source.ends, 0);
  }
  EXPECT_EQ(source.ends, 1);
}

}  // namespace
}  // namespace bidlark::test
