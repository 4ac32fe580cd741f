#include "controls/flat_image_button.h"

#include <QPainter>

#include "controls/resource_bitmaps.h"

namespace qr {
namespace {

QImage WithTransparentColour(const QImage& image, COLORREF transparent) {
  QImage out = image.convertToFormat(QImage::Format_ARGB32);
  const QRgb key = ToQColor(transparent).rgb();
  for (int y = 0; y < out.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x)
      if ((row[x] | 0xFF000000u) == key) row[x] = 0;
  }
  return out;
}

}  // namespace

CFlatImageButton::CFlatImageButton(QWidget* parent) : QPushButton(parent) { setAutoDefault(false); }

CFlatImageButton::~CFlatImageButton() = default;

uint32_t CFlatImageButton::SetImages(const QImage& active, COLORREF activeTransparent, const QImage& idle,
                                     COLORREF idleTransparent) {
  if (active.isNull()) return 1;
  m_active = WithTransparentColour(active, activeTransparent);
  m_idle = idle.isNull() ? QImage() : WithTransparentColour(idle, idleTransparent);
  update();
  return 0;
}

uint32_t CFlatImageButton::SetImagesFromResources(int active, COLORREF activeTransparent, int idle,
                                                  COLORREF idleTransparent) {
  return SetImages(LoadBitmapResource(active), activeTransparent, idle ? LoadBitmapResource(idle) : QImage(),
                   idleTransparent);
}

void CFlatImageButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().button());
  if (m_active.isNull()) return;
  const QPoint at((width() - m_active.width()) / 2, (height() - m_active.height()) / 2);
  painter.drawImage(at, m_active);
}

}  // namespace qr
