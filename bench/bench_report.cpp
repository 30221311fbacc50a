// The sales report: PDF output and the preview's first page, against Qt's
// own drawing and preview in one run, on the offscreen platform.
//
// Workload (fixed seed): generated sales held in memory as display texts.
//
//   pdf      the sales report of 1,000 and of 10,000 sales written as a PDF
//            file by the report renderer (its table of bands and items),
//            against the same pages drawn by straight QPainter code on the
//            same PDF writer: the same texts, fonts, positions and frames,
//            fonts made once (the floor of Qt's PDF engine for this page).
//            Ours also makes the file durable (temporary file, fsync,
//            rename); the peer only writes it. Best of three runs; the time
//            per page is printed as INFO.
//   preview  the preview window opened on the report of 1,000 sales until
//            its first page is on screen, against QPrintPreviewDialog over
//            the same renderer (which draws every page before it shows the
//            first); then our preview on 100,000 sales against the 1 s goal.
//
// Lines: "RATIO report_pdf_<n> ours/qpainter = x", "RATIO
// report_preview_1000 ours/qprintpreview = x", "RATIO
// report_preview_100000 ours/goal_1s = x" (time; below 1 is faster), and
// INFO lines with the times.

#include <unistd.h>
#include <QApplication>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QTimer>
#include <cstdio>
#include <filesystem>

#include "app/report/ReportDataSource.h"
#include "app/report/ReportOutput.h"
#include "app/report/ReportPreview.h"
#include "app/report/ReportRenderer.h"
#include "app/report/SalesReport.h"
#include "support/Ratio.h"

namespace {

using namespace bidlark;

constexpr double kMmPerInch = 25.4;

std::vector<sample::TSalesRecord> makeSales(int count) {
  sample::TSalesGenerator generator(7);
  std::vector<sample::TSalesRecord> sales;
  sales.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) sales.push_back(generator.Next());
  return sales;
}

// The peer: the report's pages drawn by hand on a PDF writer, with every
// font made once and the positions resolved beforehand.
void writeByHand(app::TMemoryReportDataSource& source, const QString& path) {
  const app::TReportDefinition& report = app::TQuickReport3::Definition();
  struct Item {
    bool Label;
    QString Text;
    int Column;
    double Left;
    double Top;
    int Font;
  };
  std::vector<QFont> fonts;
  const auto fontIndex = [&](const app::TReportFont& font) {
    const QFont f = app::ResolveReportFont(font);
    for (std::size_t i = 0; i < fonts.size(); ++i)
      if (fonts[i] == f) return static_cast<int>(i);
    fonts.push_back(f);
    return static_cast<int>(fonts.size() - 1);
  };
  std::vector<Item> items;
  const app::TReportBand& detail = report.Bands[1];
  for (const app::TReportItem& item : detail.Items)
    items.push_back({item.Kind == app::TReportItemKind::Label, item.Text, source.FieldIndex(item.Text),
                     item.LeftMm, item.TopMm, fontIndex(item.Font ? *item.Font : detail.Font)});
  const app::TReportItem& title = report.Bands[0].Items[0];
  const int titleFont = fontIndex(*title.Font);

  QPdfWriter writer(path);
  writer.setResolution(1200);
  app::ApplyReportPage(writer, report.Page);
  QPainter painter(&writer);
  const double k = writer.logicalDpiX() / kMmPerInch;
  std::vector<double> ascents;
  for (const QFont& f : fonts) ascents.push_back(QFontMetricsF(f, &writer).ascent());
  const auto text = [&](int font, double left, double top, const QString& s) {
    painter.setFont(fonts[static_cast<std::size_t>(font)]);
    painter.drawText(QPointF(left * k, top * k + ascents[static_cast<std::size_t>(font)]), s);
  };
  QPen pen(Qt::black);
  pen.setWidthF(0.25 * k);
  const double margin = report.Page.LeftMarginMm;
  text(titleFont, margin + title.LeftMm, margin + title.TopMm, title.Text);
  double y = margin + report.Bands[0].HeightMm;
  const double bottom = margin + report.Page.PrintableHeightMm();
  for (bool more = source.First(); more; more = source.Next()) {
    if (y + detail.HeightMm > bottom) {
      writer.newPage();
      y = margin;
    }
    for (const Item& item : items)
      text(item.Font, margin + item.Left, y + item.Top,
           item.Label ? item.Text : source.FieldText(item.Column));
    painter.setPen(pen);
    painter.drawRect(QRectF(margin * k, y * k, report.Page.PrintableWidthMm() * k, detail.HeightMm * k));
    y += detail.HeightMm;
  }
}

