/*
 * Puts a CFlatImageButton into a state, renders it and compares single pixels, or the bounding box
 * of matching pixels, with colours taken largely from the button's own palette. Mouse moves are
 * sent straight to the widget, so most tests need no visible window. Effects that leave the widget
 * are caught at their far end: sounds in an overridden method, menu commands in a target object,
 * links in a URL handler. A click that opens a menu returns only once the popup has closed, so the
 * answer to the popup is queued on a timer before the click.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <vector>

#include "control_pixels.h"
#include "controls/flat_image_button.h"
#include "controls/resource_bitmaps.h"

namespace qr::test {
namespace {

const COLORREF kWhite = RGB(255, 255, 255);

// 16 by 16 in one colour, with a white (transparent) ring one pixel wide around it.
QImage Square(const QColor& colour, QSize size = {16, 16}) {
  // The format has no alpha channel, so transparency can come only from the colour passed to
  // SetImages.
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::white);
  // The temporary painter is destroyed at the end of this statement, so the drawing is complete
  // before the image is returned. A 16 by 16 square keeps 14 by 14 pixels of colour, starting at
  // (1, 1).
  QPainter(&image).fillRect(QRect(QPoint(1, 1), size - QSize(2, 2)), colour);
  return image;
}

bool IsRed(const QColor& c) { return c == QColor(Qt::red); }

// The point may lie outside the widget: (60, 20) on a button 40 wide stands for the mouse having
// moved away, without a Leave event. buttons holds those already down during the move, which is
// how a drag is imitated.
void MoveMouse(QWidget& w, QPoint at, Qt::MouseButtons buttons = Qt::NoButton) {
  QMouseEvent move(QEvent::MouseMove, at, w.mapToGlobal(at), Qt::NoButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(&w, &move);
}

// These three read the widget's palette instead of fixed values, so the expectations hold for
// whatever palette the platform supplies.
QColor Face(const QWidget& w) { return PaletteColour(w, QPalette::Button); }
QColor Highlight(const QWidget& w) { return PaletteColour(w, QPalette::Light); }
QColor Shadow(const QWidget& w) { return PaletteColour(w, QPalette::Dark); }

// --- the port lamp ----------------------------------------------------------------------------

struct LampCase {
  const char* name;
  int bitmap;
  bool grey;  // m_bGrayImageWhenDisabled
};
// gtest finds this through the argument's namespace and prints the case name; otherwise a failure
// would show the raw bytes of the struct.
void PrintTo(const LampCase& c, std::ostream* os) { *os << c.name; }

class Lamp : public testing::TestWithParam<LampCase> {};

// 13 by 13 dialog units; the 16 by 16 lamp is centred: (22 - 16) / 2 = 3, (26 - 16) / 2 = 5.
TEST_P(Lamp, DisabledLampShowsTheFaceThroughWhiteAndIsInColourUnlessGreyed) {
  const LampCase& c = GetParam();
  CFlatImageButton lamp;
  lamp.resize(22, 26);
  lamp.setEnabled(false);
  lamp.m_bGrayImageWhenDisabled = c.grey;
  // The idle bitmap number 0 means no idle image and still counts as success.
  ASSERT_EQ(lamp.SetImagesFromResources(c.bitmap, kWhite, 0, 0), 0u);
  const QImage image = Render(lamp);
  const QImage artwork = LoadBitmapResource(c.bitmap);
  const QPoint at(3, 5);

  // A disabled button is not hot, so even its corner shows the face and no edge line.
  EXPECT_EQ(At(image, 0, 0), Face(lamp));
  for (QPoint white : {QPoint(0, 0), QPoint(15, 0), QPoint(0, 15), QPoint(15, 15)}) {
    // Makes sure the artwork really is white at its corners; otherwise the check below would say
    // nothing about transparency.
    ASSERT_EQ(artwork.pixelColor(white), QColor(Qt::white));
    EXPECT_EQ(At(image, at.x() + white.x(), at.y() + white.y()), Face(lamp));
  }
  const QPoint middle(7, 7);
  if (!c.grey) {
    EXPECT_EQ(At(image, at.x() + 7, at.y() + 7), artwork.pixelColor(middle));
    // The image covers 3 to 18 across and 5 to 20 down. Cutting off its one-pixel white ring
    // leaves 4 to 17 by 6 to 19, and nothing outside that may differ from the face.
    EXPECT_EQ(BoxOf(image, [&](const QColor& p) { return p != Face(lamp); }), QRect(at, QSize(16, 16)) & QRect(4, 6, 14, 14));
  } else {
    // Embossed: the lamp's ink in the shadow colour, its copy one pixel down and right in the highlight.
    EXPECT_EQ(At(image, at.x() + 7, at.y() + 7), Shadow(lamp));
    // The highlight copy of the ink at (7, 14) lands on (8, 15). That row belongs to the white
    // ring, so no shadow ink covers it there.
    EXPECT_EQ(At(image, at.x() + 8, at.y() + 15), Highlight(lamp));
  }
}

INSTANTIATE_TEST_SUITE_P(Bitmaps, Lamp,
                         testing::Values(LampCase{"GreyLampInColour", IDB_LAMP_GREY, false},
                                         LampCase{"GreenLampInColour", IDB_LAMP_GREEN, false},
                                         LampCase{"GreenLampEmbossed", IDB_LAMP_GREEN, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FlatImageButton, SwappingTheLampManyTimesKeepsOnlyTheLastImage) {
  CFlatImageButton lamp;
  lamp.resize(22, 26);
  // The last pass has i = 1999, which is odd, so the green lamp must be the one that remains.
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(lamp.SetImagesFromResources(i % 2 ? IDB_LAMP_GREEN : IDB_LAMP_GREY, kWhite, 0, 0), 0u);
  EXPECT_EQ(lamp.ActiveImage().pixelColor(7, 7), LoadBitmapResource(IDB_LAMP_GREEN).pixelColor(7, 7));
  EXPECT_TRUE(lamp.IdleImage().isNull());
}

TEST(FlatImageButton, ImageResultsFollowWhatWasGiven) {
  CFlatImageButton button;
  ASSERT_EQ(button.SetImages(Square(Qt::red), kWhite), 0u);
  // pixel() returns alpha together with the colours, so 0 also means fully transparent.
  EXPECT_EQ(button.ActiveImage().pixel(0, 0), 0u);  // transparent pixels are cleared to black
  // An idle image without an active one is refused with 1, and the images set before are dropped
  // as well.
  EXPECT_EQ(button.SetImages(QImage(), kWhite, Square(Qt::blue), kWhite), 1u);
  EXPECT_TRUE(button.ActiveImage().isNull());
  EXPECT_TRUE(button.IdleImage().isNull());

  // By resource number the outcome differs from SetImages: an unknown active bitmap still returns
  // 0, yet leaves both images empty even though the idle number exists.
  EXPECT_EQ(button.SetImagesFromResources(9999, kWhite, IDB_LAMP_GREY, kWhite), 0u);  // no such bitmap
  EXPECT_TRUE(button.ActiveImage().isNull());
  EXPECT_TRUE(button.IdleImage().isNull());
  // An unknown idle bitmap costs only the idle image; the active one is kept.
  EXPECT_EQ(button.SetImagesFromResources(IDB_LAMP_GREY, kWhite, 9999, kWhite), 0u);
  EXPECT_FALSE(button.ActiveImage().isNull());
  EXPECT_TRUE(button.IdleImage().isNull());
}

// --- placement ---------------------------------------------------------------------------------

struct PlacementCase {
  const char* name;
  // 0 puts the image left of the caption, 1 above it and 2 to its right; another value, such as 7,
  // puts it in the top left corner.
  uint8_t placement;
  const char* caption;
  bool pressed;
  // Top left corner of the whole image, white ring included; the red part starts one pixel further
  // in.
  QPoint imageAt;
};
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class Placement : public testing::TestWithParam<PlacementCase> {};

// A 16 by 16 picture in a button of 100 by 40 pixels.
TEST_P(Placement, PutsTheImageWhereTheTableSays) {
  const PlacementCase& c = GetParam();
  CFlatImageButton button;
  button.resize(100, 40);
  button.SetImagePlacement(c.placement);
  button.setText(QString::fromLatin1(c.caption));
  button.setDown(c.pressed);
  button.SetImages(Square(Qt::red), kWhite);
  EXPECT_EQ(BoxOf(Render(button), IsRed), QRect(c.imageAt + QPoint(1, 1), QSize(14, 14)));
}

// Centring gives (100 - 16) / 2 = 42 across and (40 - 16) / 2 = 12 down. Beside or below the edge
// with a caption the margin is 3, so an image on the right starts at 100 - 16 - 3 = 81.
INSTANTIATE_TEST_SUITE_P(
    Cases, Placement,
    testing::Values(PlacementCase{"LeftWithoutCaption", 0, "", false, {42, 12}},
                    PlacementCase{"AboveWithoutCaption", 1, "", false, {42, 12}},
                    PlacementCase{"RightWithoutCaptionStaysAtTheTop", 2, "", false, {42, 0}},
                    PlacementCase{"LeftOfCaption", 0, "Go", false, {3, 12}},
                    PlacementCase{"AboveCaption", 1, "Go", false, {42, 3}},
                    PlacementCase{"RightOfCaption", 2, "Go", false, {81, 12}},
                    PlacementCase{"OtherValueTopLeft", 7, "Go", false, {0, 0}},
                    PlacementCase{"PressedMovesOneDownRight", 0, "", true, {43, 13}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlatImageButton, ImageLargerThanTheButtonStartsUpAndLeftByHalfTheDifference) {
  CFlatImageButton button;
  button.resize(100, 40);
  // Integer division rounds towards zero: -21 / 2 is -10 and -11 / 2 is -5. The image's pixel (10,
  // 5) therefore lands on the button's (0, 0); rounding down would put its neighbour there.
  QImage big(121, 51, QImage::Format_RGB32);  // offsets (100 - 121) / 2 = -10, (40 - 51) / 2 = -5
  big.fill(Qt::blue);
  big.setPixelColor(10, 5, Qt::red);
  button.SetImages(big, kWhite);
  EXPECT_EQ(At(Render(button), 0, 0), QColor(Qt::red));
}

TEST(FlatImageButton, CaptionBesideTheImageIsCentredInWhatIsLeftAndMovesWhenPressed) {
  CFlatImageButton button;
  button.resize(100, 40);
  button.setText(QStringLiteral("Go"));
  button.SetImages(Square(Qt::red), kWhite);
  // IsDark wants all three channels below 96, so the red image is left out and the box holds the
  // caption alone.
  const QRect up = BoxOf(Render(button), IsDark);
  ASSERT_FALSE(up.isEmpty());
  // The middle of 19 to 100 is 59; the slack of 2 allows for the uneven space fonts leave around
  // letters.
  EXPECT_LE(std::abs(up.center().x() - (19 + 100) / 2), 2);  // the caption box starts at 16 + 3
  button.setDown(true);
  EXPECT_EQ(BoxOf(Render(button), IsDark), up.translated(1, 1));
}

// --- idle image, hover and edge -----------------------------------------------------------------

TEST(FlatImageButton, IdleImageShowsUntilTheMouseIsOverThePushButtonOrItIsPressed) {
  CFlatImageButton button;
  button.resize(40, 40);
  button.SetImages(Square(Qt::red), kWhite, Square(Qt::blue), kWhite);
  // Renders anew at each call. The image covers 12 to 27 both ways, so (20, 20) stays inside it
  // even when a press shifts it by one.
  auto shown = [&] { return At(Render(button), 20, 20); };
  EXPECT_EQ(shown(), QColor(Qt::blue));
  MoveMouse(button, {20, 20});
  EXPECT_EQ(shown(), QColor(Qt::red));
  MoveMouse(button, {60, 20});
  EXPECT_EQ(shown(), QColor(Qt::blue));
  // The mouse is still outside here, so the press alone brings back the active image.
  button.setDown(true);
  EXPECT_EQ(shown(), QColor(Qt::red));

  CFlatImageButton box;  // a check box shows the active image only while checked or pressed
  box.resize(40, 40);
  box.SetCheckBoxMode(true);
  box.SetImages(Square(Qt::red), kWhite, Square(Qt::blue), kWhite);
  // Hovering would switch a push button to its active image; a check box keeps the idle one.
  MoveMouse(box, {20, 20});
  EXPECT_EQ(At(Render(box), 20, 20), QColor(Qt::blue));
  box.SetCheck(1);
  EXPECT_EQ(At(Render(box), 20, 20), QColor(Qt::red));
}

TEST(FlatImageButton, FlatEdgeShowsRaisedWhileHotAndSunkenWhilePressed) {
  CFlatImageButton button;
  button.resize(40, 30);
  QImage image = Render(button);
  EXPECT_EQ(At(image, 0, 0), Face(button));
  EXPECT_EQ(At(image, 39, 29), Face(button));

  MoveMouse(button, {5, 5});
  image = Render(button);
  EXPECT_EQ(At(image, 0, 5), Highlight(button));
  EXPECT_EQ(At(image, 5, 0), Highlight(button));
  EXPECT_EQ(At(image, 39, 5), Shadow(button));
  EXPECT_EQ(At(image, 5, 29), Shadow(button));
  // The edge is one pixel thick, so the next pixel in is already face.
  EXPECT_EQ(At(image, 1, 1), Face(button));

  // Pressing swaps the two colours: the shadow moves to the left side, the highlight to the right.
  button.setDown(true);
  image = Render(button);
  EXPECT_EQ(At(image, 0, 5), Shadow(button));
  EXPECT_EQ(At(image, 39, 5), Highlight(button));

  button.setDown(false);
  // Nothing has cleared the hot state since the move to (5, 5), so the edge would show here if it
  // were not switched off.
  button.SetShowEdge(false);
  EXPECT_EQ(At(Render(button), 0, 5), Face(button));
}

TEST(FlatImageButton, HotIsClearedByLeaveFocusLossDisablingAndDeactivation) {
  CFlatImageButton button;
  button.resize(40, 30);
  // Every case below starts from a button proven hot, so that the later check can't pass on one
  // that never was. A failed ASSERT leaves only this lambda, not the test.
  auto makeHot = [&] {
    MoveMouse(button, {5, 5});
    ASSERT_TRUE(button.IsHot());
  };
  makeHot();
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&button, &leave);
  EXPECT_FALSE(button.IsHot());

  makeHot();
  QFocusEvent focusOut(QEvent::FocusOut);
  QApplication::sendEvent(&button, &focusOut);
  EXPECT_FALSE(button.IsHot());

  makeHot();
  QEvent deactivated(QEvent::ActivationChange);
  QApplication::sendEvent(&button, &deactivated);  // the button's window is not active
  EXPECT_FALSE(button.IsHot());

  makeHot();
  button.setEnabled(false);
  EXPECT_FALSE(button.IsHot());
}

TEST(FlatImageButton, HoverTrackingNeedsTheFlatLookAndNoDragFromElsewhere) {
  CFlatImageButton button;
  button.resize(40, 30);
  MoveMouse(button, {5, 5}, Qt::LeftButton);  // a drag that started elsewhere
  EXPECT_FALSE(button.IsHot());
  MoveMouse(button, {5, 5});
  MoveMouse(button, {6, 5}, Qt::LeftButton);  // already hot: stays hot
  EXPECT_TRUE(button.IsHot());

  CFlatImageButton raised;
  raised.resize(40, 30);
  // The same move that turns a flat button hot has no effect in the raised look.
  raised.SetFlatLook(false);
  MoveMouse(raised, {5, 5});
  EXPECT_FALSE(raised.IsHot());

  // With no active window only buttons that hover while inactive turn hot.
  ASSERT_EQ(QApplication::activeWindow(), nullptr);
  CFlatImageButton activeOnly;
  activeOnly.resize(40, 30);
  activeOnly.SetHoverWhenInactive(false);
  MoveMouse(activeOnly, {5, 5});
  EXPECT_FALSE(activeOnly.IsHot());
}

// Replaces the playing of the sound with a list, so the test can check kind, number and order
// without an audio device.
class SoundRecorder : public CFlatImageButton {
 public:
  std::vector<HoverSound> sounds;

 protected:
  void MakeHoverSound(HoverSound kind) override { sounds.push_back(kind); }
};

TEST(FlatImageButton, HoverSoundSoundsOnceEachTimeTheButtonTurnsHot) {
  SoundRecorder button;
  button.resize(40, 30);
  MoveMouse(button, {5, 5});
  EXPECT_TRUE(button.sounds.empty());  // off by default

  button.SetHoverSound(true);
  // The button turned hot while sounds were off, so the mouse has to leave before it can turn hot
  // again. The entry at (5, 5) makes the beep; moving on to (6, 5) adds none.
  MoveMouse(button, {60, 5});
  MoveMouse(button, {5, 5});
  MoveMouse(button, {6, 5});
  // With a text as second argument, the next entry makes the Wave sound instead of the beep.
  button.SetHoverSound(true, QStringLiteral("wave"));
  MoveMouse(button, {60, 5});
  MoveMouse(button, {5, 5});
  EXPECT_EQ(button.sounds, (std::vector{CFlatImageButton::HoverSound::Beep, CFlatImageButton::HoverSound::Wave}));
}

// --- non-flat look ------------------------------------------------------------------------------

TEST(FlatImageButton, RaisedLookHasAFourLineEdgeAndTheDefaultButtonABlackFrame) {
  CFlatImageButton button;
  button.resize(40, 30);
  button.SetFlatLook(false);
  // Two lines on each side: the outer one is Light at the left and Shadow at the right and bottom,
  // the inner one Midlight and Dark.
  QImage image = Render(button);
  EXPECT_EQ(At(image, 0, 10), PaletteColour(button, QPalette::Light));
  EXPECT_EQ(At(image, 1, 10), PaletteColour(button, QPalette::Midlight));
  EXPECT_EQ(At(image, 39, 10), PaletteColour(button, QPalette::Shadow));
  EXPECT_EQ(At(image, 38, 10), PaletteColour(button, QPalette::Dark));
  EXPECT_EQ(At(image, 10, 29), PaletteColour(button, QPalette::Shadow));
  EXPECT_EQ(At(image, 10, 28), PaletteColour(button, QPalette::Dark));

  button.setDefault(true);  // frame, and everything moves one pixel in
  image = Render(button);
  EXPECT_EQ(At(image, 0, 10), QColor(Qt::black));
  EXPECT_EQ(At(image, 39, 10), QColor(Qt::black));
  // The outer edge lines now sit inside the black frame, at columns 1 and 38 instead of 0 and 39.
  EXPECT_EQ(At(image, 1, 10), PaletteColour(button, QPalette::Light));
  EXPECT_EQ(At(image, 38, 10), PaletteColour(button, QPalette::Shadow));

  button.setDefault(false);
  // A pressed raised button drops the two-line edge for a single Dark line, with the face directly
  // inside it. The default state is taken back first, as its frame would occupy column 0.
  button.setDown(true);
  image = Render(button);
  EXPECT_EQ(At(image, 0, 10), PaletteColour(button, QPalette::Dark));
  EXPECT_EQ(At(image, 39, 10), PaletteColour(button, QPalette::Dark));
  EXPECT_EQ(At(image, 1, 10), Face(button));
}

// --- colours and background ---------------------------------------------------------------------

TEST(FlatImageButton, FaceTakesTheColourTableByStateOrShowsWhatLiesBeneath) {
  QWidget parent;
  parent.resize(60, 40);
  // Without this a child widget doesn't fill itself, and no magenta would lie beneath the button.
  parent.setAutoFillBackground(true);
  QPalette magenta = parent.palette();
  magenta.setColor(QPalette::Window, Qt::magenta);
  parent.setPalette(magenta);
  auto* button = new CFlatImageButton(&parent);
  button->setGeometry(10, 10, 40, 20);
  button->setPalette(QApplication::palette());
  button->SetColor(CFlatImageButton::ButtonColor::NormalFace, RGB(1, 2, 3));
  button->SetColor(CFlatImageButton::ButtonColor::HotFace, RGB(4, 5, 6));
  EXPECT_EQ(At(Render(*button), 20, 10), Rgb(1, 2, 3));
  MoveMouse(*button, {5, 5});
  EXPECT_EQ(At(Render(*button), 20, 10), Rgb(4, 5, 6));

  button->SetParentBackground(true);
  // The parent is rendered this time because the background beneath the button is its to paint.
  // With the button at (10, 10), its own pixel (20, 10) is (30, 20) here.
  const QImage whole = Render(parent);
  EXPECT_EQ(At(whole, 30, 20), QColor(Qt::magenta));
  // Restores the table from the palette, which overwrites the (4, 5, 6) set above.
  button->SetDefaultColors();
  EXPECT_EQ(button->Color(CFlatImageButton::ButtonColor::HotFace), FromQColor(Face(*button)));
}

TEST(FlatImageButton, DisabledCaptionIsEmbossed) {
  CFlatImageButton button;
  button.resize(80, 30);
  button.setText(QStringLiteral("Lamp"));
  button.setEnabled(false);
  const QImage image = Render(button);
  // No dark pixel means the ordinary caption isn't drawn; the Shadow pixels checked next show that
  // the embossed one is.
  EXPECT_TRUE(BoxOf(image, IsDark).isEmpty());
  EXPECT_FALSE(BoxOf(image, [&](const QColor& c) { return c == Shadow(button); }).isEmpty());
}

TEST(FlatImageButton, IconsKeepTheirOwnTransparencyAndAreEmbossedWhenDisabled) {
  CFlatImageButton button;
  button.resize(40, 40);
  QImage icon(16, 16, QImage::Format_ARGB32);
  icon.fill(Qt::transparent);
  QPainter(&icon).fillRect(QRect(4, 4, 8, 8), Qt::red);
  button.SetIcons(icon);
  // The 16 by 16 icon is centred at (40 - 16) / 2 = 12 and its red square starts 4 further in,
  // hence 16.
  EXPECT_EQ(BoxOf(Render(button), IsRed), QRect(16, 16, 8, 8));
  button.m_bGrayImageWhenDisabled = 0;  // greying applies to bitmaps only
  button.setEnabled(false);
  const QImage image = Render(button);
  EXPECT_TRUE(BoxOf(image, IsRed).isEmpty());
  // This is the first pixel of the icon's ink. The highlight copy would begin one further down and
  // right.
  EXPECT_EQ(At(image, 16, 16), Shadow(button));
  EXPECT_TRUE(button.ActiveImage().isNull());  // icons replaced the bitmaps
}

// --- check box, click, menu, link -----------------------------------------------------------------

TEST(FlatImageButton, CheckBoxModeTakesChecksAndFlipsOnClick) {
  CFlatImageButton button;
  button.resize(40, 30);
  button.SetCheck(1);  // not a check box: nothing changes
  EXPECT_EQ(button.GetCheck(), 0);

  button.SetCheckBoxMode(true);
  // Values other than 0 and 1 are accepted: 2 turns unchecked into checked here, and 7 below turns
  // checked into unchecked.
  button.SetCheck(2);
  EXPECT_EQ(button.GetCheck(), 1);
  // The button is painted before DrawnPressed is read, and it must look pressed because it is
  // checked, not because it is held down.
  Render(button);
  EXPECT_TRUE(button.DrawnPressed());
  button.SetCheck(7);
  EXPECT_EQ(button.GetCheck(), 0);
  button.click();
  EXPECT_EQ(button.GetCheck(), 1);
  button.click();
  EXPECT_EQ(button.GetCheck(), 0);
}

TEST(FlatImageButton, DoubleClickIsASecondPress) {
  CFlatImageButton button;
  button.resize(40, 30);
  int clicks = 0;
  QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });
  QTest::mouseClick(&button, Qt::LeftButton, {}, {5, 5});
  // The double click takes the place of the press, and the release after it completes the second
  // click.
  QTest::mouseDClick(&button, Qt::LeftButton, {}, {5, 5});
  QTest::mouseRelease(&button, Qt::LeftButton, {}, {5, 5});
  EXPECT_EQ(clicks, 2);
}

class CommandCatcher : public QObject {
 public:
  std::vector<int> commands;
  bool event(QEvent* e) override {
    // The cast below is valid only for this event type, so everything else goes to QObject first.
    // Returning true marks the command as handled.
    if (e->type() != MenuCommandEvent::EventType()) return QObject::event(e);
    commands.push_back(static_cast<MenuCommandEvent*>(e)->Command());
    return true;
  }
};

// Presses keys in the popup once it shows; records whether the button looked pressed meanwhile.
void AnswerPopup(CFlatImageButton& button, std::vector<Qt::Key> keys, bool* lookedPressed) {
  // The timer fires in the event loop that runs while the popup is open, after this function has
  // returned. The keys are therefore copied, while the button and the flag must outlive the click.
  QTimer::singleShot(0, [&button, keys, lookedPressed] {
    QMenu* popup = button.DropMenu().OpenPopup();
    ASSERT_NE(popup, nullptr);
    Render(button);
    *lookedPressed = button.DrawnPressed();
    for (Qt::Key key : keys) QTest::keyClick(popup, key);
  });
}

TEST(FlatImageButton, DropMenuShowsBelowTheButtonAndPostsTheChosenCommandToItsTarget) {
  QWidget window;
  auto* button = new CFlatImageButton(&window);
  button->setGeometry(10, 10, 40, 20);
  window.show();
  CommandCatcher target;
  button->DropMenu().AddItem(1001, QStringLiteral("&Reset"));
  button->DropMenu().AddSeparator();
  // The number is wider than 16 bits on purpose: the command arrives as 0x2345, its lower 16 bits.
  button->DropMenu().AddItem(0x12345, QStringLiteral("&Demo"));
  button->SetMenuTarget(&target);
  int ownerClicks = 0;
  QObject::connect(button, &QAbstractButton::clicked, [&] { ++ownerClicks; });

  bool lookedPressed = false;
  // With no entry selected, Up goes to the last one, so Return chooses Demo and skips the
  // separator and Reset.
  AnswerPopup(*button, {Qt::Key_Up, Qt::Key_Return}, &lookedPressed);
  button->click();
  EXPECT_TRUE(lookedPressed);
  EXPECT_FALSE(button->MenuOpen());
  EXPECT_EQ(ownerClicks, 1);  // the owner's click handling runs as well
  EXPECT_TRUE(target.commands.empty());  // posted, not sent
  // Delivers what is waiting for this target now, without running a whole event loop.
  QCoreApplication::sendPostedEvents(&target);
  EXPECT_EQ(target.commands, std::vector<int>{0x2345});

  // Escape closes the popup without a choice, so the number of commands stays at 1.
  AnswerPopup(*button, {Qt::Key_Escape}, &lookedPressed);
  button->click();
  QCoreApplication::sendPostedEvents(&target);
  EXPECT_EQ(target.commands.size(), 1u);
}

TEST(FlatImageButton, RightButtonChoosesFromTheDropMenuToo) {
  CFlatImageButton button;
  button.resize(40, 20);
  button.DropMenu().AddItem(7, QStringLiteral("Seven"));
  CommandCatcher target;
  button.SetMenuTarget(&target);
  QTimer::singleShot(0, [&] {
    QMenu* popup = button.DropMenu().OpenPopup();
    ASSERT_NE(popup, nullptr);
    // The position is in the popup's own coordinates, as the mouse functions of QTest expect.
    const QPoint item = popup->actionGeometry(popup->actions().front()).center();
    QTest::mouseMove(popup, item);
    QTest::mousePress(popup, Qt::RightButton, {}, item);
    QTest::mouseRelease(popup, Qt::RightButton, {}, item);
  });
  button.click();
  QCoreApplication::sendPostedEvents(&target);
  EXPECT_EQ(target.commands, std::vector<int>{7});
}

// QDesktopServices calls the handler's slot by its name, so the class needs Q_OBJECT, and this
// source includes its own moc output at the end.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

TEST(FlatImageButton, ClickOpensTheLink) {
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
  CFlatImageButton button;
  button.click();  // no link: nothing
  // The text has 20 + 300 = 320 characters, of which the button keeps 259; the host is near the
  // start and survives the cut.
  button.SetLink(QStringLiteral("https://example.org/") + QString(300, u'a'));
  EXPECT_EQ(button.Link().size(), 259);
  button.click();
  // Done before the checks, since a failed ASSERT would return early and leave a handler
  // registered that points to a destroyed catcher.
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  ASSERT_EQ(catcher.urls.size(), 1u);
  EXPECT_EQ(catcher.urls[0].host(), QStringLiteral("example.org"));
}

// --- focus, cursor, tooltip ---------------------------------------------------------------------

TEST(FlatImageButton, DisablingMovesTheFocusToTheNextTabStopEvenWhenTheButtonHadNone) {
  QWidget window;
  auto* first = new QLineEdit(&window);
  auto* lamp = new CFlatImageButton(&window);
  auto* after = new QLineEdit(&window);
  window.show();
  window.activateWindow();
  // hasFocus is true only in the active window, and activation may arrive later than the call that
  // requests it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  first->setFocus();
  ASSERT_TRUE(first->hasFocus());
  // Tab order follows creation, so the stop after the lamp is the second line edit. The focus
  // moves there although it was on the first one, not on the lamp.
  lamp->setEnabled(false);
  EXPECT_TRUE(after->hasFocus());

  QWidget alone;
  auto* only = new CFlatImageButton(&alone);
  alone.show();
  alone.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&alone));
  only->setEnabled(false);
  // With no other tab stop to go to, the focus falls to the window itself.
  EXPECT_EQ(QApplication::focusWidget(), &alone);
}

TEST(FlatImageButton, CursorIsTheButtonsOwnWhileSet) {
  QWidget window;
  window.setCursor(Qt::CrossCursor);
  CFlatImageButton* button = new CFlatImageButton(&window);
  button->SetButtonCursor(Qt::PointingHandCursor);
  EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
  // Once its own cursor is unset, a widget shows its parent's, hence the cross.
  button->ClearButtonCursor();
  EXPECT_EQ(button->cursor().shape(), Qt::CrossCursor);
}

TEST(FlatImageButton, TooltipShowsItsTextWrappedAt400PixelsAndNothingWithoutText) {
  QWidget window;
  auto* button = new CFlatImageButton(&window);
  button->resize(40, 20);
  window.show();
  QHelpEvent help(QEvent::ToolTip, {5, 5}, button->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(button, &help);
  EXPECT_FALSE(QToolTip::isVisible());

  QString text;
  // 60 words of 5 letters and a space make 360 characters, too long for one line of the allowed
  // width.
  for (int i = 0; i < 60; ++i) text += QStringLiteral("meter ");
  button->SetTooltipText(text);
  QApplication::sendEvent(button, &help);
  ASSERT_TRUE(QToolTip::isVisible());
  const QStringList lines = QToolTip::text().split(u'\n');
  EXPECT_GT(lines.size(), 1);
  const QFontMetrics metrics(QToolTip::font());
  for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), CFlatImageButton::kTooltipWidth);
  // Putting the lines back together with spaces must give the same words, so wrapping neither
  // loses nor splits one.
  EXPECT_EQ(lines.join(u' ').simplified(), text.simplified());
  // The tooltip is shared by the whole application and would otherwise still be up for whatever
  // runs next.
  QToolTip::hideText();
}

}  // namespace
}  // namespace qr::test

#include "flat_image_button_test.moc"
