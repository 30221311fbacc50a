#pragma once
// The banded report renderer: lays a report definition out on pages over a
// data source and draws the pages with QPainter.
//
// Bands have fixed heights, so the page plan (which band of which record
// goes where on which page) follows from the number of records alone; the
// records themselves are read only when a page is composed. A preview can
// therefore show page 1 of a large report at once and compose the other
// pages as the user turns to them.

#include <QRectF>
#include <QString>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "app/report/ReportModel.h"

class QFont;
class QPagedPaintDevice;
class QPainter;

namespace bidlark::app {

class TReportDataSource;

// A failure of a report run; what() is the message shown to the user.
class EReportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One band put on a page.
struct TPlacedBand {
  int Band = 0;              // index into TReportDefinition::Bands
  std::int64_t Record = -1;  // the record it prints; -1 for a title band
  double TopMm = 0;          // from the top of the printable area
};

// The page plan of a report.
class TReportLayout {
 public:
  [[nodiscard]] int PageCount() const { return static_cast<int>(pageStarts_.size()); }
  [[nodiscard]] std::span<const TPlacedBand> PageBands(int page) const;
  [[nodiscard]] std::int64_t RecordCount() const { return recordCount_; }

 private:
  friend TReportLayout PaginateReport(const TReportDefinition& definition, std::int64_t recordCount);
  std::vector<TPlacedBand> bands_;
  std::vector<std::size_t> pageStarts_;  // index of each page's first band
  std::int64_t recordCount_ = 0;
};

// Lays out `recordCount` records: the title band at the top of the first
// page, then the detail bands record by record, each on a new page when it
// no longer fits in what is left of the printable height. A band taller than
// the printable height gets a page of its own.
[[nodiscard]] TReportLayout PaginateReport(const TReportDefinition& definition, std::int64_t recordCount);

// A band's frame on a page, in millimetres from the paper's top left corner.
struct TPlacedFrame {
  QRectF RectMm;
  TReportFrame Frame;
};

// A text on a page, in millimetres from the paper's top left corner.
struct TPlacedText {
  QString Text;
  double LeftMm = 0;
  double TopMm = 0;
  double WidthMm = 0;  // used when AutoSize is off
  double HeightMm = 0;
  bool AutoSize = true;
  bool Transparent = false;
  // Where the text is cut off: the left edge of the next item on its line,
  // or the inside of its band's right edge.
  double ClipRightMm = 0;
  TReportFont Font;
  int Band = 0;  // where it comes from in the definition
  int Item = 0;
};

// What one page shows.
struct TPageContent {
  std::vector<TPlacedFrame> Frames;
  std::vector<TPlacedText> Texts;
};

// The font a report font resolves to, for drawing on `device`'s resolution.
[[nodiscard]] QFont ResolveReportFont(const TReportFont& font);

// Renders one report definition over one data source. Both must outlive the
// renderer. An auto-sized text longer than its room is cut off where the
// next item on its line begins, and no text runs out of its band, so a long
// value never prints over its neighbours or the band's frame. The renderer tells the source when it starts
// reading (constructor) and when it is done (destructor).
class TReportRenderer {
 public:
  // Fails with EReportError when an item names a field the source lacks.
  TReportRenderer(const TReportDefinition& definition, TReportDataSource& source);
  ~TReportRenderer();
  TReportRenderer(const TReportRenderer&) = delete;
  TReportRenderer& operator=(const TReportRenderer&) = delete;

  [[nodiscard]] const TReportDefinition& Definition() const { return definition_; }
  // The page plan, made on first use from the source's record count.
  [[nodiscard]] const TReportLayout& Layout();
  [[nodiscard]] int PageCount() { return Layout().PageCount(); }

  // The frames and texts of a page (0 is the first), reading its records
  // from the source.
  [[nodiscard]] TPageContent ComposePage(int page);
  // Draws a page with `painter`, whose device has its origin at the paper's
  // top left corner; lengths are turned into device pixels by the device's
  // resolution.
  void DrawPage(QPainter& painter, int page);
  static void DrawContent(QPainter& painter, const TPageContent& content);

  // Draws pages [fromPage, toPage] (0-based, inclusive; toPage -1 for the
  // last) on a paged device whose painter is active, starting a new device
  // page between pages.
  void DrawPages(QPagedPaintDevice& device, QPainter& painter, int fromPage = 0, int toPage = -1);

 private:
  const TReportDefinition& definition_;
  TReportDataSource& source_;
  // The source column of each item, per band; -1 for labels.
  std::vector<std::vector<int>> columns_;
  // Where each item is cut off, per band, from the band's left edge.
  std::vector<std::vector<double>> clipRights_;
  // The record the source stands on, -1 when unknown.
  std::int64_t position_ = -1;
  bool laidOut_ = false;
  TReportLayout layout_;
};

}  // namespace bidlark::app
