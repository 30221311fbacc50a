/*
 * Paints the icons with QPainter onto transparent pixmaps, so no image files are loaded. The
 * program icon is one drawing repeated at five sizes. The edit icons are fixed 16 by 16 line
 * drawings that start from the same white pen, and the two that clear something end with a light
 * red cross.
 */
#include "app/Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace bidlark::app {

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 32, 48, 64, 128}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Coordinates are on a 64 by 64 grid: at size 16, s is 0.25, so the 60-unit square is 15
    // pixels wide and the 40-unit font 10 pixels.
    const double s = size / 64.0;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 128));
    p.drawRoundedRect(QRectF(2 * s, 2 * s, 60 * s, 60 * s), 10 * s, 10 * s);
    p.setBrush(QColor(255, 200, 40));
    p.drawEllipse(QRectF(34 * s, 10 * s, 20 * s, 20 * s));
    QFont font("Liberation Sans");
    font.setBold(true);
    font.setPixelSize(static_cast<int>(40 * s));
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(6 * s, 16 * s, 40 * s, 44 * s), Qt::AlignCenter, "B");
    icon.addPixmap(pixmap);
  }
  return icon;
}

QIcon EditIcon(TEditIcon kind) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // No brush is set yet, so shapes are bare outlines until a case sets one.
  p.setPen(QPen(Qt::white, 1.3));
  switch (kind) {
    case TEditIcon::Cut:
      p.drawEllipse(QRectF(2, 10, 4, 4));
      p.drawEllipse(QRectF(10, 10, 4, 4));
      p.drawLine(QPointF(5, 10), QPointF(11, 2));
      p.drawLine(QPointF(11, 10), QPointF(5, 2));
      break;
    case TEditIcon::Copy:
      p.drawRect(QRectF(2.5, 2.5, 7, 9));
      // The navy fill makes the front sheet cover the part of the back sheet it overlaps.
      p.setBrush(QColor(0, 0, 128));
      p.drawRect(QRectF(6.5, 5.5, 7, 9));
      break;
    case TEditIcon::Paste:
      p.drawRect(QRectF(3.5, 3.5, 9, 11));
      p.setBrush(Qt::white);
      p.drawRect(QRectF(6, 2, 4, 3));
      p.drawLine(QPointF(5.5, 8), QPointF(10.5, 8));
      p.drawLine(QPointF(5.5, 11), QPointF(10.5, 11));
      break;
    // The braces keep the path local; without them the next case label would jump past its
    // initialisation, which C++ rejects.
    case TEditIcon::ClearSorting: {
      p.drawLine(QPointF(4, 2), QPointF(4, 13));
      QPainterPath arrow;
      arrow.moveTo(1, 10);
      arrow.lineTo(4, 14);
      arrow.lineTo(7, 10);
      p.drawPath(arrow);
      p.setPen(QPen(QColor(255, 120, 120), 1.8));
      p.drawLine(QPointF(9, 5), QPointF(14, 10));
      p.drawLine(QPointF(14, 5), QPointF(9, 10));
      break;
    }
    case TEditIcon::ClearFilters: {
      QPainterPath funnel;
      funnel.moveTo(1.5, 2.5);
      funnel.lineTo(10.5, 2.5);
      funnel.lineTo(7, 7.5);
      funnel.lineTo(7, 13);
      funnel.lineTo(5, 11.5);
      funnel.lineTo(5, 7.5);
      // Joins (5, 7.5) back to (1.5, 2.5), the funnel's left slope.
      funnel.closeSubpath();
      p.drawPath(funnel);
      p.setPen(QPen(QColor(255, 120, 120), 1.8));
      p.drawLine(QPointF(10, 8), QPointF(14.5, 12.5));
      p.drawLine(QPointF(14.5, 8), QPointF(10, 12.5));
      break;
    }
  }
  return QIcon(pixmap);
}

}  // namespace bidlark::app
