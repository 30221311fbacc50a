#include "app/report/ReportRenderer.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPen>
#include <algorithm>

#include "app/report/ReportDataSource.h"

namespace bidlark::app {

namespace {

constexpr double kMmPerInch = 25.4;
constexpr double kPointsPerInch = 72.0;
// Window definitions give pixel sizes of a 96-dpi screen.
constexpr double kDefinitionDpi = 96.0;
constexpr double kFitToleranceMm = 1e-6;

QSizeF paperSizeMm(const TReportPageSettings& page) {
  const QSizeF size = QPageSize(page.Paper).size(QPageSize::Millimeter);
  return page.Landscape ? size.transposed() : size;
}

const TReportFont& itemFont(const TReportBand& band, const TReportItem& item) {
  return item.Font ? *item.Font : band.Font;
}

// For each item of a band, where its text is cut off: the left edge of the
// nearest item that starts to its right on an overlapping line, else the
// inside of the band's frame.
std::vector<double> clipRights(const TReportBand& band, double bandWidth) {
  std::vector<double> rights;
  const double edge = bandWidth - (band.Frame.Right ? band.Frame.WidthMm : 0);
  for (const TReportItem& item : band.Items) {
    double right = edge;
    for (const TReportItem& other : band.Items) {
      const bool sameLine =
          other.TopMm < item.TopMm + item.HeightMm && item.TopMm < other.TopMm + other.HeightMm;
      if (sameLine && other.LeftMm > item.LeftMm) right = std::min(right, other.LeftMm);
    }
    rights.push_back(right);
  }
  return rights;
}

}  // namespace

double TReportPageSettings::PaperWidthMm() const {
  return paperSizeMm(*this).width();
}

double TReportPageSettings::PaperHeightMm() const {
  return paperSizeMm(*this).height();
}

std::span<const TPlacedBand> TReportLayout::PageBands(int page) const {
  if (page < 0 || page >= PageCount()) return {};
  const std::size_t begin = pageStarts_[static_cast<std::size_t>(page)];
  const std::size_t end =
      page + 1 < PageCount() ? pageStarts_[static_cast<std::size_t>(page) + 1] : bands_.size();
  return std::span<const TPlacedBand>(bands_).subspan(begin, end - begin);
}

TReportLayout PaginateReport(const TReportDefinition& definition, std::int64_t recordCount) {
  TReportLayout layout;
  layout.recordCount_ = recordCount;
  if (recordCount <= 0 && !definition.PrintIfEmpty) return layout;

  const double pageHeight = definition.Page.PrintableHeightMm();
  double y = 0;
  const auto place = [&](int band, std::int64_t record) {
    const double height = definition.Bands[static_cast<std::size_t>(band)].HeightMm;
    // A band that fits to the rounding of the sum of the heights above it
    // stays; one that does not goes to a new page unless it would be the
    // first there.
    if (layout.pageStarts_.empty() || (y > 0 && y + height > pageHeight + kFitToleranceMm)) {
      layout.pageStarts_.push_back(layout.bands_.size());
      y = 0;
    }
    layout.bands_.push_back({band, record, y});
    y += height;
  };

  std::vector<int> details;
  for (std::size_t b = 0; b < definition.Bands.size(); ++b) {
    if (definition.Bands[b].Kind == TReportBandKind::Title)
      place(static_cast<int>(b), -1);
    else
      details.push_back(static_cast<int>(b));
  }
  if (!details.empty())
    layout.bands_.reserve(layout.bands_.size() + static_cast<std::size_t>(recordCount) * details.size());
  for (std::int64_t r = 0; r < recordCount; ++r)
    for (const int band : details) place(band, r);
  // An empty report without a title still has its one (blank) page.
  if (layout.pageStarts_.empty()) layout.pageStarts_.push_back(0);
  return layout;
}

QFont ResolveReportFont(const TReportFont& font) {
  QFont f(font.Family);
  f.setPointSizeF(font.PointSize > 0 ? font.PointSize : font.PixelSize * kPointsPerInch / kDefinitionDpi);
  f.setBold(font.Bold);
  f.setItalic(font.Italic);
  f.setUnderline(font.Underline);
  return f;
}

TReportRenderer::TReportRenderer(const TReportDefinition& definition, TReportDataSource& source)
    : definition_(definition), source_(source) {
  for (const TReportBand& band : definition.Bands) {
    std::vector<int>& columns = columns_.emplace_back();
    for (const TReportItem& item : band.Items) {
      int column = -1;
      if (item.Kind == TReportItemKind::FieldText) {
        column = source.FieldIndex(item.Text);
        if (column < 0)
          throw EReportError(
              QString("%1: Field '%2' not found").arg(definition.Name, item.Text).toStdString());
      }
      columns.push_back(column);
    }
    clipRights_.push_back(clipRights(band, definition.Page.PrintableWidthMm()));
  }
  source_.BeginReport();
}

TReportRenderer::~TReportRenderer() {
  source_.EndReport();
}

const TReportLayout& TReportRenderer::Layout() {
  if (!laidOut_) {
    layout_ = PaginateReport(definition_, source_.RecordCount());
    position_ = -1;  // counting may have moved the source
    laidOut_ = true;
  }
  return layout_;
}

TPageContent TReportRenderer::ComposePage(int page) {
  TPageContent content;
  const TReportPageSettings& settings = definition_.Page;
  const double bandWidth = settings.PrintableWidthMm();
  for (const TPlacedBand& placed : Layout().PageBands(page)) {
    const TReportBand& band = definition_.Bands[static_cast<std::size_t>(placed.Band)];
    const double left = settings.LeftMarginMm;
    const double top = settings.TopMarginMm + placed.TopMm;
    if (placed.Record >= 0 && placed.Record != position_) {
      // Records follow each other from band to band and from page to page,
      // so a source without positioned access is walked only once through a
      // whole run.
      const bool found =
          position_ >= 0 && placed.Record == position_ + 1 ? source_.Next() : source_.MoveTo(placed.Record);
      position_ = found ? placed.Record : -1;
      if (!found)
        throw EReportError(
            QString("%1: record %2 is missing").arg(definition_.Name).arg(placed.Record + 1).toStdString());
    }
    if (band.Frame.Any()) content.Frames.push_back({QRectF(left, top, bandWidth, band.HeightMm), band.Frame});
    const std::vector<int>& columns = columns_[static_cast<std::size_t>(placed.Band)];
    for (std::size_t i = 0; i < band.Items.size(); ++i) {
      const TReportItem& item = band.Items[i];
      TPlacedText text;
      text.Text = item.Kind == TReportItemKind::Label
                      ? item.Text
                      : (placed.Record >= 0 ? source_.FieldText(columns[i]) : QString());
      text.LeftMm = left + item.LeftMm;
      text.TopMm = top + item.TopMm;
      text.WidthMm = item.WidthMm;
      text.HeightMm = item.HeightMm;
      text.AutoSize = item.AutoSize;
      text.Transparent = item.Transparent;
      text.Font = itemFont(band, item);
      text.Band = placed.Band;
      text.Item = static_cast<int>(i);
      text.ClipRightMm = left + clipRights_[static_cast<std::size_t>(placed.Band)][i];
      content.Texts.push_back(std::move(text));
    }
  }
  return content;
}

void TReportRenderer::DrawPage(QPainter& painter, int page) {
  DrawContent(painter, ComposePage(page));
}

void TReportRenderer::DrawContent(QPainter& painter, const TPageContent& content) {
  QPaintDevice* device = painter.device();
  const double kx = device->logicalDpiX() / kMmPerInch;
  const double ky = device->logicalDpiY() / kMmPerInch;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::TextAntialiasing, true);

