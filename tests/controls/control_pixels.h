#pragma once
// Rendering a control into an image and reading its pixels.

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <ostream>

#include "controls/colors.h"

namespace qr::test {

// A colour none of the controls paints, so it shows the pixels a control leaves alone.
inline const QColor kBackdrop(1, 254, 3);

inline QImage Render(QWidget& widget, qreal ratio = 1) {
  QImage image((QSizeF(widget.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(kBackdrop);
  QPainter painter(&image);
  widget.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

inline QColor At(const QImage& image, int x, int y) { return QColor(image.pixel(x, y)); }
inline QColor Rgb(int r, int g, int b) { return QColor(r, g, b); }
inline QColor Of(COLORREF c) { return ToQColor(c); }
// A palette colour as a pixel holds it (8 bits a channel).
inline QColor PaletteColour(const QWidget& w, QPalette::ColorRole role) { return QColor(w.palette().color(role).rgb()); }

// The bounding box of the pixels that match.
template <typename Match>
QRect BoxOf(const QImage& image, Match match) {
  QRect box;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (match(At(image, x, y))) box |= QRect(x, y, 1, 1);
  return box;
}

inline bool IsDark(const QColor& c) { return c.red() < 96 && c.green() < 96 && c.blue() < 96; }

}  // namespace qr::test

// gtest prints colours as (r, g, b).
inline void PrintTo(const QColor& c, std::ostream* os) {
  *os << "(" << c.red() << ", " << c.green() << ", " << c.blue() << ")";
}
