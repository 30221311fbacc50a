// report_pdf_driver OUT.pdf [COUNT [SEED]]: writes the sales report of COUNT
// generated sales (default 7) to OUT.pdf without a window, the way the
// program's headless PDF output does. Exit status 0 on success; otherwise
// one line on standard error and status 1.
#include <QGuiApplication>
#include <cstdio>
#include <exception>
#include <string>

#include "app/report/ReportDataSource.h"
#include "app/report/SalesReport.h"

namespace {

// Headless output speaks one line on failure: the platform's notes and
// warnings (a missing runtime folder, say) are not shown.
void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(message));
}

}  // namespace

int main(int argc, char** argv) {
  qInstallMessageHandler(quietMessages);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: report_pdf_driver OUT.pdf [COUNT [SEED]]\n");
    return 1;
  }
  try {
    const int count = argc > 2 ? std::stoi(argv[2]) : 7;
    const std::uint64_t seed = argc > 3 ? std::stoull(argv[3]) : 20;
    bidlark::sample::TSalesGenerator generator(seed);
    std::vector<bidlark::sample::TSalesRecord> sales;
    for (int i = 0; i < count; ++i) sales.push_back(generator.Next());
    const auto source = bidlark::app::SalesReportSource(sales);
    bidlark::app::TQuickReport3(*source).WritePdf(QString::fromLocal8Bit(argv[1]));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
