#include "controls/banded_progress_bar.h"

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "controls/offscreen_dc.h"
#include "controls/pixel_drawing.h"

namespace qr {
namespace {

// Bands from one colour towards another: one band per step of the channel that changes most.
struct ColourRamp {
  COLORREF from = 0;
  float dRed = 0, dGreen = 0, dBlue = 0;
  int steps = 0;  // 0 when both colours are equal

  static ColourRamp Between(COLORREF from, COLORREF to) {
    const int red = GetRValue(to) - GetRValue(from);
    const int green = GetGValue(to) - GetGValue(from);
    const int blue = GetBValue(to) - GetBValue(from);
    ColourRamp ramp;
    ramp.from = from;
    ramp.steps = std::max({std::abs(red), std::abs(green), std::abs(blue)});
    if (ramp.steps > 0) {
      const float n = static_cast<float>(ramp.steps);
      ramp.dRed = static_cast<float>(red) / n;
      ramp.dGreen = static_cast<float>(green) / n;
      ramp.dBlue = static_cast<float>(blue) / n;
    }
    return ramp;
  }

  QColor BandColour(int i) const {
    return QColor(Channel(GetRValue(from), dRed, i), Channel(GetGValue(from), dGreen, i),
                  Channel(GetBValue(from), dBlue, i));
  }

 private:
  static int Channel(int start, float delta, int i) {
    return std::clamp(static_cast<int>(static_cast<float>(start) + static_cast<float>(i) * delta), 0, 255);
  }
};

// Paints bands from left to right; the first band that starts beyond the filled part is painted
// too, then the background covers the bar from that band's left edge on, and painting stops.
class BandPainter {
 public:
  BandPainter(QPainter& painter, const QRect& rc, int fillWidth, const QColor& back)
      : m_painter(painter), m_rc(rc), m_fillWidth(fillWidth), m_back(back) {}

  // `count` bands of `width` from x = origin in the ramp's colours. The last one ends at
  // `lastRight` when given, so rounding of the band width can never leave a column unpainted.
  // Returns false once the painting has stopped.
  bool Paint(const ColourRamp& ramp, float origin, float width, int count, std::optional<int> lastRight) {
    for (int i = 0; i < count; ++i) {
      const int left = Edge(origin, width, i);
      const int right = (i == count - 1 && lastRight) ? *lastRight : Edge(origin, width, i + 1);
      m_painter.fillRect(QRect(left, 0, right - left, m_rc.height() + 1), ramp.BandColour(i));
      if (left > m_fillWidth) {
        m_painter.fillRect(QRect(left, 0, m_rc.width() - left, m_rc.height()), m_back);
        return false;
      }
    }
    return true;
  }

 private:
  static int Edge(float origin, float width, int i) {
    return static_cast<int>(origin + static_cast<float>(i) * width);
  }

  QPainter& m_painter;
  QRect m_rc;
  int m_fillWidth;
  QColor m_back;
};

// A whole number from a floating-point value, held within the range of int.
int Saturated(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<int>(std::clamp(value, static_cast<double>(std::numeric_limits<int>::min()),
                                     static_cast<double>(std::numeric_limits<int>::max())));
}

// The face the bar's bands are painted on. The percentage's colour is chosen for a light face; a
// dark desktop theme's button face (dark grey) would leave it barely readable, so the bar keeps a
// light face of its own there.
QColor BarFace(const QPalette& palette) {
  const QColor face = SystemColor(palette, SysColor::ButtonFace);
  return face.lightness() >= 128 ? face : QColor(240, 240, 240);
}

}  // namespace

CBandedProgressBar::CBandedProgressBar(QWidget* parent)
    : QWidget(parent), m_crBack(FromQColor(BarFace(palette()))) {
  // Every paint covers the whole bar, so nothing is erased beneath it.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

CBandedProgressBar::~CBandedProgressBar() = default;

int CBandedProgressBar::SetRange(int lower, int upper) {
  const int before = (m_nLower & 0xFFFF) | (m_nUpper & 0xFFFF) << 16;
  m_nUpper = upper;
  m_nLower = lower;
  m_nPos = lower;
  update();
  return before;
}

int CBandedProgressBar::SetStep(int step) {
  const int before = m_nStep;
  m_nStep = step;
  return before;
}

int CBandedProgressBar::SetPos(int pos) {
  const int before = m_nPos;
  m_nPos = pos;
  update();
  return before;
}

bool CBandedProgressBar::PositionShowsBands() const { return m_nLower < m_nPos && m_nPos <= m_nUpper; }

int CBandedProgressBar::FillWidth() const {
  if (!PositionShowsBands()) return 0;
  const double done = static_cast<double>(m_nPos) - m_nLower;
  const double range = static_cast<double>(m_nUpper) - m_nLower;
  return static_cast<int>(done / range * width());
}

// The percentage is position × 100 / upper, also when the lower bound is not 0. An upper bound
// of 0 gives no percentage at all (the division would be by zero).
QString CBandedProgressBar::PercentText() const {
  if (!m_bShowPercent || !PositionShowsBands() || m_nUpper == 0) return {};
  const int percent = Saturated(static_cast<double>(m_nPos) * 100.0 / m_nUpper);
  return QString::asprintf("%d%%", percent);
}

void CBandedProgressBar::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const QRect rc = rect();
  if (!PositionShowsBands()) {
    painter.fillRect(rc, SystemColor(palette(), SysColor::ButtonFace));
    return;
  }
  {
    COffscreenDC offscreen(painter, event->rect());
    PaintBands(offscreen.Painter(), rc);
  }
  const QString percent = PercentText();
  if (percent.isEmpty()) return;
  painter.setFont(font());
  painter.setPen(ToQColor(m_crText));
  painter.drawText(rc, Qt::AlignCenter | Qt::TextSingleLine, percent);
}

void CBandedProgressBar::PaintBands(QPainter& painter, const QRect& rc) const {
  BandPainter bands(painter, rc, FillWidth(), ToQColor(m_crBack));
  const int right = rc.width();
  if (!m_bThreeColors) {
    const ColourRamp ramp = ColourRamp::Between(m_crStart, m_crEnd);
    // Equal colours make no bands: the bar is a plain button-face rectangle.
    if (ramp.steps == 0) {
      painter.fillRect(rc, SystemColor(palette(), SysColor::ButtonFace));
      return;
    }
    bands.Paint(ramp, 0, static_cast<float>(right) / ramp.steps, ramp.steps, right);
    return;
  }
  // Two halves that meet at the half width. A half whose two colours are equal is one band of
  // that colour.
  const float half = static_cast<float>(right + 1) * 0.5f;
  const ColourRamp first = ColourRamp::Between(m_crStart, m_crMiddle);
  const int firstCount = std::max(first.steps, 1);
  if (!bands.Paint(first, 0, half / firstCount, firstCount, static_cast<int>(half))) return;
  const ColourRamp second = ColourRamp::Between(m_crMiddle, m_crEnd);
  if (second.steps == 0) {
    bands.Paint(second, half, static_cast<float>(right) - half, 1, right);
    return;
  }
  // One band more than the steps; the extra one, in the end colour, starts past the bar's end.
  bands.Paint(second, half, half / second.steps, second.steps + 1, std::nullopt);
}

}  // namespace qr
