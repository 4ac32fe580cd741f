#pragma once
// Pixel-exact drawing shared by the controls: rectangles whose right and bottom edges are
// exclusive, lines that stop short of their end point, one-pixel 3-D frames, the dotted focus
// rectangle, and the embossed look of disabled text and pictures. Everything is filled in whole
// logical pixels, so it stays crisp at any device pixel ratio.

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QRect>
#include <QString>
#include <initializer_list>

class QPainter;

namespace qr {

// A rectangle as the drawing rules count it: right and bottom lie just outside it.
struct PixelRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  static PixelRect Of(const QRect& r) { return {r.x(), r.y(), r.x() + r.width(), r.y() + r.height()}; }
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  PixelRect Deflated(int dx, int dy) const { return {left + dx, top + dy, right - dx, bottom - dy}; }
  PixelRect Moved(int dx, int dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  QRect ToQRect() const { return QRect(left, top, right - left, bottom - top); }
  bool operator==(const PixelRect&) const = default;
};

// The desktop's colours that the controls take, read from a widget's palette.
enum class SysColor { ButtonFace, ButtonText, ButtonShadow, ButtonHighlight, Light3D, DarkShadow3D };
QColor SystemColor(const QPalette& palette, SysColor which);

// An axis-aligned line from `from` up to but not including `to`, `width` pixels thick: the extra
// pixels lie on both sides of it, the odd one before it (left of a vertical line, above a
// horizontal one).
void DrawLine(QPainter& painter, QPoint from, QPoint to, int width, const QColor& colour);
// One-pixel lines from point to point, each stopping short of its end point.
void DrawPolyline(QPainter& painter, std::initializer_list<QPoint> points, const QColor& colour);
void FrameRect(QPainter& painter, const PixelRect& r, const QColor& colour);
// Top and left in one colour, right and bottom in the other (they own the corners they share).
void Draw3dRect(QPainter& painter, const PixelRect& r, const QColor& topLeft, const QColor& bottomRight);
// Every other pixel of the rectangle's outline inverted, in a checkerboard fixed to the surface.
void DrawFocusRect(QPainter& painter, const PixelRect& r);

// Disabled look: the text once one pixel right and down in the highlight colour, then in place
// in the shadow colour.
void DrawEmbossedText(QPainter& painter, const QRect& box, int flags, const QString& text, const QPalette& palette);
// Disabled look of a picture drawn on white: every pixel that is not white is ink, drawn like
// embossed text.
void DrawEmbossedImage(QPainter& painter, QPoint at, const QImage& onWhite, const QPalette& palette);

}  // namespace qr
