/*
 * Paints a button from its stored state and turns mouse, focus and click events into that state.
 * The setters and event handlers keep what they learn in fields; paintEvent first runs
 * RecordState, and the face, edge, image and caption helpers then read the m_bDrawn flags it
 * leaves, so it has to come before them. TrackHover turns the hot state on, and it does so only in
 * the flat look. A click reaches OnClicked, which performs at most one of three actions: flip the
 * check state, show the menu or open the link.
 */
#include "controls/flat_image_button.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QStringList>
#include <QToolTip>
#include <QUrl>

#include "controls/resource_bitmaps.h"

namespace qr {
namespace {

// The longest link the button keeps.
constexpr int kMaxLink = 259;
// The gap between an image and the button's edge or its caption.
constexpr int kImageGap = 3;

// The bitmap with its transparent-colour pixels cleared (alpha 0 and black), so drawing it leaves
// the face there; null when the converted copy cannot be made.
QImage WithTransparentColour(const QImage& bitmap, COLORREF transparent) {
  // Going through RGB32 drops any alpha the source had, so every pixel is opaque before the key
  // colour is cleared.
  QImage out = bitmap.convertToFormat(QImage::Format_RGB32).convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (out.isNull()) return out;
  // A COLORREF has red in its low byte while QRgb has it in the third, so the key must be
  // converted: 0x0000FF is compared as 0xFF0000. The top byte is masked off here and in the loop,
  // leaving only colour to compare.
  const QRgb key = ToQColor(transparent).rgb() & 0xFFFFFFu;
  for (int y = 0; y < out.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x)
      if ((row[x] & 0xFFFFFFu) == key) row[x] = 0;
  }
  return out;
}

// Word-wrapped into lines no wider than `width` where the words allow it.
QString WrappedToWidth(const QString& text, const QFontMetrics& metrics, int width) {
  // Fills lines greedily and keeps the text's own line breaks; an empty paragraph stays as an
  // empty line. Runs of spaces shrink to one, because empty parts are skipped.
  QStringList lines;
  for (const QString& paragraph : text.split(u'\n')) {
    QString line;
    for (const QString& word : paragraph.split(u' ', Qt::SkipEmptyParts)) {
      const QString longer = line.isEmpty() ? word : line + u' ' + word;
      // The check for an empty line lets a word wider than the limit stand on a line of its own
      // instead of pushing out an empty line before it.
      if (!line.isEmpty() && metrics.horizontalAdvance(longer) > width) {
        lines << line;
        line = word;
      } else {
        line = longer;
      }
    }
    lines << line;
  }
  return lines.join(u'\n');
}

}  // namespace

CFlatImageButton::CFlatImageButton(QWidget* parent) : QPushButton(parent) {
  // Keeps the button from becoming a dialog's default button merely by taking the focus, which
  // would also change its frame in paintEvent.
  setAutoDefault(false);
  // Without tracking, Qt sends move events only while a mouse button is held, and TrackHover would
  // miss plain hovering.
  setMouseTracking(true);
  SetDefaultColors();
  // Connected first, so the button's own click handling runs before the owner's.
  connect(this, &QAbstractButton::clicked, this, &CFlatImageButton::OnClicked);
}

CFlatImageButton::~CFlatImageButton() = default;

// --- images -------------------------------------------------------------------------------------

uint32_t CFlatImageButton::SetImages(const QImage& active, COLORREF activeTransparent, const QImage& idle,
                                     COLORREF idleTransparent) {
  // The active image is passed on even when it is null, so that StoreBitmap reports 1 for it.
  // SetImagesFromResources passes a null pointer instead, which counts as no bitmap and gives 0.
  return SetBitmaps(&active, activeTransparent, idle.isNull() ? nullptr : &idle, idleTransparent);
}

uint32_t CFlatImageButton::SetImagesFromResources(int active, COLORREF activeTransparent, int idle,
                                                  COLORREF idleTransparent) {
  const QImage activeBitmap = LoadBitmapResource(active);
  const QImage idleBitmap = idle ? LoadBitmapResource(idle) : QImage();
  return SetBitmaps(activeBitmap.isNull() ? nullptr : &activeBitmap, activeTransparent,
                    idleBitmap.isNull() ? nullptr : &idleBitmap, idleTransparent);
}

