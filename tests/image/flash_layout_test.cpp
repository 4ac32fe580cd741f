/*
 * Checks how a layout text becomes four buffer sizes, and how those sizes become region starts, a
 * block count or a warning. The first table feeds strings straight to ReadFlashLayout. The other
 * tests write a file into a temporary folder and load it through CFlashImage, with a recording
 * window that keeps the boxes shown. Sizes stand in the order code, font, bitmap, logo throughout.
 */
#include "image/flash_layout.h"

#include <gtest/gtest.h>

#include <sstream>

#include "image/flash_image.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"

namespace qr {
namespace {

struct LayoutCase {
  const char* name;
  std::string text;
  // A key that yields no value is expected as 0.
  std::array<uint32_t, 4> sizes;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutText : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutText, GivesTheSizes) {
  std::istringstream in(GetParam().text);
  EXPECT_EQ(ReadFlashLayout(in).bufSize, GetParam().sizes);
}

// Mixes a trailing comment, a tab before a value and a CRLF line end, so that the plain case
// covers these too.
const std::string kPlain =
    "#define CodeBufSize 0x00030000 // code\n#define FontBufSize 0x10000\n"
    "#define BmpBufSize\t0x8000\r\n#define EsLogoPicBufSize 0x8000\n";

// The reader seeks the keys in the fixed order code, font, bitmap, logo, and a line that supplies
// one key is used up. In KeysOutOfOrder the font's 0x1111 comes before the code line and the
// bitmap's 0x3000 before the accepted font line, so both are passed over. Two characters are
// dropped before the value is read as hex: 65536 leaves 536, giving 0x536, and (0x8000) leaves
// x8000), giving 0. A value over 32 bits becomes 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Table, LayoutText,
    testing::Values(
        LayoutCase{"Plain", kPlain, {0x30000, 0x10000, 0x8000, 0x8000}},
        LayoutCase{"DecimalLosesItsFirstTwoDigits", "CodeBufSize 65536\n", {0x536, 0, 0, 0}},
        LayoutCase{"Parentheses", "CodeBufSize (0x8000)\n", {0, 0, 0, 0}},
        LayoutCase{"SubstringOfLongerName", "#define MaxCodeBufSize 0x100\n", {0x100, 0, 0, 0}},
        LayoutCase{"KeysOutOfOrder",
                   "FontBufSize 0x1111\nCodeBufSize 0x2000\nBmpBufSize 0x3000\nFontBufSize 0x4000\n"
                   "BmpBufSize 0x5000\nEsLogoPicBufSize 0x6000\n",
                   {0x2000, 0x4000, 0x5000, 0x6000}},
        LayoutCase{"OneLineSuppliesOneKey", "CodeBufSize 0x10 FontBufSize 0x20\nFontBufSize 0x30\n", {0x10, 0x30, 0, 0}},
        LayoutCase{"KeyInAComment", "// CodeBufSize 0x1000 (the old size)\n", {0x1000, 0, 0, 0}},
        LayoutCase{"CaseMatters", "codebufsize 0x1000\nCodeBufSize 0x2000\n", {0x2000, 0, 0, 0}},
        LayoutCase{"OverflowGivesAllOnes", "CodeBufSize 0x123456789\n", {0xFFFFFFFF, 0, 0, 0}},
        LayoutCase{"NoValue", "CodeBufSize\nFontBufSize 0x\nBmpBufSize 0xZZ\n", {0, 0, 0, 0}},
        LayoutCase{"KeyFarRightOnItsLine", std::string(300, ' ') + "CodeBufSize 0x4000\n", {0x4000, 0, 0, 0}},
        LayoutCase{"NoLineBreakAtTheEnd", "CodeBufSize 0x4000", {0x4000, 0, 0, 0}},
        LayoutCase{"Empty", "", {0, 0, 0, 0}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// The image end E = B * 64 KiB, with B the number of 64 KiB blocks up to the one after the logo.
TEST(FlashImageLayout, StartsAndBlockCountFollowTheSizes) {
  test::TempDir dir;
  test::RecordingWindow window;
  CFlashImage image(window);
  image.LoadFlashLayout(dir.Write("FlashAddrAssign.h", kPlain));
  EXPECT_TRUE(window.Boxes().empty());
  EXPECT_EQ(image.m_dwCodeStart, 0u);
  EXPECT_EQ(image.m_dwFontStart, 0x30000u);
  EXPECT_EQ(image.m_dwBmpStart, 0x40000u);
  EXPECT_EQ(image.m_dwLogoStart, 0x48000u);
  // With no logo loaded the end is the logo's start: 0x48000 / 0x10000 = 4, plus one gives 5.
  EXPECT_EQ(image.BlockCount(), 5u);

  // The last length that stays in the same block: 0x48000 + 0x7FFF = 0x4FFFF, still 4 + 1.
  image.m_dwLogoLen = 0x7FFF;
  EXPECT_EQ(image.BlockCount(), 5u);
  image.m_dwLogoLen = 0x8000;  // the logo ends on a boundary: one whole block more
  EXPECT_EQ(image.BlockCount(), 6u);

  // Dirties a length and an image byte first, so that the checks below can tell a clear from a
  // fresh image.
  image.m_dwLogoLen = 0x1234;
  image.m_pFlashImage[0] = 0;
  image.ClearImage();
  EXPECT_EQ(image.m_dwLogoLen, 0u);
  EXPECT_EQ(image.m_pFlashImage[0], 0xFF);
  EXPECT_EQ(image.m_dwLogoStart, 0x48000u) << "a clear keeps the layout";
}

// The logo starts right on a block boundary: 0x30000 + 0x8000 + 0x8000 = 0x40000, and 4 + 1 = 5
// blocks even with an empty logo.
TEST(FlashImageLayout, LogoStartOfExactly0x40000GivesFiveBlocks) {
  test::TempDir dir;
  test::RecordingWindow window;
  CFlashImage image(window);
  image.LoadFlashLayout(dir.Write("l.h", "CodeBufSize 0x30000\nFontBufSize 0x8000\nBmpBufSize 0x8000\n"
                                         "EsLogoPicBufSize 0x0\n"));
  EXPECT_EQ(image.m_dwLogoStart, 0x40000u);
  EXPECT_EQ(image.BlockCount(), 5u);
}

struct TroubleCase {
  const char* name;
  const char* text;  // nullptr: no file at all
  const char* says;  // a piece of the box's text
  // Compared with m_dwBufSize[0]; 0 means that the new image took no code size from the file.
  uint32_t codeSize; // what is kept
};
void PrintTo(const TroubleCase& c, std::ostream* os) { *os << c.name; }

class LayoutTrouble : public testing::TestWithParam<TroubleCase> {};

TEST_P(LayoutTrouble, TellsTheUserOnceInAWarningBoxThatNamesTheFile) {
  test::TempDir dir;
  test::RecordingWindow window;
  CFlashImage image(window);
  std::string path = GetParam().text ? dir.Write("FlashAddrAssign.h", GetParam().text) : dir.File("FlashAddrAssign.h");
  image.LoadFlashLayout(path);
  auto boxes = window.Boxes();
  // An assertion, not an expectation, because the lines below index boxes[0].
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Warning");
  EXPECT_NE(boxes[0].text.find(path), std::string::npos);
  EXPECT_NE(boxes[0].text.find(GetParam().says), std::string::npos) << boxes[0].text;
  EXPECT_EQ(image.m_dwBufSize[0], GetParam().codeSize);
}

// MissingKeys names BmpBufSize although the text has it: the search for FontBufSize runs past that
// line to the end, so every later key is missing too, while the code size already read is kept.
// ImageEndBeyondOneMiB puts the logo's start at 0x80000 + 0x40000 + 0x40000 = 0x100000, so the
// block after it passes 1 MiB. In SumsThatWrapAround, 0xFFFFFFFF + 2 is 1 in 32 bits, which would
// pass for a small start if the sum were checked after wrapping.
INSTANTIATE_TEST_SUITE_P(
    Table, LayoutTrouble,
    testing::Values(TroubleCase{"MissingFile", nullptr, "Cannot read", 0},
                    TroubleCase{"MissingKeys", "CodeBufSize 0x30000\nBmpBufSize 0x8000\n",
                                "FontBufSize, BmpBufSize, EsLogoPicBufSize", 0x30000},
                    TroubleCase{"ImageEndBeyondOneMiB",
                                "CodeBufSize 0x80000\nFontBufSize 0x40000\nBmpBufSize 0x40000\nEsLogoPicBufSize 0x0\n",
                                "beyond the 1 MiB", 0},
                    TroubleCase{"SumsThatWrapAround",
                                "CodeBufSize 0xFFFFFFFF\nFontBufSize 0x2\nBmpBufSize 0x0\nEsLogoPicBufSize 0x0\n",
                                "beyond the 1 MiB", 0}),
    [](const testing::TestParamInfo<TroubleCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qr
