/*
 * Shows a report in a modal window one page at a time, and prints it or saves it as PDF from
 * there. One renderer serves the screen, the printer and the PDF file, so all three draw from the
 * same page plan and the same data source. Page changes go through ShowPage and zoom changes
 * through SetZoom; both end in renderCurrentPage, which paints the page into an image and hands it
 * to the view widget inside the scroll area. Errors raised while drawing, printing or saving from
 * the toolbar end in a message box, and the window stays open.
 */
#include "app/report/ReportPreview.h"

#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPageSetupDialog>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>

#include "app/report/ReportOutput.h"
#include "app/report/ReportRenderer.h"

namespace bidlark::app {

namespace {

constexpr double kMmPerInch = 25.4;
constexpr double kMetresPerInch = 0.0254;
// Grey around the page and the room kept free around it.
constexpr int kPageGap = 12;
// The list must contain the initial zoom of 100, because the constructor looks its entry up by
// value.
constexpr int kZoomPercents[] = {25, 50, 75, 100, 150, 200, 300};

void showError(QWidget* parent, const std::exception& error) {
  QMessageBox::critical(parent, "Report", QString::fromStdString(error.what()));
}

}  // namespace

TReportPageView::TReportPageView(QWidget* parent) : QWidget(parent) {
  setObjectName("PageView");
  setBackgroundRole(QPalette::Dark);
  setAutoFillBackground(true);
}

// The fixed size follows the new picture, which is how the scroll area learns its scroll range.
void TReportPageView::SetPage(QImage image) {
  page_ = std::move(image);
  setFixedSize(sizeHint());
  update();
}

// Counts in logical pixels: an image 1588 pixels wide with a device pixel ratio of 2 gives 794,
// plus a gap of 12 on both sides, 818.
QSize TReportPageView::sizeHint() const {
  return page_.deviceIndependentSize().toSize() + QSize(2 * kPageGap, 2 * kPageGap);
}

void TReportPageView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QSize size = page_.deviceIndependentSize().toSize();
  const QRect pageRect(QPoint((width() - size.width()) / 2, kPageGap), size);
  painter.fillRect(pageRect.translated(3, 3), Qt::black);
  painter.drawImage(pageRect.topLeft(), page_);
}

