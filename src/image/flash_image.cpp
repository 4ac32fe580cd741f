/*
 * Sets up the image buffers, empties them between firmware choices and turns the layout file into
 * region starts. The three buffers are views into one block, so a section read whole can change
 * places with the work area without a copy. LoadFlashLayout checks the sizes before SetRegionSizes
 * stores them; until then every size and start is 0.
 */
#include "image/flash_image.h"

#include <cstdio>
#include <cstring>

#include "image/flash_layout.h"
#include "platform/file_io.h"

namespace qr {

CFlashImage::CFlashImage(IMainWindow& window)
    : m_pFlashImage(m_buffers.Data()),
      m_pSectionBuf(m_buffers.Data() + kImageSize),
      m_window(window),
      m_pSectionWork(m_buffers.Data() + kImageSize + kSectionBufSize) {
  std::memset(m_pFlashImage.get(), 0xFF, kImageSize);
  std::memset(m_pSectionBuf.get(), 0, kSectionBufSize);
}

// The refused bits go with the lengths they describe. Zeroing the section buffer also removes an
// old tag byte, which SaveImage would otherwise test for 'P'.
void CFlashImage::ClearImage() {
  m_dwCodeLen = m_dwFontLen = m_dwBmpLen = m_dwLogoLen = m_dwFlashMapLen = 0;
  m_dwRefused = 0;
  std::memset(m_pFlashImage.get(), 0xFF, kImageSize);
  std::memset(m_pSectionBuf.get(), 0, kSectionBufSize);
}

// The sums cannot wrap in 32 bits, because the caller has checked them in 64. The fourth size is
// stored but moves no start.
void CFlashImage::SetRegionSizes(const uint32_t (&sizes)[4]) {
  for (int i = 0; i < 4; ++i) m_dwBufSize[i] = sizes[i];
  m_dwCodeStart = 0;
  m_dwFontStart = sizes[0];
  m_dwBmpStart = sizes[0] + sizes[1];
  m_dwLogoStart = sizes[0] + sizes[1] + sizes[2];
}

void CFlashImage::LoadFlashLayout(const std::string& path) {
  // Read through the fixed line buffer: a file without line breaks cannot make a line grow.
  InputFile file;
  FlashLayout layout;
  bool read = file.Open(path);
  if (read) {
    LineReader lines(file);
    layout = ReadFlashLayout([&](std::string_view& line) { return lines.Next(line); });
    // A read error part-way discards the keys already found, so no half-read layout is used.
    read = !lines.Failed();
  }
  if (!read) {
    m_window.MessageBox("Cannot read the flash layout file\n" + path + "\n(" + file.Reason() +
                            ").\nEvery region size stays 0, so no firmware section can be placed. "
                            "Put the file in place and start the program again.",
                        "Warning", BoxIcon::Warning);
    return;
  }

  // The region starts are sums of the sizes; in 64 bits they show a layout that would put the
  // image end, and with it the section pointer table, outside the 1 MiB image.
  uint64_t logoStart = uint64_t{layout.bufSize[0]} + layout.bufSize[1] + layout.bufSize[2];
  // Sizes 0x80000, 0x40000 and 0x40000 give 0x100000 and are refused. One byte less gives 0xFFFFF,
  // whose block count is 16, exactly 1 MiB.
  if (logoStart >= kImageSize) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "The flash layout file\n%s\nputs the logo region at 0x%llX, beyond the 1 MiB flash image "
                  "(CodeBufSize 0x%X, FontBufSize 0x%X, BmpBufSize 0x%X).\nThe layout is not used: every "
                  "region size stays 0, so no firmware section can be placed.",
                  path.c_str(), static_cast<unsigned long long>(logoStart), layout.bufSize[0], layout.bufSize[1],
                  layout.bufSize[2]);
    m_window.MessageBox(text, "Warning", BoxIcon::Warning);
    return;
  }
  uint32_t sizes[4] = {layout.bufSize[0], layout.bufSize[1], layout.bufSize[2], layout.bufSize[3]};
  SetRegionSizes(sizes);

  std::string missing;
  // Keys are searched in order, so one missing key makes all later ones missing too.
  for (size_t i = 0; i < kLayoutKeys.size(); ++i)
    if (!layout.found[i]) missing += (missing.empty() ? "" : ", ") + std::string(kLayoutKeys[i]);
  if (!missing.empty())
    m_window.MessageBox("The flash layout file\n" + path + "\ndoes not define " + missing +
                            ".\nThose sizes stay 0: a region of size 0 takes no section.",
                        "Warning", BoxIcon::Warning);
}

}  // namespace qr
