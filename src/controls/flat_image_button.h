#pragma once
// A push button that paints itself: a flat look whose edge shows only while the mouse is over it or
// while it is pressed, a bitmap or an icon beside or instead of its caption with one colour of a
// bitmap transparent, face and text colours from a small table, and the options of a check box,
// a drop-down menu, a link opened on click, a sound on hover, its own cursor and a tooltip.
// The main window's port lamp is one: disabled, caption-less, showing a grey or a green lamp.

#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <array>
#include <cstdint>

#include "controls/colors.h"
#include "controls/drop_down_menu.h"
#include "controls/pixel_drawing.h"

namespace qr {

class CFlatImageButton : public QPushButton {
  Q_OBJECT
 public:
  enum class ButtonColor { HotFace, HotText, NormalFace, NormalText, FocusedFace };
  enum class HoverSound { Beep, Wave };
  enum ImagePlacement : uint8_t { kImageLeft = 0, kImageAbove = 1, kImageRight = 2 };

  explicit CFlatImageButton(QWidget* parent = nullptr);
  ~CFlatImageButton() override;

  // Replaces every image with the bitmaps; pixels of a transparent colour show the face. A null
  // idle image means none. Returns 0 when done, 1 when the active image is not a valid bitmap,
  // 2 when no mask can be made for a bitmap; after 1 or 2 the button shows no image.
  uint32_t SetImages(const QImage& active, COLORREF activeTransparent, const QImage& idle = {},
                     COLORREF idleTransparent = 0);
  // The bitmaps by resource number (0: none for the idle one). A number the program does not have
  // passes no bitmap on: without an active one the button shows no image and the result is 0.
  uint32_t SetImagesFromResources(int active, COLORREF activeTransparent, int idle = 0, COLORREF idleTransparent = 0);
  // Replaces every image with icons, which carry their own transparency. A null idle icon: none.
  void SetIcons(const QImage& active, const QImage& idle = {});
  void ReleaseImages();

  // The active bitmap as it is painted (transparent pixels cleared); null when none is set.
  const QImage& ActiveImage() const { return m_bitmaps[0]; }
  const QImage& IdleImage() const { return m_bitmaps[1]; }

  void SetFlatLook(bool on);
  void SetShowEdge(bool on);
  void SetFocusRectWhenFlat(bool on);
  // The face shows what lies beneath the button instead of a colour.
  void SetParentBackground(bool on);
  // Hover tracking also while no window of the program is active.
  void SetHoverWhenInactive(bool on);
  void SetImagePlacement(uint8_t placement);
  void SetColor(ButtonColor role, COLORREF colour);
  COLORREF Color(ButtonColor role) const { return m_colors[static_cast<int>(role)]; }
  // The desktop's button colours again.
  void SetDefaultColors();

  // Check-box mode: a click flips the check state, and the button looks pressed while checked.
  void SetCheckBoxMode(bool on);
  bool CheckBoxMode() const { return m_bCheckBoxMode != 0; }
  // In check-box mode 1 or 2 checks and any other value unchecks; otherwise nothing changes.
  void SetCheck(int state);
  int GetCheck() const { return m_nCheckState; }

  // A click shows this menu below the button; the chosen command is posted to the target as a
  // MenuCommandEvent. An empty menu is none.
  CDropDownMenu& DropMenu() { return m_dropMenu; }
  void SetMenuTarget(QObject* target) { m_hMenuTarget = target; }
  bool MenuOpen() const { return m_bMenuOpen != 0; }

  // A click opens the link with the desktop (at most 259 characters are kept).
  void SetLink(const QString& link);
  QString Link() const { return m_szLink; }

  // A sound when the mouse starts hovering: the desktop's beep with an empty switch, else the
  // program's own hover sound.
  void SetHoverSound(bool on, const QString& soundSwitch = {});
  void SetButtonCursor(const QCursor& cursor);
  void ClearButtonCursor();
  // Shown when the mouse rests on the button, wrapped at kTooltipWidth pixels; none when empty.
  void SetTooltipText(const QString& text);
  QString TooltipText() const { return m_strTooltip; }
  static constexpr int kTooltipWidth = 400;

  bool IsHot() const { return m_bHot != 0; }
  // The states found at the last paint.
  bool DrawnPressed() const { return m_bDrawnPressed != 0; }
  bool DrawnFocused() const { return m_bDrawnFocused != 0; }
  bool DrawnDisabled() const { return m_bDrawnDisabled != 0; }

  uint32_t m_bGrayImageWhenDisabled = 1;

 protected:
  // Fills the rectangle with the face colour of the current state.
  virtual void PaintFace(QPainter& painter, const PixelRect& r);
  // The one-pixel edge of the flat look: sunken while pressed, else raised.
  virtual void PaintEdge(QPainter& painter, const PixelRect& r);
  // Makes the hover sound; the program has no sound of its own, so both kinds beep.
  virtual void MakeHoverSound(HoverSound kind);

  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void RecordState();
  void DrawRaisedEdge(QPainter& painter, const PixelRect& r) const;
  int ImageSlot(const std::array<QImage, 2>& images) const;
  QPoint PlaceImage(bool hasCaption, const PixelRect& item, PixelRect& caption, QSize size) const;
  void DrawPicture(QPainter& painter, const QImage& picture, QPoint at, bool embossed) const;
  void DrawCaption(QPainter& painter, PixelRect caption, const QString& text) const;
  void TrackHover(QPoint position, Qt::MouseButtons buttons);
  void ClearHot();
  void MoveFocusPastThis();
  void OnClicked();
  void ShowDropMenu();
  void ShowTooltip(const QPoint& globalPos);
  uint32_t SetBitmaps(const QImage* active, COLORREF activeTransparent, const QImage* idle, COLORREF idleTransparent);
  uint32_t StoreBitmap(int slot, const QImage& bitmap, COLORREF transparent);

  uint32_t m_bFlatLook = 1;
  uint32_t m_bHot = 0;
  uint32_t m_bParentBackground = 0;
  uint32_t m_bDrawnPressed = 0;
  uint32_t m_bDrawnFocused = 0;
  uint32_t m_bDrawnDisabled = 0;
  uint32_t m_bCheckBoxMode = 0;
  uint8_t m_nImagePlacement = kImageLeft;
  uint32_t m_bShowEdge = 1;
  uint32_t m_bFocusRectWhenFlat = 0;
  std::array<COLORREF, 5> m_colors{};
  QPointer<QObject> m_hMenuTarget;
  uint32_t m_bMenuOpen = 0;
  CDropDownMenu m_dropMenu;
  QString m_strSoundSwitch;
  uint32_t m_bHoverSound = 0;
  uint32_t m_bHoverWhenInactive = 1;
  int m_nCheckState = 0;
  QString m_szLink;
  QString m_strTooltip;
  // Slot 0 active, slot 1 idle, each premultiplied ARGB: a bitmap's transparent colour is cleared
  // to alpha 0 (and black), an icon keeps its own alpha.
  std::array<QImage, 2> m_bitmaps;
  std::array<QImage, 2> m_icons;
};

}  // namespace qr
