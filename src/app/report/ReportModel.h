#pragma once
// The model of a banded report: page settings, bands and the items on them,
// all as plain data. A report definition is read by the renderer
// (ReportRenderer.h); the sales report is one such definition
// (SalesReport.h), a table of items rather than drawing code.
//
// Every length is in millimetres. Band positions are measured from the top
// left corner of the printable area (inside the margins), item positions from
// the top left corner of their band.

#include <QPageSize>
#include <QString>
#include <optional>
#include <vector>

namespace bidlark::app {

// A font as the report names it. The family is asked of the font system as
// given, so a family the machine lacks resolves to its configured substitute
// ("Arial" to a metric-compatible sans serif).
struct TReportFont {
  QString Family = "Arial";
  // Size in points (1/72 inch), or, when PointSize is 0, in pixels of a
  // 96-dpi screen as window definitions give it.
  double PointSize = 0;
  int PixelSize = 13;
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;

  bool operator==(const TReportFont&) const = default;
};

// Which sides of a band get a line.
struct TReportFrame {
  bool Left = false;
  bool Top = false;
  bool Right = false;
  bool Bottom = false;
  double WidthMm = 0.25;

  [[nodiscard]] bool Any() const { return Left || Top || Right || Bottom; }
  bool operator==(const TReportFrame&) const = default;
};

enum class TReportItemKind {
  Label,      // fixed text
  FieldText,  // the display text of a field of the current record
};

struct TReportItem {
  TReportItemKind Kind = TReportItemKind::Label;
  // The caption of a label, or the field name of a field text.
  QString Text;
  double LeftMm = 0;
  double TopMm = 0;
  // Width used when AutoSize is off; an auto-sized item is as wide as its
  // text.
  double WidthMm = 0;
  double HeightMm = 0;
  bool AutoSize = true;
  // The item's own font; the band's font when unset.
  std::optional<TReportFont> Font;
  // Background: white unless transparent.
  bool Transparent = false;
};

enum class TReportBandKind {
  Title,   // once, at the top of the first page
  Detail,  // once per record
};

struct TReportBand {
  TReportBandKind Kind = TReportBandKind::Detail;
  double HeightMm = 0;
  TReportFrame Frame;
  // The band's font; items that carry no font of their own use it.
  TReportFont Font;
  std::vector<TReportItem> Items;
};

struct TReportPageSettings {
  QPageSize::PageSizeId Paper = QPageSize::Letter;
  bool Landscape = false;
  double LeftMarginMm = 0;
  double TopMarginMm = 0;
  double RightMarginMm = 0;
  double BottomMarginMm = 0;

  // Paper size in millimetres, orientation applied.
  [[nodiscard]] double PaperWidthMm() const;
  [[nodiscard]] double PaperHeightMm() const;
  [[nodiscard]] double PrintableWidthMm() const { return PaperWidthMm() - LeftMarginMm - RightMarginMm; }
  [[nodiscard]] double PrintableHeightMm() const { return PaperHeightMm() - TopMarginMm - BottomMarginMm; }
};

struct TReportDefinition {
  // The report's name; also the title of its PDF documents.
  QString Name;
  QString Title;
  TReportPageSettings Page;
  TReportFont DefaultFont;
  // Print the bands that need no record (the title) when there are no
  // records; otherwise an empty source gives no page at all.
  bool PrintIfEmpty = true;
  // Bands in printing order; at most one title band.
  std::vector<TReportBand> Bands;
};

}  // namespace bidlark::app
