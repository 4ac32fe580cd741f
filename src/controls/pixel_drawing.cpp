/*
 * Draws lines, frames, focus rectangles and embossed text and images. Lines and frames are filled
 * as whole-pixel rectangles, so pen and antialiasing settings do not affect them. A rectangle's
 * right and bottom lie one past its last pixel, and a line stops one short of its end point;
 * callers compute their corners by these two rules.
 */
#include "controls/pixel_drawing.h"

#include <QPainter>
#include <algorithm>

namespace qr {

QColor SystemColor(const QPalette& palette, SysColor which) {
  switch (which) {
    case SysColor::ButtonFace: return palette.color(QPalette::Button);
    case SysColor::ButtonText: return palette.color(QPalette::ButtonText);
    case SysColor::ButtonShadow: return palette.color(QPalette::Dark);
    case SysColor::ButtonHighlight: return palette.color(QPalette::Light);
    case SysColor::Light3D: return palette.color(QPalette::Midlight);
    case SysColor::DarkShadow3D: return palette.color(QPalette::Shadow);
  }
  return palette.color(QPalette::Button);
}

// The start pixel is drawn and the end pixel is not, in either direction: from x 2 to 6 fills 2 to
// 5, from 6 to 2 fills 3 to 6. Slanted lines and lines of no length draw nothing.
void DrawLine(QPainter& painter, QPoint from, QPoint to, int width, const QColor& colour) {
  const int before = width / 2;
  if (from.y() == to.y() && from.x() != to.x()) {
    const int first = from.x() < to.x() ? from.x() : to.x() + 1;
    const int last = from.x() < to.x() ? to.x() - 1 : from.x();
    painter.fillRect(QRect(first, from.y() - before, last - first + 1, width), colour);
  } else if (from.x() == to.x() && from.y() != to.y()) {
    const int first = from.y() < to.y() ? from.y() : to.y() + 1;
    const int last = from.y() < to.y() ? to.y() - 1 : from.y();
    painter.fillRect(QRect(from.x() - before, first, width, last - first + 1), colour);
  }
}

void DrawPolyline(QPainter& painter, std::initializer_list<QPoint> points, const QColor& colour) {
  const QPoint* previous = nullptr;
  for (const QPoint& point : points) {
    if (previous) DrawLine(painter, *previous, point, 1, colour);
    previous = &point;
  }
}

void FrameRect(QPainter& painter, const PixelRect& r, const QColor& colour) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  painter.fillRect(QRect(r.left, r.top, r.Width(), 1), colour);
  painter.fillRect(QRect(r.left, r.bottom - 1, r.Width(), 1), colour);
  painter.fillRect(QRect(r.left, r.top, 1, r.Height()), colour);
  painter.fillRect(QRect(r.right - 1, r.top, 1, r.Height()), colour);
}

void Draw3dRect(QPainter& painter, const PixelRect& r, const QColor& topLeft, const QColor& bottomRight) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  // The light lines stop one pixel short, leaving the top right and bottom left corners to the
  // second colour.
  painter.fillRect(QRect(r.left, r.top, r.Width() - 1, 1), topLeft);
  painter.fillRect(QRect(r.left, r.top, 1, r.Height() - 1), topLeft);
  painter.fillRect(QRect(r.right - 1, r.top, 1, r.Height()), bottomRight);
  painter.fillRect(QRect(r.left, r.bottom - 1, r.Width(), 1), bottomRight);
}

namespace {

void InvertIfOnDot(QPainter& painter, int x, int y) {
  if ((x + y) % 2 == 0) painter.fillRect(QRect(x, y, 1, 1), Qt::white);
}

}  // namespace

void DrawFocusRect(QPainter& painter, const PixelRect& r) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  painter.save();
  // This mode inverts what is already there and ignores the fill colour, so drawing the same
  // rectangle twice restores the picture.
  painter.setCompositionMode(QPainter::RasterOp_NotDestination);
  for (int x = r.left; x < r.right; ++x) {
    InvertIfOnDot(painter, x, r.top);
    // In a rectangle one pixel high both edges are the same row, and inverting it twice would
    // erase the dots. The check on the columns below does the same for width.
    if (r.bottom - 1 > r.top) InvertIfOnDot(painter, x, r.bottom - 1);
  }
  // The corner rows are left out because the first loop has already inverted them.
  for (int y = r.top + 1; y < r.bottom - 1; ++y) {
    InvertIfOnDot(painter, r.left, y);
    if (r.right - 1 > r.left) InvertIfOnDot(painter, r.right - 1, y);
  }
  painter.restore();
}

void DrawEmbossedText(QPainter& painter, const QRect& box, int flags, const QString& text, const QPalette& palette) {
  painter.save();
  // The highlight goes first, one pixel down and right, so the shadow-coloured text covers it
  // except along its lower right edges.
  painter.setPen(SystemColor(palette, SysColor::ButtonHighlight));
  painter.drawText(box.translated(1, 1), flags, text);
  painter.setPen(SystemColor(palette, SysColor::ButtonShadow));
  painter.drawText(box, flags, text);
  painter.restore();
}

namespace {

// The picture's ink (every pixel that is not white) in one colour, the rest transparent.
QImage InkOf(const QImage& onWhite, const QColor& colour) {
  const QImage source = onWhite.convertToFormat(QImage::Format_RGB32);
  QImage ink(source.size(), QImage::Format_ARGB32_Premultiplied);
  ink.fill(Qt::transparent);
  // Full alpha is forced, so the ink is opaque whatever alpha the colour has.
  const QRgb inkPixel = colour.rgb() | 0xFF000000u;
  for (int y = 0; y < source.height(); ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(y));
    auto* out = reinterpret_cast<QRgb*>(ink.scanLine(y));
    for (int x = 0; x < source.width(); ++x)
      if ((in[x] & 0xFFFFFFu) != 0xFFFFFFu) out[x] = inkPixel;
  }
  return ink;
}

}  // namespace

void DrawEmbossedImage(QPainter& painter, QPoint at, const QImage& onWhite, const QPalette& palette) {
  painter.drawImage(at + QPoint(1, 1), InkOf(onWhite, SystemColor(palette, SysColor::ButtonHighlight)));
  painter.drawImage(at, InkOf(onWhite, SystemColor(palette, SysColor::ButtonShadow)));
}

}  // namespace qr
