#pragma once
// The progress bar: vertical colour bands from a start to an end colour, the percentage on top.

#include <QWidget>
#include <cstdint>

#include "controls/colors.h"

namespace qr {

class CBandedProgressBar : public QWidget {
  Q_OBJECT
 public:
  explicit CBandedProgressBar(QWidget* parent = nullptr);
  ~CBandedProgressBar() override;

  // Each returns what the bar held before (the range as lower in the low word, upper in the high word).
  int SetRange(int lower, int upper);
  int SetStep(int step);
  int SetPos(int pos);

  int Lower() const { return m_nLower; }
  int Upper() const { return m_nUpper; }
  int Pos() const { return m_nPos; }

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
  int m_nLower = 0;
  int m_nUpper = 100;
  int m_nStep = 10;
  int m_nPos = 0;
};

}  // namespace qr
