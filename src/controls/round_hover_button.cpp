#include "controls/round_hover_button.h"

#include <QEnterEvent>
#include <QPainter>
#include <algorithm>

namespace qr {
namespace {

// The longest caption the button reads from its text.
constexpr int kMaxCaption = 259;
// The caption is drawn in the default text colour of a button's drawing surface on its light face.
const QColor kCaptionColour(0, 0, 0);

}  // namespace

CRoundHoverButton::CRoundHoverButton(QWidget* parent) : QPushButton(parent) {
  setAutoDefault(false);
  setMouseTracking(true);
}

CRoundHoverButton::~CRoundHoverButton() = default;

std::array<QColor, CRoundHoverButton::kShades> CRoundHoverButton::ShadeTable(bool hot, bool emphasised) {
  // Divisors of the fading of red and green (a) and of blue (b).
  const int aDivisor = hot ? 4 : 3;
  const int bDivisor = hot ? (emphasised ? 3 : 5) : (emphasised ? 4 : 5);
  std::array<QColor, kShades> table;
  for (int i = 0; i < kShades; ++i) {
    const int a = i / aDivisor;
    const int b = i / bDivisor;
    table[i] = QColor(255 - a, 255 - a, 255 - b);
  }
  return table;
}

void CRoundHoverButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const PixelRect item = PixelRect::Of(rect());
  DrawOutline(painter, item);

  m_bFocused = hasFocus();
  m_bEmphasised = m_bFocused || isDown() || isDefault();

  const PixelRect inner = item.Deflated(kEdgeWidth, kEdgeHeight);
  PaintFace(painter, inner);
  if (m_bHot || m_bFocused) PaintEdge(painter, inner);
  DrawCaption(painter, inner);
}

// A one-pixel outline with corners cut on the diagonal (corner ellipses of 5 by 5 pixels), white
// inside; the pixels outside the corners keep what lies beneath the button.
void CRoundHoverButton::DrawOutline(QPainter& painter, const PixelRect& item) const {
  const int w = item.Width();
  const int h = item.Height();
  if (w < 5 || h < 5) {
    painter.fillRect(item.ToQRect(), Qt::white);
    FrameRect(painter, item, ToQColor(kOutlinePen.colour));
    return;
  }
  const int l = item.left, t = item.top, r = item.right - 1, b = item.bottom - 1;
  painter.fillRect(QRect(l + 2, t + 1, w - 4, h - 2), Qt::white);
  painter.fillRect(QRect(l + 1, t + 2, w - 2, h - 4), Qt::white);
  const QColor outline = ToQColor(kOutlinePen.colour);
  painter.fillRect(QRect(l + 2, t, w - 4, 1), outline);
  painter.fillRect(QRect(l + 2, b, w - 4, 1), outline);
  painter.fillRect(QRect(l, t + 2, 1, h - 4), outline);
  painter.fillRect(QRect(r, t + 2, 1, h - 4), outline);
  for (const QPoint corner : {QPoint(l + 1, t + 1), QPoint(r - 1, t + 1), QPoint(l + 1, b - 1), QPoint(r - 1, b - 1)})
    painter.fillRect(QRect(corner, QSize(1, 1)), outline);
}

void CRoundHoverButton::PaintFace(QPainter& painter, const PixelRect& inner) {
  const int h = inner.Height();
  // An inner height of 0 leaves no rows to shade (and the row index would divide by it).
  if (h <= 0) return;
  const auto table = ShadeTable(m_bHot, m_bEmphasised);
  // The rows run from the inner top to one row below the inner rectangle; the index counts from
  // the button's top, so rows near the bottom pass the table's end and take its last entry.
  for (int y = inner.top; y <= inner.bottom; ++y)
    painter.fillRect(QRect(inner.left, y, inner.Width(), 1), table[std::min(y * (kShades - 1) / h, kShades - 1)]);
}

void CRoundHoverButton::PaintEdge(QPainter& painter, const PixelRect& inner) {
  const bool focusLook = m_bFocused && !m_bHot;
  const EdgePens& pens = focusLook ? kFocusPens : kHotPens;
  const int l = inner.left, t = inner.top, r = inner.right, b = inner.bottom;
  DrawLine(painter, {l, b - 1}, {l, t + 1}, pens.left.width, ToQColor(pens.left.colour));
  DrawLine(painter, {r - 1, b - 1}, {r - 1, t}, pens.right.width, ToQColor(pens.right.colour));
  DrawLine(painter, {l - 1, t}, {r - 1, t}, pens.top.width, ToQColor(pens.top.colour));
  DrawLine(painter, {l, b}, {r - 1, b}, pens.bottom.width, ToQColor(pens.bottom.colour));
  if (focusLook) DrawFocusRect(painter, inner);
}

// Centred by the extent of the caption as stored, "&" included, while the drawn text hides the
// "&": a caption with a mnemonic sits slightly left of the exact centre.
void CRoundHoverButton::DrawCaption(QPainter& painter, const PixelRect& inner) const {
  const QString caption = text().left(kMaxCaption);
  painter.setFont(font());
  const QFontMetrics metrics(font());
  const int cx = metrics.horizontalAdvance(caption);
  const int cy = metrics.height();
  int x = (inner.left + inner.right) / 2 - cx / 2;
  int y = (inner.top + inner.bottom) / 2 - cy / 2;
  if (isDown()) {
    ++x;
    ++y;
  }
  const QRect box(x, y, cx, cy);
  const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextShowMnemonic;
  if (!isEnabled()) {
    DrawEmbossedText(painter, box, flags, caption, palette());
    return;
  }
  painter.setPen(kCaptionColour);
  painter.drawText(box, flags, caption);
}

// The hover time is 1 ms, so the button turns hot as soon as the mouse is over it. A disabled
// button takes no mouse input and so never turns hot.
void CRoundHoverButton::TrackHover() {
  if (m_bTracking || !isEnabled()) return;
  m_bTracking = 1;
  m_bHot = 1;
  update();
}

void CRoundHoverButton::enterEvent(QEnterEvent* event) {
  QPushButton::enterEvent(event);
  TrackHover();
}

void CRoundHoverButton::mouseMoveEvent(QMouseEvent* event) {
  if (rect().contains(event->position().toPoint())) TrackHover();
  QPushButton::mouseMoveEvent(event);
}

void CRoundHoverButton::leaveEvent(QEvent* event) {
  QPushButton::leaveEvent(event);
  m_bHot = 0;
  m_bTracking = 0;
  update();
}

}  // namespace qr
