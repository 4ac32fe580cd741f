#pragma once
// The progress bar: vertical colour bands stepping from a start colour to an end colour (in the
// three-colour mode through a middle colour), the part beyond the position in a background colour,
// and the percentage on top. It never erases its background and paints its bands off-screen,
// copying them in one piece, so frequent position changes do not flicker.

#include <QWidget>
#include <cstdint>

#include "controls/colors.h"

namespace qr {

class CBandedProgressBar : public QWidget {
  Q_OBJECT
 public:
  explicit CBandedProgressBar(QWidget* parent = nullptr);
  ~CBandedProgressBar() override;

  // Each returns what the bar held before (the range as lower in the low word, upper in the high
  // word). SetRange moves the position to the lower bound. Positions outside the range are kept
  // as they are; the paint decides what they show.
  int SetRange(int lower, int upper);
  int SetStep(int step);
  int SetPos(int pos);

  int Lower() const { return m_nLower; }
  int Upper() const { return m_nUpper; }
  int Step() const { return m_nStep; }
  int Pos() const { return m_nPos; }

  // Whether the position shows as bands: above the lower bound and not above the upper one.
  bool PositionShowsBands() const;
  // The width of the filled part, measured from the lower bound.
  int FillWidth() const;
  // The text the bar shows over its bands, such as "42%"; empty when it shows none.
  QString PercentText() const;

  // The owner sets these directly; a change shows at the next paint.
  COLORREF m_crStart = RGB(255, 0, 0);
  COLORREF m_crEnd = RGB(0, 0, 255);
  COLORREF m_crBack;
  COLORREF m_crText = RGB(255, 255, 255);
  uint32_t m_bShowPercent = 0;
  COLORREF m_crMiddle = RGB(0, 255, 0);
  uint32_t m_bThreeColors = 0;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void PaintBands(QPainter& painter, const QRect& rc) const;

  int m_nLower = 0;
  int m_nUpper = 100;
  int m_nStep = 10;
  int m_nPos = 0;
};

}  // namespace qr