  // Texts first, the frames last, so that no text background hides a
  // band's edge. A page uses a handful of fonts: each is resolved and
  // measured once.
  struct TResolved {
    TReportFont Font;
    QFont Resolved;
    QFontMetricsF Metrics;
  };
  std::vector<TResolved> fonts;
  std::vector<QRectF> drawn;
  drawn.reserve(content.Texts.size());
  painter.setPen(Qt::black);
  std::size_t active = 0;
  for (const TPlacedText& text : content.Texts) {
    if (text.Text.isEmpty() && text.AutoSize) continue;
    if (fonts.empty() || !(fonts[active].Font == text.Font)) {
      active = static_cast<std::size_t>(
          std::find_if(fonts.begin(), fonts.end(), [&](const TResolved& r) { return r.Font == text.Font; }) -
          fonts.begin());
      if (active == fonts.size()) {
        const QFont resolved = ResolveReportFont(text.Font);
        fonts.push_back({text.Font, resolved, QFontMetricsF(resolved, device)});
      }
      painter.setFont(fonts[active].Resolved);
    }
    const QFontMetricsF& metrics = fonts[active].Metrics;
    const double x = text.LeftMm * kx;
    const double y = text.TopMm * ky;
    const double room = std::max(text.ClipRightMm * kx - x, 0.0);
    // Most texts are far shorter than their room: an upper bound of their
    // width spares measuring them.
    const double bound = static_cast<double>(text.Text.size()) * metrics.maxWidth();
    const double natural = !text.AutoSize  ? text.WidthMm * kx
                           : bound <= room ? bound
                                           : metrics.horizontalAdvance(text.Text);
    const bool cut = natural > room || !text.AutoSize;
    const QRectF box(x, y, std::min(natural, room), text.HeightMm * ky);
    // The background only shows where it covers an earlier text (the page
    // and the bands are white), so only there is it painted.
    if (!text.Transparent && std::any_of(drawn.begin(), drawn.end(),
                                         [&](const QRectF& earlier) { return earlier.intersects(box); }))
      painter.fillRect(box, Qt::white);
    drawn.push_back(box);
    if (cut) painter.setClipRect(QRectF(x, y, box.width(), std::max(box.height(), metrics.height())));
    painter.drawText(QPointF(x, y + metrics.ascent()), text.Text);
    if (cut) painter.setClipping(false);
  }

