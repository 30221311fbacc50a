#pragma once
// Report output on paper and as PDF, without a window.

#include <QString>

#include "app/report/ReportModel.h"

class QPagedPaintDevice;
class QPrinter;

namespace bidlark::app {

class TReportDataSource;
class TReportRenderer;

// Sets a paged device to the report's paper and orientation, with the
// report's margins recorded and painting from the paper's corner (the
// renderer places the bands inside the margins itself).
void ApplyReportPage(QPagedPaintDevice& device, const TReportPageSettings& page);

// How PrintReport treats the printer's page setup.
enum class TPrinterPage {
  Report,  // set the printer to the report's paper first
  AsSet,   // keep what the user chose in the print setup
};

// Prints pages [fromPage, toPage] (0-based, inclusive; toPage -1 for the
// last) on `printer`, painting from the paper's corner. Copies the printer
// cannot make itself are printed one after another. Fails with EReportError
// when the printer cannot be started.
void PrintReport(TReportRenderer& renderer, QPrinter& printer, int fromPage = 0, int toPage = -1,
                 TPrinterPage page = TPrinterPage::Report);

// Writes the whole report as a PDF file at `path`. The document is written
// to a temporary file beside it and renamed only once complete, so `path`
// is never left holding a partial PDF: on any failure it keeps what it held
// before (or stays absent) and the call fails with EReportError, whose
// message names the path and the reason.
void WriteReportPdf(TReportRenderer& renderer, const QString& path);
void WriteReportPdf(const TReportDefinition& definition, TReportDataSource& source, const QString& path);

}  // namespace bidlark::app