// A null pointer is no bitmap; an idle bitmap without an active one is ignored.
uint32_t CFlatImageButton::SetBitmaps(const QImage* active, COLORREF activeTransparent, const QImage* idle,
                                      COLORREF idleTransparent) {
  // Drops icons as well as bitmaps. SetIcons does the same, so only one of the two kinds is ever
  // set and paintEvent draws one picture at most.
  ReleaseImages();
  if (active) {
    uint32_t failed = StoreBitmap(0, *active, activeTransparent);
    if (!failed && idle) failed = StoreBitmap(1, *idle, idleTransparent);
    // A failure on the idle bitmap also discards the active one already stored; the button never
    // keeps half a pair.
    if (failed) {
      ReleaseImages();
      return failed;
    }
  }
  update();
  return 0;
}

uint32_t CFlatImageButton::StoreBitmap(int slot, const QImage& bitmap, COLORREF transparent) {
  if (bitmap.isNull()) return 1;
  QImage masked = WithTransparentColour(bitmap, transparent);
  if (masked.isNull()) return 2;
  m_bitmaps[slot] = std::move(masked);
  return 0;
}

void CFlatImageButton::SetIcons(const QImage& active, const QImage& idle) {
  ReleaseImages();
  if (!active.isNull()) {
    m_icons[0] = active.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (!idle.isNull()) m_icons[1] = idle.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  update();
}

void CFlatImageButton::ReleaseImages() {
  m_bitmaps = {};
  m_icons = {};
}

// --- options ------------------------------------------------------------------------------------

void CFlatImageButton::SetFlatLook(bool on) {
  m_bFlatLook = on;
  // Outside the flat look TrackHover and ClearHot return early, so a hot state left on here would
  // stay and keep the hot colours.
  if (!on) m_bHot = 0;
  update();
}

void CFlatImageButton::SetShowEdge(bool on) {
  m_bShowEdge = on;
  update();
}

void CFlatImageButton::SetFocusRectWhenFlat(bool on) {
  m_bFocusRectWhenFlat = on;
  update();
}

void CFlatImageButton::SetParentBackground(bool on) {
  m_bParentBackground = on;
  update();
}

void CFlatImageButton::SetHoverWhenInactive(bool on) { m_bHoverWhenInactive = on; }

void CFlatImageButton::SetImagePlacement(uint8_t placement) {
  m_nImagePlacement = placement;
  update();
}

void CFlatImageButton::SetColor(ButtonColor role, COLORREF colour) {
  m_colors[static_cast<int>(role)] = colour;
  update();
}

void CFlatImageButton::SetDefaultColors() {
  const COLORREF face = FromQColor(SystemColor(palette(), SysColor::ButtonFace));
  const COLORREF text = FromQColor(SystemColor(palette(), SysColor::ButtonText));
  // The order must match ButtonColor: hot face, hot text, normal face, normal text, focused face.
  // The values are copied from the palette now, so a later palette change shows only after another
  // call.
  m_colors = {face, text, face, text, face};
  update();
}

void CFlatImageButton::SetCheckBoxMode(bool on) {
  m_bCheckBoxMode = on;
  update();
}

void CFlatImageButton::SetCheck(int state) {
  if (!m_bCheckBoxMode) return;
  // Stored as 0 or 1 only: 2 becomes 1, and 3 or -1 becomes 0.
  m_nCheckState = (state == 1 || state == 2) ? 1 : 0;
  update();
}

void CFlatImageButton::SetLink(const QString& link) { m_szLink = link.left(kMaxLink); }

void CFlatImageButton::SetHoverSound(bool on, const QString& soundSwitch) {
  m_bHoverSound = on;
  m_strSoundSwitch = soundSwitch;
}

void CFlatImageButton::SetButtonCursor(const QCursor& cursor) { setCursor(cursor); }

void CFlatImageButton::ClearButtonCursor() { unsetCursor(); }

void CFlatImageButton::SetTooltipText(const QString& text) { m_strTooltip = text; }

void CFlatImageButton::MakeHoverSound(HoverSound) { QApplication::beep(); }

// --- painting -----------------------------------------------------------------------------------

void CFlatImageButton::RecordState() {
  // Taken once per paint, so the helpers all work from the same state. A check box looks pressed
  // while held down or checked; another button looks pressed while held down or while its menu is
  // open.
  const bool selected = isDown();
  m_bDrawnPressed = m_bCheckBoxMode ? (selected || m_nCheckState != 0)
                                    : (selected || (m_dropMenu.HoldsMenu() && m_bMenuOpen));
  m_bDrawnFocused = hasFocus();
  m_bDrawnDisabled = !isEnabled();
}

void CFlatImageButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  RecordState();
  const PixelRect item = PixelRect::Of(rect());
  PixelRect r = item;
  // The black frame for focus or default belongs to the non-flat look. It takes one pixel on each
  // side, and the face and edge are then painted inside it; images and caption are still placed in
  // the whole button.
  if (!m_bFlatLook && (m_bDrawnFocused || isDefault())) {
    FrameRect(painter, r, Qt::black);
    r = r.Deflated(1, 1);
  }
  // With the parent's background the face is left unpainted, so what lies beneath shows.
  if (!m_bParentBackground) PaintFace(painter, r);

  // The non-flat look has an edge in both states: a plain shadow frame when pressed, a two-pixel
  // raised one when not. The flat look draws one only while pressed or hot, and only if
  // m_bShowEdge is set.
  if (m_bDrawnPressed) {
    if (!m_bFlatLook)
      FrameRect(painter, r, SystemColor(palette(), SysColor::ButtonShadow));
    else if (m_bShowEdge)
      PaintEdge(painter, r);
  } else {
    if (!m_bFlatLook)
      DrawRaisedEdge(painter, r);
    else if (m_bHot && m_bShowEdge)
      PaintEdge(painter, r);
  }

  const QString caption = text();
  // Starts as the whole button; PlaceImage cuts the picture's part off it before the caption is
  // drawn.
  PixelRect captionRect = item;
  const bool disabled = m_bDrawnDisabled != 0;
  if (!m_icons[0].isNull()) {
    const QImage& icon = m_icons[ImageSlot(m_icons)];
    DrawPicture(painter, icon, PlaceImage(!caption.isEmpty(), item, captionRect, icon.size()), disabled);
  }
  if (!m_bitmaps[0].isNull()) {
    // Icons are embossed whenever the button is disabled, bitmaps only if m_bGrayImageWhenDisabled
    // is also set.
    const QImage& bitmap = m_bitmaps[ImageSlot(m_bitmaps)];
    DrawPicture(painter, bitmap, PlaceImage(!caption.isEmpty(), item, captionRect, bitmap.size()),
                disabled && m_bGrayImageWhenDisabled);
  }
  if (!caption.isEmpty()) DrawCaption(painter, captionRect, caption);
  if ((!m_bFlatLook || m_bFocusRectWhenFlat) && m_bDrawnFocused) DrawFocusRect(painter, r.Deflated(3, 3));
}

