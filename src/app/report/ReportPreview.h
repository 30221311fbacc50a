#pragma once
// The report's preview window: one page at a time, drawn when it is shown,
// with page navigation, zoom, print setup, printing and saving as PDF.
//
// Only the page plan is made when the window opens (it needs the record
// count, not the records); each page is composed and drawn when the user
// turns to it, so a report of many thousand pages opens at once.

#include <QDialog>
#include <QImage>
#include <QWidget>
#include <memory>

#include "app/report/ReportModel.h"

class QAction;
class QComboBox;
class QLabel;
class QPrinter;
class QScrollArea;
class QSpinBox;

namespace bidlark::app {

class TReportDataSource;
class TReportRenderer;

// The widget that shows the current page's picture.
class TReportPageView : public QWidget {
  Q_OBJECT
 public:
  explicit TReportPageView(QWidget* parent = nullptr);
  void SetPage(QImage image);
  [[nodiscard]] const QImage& Page() const { return page_; }
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage page_;
};

class TReportPreview : public QDialog {
  Q_OBJECT
 public:
  // Zoom settings besides a percentage.
  static constexpr int kZoomWholePage = -1;
  static constexpr int kZoomPageWidth = -2;

  // The definition and the source must outlive the window. Fails with
  // EReportError when the definition names a field the source lacks.
  TReportPreview(const TReportDefinition& definition, TReportDataSource& source, QWidget* parent = nullptr);
  ~TReportPreview() override;

  [[nodiscard]] int PageCount() const;
  // The page shown, 0 for the first.
  [[nodiscard]] int CurrentPage() const { return currentPage_; }
  void ShowPage(int page);
  // A percentage of the paper's real size, or kZoomWholePage /
  // kZoomPageWidth to fit the page into the window.
  void SetZoom(int zoom);
  [[nodiscard]] int Zoom() const { return zoom_; }
  // The scale the page is drawn at, 1.0 being its real size.
  [[nodiscard]] double Scale() const;

  // Writes the whole report as a PDF (the "Save as PDF" button asks for the
  // path first). Fails with EReportError.
  void SaveAsPdf(const QString& path);

  // The number of times a page picture has been drawn (tests).
  [[nodiscard]] int TEST_RenderCount() const { return renderCount_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void printSetup();
  void print();
  void saveAsPdfAsked();
  void renderCurrentPage();
  void updateControls();
  QAction* makeAction(const QString& objectName, const QString& text, const QKeySequence& shortcut);

  const TReportDefinition& definition_;
  std::unique_ptr<TReportRenderer> renderer_;
  std::unique_ptr<QPrinter> printer_;
  int currentPage_ = 0;
  int zoom_ = 100;
  int renderCount_ = 0;
  TReportPageView* view_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QSpinBox* pageNumber_ = nullptr;
  QLabel* pageCount_ = nullptr;
  QComboBox* zoomBox_ = nullptr;
  QAction* first_ = nullptr;
  QAction* prior_ = nullptr;
  QAction* next_ = nullptr;
  QAction* last_ = nullptr;
};

// Shows a report in its preview window, modally, until the user closes it.
// Errors of the run (an unknown field, a failing source) are shown in a
// message box over `parent`.
void PreviewReport(const TReportDefinition& definition, TReportDataSource& source, QWidget* parent = nullptr);

}  // namespace bidlark::app
