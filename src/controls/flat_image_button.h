#pragma once
// A flat push button that paints an image, one colour of it transparent: the port lamp.

#include <QImage>
#include <QPushButton>
#include <cstdint>

#include "controls/colors.h"

namespace qr {

class CFlatImageButton : public QPushButton {
  Q_OBJECT
 public:
  explicit CFlatImageButton(QWidget* parent = nullptr);
  ~CFlatImageButton() override;

  // 0 done, 1 an image is not valid, 2 no mask can be made for it.
  uint32_t SetImages(const QImage& active, COLORREF activeTransparent, const QImage& idle = {},
                     COLORREF idleTransparent = 0);
  // The bitmaps by resource number (0: none for the idle one).
  uint32_t SetImagesFromResources(int active, COLORREF activeTransparent, int idle = 0, COLORREF idleTransparent = 0);

  // The image as it is painted (transparent pixels cleared); null when none was set.
  const QImage& ActiveImage() const { return m_active; }

  uint32_t m_bGrayImageWhenDisabled = 1;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage m_active;
  QImage m_idle;
};

}  // namespace qr