void CFlatImageButton::PaintFace(QPainter& painter, const PixelRect& r) {
  // Hot and pressed win over focused, so a focused button still changes its face under the mouse.
  ButtonColor face = ButtonColor::NormalFace;
  if (m_bHot || m_bDrawnPressed)
    face = ButtonColor::HotFace;
  else if (m_bDrawnFocused)
    face = ButtonColor::FocusedFace;
  painter.fillRect(r.ToQRect(), ToQColor(Color(face)));
}

void CFlatImageButton::PaintEdge(QPainter& painter, const PixelRect& r) {
  const QColor shadow = SystemColor(palette(), SysColor::ButtonShadow);
  const QColor highlight = SystemColor(palette(), SysColor::ButtonHighlight);
  if (m_bDrawnPressed)
    Draw3dRect(painter, r, shadow, highlight);
  else
    Draw3dRect(painter, r, highlight, shadow);
}

// DrawPolyline leaves out each segment's end point, and the coordinates rely on that. For a
// rectangle from 0 to 10 the highlight covers column 0 and row 0 up to pixel 9. The dark shadow
// then covers row 9 and column 9, taking over the corners at (0, 9) and (9, 0), so the dark lines
// must come after the light ones. The inner pair repeats this one pixel further in.
void CFlatImageButton::DrawRaisedEdge(QPainter& painter, const PixelRect& r) const {
  const int left = r.left, top = r.top, right = r.right, bottom = r.bottom;
  const QPalette& colours = palette();
  DrawPolyline(painter, {{left, bottom - 1}, {left, top}, {right, top}},
               SystemColor(colours, SysColor::ButtonHighlight));
  DrawPolyline(painter, {{left + 1, bottom - 1}, {left + 1, top + 1}, {right, top + 1}},
               SystemColor(colours, SysColor::Light3D));
  DrawPolyline(painter, {{left, bottom - 1}, {right - 1, bottom - 1}, {right - 1, top - 1}},
               SystemColor(colours, SysColor::DarkShadow3D));
  DrawPolyline(painter, {{left + 1, bottom - 2}, {right - 2, bottom - 2}, {right - 2, top}},
               SystemColor(colours, SysColor::ButtonShadow));
}

// The idle picture while the button is not pressed and, unless it is a check box, not hot.
int CFlatImageButton::ImageSlot(const std::array<QImage, 2>& images) const {
  // Without an idle picture slot 0 serves every state.
  const bool idle = !images[1].isNull() && !m_bDrawnPressed && (m_bCheckBoxMode || !m_bHot);
  return idle ? 1 : 0;
}

