// What the second-stage loader asks for: the parameter block that describes the update, then the
// sections of the flash image, paced by fixed pauses (the meter acknowledges no block).

#include <algorithm>
#include <iterator>

#include "platform/messages.h"
#include "platform/pause.h"
#include "worker/ui_thread.h"

namespace qr {
namespace {

constexpr uint32_t kBlockSize = 2048;
constexpr unsigned kBlockPauseMs = 300;

void PutLittleEndian(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Sections climb from 3 to 60. Unsigned 32-bit as the meter's progress always was: the product
// first, then the division.
uintptr_t SectionProgress(uint32_t bytesSent, uint32_t total) {
  // No image and no erase: there is nothing to divide by, and nothing was sent either.
  if (total == 0) return 60;
  return bytesSent * 57u / total + 3;
}

}  // namespace

void CUIThread::SendParamBlock() {
  const CFlashImage& im = m_image;
  const uint32_t words[10] = {im.m_dwBufSize[0], im.m_dwBufSize[1], im.m_dwBufSize[2], im.m_dwBufSize[3],
                              im.m_dwCodeLen,    im.m_dwFontLen,    im.m_dwBmpLen,     im.m_dwLogoLen,
                              im.m_dwFlashMapLen, m_app.g_bReserveProgram.load()};
  uint8_t block[sizeof words];
  for (size_t i = 0; i < std::size(words); ++i) PutLittleEndian(block + 4 * i, words[i]);
  m_comm.Write(block, sizeof block);
  PauseMs(30);
}

void CUIThread::SendSection(uint32_t length, uint32_t start) {
  const CFlashImage& im = m_image;
  uint32_t total = im.m_dwCodeLen + im.m_dwFontLen + im.m_dwBmpLen + im.m_dwLogoLen;
  if (total == 0) total = im.m_dwFlashMapLen;

  // Only what lies inside the image can be sent: 'A' after an erase asks for 0xFFFFFFFF bytes.
  uint32_t inside = start < CFlashImage::kImageSize ? CFlashImage::kImageSize - start : 0;
  length = std::min(length, inside);

  const uint8_t* from = im.m_pFlashImage.get() + (inside ? start : 0);
  // A line that is gone (a write found it so, or its hang-up was posted during the pause) takes
  // no more blocks: the section ends there, and the hang-up handling that follows closes the port
  // and tells the user. A run cancelled meanwhile takes no more blocks either: what would follow
  // could reach the meter of the next run. False once that happened.
  auto sendBlock = [&](uint32_t n) {
    m_comm.Write(from, n);
    if (m_comm.HungUp()) return false;
    from += n;
    m_dwBytesSent += n;
    PostStatus(STATUS_PROGRESS, SectionProgress(m_dwBytesSent, total));
    PauseMs(kBlockPauseMs);
    return !m_comm.HungUp() && RunGoesOn();
  };
  for (uint32_t k = 0; k < length / kBlockSize; ++k)
    if (!sendBlock(kBlockSize)) return;
  // The last, shorter block; for a whole number of blocks a write of nothing, with its progress.
  sendBlock(length % kBlockSize);
}

}  // namespace qr
