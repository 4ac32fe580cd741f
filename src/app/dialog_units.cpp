/*
 * Turns dialog units into pixels for one font: the constructor measures a base character size, and
 * the other methods scale by a quarter of its width or an eighth of its height, rounding to the
 * nearest pixel.
 */
#include "app/dialog_units.h"

#include <QFontMetrics>

namespace qr {
namespace {

int MulDiv(int value, int numerator, int denominator) {
  return static_cast<int>((static_cast<long long>(value) * numerator + denominator / 2) / denominator);
}

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // The mean letter width, rounded: 364 pixels give 364 / 26 = 14, then (14 + 1) / 2 = 7.
  m_base = QSize((letters / 26 + 1) / 2, metrics.height());
}

int DialogUnits::X(int units) const { return MulDiv(units, m_base.width(), 4); }

int DialogUnits::Y(int units) const { return MulDiv(units, m_base.height(), 8); }

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
  // Sizes are differences of converted edges, so adjoining controls meet exactly. With base width
  // 7, x 2 and width 1 give 5 - 4 = 1 pixel, where X(1) alone is 2.
  return QRect(X(x), Y(y), X(x + width) - X(x), Y(y + height) - Y(y));
}

}  // namespace qr
