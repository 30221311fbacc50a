/*
 * Sends a rendered report to a printer or into a PDF file. Both routes set up the device first,
 * then start a QPainter on it and let the renderer draw the pages. A painter that cannot start, or
 * a PDF file that cannot be written, is raised as EReportError.
 */
#include "app/report/ReportOutput.h"

#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>
#include <QSaveFile>

#include "app/report/ReportRenderer.h"

namespace bidlark::app {

namespace {

// PDF coordinates at 1200 dpi: a device pixel is about 0.02 mm.
constexpr int kPdfResolution = 1200;

[[noreturn]] void failWrite(const QString& path, const QString& reason) {
  throw EReportError(QString("Cannot write the report to \"%1\": %2").arg(path, reason).toStdString());
}

}  // namespace

void ApplyReportPage(QPagedPaintDevice& device, const TReportPageSettings& page) {
  QPageLayout layout(QPageSize(page.Paper), page.Landscape ? QPageLayout::Landscape : QPageLayout::Portrait,
                     QMarginsF(page.LeftMarginMm, page.TopMarginMm, page.RightMarginMm, page.BottomMarginMm),
                     QPageLayout::Millimeter);
  // In full page mode the paint area is the whole sheet: the margins stay recorded in the layout
  // but do not shift the origin.
  layout.setMode(QPageLayout::FullPageMode);
  device.setPageLayout(layout);
}

void PrintReport(TReportRenderer& renderer, QPrinter& printer, int fromPage, int toPage, TPrinterPage page) {
  if (page == TPrinterPage::Report) ApplyReportPage(printer, renderer.Definition().Page);
  printer.setFullPage(true);
  printer.setDocName(renderer.Definition().Title);
  int copies = 1;
  // A printer that cannot repeat pages itself gets the page range drawn once per copy. Its own
  // count goes back to 1 so that the copies are not multiplied.
  if (!printer.supportsMultipleCopies()) {
    copies = std::max(printer.copyCount(), 1);
    printer.setCopyCount(1);
  }
  QPainter painter;
  if (!painter.begin(&printer))
    throw EReportError(QString("Cannot print the report on \"%1\"").arg(printer.printerName()).toStdString());
  for (int copy = 0; copy < copies; ++copy) {
    // Starting the painter has already opened the first page, so a break is needed only between
    // copies.
    if (copy > 0) printer.newPage();
    renderer.DrawPages(printer, painter, fromPage, toPage);
  }
  painter.end();
}

void WriteReportPdf(TReportRenderer& renderer, const QString& path) {
  QSaveFile file(path);
  if (path.isEmpty()) failWrite(path, "no file name");
  if (!file.open(QIODevice::WriteOnly)) failWrite(path, file.errorString());
  {
    // The writer and painter live in their own block, so both are finished with the file before it
    // is committed.
    QPdfWriter writer(&file);
    writer.setResolution(kPdfResolution);
    writer.setTitle(renderer.Definition().Title);
    writer.setCreator("Bidlark");
    ApplyReportPage(writer, renderer.Definition().Page);
    QPainter painter;
    if (!painter.begin(&writer)) failWrite(path, "the PDF writer could not start");
    renderer.DrawPages(writer, painter);
    if (!painter.end()) failWrite(path, "the PDF writer failed");
  }
  // QSaveFile writes to a temporary file until this point. An exception thrown earlier skips the
  // commit, and a report already at that path stays as it was.
  if (!file.commit()) failWrite(path, file.errorString());
}

void WriteReportPdf(const TReportDefinition& definition, TReportDataSource& source, const QString& path) {
  TReportRenderer renderer(definition, source);
  WriteReportPdf(renderer, path);
}

}  // namespace bidlark::app
