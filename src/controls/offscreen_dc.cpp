/*
 * The constructor decides whether to buffer, and the destructor copies the buffer back, so the
 * target painter must outlive this object and still be active then.
 */
#include "controls/offscreen_dc.h"

#include <QPaintDevice>
#include <cmath>

namespace qr {
namespace {

bool IsVectorSurface(const QPaintDevice* device) {
  const int type = device->devType();
  return type == QInternal::Printer || type == QInternal::Picture;
}

}  // namespace

COffscreenDC::COffscreenDC(QPainter& target, const QRect& clipBox) : m_target(target), m_box(clipBox) {
  QPaintDevice* device = target.device();
  if (!device || IsVectorSurface(device) || m_box.isEmpty()) return;
  const qreal ratio = device->devicePixelRatio();
  // Rounded up so no edge is lost: 10 units at ratio 1.25 need 13 pixels.
  m_image = QImage(std::ceil(m_box.width() * ratio), std::ceil(m_box.height() * ratio),
                   QImage::Format_ARGB32_Premultiplied);
  if (m_image.isNull()) return;
  m_image.setDevicePixelRatio(ratio);
  // Whatever the paint leaves unpainted stays transparent, never memory that was not written.
  m_image.fill(Qt::transparent);
  m_painter.emplace(&m_image);
  m_painter->translate(-m_box.topLeft());
  m_offscreen = true;
}

COffscreenDC::~COffscreenDC() {
  if (!m_offscreen) return;
  m_painter->end();
  m_target.save();
  // Replaces the target's pixels, so transparent parts of the buffer overwrite too.
  m_target.setCompositionMode(QPainter::CompositionMode_Source);
  m_target.drawImage(m_box.topLeft(), m_image);
  m_target.restore();
}

}  // namespace qr
