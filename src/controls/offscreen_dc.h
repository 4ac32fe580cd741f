#pragma once
// An off-screen drawing surface for one paint: drawing goes into an image of the target's clip box,
// in the target's coordinates and at its device pixel ratio, and the image is copied onto the
// target in one piece when the surface is destroyed. On a vector target (a printer or a picture),
// where a copy of pixels would lose resolution, it draws on the target itself.

#include <QImage>
#include <QPainter>
#include <QRect>
#include <optional>

namespace qr {

class COffscreenDC {
 public:
  COffscreenDC(QPainter& target, const QRect& clipBox);
  ~COffscreenDC();
  COffscreenDC(const COffscreenDC&) = delete;
  COffscreenDC& operator=(const COffscreenDC&) = delete;

  QPainter& Painter() { return m_offscreen ? *m_painter : m_target; }
  bool IsOffscreen() const { return m_offscreen; }

 private:
  QPainter& m_target;
  QRect m_box;
  QImage m_image;
  std::optional<QPainter> m_painter;
  bool m_offscreen = false;
};

}  // namespace qr