// Where the picture goes, moving the caption's rectangle aside; every centring halves with
// truncation toward zero, so a picture larger than the button starts a little up and left.
QPoint CFlatImageButton::PlaceImage(bool hasCaption, const PixelRect& item, PixelRect& caption, QSize size) const {
  const int w = size.width();
  const int h = size.height();
  QPoint at(item.left, item.top);
  const int centredX = item.left + (item.Width() - w) / 2;
  const int centredY = item.top + (item.Height() - h) / 2;
  switch (m_nImagePlacement) {
    case kImageLeft:
      if (hasCaption) {
        at = {item.left + kImageGap, centredY};
        // An image 16 wide sits at x 3 to 18, and the caption's space begins at 19.
        caption.left += w + kImageGap;
      } else {
        at = {centredX, centredY};
      }
      break;
    case kImageAbove:
      if (hasCaption) {
        at = {centredX, kImageGap};
        caption.top += h;
      } else {
        at = {centredX, centredY};
      }
      break;
    case kImageRight:
      if (hasCaption) {
        // The right edge must be computed before the left one changes. In a button 100 wide with
        // an image 16 wide, the caption gets 3 to 81 and the image starts at 81, leaving a gap of
        // 3 at the button's edge.
        caption.right = caption.right - caption.left - w - kImageGap;
        caption.left = kImageGap;
        at = {width() - w - kImageGap, centredY};
      } else {
        at = {centredX, item.top};
      }
      break;
    // SetImagePlacement takes any byte; a value outside the enum puts the picture in the top left
    // corner and leaves the caption the whole button.
    default:
      break;
  }
  // The same one-pixel shift as in DrawCaption, so picture and caption move together. A check box
  // can stay pressed for long and does not shift.
  if (m_bDrawnPressed && !m_bCheckBoxMode) at += QPoint(1, 1);
  return at;
}

void CFlatImageButton::DrawPicture(QPainter& painter, const QImage& picture, QPoint at, bool embossed) const {
  if (!embossed) {
    painter.drawImage(at, picture);
    return;
  }
  // Embossed from a copy on white: its transparent pixels are white, and white is no ink.
  QImage onWhite(picture.size(), QImage::Format_RGB32);
  onWhite.fill(Qt::white);
  // The temporary painter ends with this statement, so the image is finished before it is read.
  // White parts of the picture itself also count as background and vanish in the embossed form.
  QPainter(&onWhite).drawImage(0, 0, picture);
  DrawEmbossedImage(painter, at, onWhite, palette());
}

void CFlatImageButton::DrawCaption(QPainter& painter, PixelRect caption, const QString& text) const {
  if (m_bDrawnPressed && !m_bCheckBoxMode) caption = caption.Moved(1, 1);
  const PixelRect box = caption;
  // Measuring and drawing must use the same flags and font, or the text could wrap differently
  // from the rectangle computed for it.
  const int flags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap | Qt::TextShowMnemonic;
  painter.setFont(font());
  const QRect measured = QFontMetrics(font()).boundingRect(box.ToQRect(), flags, text);
  caption.right = caption.left + measured.width();
  caption.bottom = caption.top + measured.height();
  // Centres the whole text block, since the flags align it to the top only: a text of 40 by 14 in
  // a box of 100 by 30 moves by 30 and 8.
  caption = caption.Moved((box.Width() - measured.width()) / 2, (box.Height() - measured.height()) / 2);
  if (m_bDrawnDisabled) {
    DrawEmbossedText(painter, caption.ToQRect(), flags, text, palette());
    return;
  }
  const bool hotText = m_bHot || m_bDrawnPressed;
  painter.setPen(ToQColor(Color(hotText ? ButtonColor::HotText : ButtonColor::NormalText)));
  painter.drawText(caption.ToQRect(), flags, text);
}

// --- hover, focus and activation ------------------------------------------------------------------

// Only the flat look tracks the mouse. A drag that started elsewhere does not make the button hot.
void CFlatImageButton::TrackHover(QPoint position, Qt::MouseButtons buttons) {
  // A button that is already hot goes on being tracked during a drag. Dragging out ends the hot
  // state, and coming back with the left button still held does not restore it.
  if ((buttons & Qt::LeftButton) && !m_bHot) return;
  if (!m_bFlatLook) return;
  const bool mayTrack = m_bHoverWhenInactive || QApplication::activeWindow() != nullptr;
  // When tracking is not allowed, control falls to the second branch, so a button that is still
  // hot cools down at the next move.
  if (rect().contains(position) && mayTrack) {
    // Returning here limits the repaint and the sound to the moment hovering starts, not each
    // move.
    if (m_bHot) return;
    m_bHot = 1;
    update();
    if (m_bHoverSound) MakeHoverSound(m_strSoundSwitch.isEmpty() ? HoverSound::Beep : HoverSound::Wave);
  } else if (m_bHot) {
    m_bHot = 0;
    update();
  }
}

