#include "controls/banded_progress_bar.h"

#include <QPainter>

namespace qr {

CBandedProgressBar::CBandedProgressBar(QWidget* parent)
    : QWidget(parent), m_crBack(FromQColor(palette().button().color())) {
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

void CBandedProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ToQColor(m_crBack));
  if (m_nPos <= m_nLower || m_nPos > m_nUpper || m_nUpper == m_nLower) return;
  const int fill = static_cast<int>(double(m_nPos - m_nLower) / (m_nUpper - m_nLower) * width());
  painter.fillRect(QRect(0, 0, fill, height()), ToQColor(m_crStart));
  if (m_bShowPercent) {
    painter.setPen(ToQColor(m_crText));
    const int percent = static_cast<int>(double(m_nPos - m_nLower) / (m_nUpper - m_nLower) * 100);
    painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("%1%").arg(percent));
  }
}

}  // namespace qr