  for (const TPlacedFrame& placed : content.Frames) {
    const TReportFrame& frame = placed.Frame;
    QPen pen(Qt::black);
    pen.setWidthF(frame.WidthMm * kx);
    pen.setCapStyle(Qt::SquareCap);
    painter.setPen(pen);
    // The line lies inside the band, its outer edge on the band's edge.
    const double inset = frame.WidthMm / 2;
    const QRectF r = placed.RectMm.adjusted(inset, inset, -inset, -inset);
    const QPointF topLeft(r.left() * kx, r.top() * ky);
    const QPointF topRight(r.right() * kx, r.top() * ky);
    const QPointF bottomLeft(r.left() * kx, r.bottom() * ky);
    const QPointF bottomRight(r.right() * kx, r.bottom() * ky);
    if (frame.Top && frame.Bottom && frame.Left && frame.Right) {
      painter.setBrush(Qt::NoBrush);
      painter.drawRect(QRectF(topLeft, bottomRight));
      continue;
    }
    if (frame.Top) painter.drawLine(topLeft, topRight);
    if (frame.Bottom) painter.drawLine(bottomLeft, bottomRight);
    if (frame.Left) painter.drawLine(topLeft, bottomLeft);
    if (frame.Right) painter.drawLine(topRight, bottomRight);
  }
  painter.restore();
}

void TReportRenderer::DrawPages(QPagedPaintDevice& device, QPainter& painter, int fromPage, int toPage) {
  const int last = toPage < 0 ? PageCount() - 1 : std::min(toPage, PageCount() - 1);
  for (int page = std::max(fromPage, 0); page <= last; ++page) {
    if (page > std::max(fromPage, 0) && !device.newPage())
      throw EReportError(
          QString("%1: cannot start page %2").arg(definition_.Name).arg(page + 1).toStdString());
    DrawPage(painter, page);
  }
}

}  // namespace bidlark::app