void CFlatImageButton::ClearHot() {
  if (!m_bFlatLook || !m_bHot) return;
  m_bHot = 0;
  update();
}

void CFlatImageButton::mouseMoveEvent(QMouseEvent* event) {
  QPushButton::mouseMoveEvent(event);
  TrackHover(event->position().toPoint(), event->buttons());
}

// Qt reports the mouse's arrival apart from its moves, also to a disabled button, which takes no
// mouse input and so never turns hot.
void CFlatImageButton::enterEvent(QEnterEvent* event) {
  QPushButton::enterEvent(event);
  if (isEnabled()) TrackHover(event->position().toPoint(), QApplication::mouseButtons());
}

void CFlatImageButton::leaveEvent(QEvent* event) {
  QPushButton::leaveEvent(event);
  ClearHot();
}

void CFlatImageButton::focusOutEvent(QFocusEvent* event) {
  QPushButton::focusOutEvent(event);
  ClearHot();
}

void CFlatImageButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  // Applies even with m_bHoverWhenInactive set; a later mouse move can then make the button hot
  // again.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) {
    ClearHot();
  } else if (event->type() == QEvent::EnabledChange && testAttribute(Qt::WA_ForceDisabled)) {
    // Disabled itself (not through a disabled parent).
    MoveFocusPastThis();
    ClearHot();
  }
}

// The keyboard focus goes on to the next tab stop after this button, whether or not the button
// had it; to the parent when there is no other.
void CFlatImageButton::MoveFocusPastThis() {
  // The focus chain is a ring, so coming back to this button means that no other widget qualified.
  for (QWidget* next = nextInFocusChain(); next && next != this; next = next->nextInFocusChain()) {
    // A candidate must be a child in the same window, reachable by Tab, enabled, and not hidden
    // inside that window.
    const bool tabStop = !next->isWindow() && next->window() == window() && (next->focusPolicy() & Qt::TabFocus) &&
                         next->isEnabled() && next->isVisibleTo(window());
    if (tabStop) {
      next->setFocus(Qt::TabFocusReason);
      return;
    }
  }
  if (parentWidget()) parentWidget()->setFocus(Qt::OtherFocusReason);
}

// --- click, menu, link and tooltip ----------------------------------------------------------------

void CFlatImageButton::OnClicked() {
  setFocus(Qt::MouseFocusReason);
  // The order sets the priority: check-box mode hides the menu and the link, and a menu with items
  // hides the link.
  if (m_bCheckBoxMode) {
    m_nCheckState = m_nCheckState ? 0 : 1;
    update();
  } else if (m_dropMenu.HoldsMenu()) {
    ShowDropMenu();
  } else if (!m_szLink.isEmpty()) {
    QDesktopServices::openUrl(QUrl::fromUserInput(m_szLink));
  }
}

// The button looks pressed while its menu is shown below its bottom left corner.
void CFlatImageButton::ShowDropMenu() {
  // Must be set before Choose, which blocks until the popup closes: the repaint requested here
  // runs inside the popup's event loop, where RecordState reads the flag.
  m_bMenuOpen = 1;
  update();
  const int command = m_dropMenu.Choose(mapToGlobal(QPoint(0, height())));
  m_bMenuOpen = 0;
  update();
  // Posted, not sent, so the target handles the command from the event loop and not inside this
  // click; Qt then deletes the event. The target is a QPointer and reads as null if the object was
  // destroyed while the menu was open.
  if (command && m_hMenuTarget) QCoreApplication::postEvent(m_hMenuTarget, new MenuCommandEvent(command));
}

void CFlatImageButton::ShowTooltip(const QPoint& globalPos) {
  QToolTip::showText(globalPos, WrappedToWidth(m_strTooltip, QFontMetrics(QToolTip::font()), kTooltipWidth), this);
}

bool CFlatImageButton::event(QEvent* event) {
  // With no text of its own the button leaves the event to Qt, which handles the widget's ordinary
  // tooltip.
  if (event->type() == QEvent::ToolTip && !m_strTooltip.isEmpty()) {
    ShowTooltip(static_cast<QHelpEvent*>(event)->globalPos());
    return true;
  }
  return QPushButton::event(event);
}

}  // namespace qr
