#pragma once
// The in-memory flash image the worker owns: the image buffer, the section buffer, the region
// layout and the recorded section lengths. Only the worker thread touches it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/main_window.h"

namespace qr {

class CFlashImage {
 public:
  static constexpr uint32_t kImageSize = 0x100000;       // 1 MiB
  static constexpr uint32_t kSectionBufSize = 0x80000;   // 512 KiB
  static constexpr uint32_t kBlockSize = 0x10000;        // the image grows in 64 KiB blocks

  explicit CFlashImage(IMainWindow& window);

  // Reads the region sizes once, at worker start-up, and derives the region starts. Tells the user
  // (a "Warning" box naming the file) when the file is missing, lacks keys, or would put the image
  // end beyond 1 MiB; in the last case no size is taken.
  void LoadFlashLayout(const std::string& path);

  // The clear job: lengths 0, image 0xFF, section buffer 0. The layout stays.
  void ClearImage();

  // B: the 64 KiB blocks up to and including the one after the logo's end, in full 32 bits.
  uint32_t BlockCount() const { return ((m_dwLogoStart + m_dwLogoLen) >> 16) + 1; }

  std::unique_ptr<uint8_t[]> m_pFlashImage;  // kImageSize bytes, 0xFF where nothing was placed
  std::unique_ptr<uint8_t[]> m_pSectionBuf;  // kSectionBufSize bytes, the last section file read

  uint32_t m_dwBufSize[4] = {};  // CodeBufSize, FontBufSize, BmpBufSize, EsLogoPicBufSize
  uint32_t m_dwCodeStart = 0;
  uint32_t m_dwFontStart = 0;
  uint32_t m_dwBmpStart = 0;
  uint32_t m_dwLogoStart = 0;

  uint32_t m_dwCodeLen = 0;
  uint32_t m_dwFontLen = 0;
  uint32_t m_dwBmpLen = 0;
  uint32_t m_dwLogoLen = 0;
  uint32_t m_dwFlashMapLen = 0;

 protected:
  IMainWindow& m_window;

 private:
  void SetRegionSizes(const uint32_t (&sizes)[4]);
};

}  // namespace qr
