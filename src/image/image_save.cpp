// The save job: the assembled image, or the single code or loader section in its file form, or a
// whole flash map that is all that was loaded.

#include <cstdio>

#include "image/flash_image.h"
#include "platform/file_io.h"

namespace qr {

void CFlashImage::CannotWrite(const std::string& path, const std::string& reason) {
  m_window.MessageBox("Cannot write " + path + ": " + reason + ".", "Error", BoxIcon::Error);
}

uint32_t CFlashImage::GetImageSaveSize() {
  const uint32_t blocks = BlockCount();
  if (!IsStandardImageSize(uint64_t{blocks} * kBlockSize))
    m_window.MessageBox("Unexpected save file size!", "Warning", BoxIcon::Warning);
  return blocks * kBlockSize;
}

void CFlashImage::SaveImage(const std::string& path) {
  const uint8_t* bytes = nullptr;
  uint32_t n = 0;
  bool loader = false;
  if (m_dwFontLen != 0 || m_dwBmpLen != 0 || m_dwLogoLen != 0) {
    // Only a logo that was refused as too large can take the image end past 1 MiB.
    const uint32_t blocks = BlockCount();
    if (blocks > kImageSize / kBlockSize) {
      char text[320];
      std::snprintf(text, sizeof text,
                    "The image is not saved: the logo recorded (0x%X bytes from 0x%X) puts its end at 0x%llX, "
                    "beyond the 1 MiB flash image.",
                    m_dwLogoLen, m_dwLogoStart, static_cast<unsigned long long>(blocks) * kBlockSize);
      m_window.MessageBox(text, "Error", BoxIcon::Error);
      return;
    }
    bytes = m_pFlashImage.get();
    n = GetImageSaveSize();
  } else if (m_dwCodeLen == 0 && IsStandardImageSize(m_dwFlashMapLen)) {
    // Nothing but a whole flash map was loaded: it is what the user saves.
    bytes = m_pFlashImage.get();
    n = m_dwFlashMapLen;
  } else {
    bytes = m_pSectionBuf.get();
    n = m_dwCodeLen + 1;
    loader = m_pSectionBuf[m_dwCodeLen] == 'P';
  }

  // Saved whole or not at all: a failure leaves the old file as it was.
  OutputFile out;
  if (!out.Create(path) || !out.Write(bytes, n) || !out.Close()) return CannotWrite(path, out.Reason());
  // The header goes beside a saved file, once the loader itself is saved; a device has no folder
  // to put one in.
  if (loader && out.ReplacesAFile()) ExportLoaderHeader(path);
}

}  // namespace qr
