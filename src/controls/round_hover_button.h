#pragma once
// The main window's push buttons: a rounded black outline, a face shaded from white at the top to a
// pale grey-blue at the bottom, an orange edge while the mouse is over the button, a blue edge and a
// dotted focus rectangle while it has the keyboard focus, and a centred caption that moves by one
// pixel while pressed. Every look follows from the button's state; there are no options.

#include <QPushButton>
#include <array>
#include <cstdint>

#include "controls/colors.h"
#include "controls/pixel_drawing.h"

namespace qr {

class CRoundHoverButton : public QPushButton {
  Q_OBJECT
 public:
  explicit CRoundHoverButton(QWidget* parent = nullptr);
  ~CRoundHoverButton() override;

  // The system's edge size: the face and the edges lie this far inside the outline.
  static constexpr int kEdgeWidth = 2;
  static constexpr int kEdgeHeight = 2;
  static constexpr int kShades = 64;

  struct Pen {
    COLORREF colour;
    int width;
  };
  struct EdgePens {
    Pen left, right, top, bottom;
  };
  static constexpr Pen kOutlinePen{RGB(0, 0, 0), 1};
  static constexpr EdgePens kHotPens{{RGB(250, 196, 88), 3}, {RGB(251, 202, 106), 3}, {RGB(252, 210, 121), 2},
                                     {RGB(229, 151, 0), 2}};
  static constexpr EdgePens kFocusPens{{RGB(153, 198, 252), 3}, {RGB(162, 189, 252), 3}, {RGB(162, 201, 255), 2},
                                       {RGB(162, 201, 255), 2}};

  // The face's colours from white (entry 0) downwards, by hover and emphasis (focused, pressed or
  // default).
  static std::array<QColor, kShades> ShadeTable(bool hot, bool emphasised);

  bool IsHot() const { return m_bHot != 0; }

 protected:
  // Shades the inner rectangle row by row, and one row below it.
  virtual void PaintFace(QPainter& painter, const PixelRect& inner);
  // The orange edge while hot, else the blue edge and the focus rectangle.
  virtual void PaintEdge(QPainter& painter, const PixelRect& inner);

  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void DrawOutline(QPainter& painter, const PixelRect& item) const;
  void DrawCaption(QPainter& painter, const PixelRect& inner) const;
  void TrackHover();

  uint32_t m_bHot = 0;
  uint32_t m_bTracking = 0;  // hover and leave are being watched, until the mouse leaves
  uint32_t m_bFocused = 0;
  uint32_t m_bEmphasised = 0;
};

}  // namespace qr
