#pragma once
// Dialog units, as the window's layouts are given: a quarter of the dialog font's average
// character width across, an eighth of its height down.

#include <QFont>
#include <QRect>
#include <QSize>

namespace qr {

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);

  // The font's base units: average width of A-Z a-z (rounded as the layouts expect) and height.
  QSize Base() const { return m_base; }
  int X(int units) const;
  int Y(int units) const;
  QRect Rect(int x, int y, int width, int height) const;

 private:
  QSize m_base;
};

}  // namespace qr
