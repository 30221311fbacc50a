// The preview window: it opens on a large report drawing only the page
// shown, turns pages, zooms, and saves the report as PDF.
#include <gtest/gtest.h>
#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QWheelEvent>

#include "ReportTestSupport.h"
#include "app/report/ReportPreview.h"
#include "app/report/SalesReport.h"
#include "support/TestSupport.h"

namespace bidlark::test {
namespace {

using app::TQuickReport3;
using app::TReportPreview;

// Sales made up from their position, as many as asked, held nowhere.
class NumberedSales final : public app::TReportDataSource {
 public:
  explicit NumberedSales(std::int64_t count) : count_(count) {}
  void BeginReport() override { ++begins; }
  void EndReport() override { ++ends; }
  bool First() override { return MoveTo(0); }
  bool Next() override { return MoveTo(current_ + 1); }
  bool MoveTo(std::int64_t position) override {
    // A position outside 0 to count_ - 1 leaves the source on no record, with current_ at -1.
    // Stepping past the last of 10 sales asks for 10, gets -1 and returns false. As Next adds one
    // to current_, a further Next from there would start again at record 0.
    current_ = position >= 0 && position < count_ ? position : -1;
    return current_ >= 0;
  }
  [[nodiscard]] std::int64_t RecordCount() override { return count_; }
  [[nodiscard]] int FieldIndex(const QString& name) const override {
    return static_cast<int>(app::SalesReportFieldNames().indexOf(name));
  }
  [[nodiscard]] QString FieldText(int field) const override {
    // Field 0 tells the records apart: position 6 reads "100000006". The other fields read the
    // same in every record, so a test that looks for a given sale must look for field 0.
    return field == 0 ? QString::number(100000000 + current_) : QString("text %1").arg(field);
  }
  int begins = 0;
  int ends = 0;