// The renderer is built before any widget, so a field the source lacks throws from here before the
// window has any content.
TReportPreview::TReportPreview(const TReportDefinition& definition, TReportDataSource& source,
                               QWidget* parent)
    : QDialog(parent),
      definition_(definition),
      renderer_(std::make_unique<TReportRenderer>(definition, source)),
      printer_(std::make_unique<QPrinter>(QPrinter::HighResolution)) {
  setObjectName("ReportPreview");
  setWindowTitle("Print Preview - " + definition.Title);
  setWindowFlag(Qt::WindowMaximizeButtonHint, true);
  resize(900, 1000);
  // The printer gets the report's paper once, here. Later print setup changes are made on this
  // same printer object and stay until the window closes.
  ApplyReportPage(*printer_, definition.Page);
  printer_->setFullPage(true);

  auto* toolBar = new QToolBar(this);
  toolBar->setObjectName("PreviewToolBar");
  first_ = makeAction("FirstPageAction", "First", QKeySequence(Qt::CTRL | Qt::Key_Home));
  prior_ = makeAction("PriorPageAction", "Prior", QKeySequence(Qt::Key_PageUp));
  toolBar->addAction(first_);
  toolBar->addAction(prior_);
  pageNumber_ = new QSpinBox(toolBar);
  pageNumber_->setObjectName("PageNumber");
  // Without this, typing 120 would draw pages 1 and 12 on the way.
  pageNumber_->setKeyboardTracking(false);
  toolBar->addWidget(pageNumber_);
  pageCount_ = new QLabel(toolBar);
  pageCount_->setObjectName("PageCount");
  toolBar->addWidget(pageCount_);
  next_ = makeAction("NextPageAction", "Next", QKeySequence(Qt::Key_PageDown));
  last_ = makeAction("LastPageAction", "Last", QKeySequence(Qt::CTRL | Qt::Key_End));
  toolBar->addAction(next_);
  toolBar->addAction(last_);
  toolBar->addSeparator();
  zoomBox_ = new QComboBox(toolBar);
  zoomBox_->setObjectName("ZoomBox");
  zoomBox_->addItem("Whole page", kZoomWholePage);
  zoomBox_->addItem("Page width", kZoomPageWidth);
  for (const int percent : kZoomPercents) zoomBox_->addItem(QString("%1 %").arg(percent), percent);
  toolBar->addWidget(zoomBox_);
  toolBar->addSeparator();
  QAction* setup = makeAction("PrintSetupAction", "Print setup...", QKeySequence());
  QAction* printAction = makeAction("PrintAction", "Print...", QKeySequence::Print);
  QAction* save = makeAction("SavePdfAction", "Save as PDF...", QKeySequence::Save);
  QAction* close = makeAction("CloseAction", "Close", QKeySequence(Qt::Key_Escape));
  toolBar->addAction(setup);
  toolBar->addAction(printAction);
  toolBar->addAction(save);
  toolBar->addSeparator();
  toolBar->addAction(close);

  view_ = new TReportPageView;
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("PageScrollArea");
  scroll_->setBackgroundRole(QPalette::Dark);
  scroll_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  scroll_->setWidget(view_);
  // Wheel events over the page reach the viewport, so the filter sits there and sees them before
  // the scroll area scrolls.
  scroll_->viewport()->installEventFilter(this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(toolBar);
  layout->addWidget(scroll_, 1);

  connect(first_, &QAction::triggered, this, [this] { ShowPage(0); });
  connect(prior_, &QAction::triggered, this, [this] { ShowPage(currentPage_ - 1); });
  connect(next_, &QAction::triggered, this, [this] { ShowPage(currentPage_ + 1); });
  connect(last_, &QAction::triggered, this, [this] { ShowPage(PageCount() - 1); });
  connect(pageNumber_, &QSpinBox::valueChanged, this, [this](int value) { ShowPage(value - 1); });
  // The activated signal comes only from a choice by the user, so the setCurrentIndex call in
  // SetZoom does not lead back here.
  connect(zoomBox_, &QComboBox::activated, this,
          [this](int index) { SetZoom(zoomBox_->itemData(index).toInt()); });
  connect(setup, &QAction::triggered, this, &TReportPreview::printSetup);
  connect(printAction, &QAction::triggered, this, &TReportPreview::print);
  connect(save, &QAction::triggered, this, &TReportPreview::saveAsPdfAsked);
  connect(close, &QAction::triggered, this, &QDialog::accept);

  // Raising the minimum to 1 moves the box from 0 to 1 and calls ShowPage(0), which returns at
  // once as page 0 is already current. The first picture therefore needs the explicit
  // renderCurrentPage below. An empty report keeps the valid range 1 to 1.
  pageNumber_->setRange(1, std::max(PageCount(), 1));
  pageCount_->setText(QString(" of %1 ").arg(PageCount()));
  zoomBox_->setCurrentIndex(zoomBox_->findData(zoom_));
  renderCurrentPage();
  updateControls();
}

// Defined here, where the renderer and printer types are complete, as the unique_ptr members need
// that to delete them.
TReportPreview::~TReportPreview() = default;

QAction* TReportPreview::makeAction(const QString& objectName, const QString& text,
                                    const QKeySequence& shortcut) {
  auto* action = new QAction(text, this);
  action->setObjectName(objectName);
  action->setShortcut(shortcut);
  QWidget::addAction(action);
  return action;
}

int TReportPreview::PageCount() const {
  return renderer_->PageCount();
}

void TReportPreview::ShowPage(int page) {
  // Out-of-range requests land on the nearest page: with 3 pages, -1 gives 0 and 3 gives 2. With
  // no pages the result is 0.
  page = std::clamp(page, 0, std::max(PageCount() - 1, 0));
  if (page == currentPage_) return;
  currentPage_ = page;
  renderCurrentPage();
  updateControls();
  scroll_->verticalScrollBar()->setValue(0);
}

void TReportPreview::SetZoom(int zoom) {
  if (zoom == 0 || zoom < kZoomPageWidth) return;
  zoom_ = zoom;
  const int index = zoomBox_->findData(zoom);
  // A percentage missing from the list, such as 120, still applies; the box then keeps its former
  // entry.
  if (index >= 0) zoomBox_->setCurrentIndex(index);
  renderCurrentPage();
}

// For the fit modes, compares the free room with the paper at real size. A4 at 96 dpi is about 794
// by 1123 pixels; in a room of 800 by 800 the width allows 1.01 and the height 0.71, so page width
// gives 1.01 and whole page 0.71. The floor of 50 pixels keeps the scale positive in a tiny
// window.
double TReportPreview::Scale() const {
  if (zoom_ > 0) return zoom_ / 100.0;
  const double dpi = view_->logicalDpiX();
  const QSize room = scroll_->viewport()->size() - QSize(2 * kPageGap, 2 * kPageGap);
  const double pageWidth = definition_.Page.PaperWidthMm() / kMmPerInch * dpi;
  const double pageHeight = definition_.Page.PaperHeightMm() / kMmPerInch * dpi;
  const double byWidth = std::max(room.width(), 50) / pageWidth;
  const double byHeight = std::max(room.height(), 50) / pageHeight;
  return zoom_ == kZoomPageWidth ? byWidth : std::min(byWidth, byHeight);
}

bool TReportPreview::eventFilter(QObject* watched, QEvent* event) {
  // The wheel turns the page once the page has been scrolled to its end.
  if (watched == scroll_->viewport() && event->type() == QEvent::Wheel) {
    QScrollBar* bar = scroll_->verticalScrollBar();
    const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
    if (delta < 0 && bar->value() == bar->maximum() && currentPage_ + 1 < PageCount()) {
      ShowPage(currentPage_ + 1);
      // Consuming the event keeps the same wheel step from also scrolling the new page.
      return true;
    }
    if (delta > 0 && bar->value() == bar->minimum() && currentPage_ > 0) {
      ShowPage(currentPage_ - 1);
      // ShowPage has just scrolled to the top; going backwards, reading continues from the bottom
      // of the earlier page.
      bar->setValue(bar->maximum());
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TReportPreview::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // Only the fit modes, which are negative, depend on the window's size.
  if (zoom_ < 0) renderCurrentPage();
}

void TReportPreview::renderCurrentPage() {
  // Drawn in device pixels of the screen, so that it is sharp on a
  // high-density screen too.
  const double ratio = view_->devicePixelRatioF();
  const double dpi = view_->logicalDpiX() * Scale() * ratio;
  const QSize size(static_cast<int>(std::lround(definition_.Page.PaperWidthMm() / kMmPerInch * dpi)),
                   static_cast<int>(std::lround(definition_.Page.PaperHeightMm() / kMmPerInch * dpi)));
  QImage image(size, QImage::Format_RGB32);
  // The renderer converts millimetres by the image's resolution, so zoom and screen density take
  // effect through these values alone and must be set before painting. At 100 %, 96 dpi and a
  // ratio of 2, dpi is 192 and A4 becomes 1587 by 2245 pixels.
  image.setDotsPerMeterX(static_cast<int>(std::lround(dpi / kMetresPerInch)));
  image.setDotsPerMeterY(static_cast<int>(std::lround(dpi / kMetresPerInch)));
  image.fill(Qt::white);
  ++renderCount_;
  try {
    // The painter must end before the image is moved away, hence its scope inside the try block. A
    // page is composed in full before drawing starts, so a missing record leaves it white.
    QPainter painter(&image);
    renderer_->DrawPage(painter, currentPage_);
  } catch (const std::exception& error) {
    showError(this, error);
  }
  // Set only after painting, since a painter on an image with a ratio would scale its coordinates
  // by it a second time.
  image.setDevicePixelRatio(ratio);
  view_->SetPage(std::move(image));
}

void TReportPreview::updateControls() {
  // Keeps setValue from calling ShowPage again through valueChanged.
  const QSignalBlocker blocker(pageNumber_);
  pageNumber_->setValue(currentPage_ + 1);
  first_->setEnabled(currentPage_ > 0);
  prior_->setEnabled(currentPage_ > 0);
  next_->setEnabled(currentPage_ + 1 < PageCount());
  last_->setEnabled(currentPage_ + 1 < PageCount());
}

void TReportPreview::printSetup() {
  QPageSetupDialog dialog(printer_.get(), this);
  dialog.exec();
}

void TReportPreview::print() {
  QPrintDialog dialog(printer_.get(), this);
  dialog.setMinMax(1, std::max(PageCount(), 1));
  dialog.setOption(QAbstractPrintDialog::PrintPageRange, true);
  dialog.setOption(QAbstractPrintDialog::PrintCurrentPage, true);
  if (dialog.exec() != QDialog::Accepted) return;
  // The defaults mean the whole report. The dialog counts from 1 and PrintReport from 0, so pages
  // 2 to 5 become 1 to 4.
  int from = 0;
  int to = -1;
  if (printer_->printRange() == QPrinter::PageRange) {
    from = printer_->fromPage() - 1;
    to = printer_->toPage() - 1;
  } else if (printer_->printRange() == QPrinter::CurrentPage) {
    from = to = currentPage_;
  }
  try {
    // AsSet keeps the paper chosen in the setup or print dialog instead of returning to the
    // report's own.
    PrintReport(*renderer_, *printer_, from, to, TPrinterPage::AsSet);
  } catch (const std::exception& error) {
    showError(this, error);
  }
}

void TReportPreview::SaveAsPdf(const QString& path) {
  WriteReportPdf(*renderer_, path);
}

void TReportPreview::saveAsPdfAsked() {
  QString path = QFileDialog::getSaveFileName(this, "Save as PDF", "report.pdf", "PDF files (*.pdf)");
  if (path.isEmpty()) return;
  // A name without a suffix gets one: "offer" becomes "offer.pdf", while "offer.txt" stays as
  // typed.
  if (QFileInfo(path).suffix().isEmpty()) path += ".pdf";
  try {
    SaveAsPdf(path);
  } catch (const std::exception& error) {
    showError(this, error);
  }
}

// Catches what the constructor throws, when there is no window yet to show it. Because exec blocks
// until closing, the definition and source need to live only as long as this call.
void PreviewReport(const TReportDefinition& definition, TReportDataSource& source, QWidget* parent) {
  try {
    TReportPreview preview(definition, source, parent);
    preview.exec();
  } catch (const std::exception& error) {
    showError(parent, error);
  }
}

}  // namespace bidlark::app
