#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QTest>

#include "control_pixels.h"
#include "controls/round_hover_button.h"

namespace qr::test {
namespace {

constexpr int kW = 75;
constexpr int kH = 23;  // inner height 19

void Hover(QWidget& button) {
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&button, &enter);
}

void Leave(QWidget& button) {
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&button, &leave);
}

// A shown window whose button has the keyboard focus.
struct FocusedButton {
  QWidget window;
  CRoundHoverButton* button = new CRoundHoverButton(&window);
  FocusedButton() {
    button->setGeometry(0, 0, kW, kH);
    window.resize(kW + 20, kH + 20);
    window.show();
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    button->setFocus();
    EXPECT_TRUE(button->hasFocus());
    Leave(*button);  // the window may have been shown under the mouse
  }
};

struct ShadeCase {
  const char* name;
  bool hot;
  bool pressed;  // pressed makes the face emphasised
  QColor entry63;
  QColor row10;  // 10 × 63 / 19 = entry 33
};
void PrintTo(const ShadeCase& c, std::ostream* os) { *os << c.name; }

class ShadeByState : public testing::TestWithParam<ShadeCase> {};

TEST_P(ShadeByState, FaceRowsTakeTheStatesTableAndRowsPastItsEndTakeEntry63) {
  const ShadeCase& c = GetParam();
  CRoundHoverButton button;
  button.resize(kW, kH);
  if (c.hot) Hover(button);
  button.setDown(c.pressed);
  const QImage image = Render(button);

  const auto table = CRoundHoverButton::ShadeTable(c.hot, c.pressed);
  EXPECT_EQ(table[0], Rgb(255, 255, 255));
  EXPECT_EQ(table[63], c.entry63);
  EXPECT_EQ(At(image, 10, 10), c.row10);
  EXPECT_EQ(At(image, 10, kH - 4), c.entry63);  // y = h: entry 63 itself
  if (!c.hot) {                                   // the hot edge covers the two rows below
    EXPECT_EQ(At(image, 10, kH - 3), c.entry63);  // (h + 1) × 63 / h passes 63
    EXPECT_EQ(At(image, 10, kH - 2), c.entry63);  // the row below the inner rectangle
  }
}