 private:
  std::int64_t count_;
  std::int64_t current_ = -1;
};

template <class T>
T* child(QWidget& window, const char* name) {
  // findChild matches both type and name. EXPECT is used because ASSERT needs a function that
  // returns void, so after a failed lookup the caller still receives null.
  T* found = window.findChild<T*>(name);
  EXPECT_NE(found, nullptr) << name;
  return found;
}

TEST(ReportPreview, OpensOnALargeReportDrawingOnlyTheFirstPage) {
  NumberedSales sales(100000);
  TReportPreview preview(TQuickReport3::Definition(), sales);
  // Three sales fit a page: 33333 full pages hold 99999 of them, and the last sale needs one more.
  EXPECT_EQ(preview.PageCount(), 33334);
  EXPECT_EQ(preview.CurrentPage(), 0);
  EXPECT_EQ(preview.TEST_RenderCount(), 1);
  EXPECT_EQ(child<QLabel>(preview, "PageCount")->text().trimmed(), "of 33334");
  // The box counts pages from 1, CurrentPage from 0.
  EXPECT_EQ(child<QSpinBox>(preview, "PageNumber")->value(), 1);
  EXPECT_EQ(sales.begins, 1);
}

TEST(ReportPreview, TurnsPagesDrawingEachWhenShown) {
  NumberedSales sales(10);
  TReportPreview preview(TQuickReport3::Definition(), sales);
  // Ten sales fill pages of 3, 3, 3 and 1, so the last page has index 3.
  ASSERT_EQ(preview.PageCount(), 4);
  QAction* first = child<QAction>(preview, "FirstPageAction");
  QAction* prior = child<QAction>(preview, "PriorPageAction");
  QAction* next = child<QAction>(preview, "NextPageAction");
  QAction* last = child<QAction>(preview, "LastPageAction");
  EXPECT_FALSE(first->isEnabled());
  EXPECT_FALSE(prior->isEnabled());

  next->trigger();
  EXPECT_EQ(preview.CurrentPage(), 1);
  last->trigger();
  EXPECT_EQ(preview.CurrentPage(), 3);
  EXPECT_FALSE(next->isEnabled());
  EXPECT_FALSE(last->isEnabled());
  next->trigger();  // nothing past the last page
  EXPECT_EQ(preview.CurrentPage(), 3);
  prior->trigger();
  EXPECT_EQ(preview.CurrentPage(), 2);
  child<QSpinBox>(preview, "PageNumber")->setValue(1);
  EXPECT_EQ(preview.CurrentPage(), 0);
  // The five drawings are pages 0, 1, 3, 2 and 0 again. Going back to page 0 draws it anew, and
  // the trigger past the last page adds none.
  EXPECT_EQ(preview.TEST_RenderCount(), 5);  // opening, then one per page turned to
}

TEST(ReportPreview, WheelTurnsThePageAtItsEnd) {
  NumberedSales sales(10);
  TReportPreview preview(TQuickReport3::Definition(), sales);
  // The window must be lower than the page at 100 percent, or there would be nothing to scroll and
  // the first notch would already turn the page.
  preview.resize(700, 500);
  preview.show();
  // Showing the window and handling its events lays it out, which gives the scroll bar the range
  // that the steps below rely on.
  QCoreApplication::processEvents();
  auto* scroll = child<QScrollArea>(preview, "PageScrollArea");
  QWidget* viewport = scroll->viewport();
  // Sends one wheel event straight to the viewport and returns once it is handled. A delta of 120
  // is one notch up, -120 one notch down.
  const auto wheel = [&](int delta) {
    QWheelEvent event(QPointF(50, 50), viewport->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &event);
  };
  wheel(-120);  // scrolls down within page 1
  EXPECT_EQ(preview.CurrentPage(), 0);
  // With the bar at its maximum, the next notch down has no room left to scroll and turns the page
  // instead.
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  wheel(-120);
  EXPECT_EQ(preview.CurrentPage(), 1);
  // The new page opens at its top. That also puts the bar at its minimum, so a single notch up is
  // enough to turn back.
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
  wheel(120);
  EXPECT_EQ(preview.CurrentPage(), 0);
}

TEST(ReportPreview, ZoomScalesThePagePicture) {
  NumberedSales sales(3);
  TReportPreview preview(TQuickReport3::Definition(), sales);
  const auto* view = child<app::TReportPageView>(preview, "PageView");
  EXPECT_EQ(preview.Zoom(), 100);
  const int width100 = view->Page().width();
  // The page is 215.9 mm wide, or 8.5 inches: 816 pixels at 96 dpi. The tolerance leaves room for
  // rounding to whole pixels.
  EXPECT_NEAR(width100, 215.9 / 25.4 * view->logicalDpiX(), 1.5);
  preview.SetZoom(200);
  EXPECT_NEAR(view->Page().width(), 2 * width100, 2);
  // Fitting the whole page depends on the room in the window, so the window gets a known size and
  // is laid out first.
  preview.resize(600, 500);
  preview.show();
  QCoreApplication::processEvents();
  preview.SetZoom(TReportPreview::kZoomWholePage);
  // The picture must be lower than the 500 pixel window, yet not shrunk to next to nothing.
  EXPECT_LT(view->Page().height(), 500);
  EXPECT_GT(view->Page().height(), 200);
}

TEST(ReportPreview, SavesTheReportAsPdfAndEndsTheRunWhenClosed) {
  TempDir dir;
  NumberedSales sales(7);
  {
    // The inner block destroys the preview before the source is checked again: saving leaves the
    // run open, and closing the preview ends it once.
    TReportPreview preview(TQuickReport3::Definition(), sales);
    preview.ShowPage(2);
    preview.SaveAsPdf(QString::fromStdString((dir / "saved.pdf").string()));
    EXPECT_EQ(sales.ends, 0);
  }
  EXPECT_EQ(sales.ends, 1);
  const PdfText pdf = readPdfText(dir / "saved.pdf");
  ASSERT_EQ(pdf.PageCount(), 3);
  // Seven sales make pages of 3, 3 and 1, so page index 2 holds just the record at position 6.
  EXPECT_EQ(pdf.Count(2, "100000006"), 1);
}

}  // namespace
}  // namespace bidlark::test
