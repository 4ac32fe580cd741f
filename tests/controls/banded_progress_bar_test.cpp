#include <gtest/gtest.h>

#include <QPicture>
#include <limits>
#include <vector>

#include "control_pixels.h"
#include "controls/banded_progress_bar.h"
#include "controls/offscreen_dc.h"

namespace qr::test {
namespace {

constexpr int kH = 20;

// The main window's bar: range 0 to 100, its colours, the percentage on.
void SetUpAsTheWindowDoes(CBandedProgressBar& bar) {
  bar.SetRange(0, 100);
  bar.SetStep(1);
  bar.SetPos(0);
  bar.m_crStart = RGB(128, 213, 136);
  bar.m_crMiddle = RGB(100, 190, 136);
  bar.m_crEnd = RGB(80, 160, 190);
  bar.m_bShowPercent = 1;
  bar.m_crText = RGB(75, 43, 189);
  bar.m_bThreeColors = 0;
}

struct ColourRun {
  int left, width;
  QColor colour;
};

// The runs of equal colour along one row.
std::vector<ColourRun> RunsOf(const QImage& image, int y) {
  std::vector<ColourRun> runs;
  for (int x = 0; x < image.width(); ++x) {
    const QColor c = At(image, x, y);
    if (runs.empty() || runs.back().colour != c)
      runs.push_back({x, 1, c});
    else
      ++runs.back().width;
  }
  return runs;
}

QColor Face(const QWidget& w) { return PaletteColour(w, QPalette::Button); }

int CountOf(const QImage& image, const QColor& colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += At(image, x, y) == colour;
  return n;
}

class WindowColours : public testing::TestWithParam<int> {};

// Start (128, 213, 136), end (80, 160, 190): differences -48, -53 and 54, so 54 bands.
TEST_P(WindowColours, Make54BandsFromLightGreenToSteelBlueAcrossTheWholeBar) {
  const int width = GetParam();
  CBandedProgressBar bar;
  bar.resize(width, kH);
  SetUpAsTheWindowDoes(bar);
  bar.m_bShowPercent = 0;
  bar.SetPos(100);
  const auto runs = RunsOf(Render(bar), kH / 2);
  ASSERT_EQ(runs.size(), 54u);
  EXPECT_EQ(runs.front().colour, Rgb(128, 213, 136));
  EXPECT_EQ(runs[1].colour, Rgb(127, 212, 137));
  EXPECT_EQ(runs.back().colour, Rgb(80, 160, 189));
  EXPECT_EQ(runs.back().left + runs.back().width, width);  // no column left unpainted
  const float bandWidth = static_cast<float>(width) / 54;
  for (int i = 0; i < 54; ++i) EXPECT_EQ(runs[i].left, static_cast<int>(i * bandWidth)) << i;
}

// 324 gives bands of 6 pixels exactly; 334 is 191 dialog units at a base width of 7; at 113 the
// band width in single precision times 54 falls short of the width, so the last band must still
// reach the end.
INSTANTIATE_TEST_SUITE_P(Widths, WindowColours, testing::Values(324, 334, 97, 113, 1000));

struct PositionCase {
  const char* name;
  int lower, upper, pos;
  int colouredUpTo;  // -1: the plain button-face rectangle
  const char* text;
};
void PrintTo(const PositionCase& c, std::ostream* os) { *os << c.name; }

class Positions : public testing::TestWithParam<PositionCase> {};

TEST_P(Positions, ShowBandsUpToTheFirstBandBeyondTheFillAndThePercentage) {
  const PositionCase& c = GetParam();
  CBandedProgressBar bar;
  bar.resize(324, kH);  // bands of 6 pixels
  SetUpAsTheWindowDoes(bar);
  bar.SetRange(c.lower, c.upper);
  bar.SetPos(c.pos);
  EXPECT_EQ(bar.PercentText(), QString::fromLatin1(c.text));
  bar.m_bShowPercent = 0;  // the text would cover bands
  const QImage image = Render(bar);
  const auto runs = RunsOf(image, kH / 2);
  if (c.colouredUpTo < 0) {
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].colour, Face(bar));
    return;
  }
  EXPECT_EQ(At(image, 0, 0), Rgb(128, 213, 136));
  EXPECT_NE(At(image, c.colouredUpTo - 1, 0), Face(bar));
  if (c.colouredUpTo < 324) {
    EXPECT_EQ(runs.back().left, c.colouredUpTo);
    EXPECT_EQ(runs.back().colour, Of(bar.m_crBack));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Positions,
    testing::Values(PositionCase{"AtTheLowerBound", 0, 100, 0, -1, ""},
                    PositionCase{"BelowTheLowerBound", 0, 100, -5, -1, ""},
                    // Fill width 3: the first band is painted, the second starts beyond it.
                    PositionCase{"JustAboveTheLowerBound", 0, 100, 1, 6, "1%"},
                    PositionCase{"Half", 0, 100, 50, 168, "50%"},
                    PositionCase{"AtTheUpperBound", 0, 100, 100, 324, "100%"},
                    PositionCase{"AboveTheUpperBound", 0, 100, 101, -1, ""},
                    // Filled from the lower bound (162 of 324), the percentage from position/upper.
                    PositionCase{"LowerBoundNotZero", 50, 150, 100, 168, "66%"},
                    PositionCase{"EmptyRange", 7, 7, 7, -1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BandedProgressBar, PercentageIsDrawnInTheTextColourOnlyWhileBandsShow) {
  CBandedProgressBar bar;
  bar.resize(324, kH);
  SetUpAsTheWindowDoes(bar);
  QFont font = bar.font();
  font.setStyleStrategy(QFont::NoAntialias);
  bar.setFont(font);
  const QColor text = Of(bar.m_crText);
  EXPECT_EQ(CountOf(Render(bar), text), 0);  // position 0: no "0%"
  bar.SetPos(42);
  const QRect box = BoxOf(Render(bar), [&](const QColor& c) { return c == text; });
  ASSERT_FALSE(box.isEmpty());
  EXPECT_LE(std::abs(box.center().x() - 162), 2);
  EXPECT_LE(std::abs(box.center().y() - kH / 2), 2);
  bar.m_bShowPercent = 0;
  EXPECT_EQ(CountOf(Render(bar), text), 0);
}

// A dark desktop theme's button face would leave the dark blue percentage barely readable: the bar
// keeps a light face of its own there, and the theme's face where that is light.
TEST(BandedProgressBar, ThePercentageStandsOnALightFaceInADarkTheme) {
  QWidget window;
  QPalette dark = window.palette();
  dark.setColor(QPalette::Button, QColor(53, 53, 53));
  window.setPalette(dark);
  CBandedProgressBar bar(&window);
  bar.resize(324, kH);
  SetUpAsTheWindowDoes(bar);
  bar.SetPos(42);
  EXPECT_GE(At(Render(bar), 300, kH / 2).lightness(), 200);

  CBandedProgressBar light;
  EXPECT_EQ(Of(light.m_crBack), Face(light));
}

TEST(BandedProgressBar, SettersStoreAndAnswerWhatTheBarHeldBefore) {
  CBandedProgressBar bar;
  EXPECT_EQ(bar.SetPos(30), 0);
  EXPECT_EQ(bar.SetStep(1), 10);
  EXPECT_EQ(bar.SetRange(-2, 500), 0 | 100 << 16);
  EXPECT_EQ(bar.Pos(), -2);  // moved to the new lower bound
  EXPECT_EQ(bar.SetRange(0, 100), 0xFFFE | 500 << 16);
  EXPECT_EQ(bar.SetPos(250), 0);
  EXPECT_EQ(bar.Pos(), 250);  // kept as it is, outside the range
  EXPECT_EQ(bar.Step(), 1);
}

TEST(BandedProgressBar, EqualStartAndEndColoursPaintTheButtonFace) {
  CBandedProgressBar bar;
  bar.resize(100, kH);
  bar.m_crStart = bar.m_crEnd = RGB(10, 20, 30);
  bar.SetPos(50);
  const auto runs = RunsOf(Render(bar), kH / 2);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].colour, Face(bar));
}

struct ThreeColourCase {
  const char* name;
  COLORREF start, middle, end;
  int pos;
  std::vector<std::pair<int, QColor>> pixels;
};
void PrintTo(const ThreeColourCase& c, std::ostream* os) { *os << c.name; }

class ThreeColours : public testing::TestWithParam<ThreeColourCase> {};

// A bar 100 pixels wide: the half width is 50.5.
TEST_P(ThreeColours, HalvesMeetAtTheHalfWidth) {
  const ThreeColourCase& c = GetParam();
  CBandedProgressBar bar;
  bar.resize(100, kH);
  bar.m_bThreeColors = 1;
  bar.m_crStart = c.start;
  bar.m_crMiddle = c.middle;
  bar.m_crEnd = c.end;
  bar.m_crBack = RGB(200, 200, 200);
  bar.SetPos(c.pos);
  const QImage image = Render(bar);
  for (const auto& [x, colour] : c.pixels) EXPECT_EQ(At(image, x, kH / 2), colour) << "x = " << x;
  EXPECT_EQ(CountOf(image, kBackdrop), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreeColours,
    testing::Values(
        // 10 bands of 5.05 in the first half, 21 of 2.525 from 50.5 in the second.
        ThreeColourCase{"TwoHalves", RGB(0, 0, 0), RGB(10, 0, 0), RGB(10, 20, 0), 100,
                        {{0, Rgb(0, 0, 0)}, {5, Rgb(1, 0, 0)}, {49, Rgb(9, 0, 0)}, {50, Rgb(10, 0, 0)},
                         {53, Rgb(10, 1, 0)}, {99, Rgb(10, 19, 0)}}},
        // Fill 30: the band at 35 is the first beyond it.
        ThreeColourCase{"StopsInTheFirstHalf", RGB(0, 0, 0), RGB(10, 0, 0), RGB(10, 20, 0), 30,
                        {{34, Rgb(6, 0, 0)}, {35, Rgb(200, 200, 200)}, {99, Rgb(200, 200, 200)}}},
        ThreeColourCase{"MiddleEqualsEnd", RGB(0, 0, 0), RGB(10, 0, 0), RGB(10, 0, 0), 100,
                        {{49, Rgb(9, 0, 0)}, {50, Rgb(10, 0, 0)}, {99, Rgb(10, 0, 0)}}},
        ThreeColourCase{"StartEqualsMiddle", RGB(10, 0, 0), RGB(10, 0, 0), RGB(10, 20, 0), 100,
                        {{0, Rgb(10, 0, 0)}, {49, Rgb(10, 0, 0)}, {50, Rgb(10, 0, 0)}, {53, Rgb(10, 1, 0)}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BandedProgressBar, ExtremeRangesNeitherOverflowNorDivideByZero) {
  CBandedProgressBar bar;
  bar.resize(100, kH);
  bar.m_bShowPercent = 1;
  constexpr int kMin = std::numeric_limits<int>::min();
  constexpr int kMax = std::numeric_limits<int>::max();
  bar.SetRange(kMin, kMax);
  bar.SetPos(0);
  EXPECT_EQ(bar.FillWidth(), 50);
  EXPECT_EQ(bar.PercentText(), QStringLiteral("0%"));
  bar.SetRange(kMin, -1);
  bar.SetPos(kMin + 1);
  EXPECT_EQ(bar.PercentText(), QStringLiteral("2147483647%"));
  bar.SetRange(-100, 0);  // the percentage would divide by the upper bound
  bar.SetPos(-50);
  EXPECT_EQ(bar.PercentText(), QString());
  EXPECT_EQ(bar.FillWidth(), 50);
  Render(bar);
}

TEST(BandedProgressBar, PaintsCrisplyAtDevicePixelRatio2) {
  CBandedProgressBar bar;
  bar.resize(324, kH);
  SetUpAsTheWindowDoes(bar);
  bar.m_bShowPercent = 0;
  bar.SetPos(100);
  const QImage image = Render(bar, 2);
  ASSERT_EQ(image.width(), 648);
  const auto runs = RunsOf(image, kH);
  ASSERT_EQ(runs.size(), 54u);
  for (const ColourRun& run : runs) EXPECT_EQ(run.width, 12);
}

TEST(OffscreenDC, DrawsIntoAnImageOfTheClipBoxAndCopiesItInOnePieceWhenDestroyed) {
  QImage target(40, 30, QImage::Format_ARGB32_Premultiplied);
  target.setDevicePixelRatio(2);
  target.fill(Qt::white);
  QPainter painter(&target);
  {
    COffscreenDC offscreen(painter, QRect(5, 5, 10, 8));
    ASSERT_TRUE(offscreen.IsOffscreen());
    offscreen.Painter().fillRect(QRect(0, 0, 40, 30), Qt::red);  // target coordinates, clipped to the box
    EXPECT_EQ(target.pixel(12, 12), QColor(Qt::white).rgb());   // nothing shows before the copy
  }
  painter.end();
  EXPECT_EQ(target.pixel(10, 10), QColor(Qt::red).rgb());  // device pixels: the box is 10..29 by 10..25
  EXPECT_EQ(target.pixel(29, 25), QColor(Qt::red).rgb());
  EXPECT_EQ(target.pixel(9, 10), QColor(Qt::white).rgb());
  EXPECT_EQ(target.pixel(30, 26), QColor(Qt::white).rgb());
}

TEST(OffscreenDC, DrawsStraightOnAPicture) {
  QPicture picture;
  QPainter painter(&picture);
  {
    COffscreenDC offscreen(painter, QRect(0, 0, 10, 10));
    EXPECT_FALSE(offscreen.IsOffscreen());
    EXPECT_EQ(&offscreen.Painter(), &painter);
    offscreen.Painter().fillRect(QRect(0, 0, 10, 10), Qt::red);
  }
  painter.end();
  EXPECT_GT(picture.size(), 0u);
}

}  // namespace
}  // namespace qr::test