INSTANTIATE_TEST_SUITE_P(
    FourStates, ShadeByState,
    testing::Values(ShadeCase{"HotEmphasised", true, true, Rgb(240, 240, 234), Rgb(247, 247, 244)},
                    ShadeCase{"Hot", true, false, Rgb(240, 240, 243), Rgb(247, 247, 249)},
                    ShadeCase{"Emphasised", false, true, Rgb(234, 234, 240), Rgb(244, 244, 247)},
                    ShadeCase{"Plain", false, false, Rgb(234, 234, 243), Rgb(244, 244, 249)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoundHoverButton, OutlineIsBlackWithCutCornersAndAWhiteLineInside) {
  CRoundHoverButton button;
  button.resize(kW, kH);
  const QImage image = Render(button);
  EXPECT_EQ(At(image, 0, 0), kBackdrop);
  EXPECT_EQ(At(image, 1, 0), kBackdrop);
  EXPECT_EQ(At(image, 1, 1), Rgb(0, 0, 0));
  EXPECT_EQ(At(image, 2, 0), Rgb(0, 0, 0));
  EXPECT_EQ(At(image, 0, 2), Rgb(0, 0, 0));
  EXPECT_EQ(At(image, kW - 1, kH / 2), Rgb(0, 0, 0));
  EXPECT_EQ(At(image, kW / 2, kH - 1), Rgb(0, 0, 0));
  EXPECT_EQ(At(image, kW / 2, 1), Rgb(255, 255, 255));
  EXPECT_EQ(At(image, 1, kH / 2), Rgb(255, 255, 255));
  EXPECT_EQ(At(image, kW - 2, kH / 2), Rgb(255, 255, 255));
}

TEST(RoundHoverButton, TinyButtonsShadeNoRowsWithoutAnInnerHeight) {
  CRoundHoverButton flat;  // inner height 0: nothing to shade, nothing divided by it
  flat.resize(kW, 4);
  const QImage none = Render(flat);
  EXPECT_EQ(At(none, 10, 1), Rgb(255, 255, 255));
  EXPECT_EQ(At(none, 10, 2), Rgb(255, 255, 255));

  CRoundHoverButton one;  // inner height 1: its rows are all past the table's end
  one.resize(kW, 5);
  EXPECT_EQ(At(Render(one), 10, 2), Rgb(234, 234, 243));
}

struct EdgeColours {
  QColor left, right, top, bottom;
};
const EdgeColours kHot{Rgb(250, 196, 88), Rgb(251, 202, 106), Rgb(252, 210, 121), Rgb(229, 151, 0)};
const EdgeColours kFocus{Rgb(153, 198, 252), Rgb(162, 189, 252), Rgb(162, 201, 255), Rgb(162, 201, 255)};

// Left and right are 3 pixels wide, top and bottom 2, all against the white line inside the
// outline; the pixels next to them are face.
void ExpectEdge(const QImage& image, const EdgeColours& edge) {
  const int midY = 10, midX = 20;  // off the focus rectangle's dots where they matter
  for (int x : {1, 3}) EXPECT_EQ(At(image, x, midY), edge.left) << x;
  for (int x : {kW - 4, kW - 2}) EXPECT_EQ(At(image, x, midY), edge.right) << x;
  for (int y : {1, 2}) EXPECT_EQ(At(image, midX + 1, y), edge.top) << y;
  for (int y : {kH - 3, kH - 2}) EXPECT_EQ(At(image, midX + 1, y), edge.bottom) << y;
  EXPECT_NE(At(image, 4, midY), edge.left);
  EXPECT_NE(At(image, kW - 5, midY), edge.right);
  EXPECT_NE(At(image, midX, 3), edge.top);
  EXPECT_NE(At(image, midX, kH - 4), edge.bottom);
}

// The caption's pixels: the dark ones inside the outline.
QRect CaptionBox(const QImage& image) {
  return BoxOf(image.copy(3, 3, kW - 6, kH - 6), IsDark).translated(3, 3);
}

QColor Inverted(const QColor& c) { return QColor(255 - c.red(), 255 - c.green(), 255 - c.blue()); }

TEST(RoundHoverButton, HotButtonShowsTheOrangeEdge) {
  CRoundHoverButton button;
  button.resize(kW, kH);
  Hover(button);
  ExpectEdge(Render(button), kHot);
}

TEST(RoundHoverButton, FocusedButtonShowsTheBlueEdgeAndTheDottedFocusRectangle) {
  FocusedButton focused;
  const QImage image = Render(*focused.button);
  ExpectEdge(image, kFocus);
  // The dots lie on the inner rectangle's outline, every other pixel inverted.
  EXPECT_EQ(At(image, 2, 10), Inverted(kFocus.left));
  EXPECT_EQ(At(image, 2, 11), kFocus.left);
  EXPECT_EQ(At(image, 20, 2), Inverted(kFocus.top));
  EXPECT_EQ(At(image, 21, 2), kFocus.top);
}

TEST(RoundHoverButton, HoveringTheFocusedButtonShowsTheOrangeEdgeWithoutFocusRectangle) {
  FocusedButton focused;
  Hover(*focused.button);
  const QImage image = Render(*focused.button);
  ExpectEdge(image, kHot);
  EXPECT_EQ(At(image, 2, 10), kHot.left);
  EXPECT_EQ(At(image, 20, 2), kHot.top);

  Leave(*focused.button);
  ExpectEdge(Render(*focused.button), kFocus);
}

TEST(RoundHoverButton, EnterMakesItHotAndLeaveClearsIt) {
  CRoundHoverButton button;
  button.resize(kW, kH);
  Hover(button);
  EXPECT_TRUE(button.IsHot());
  Leave(button);
  EXPECT_FALSE(button.IsHot());
  const QImage image = Render(button);
  EXPECT_NE(At(image, 2, 10), kHot.left);
  Hover(button);  // tracking starts again after a leave
  EXPECT_TRUE(button.IsHot());

  CRoundHoverButton disabled;
  disabled.setEnabled(false);
  Hover(disabled);
  EXPECT_FALSE(disabled.IsHot());
}

TEST(RoundHoverButton, CaptionIsCentredByItsStoredTextAndMovesOnePixelWhenPressed) {
  CRoundHoverButton button;
  button.resize(kW, kH);
  button.setText(QStringLiteral("Update"));
  const QRect up = CaptionBox(Render(button));
  ASSERT_FALSE(up.isEmpty());
  button.setDown(true);
  const QRect down = CaptionBox(Render(button));
  EXPECT_EQ(down.topLeft(), up.topLeft() + QPoint(1, 1));
  EXPECT_EQ(down.size(), up.size());

  // "&" is measured but not drawn, so the caption starts half its width further left.
  button.setDown(false);
  button.setText(QStringLiteral("&Update"));
  const QRect mnemonic = CaptionBox(Render(button));
  const QFontMetrics metrics(button.font());
  const int inner = (2 + kW - 2) / 2;
  const int shift = (inner - metrics.horizontalAdvance(QStringLiteral("Update")) / 2) -
                    (inner - metrics.horizontalAdvance(QStringLiteral("&Update")) / 2);
  EXPECT_GT(shift, 0);
  EXPECT_EQ(mnemonic.right(), up.right() - shift);  // (its left is the underline's)
}

TEST(RoundHoverButton, DisabledCaptionIsEmbossed) {
  CRoundHoverButton button;
  button.resize(kW, kH);
  button.setText(QStringLiteral("Update"));
  button.setEnabled(false);
  const QImage image = Render(button);
  const QColor shadow = PaletteColour(button, QPalette::Dark);
  EXPECT_TRUE(CaptionBox(image).isEmpty());
  EXPECT_FALSE(BoxOf(image, [&](const QColor& c) { return c == shadow; }).isEmpty());
}

TEST(RoundHoverButton, PaintsCrisplyAtDevicePixelRatio2) {
  CRoundHoverButton button;
  button.resize(kW, kH);
  Hover(button);
  const QImage image = Render(button, 2);
  ASSERT_EQ(image.width(), 2 * kW);
  // The 3-pixel left edge is 6 device pixels, with sharp borders against the white line and the face.
  for (int x = 2; x < 8; ++x) EXPECT_EQ(At(image, x, 20), kHot.left) << x;
  EXPECT_EQ(At(image, 8, 20), CRoundHoverButton::ShadeTable(true, false)[10 * 63 / 19]);
  EXPECT_EQ(At(image, 1, 20), Rgb(0, 0, 0));
}

}  // namespace
}  // namespace qr::test
