#pragma once
// A flash image with our sample layout (code 0x30000, font 0x10000, bitmap 0x8000, logo 0x8000:
// starts 0, 0x30000, 0x40000, 0x48000), a recording window, a temporary folder, and the firmware
// files the tests load.

#include <gtest/gtest.h>

#include <string>

#include "image/big_endian.h"
#include "image/flash_image.h"
#include "support/recording_window.h"
#include "support/srecord_text.h"
#include "support/temp_dir.h"

namespace qr::test {

inline constexpr char kSampleLayout[] =
    "#define CodeBufSize 0x00030000\n#define FontBufSize 0x00010000\n#define BmpBufSize 0x00008000\n"
    "#define EsLogoPicBufSize 0x00008000\n";

// A layout text with the three sizes that place the regions (the logo size bounds nothing).
inline std::string LayoutText(uint32_t code, uint32_t font, uint32_t bmp) {
  char text[200];
  std::snprintf(text, sizeof text, "CodeBufSize 0x%X\nFontBufSize 0x%X\nBmpBufSize 0x%X\nEsLogoPicBufSize 0x8000\n",
                code, font, bmp);
  return text;
}

// A font, bitmap or logo file: `n` bytes of pattern whose last byte is the tag.
inline std::string TaggedFile(size_t n, char tag, uint32_t seed = 7) {
  Bytes bytes = Pattern(n, seed);
  std::string text(bytes.begin(), bytes.end());
  if (n) text.back() = tag;
  return text;
}

// A code or loader section file: big-endian N = 4 + data length, the data, the tag.
inline std::string SectionFile(const Bytes& data, char tag) {
  std::string text(4, '\0');
  PutBigEndian32(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(data.size() + 4));
  text.append(data.begin(), data.end());
  return text + tag;
}

inline std::string Slice(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

class ImageTest : public testing::Test {
 protected:
  explicit ImageTest(const std::string& layout = kSampleLayout) {
    image.LoadFlashLayout(dir.Write("FlashAddrAssign.h", layout));
    EXPECT_TRUE(window.Boxes().empty());
  }

 public:
  // Writes the file into the temporary folder and loads it as the window's load job does.
  std::string Load(const std::string& name, const std::string& bytes) {
    std::string path = dir.Write(name, bytes);
    image.LoadImage(path);
    return path;
  }

  std::string ImageBytes(uint32_t from, uint32_t n) const { return Slice(image.m_pFlashImage.get() + from, n); }
  std::string SectionBytes(uint32_t from, uint32_t n) const { return Slice(image.m_pSectionBuf.get() + from, n); }
  bool ImageIsClear() const { return ImageBytes(0, CFlashImage::kImageSize) == std::string(CFlashImage::kImageSize, '\xFF'); }
  std::string BoxTexts() const {
    std::string all;
    for (const Box& b : window.Boxes()) all += b.caption + ": " + b.text + "\n";
    return all;
  }

  TempDir dir;
  RecordingWindow window;
  CFlashImage image{window};
};

}  // namespace qr::test