std::string tempPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("bidlark-bench-") + std::to_string(getpid()) + name))
      .string();
}

void benchPdf(int count) {
  const auto source = app::SalesReportSource(makeSales(count));
  const QString ours = QString::fromStdString(tempPath("-ours.pdf"));
  const QString peer = QString::fromStdString(tempPath("-peer.pdf"));
  const double oursSeconds = bench::bestOf(
      3, [] {}, [&] { app::WriteReportPdf(app::TQuickReport3::Definition(), *source, ours); });
  const double peerSeconds = bench::bestOf(
      3, [] {}, [&] { writeByHand(*source, peer); });
  const int pages = app::PaginateReport(app::TQuickReport3::Definition(), count).PageCount();
  std::printf(
      "INFO report_pdf_%d pages=%d ours=%.3f s (%.2f ms/page, %.1f MB) qpainter=%.3f s (%.2f ms/page)\n",
      count, pages, oursSeconds, oursSeconds * 1000 / pages,
      static_cast<double>(std::filesystem::file_size(ours.toStdString())) / 1e6, peerSeconds,
      peerSeconds * 1000 / pages);
  bench::printRatio("report_pdf_" + std::to_string(count), "qpainter", oursSeconds, peerSeconds);
  std::filesystem::remove(ours.toStdString());
  std::filesystem::remove(peer.toStdString());
}

// Seconds from opening our preview until its first page has been painted.
double oursFirstPage(app::TReportDataSource& source) {
  return bench::timeSeconds([&] {
    app::TReportPreview preview(app::TQuickReport3::Definition(), source);
    preview.show();
    QApplication::processEvents();
    preview.findChild<QWidget*>("PageView")->repaint();
  });
}

// The same with QPrintPreviewDialog drawing the report's pages.
double peerFirstPage(app::TReportDataSource& source) {
  return bench::timeSeconds([&] {
    QPrinter printer(QPrinter::HighResolution);
    app::TReportRenderer renderer(app::TQuickReport3::Definition(), source);
    app::ApplyReportPage(printer, renderer.Definition().Page);
    printer.setFullPage(true);
    QPrintPreviewDialog dialog(&printer);
    QObject::connect(&dialog, &QPrintPreviewDialog::paintRequested, [&](QPrinter* target) {
      QPainter painter(target);
      renderer.DrawPages(*target, painter);
    });
    QTimer::singleShot(0, &dialog, &QDialog::accept);  // once it is up
    dialog.exec();
  });
}

void benchPreview() {
  const auto small = app::SalesReportSource(makeSales(1000));
  double ours = 1e300;
  double peer = 1e300;
  for (int run = 0; run < 3; ++run) {
    ours = std::min(ours, oursFirstPage(*small));
    peer = std::min(peer, peerFirstPage(*small));
  }
  std::printf("INFO report_preview_1000 ours=%.4f s qprintpreview=%.4f s\n", ours, peer);
  bench::printRatio("report_preview_1000", "qprintpreview", ours, peer);

  const auto large = app::SalesReportSource(makeSales(100000));
  double first = 1e300;
  for (int run = 0; run < 3; ++run) first = std::min(first, oursFirstPage(*large));
  std::printf("INFO report_preview_100000 first page after %.4f s (goal 1 s)\n", first);
  bench::printRatio("report_preview_100000", "goal_1s", first, 1.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchPdf(1000);
  benchPdf(10000);
  benchPreview();
  return 0;
}
