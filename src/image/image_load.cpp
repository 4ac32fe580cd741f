// The load job: the name test, whole flash maps, binary section files, and the placement of a
// section in its region of the image.

#include <cstdio>
#include <cstring>
#include <memory>

#include "image/big_endian.h"
#include "image/flash_image.h"
#include "platform/file_io.h"
#include "platform/messages.h"

namespace qr {
namespace {

constexpr char kWrongType[] = "The open file is not the right type!";
constexpr uint32_t kSmallestImage = 0x50000;

bool EndsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The too-large status of a tag, or nullptr for a tag that names no section.
const char* TooLargeText(uint8_t tag) {
  switch (tag) {
    case 'C':
    case 'P':
      return "Code section is too large!";
    case 'F':
      return "Font section is too large!";
    case 'B':
      return "Bitmap section is too large!";
    case 'E':
      return "Logo section is too large!";
    default:
      return nullptr;
  }
}

}  // namespace

bool CFlashImage::IsStandardImageSize(uint64_t bytes) {
  for (uint64_t blocks : {5, 6, 8, 9, 14})
    if (bytes == blocks * kBlockSize) return true;
  return false;
}

void CFlashImage::PostError(const std::string& text) { m_window.PostMessage(WM_WORKER_STATUS, STATUS_ERROR, 0, text); }

void CFlashImage::CannotRead(const std::string& path, const std::string& reason) {
  m_window.MessageBox("Cannot read " + path + ": " + reason + ".\nThe image is unchanged.", "Error", BoxIcon::Error);
}

void CFlashImage::LoadImage(const std::string& path) {
  const std::string name = AsciiLower(path);
  const bool binName = EndsWith(name, "bin");
  if (!binName && !EndsWith(name, "s")) {
    m_window.MessageBox(kWrongType, "Error", BoxIcon::Error);
    return;
  }
  InputFile file;
  if (!file.Open(path)) {
    CannotRead(path, file.Reason());
    return;
  }
  const uint32_t flashMapLenBefore = m_dwFlashMapLen;
  if (LoadFlashMap(file, path, binName)) return;

  uint32_t n = 0;  // an S-record file places its section by m_dwCodeLen alone
  uint8_t tag = 0;
  ReadResult read = binName ? ReadSectionFile(file, path, n, tag) : LoadSRecordFile(file, path, tag);
  if (read == ReadResult::kUnreadable) m_dwFlashMapLen = flashMapLenBefore;
  if (read != ReadResult::kRead) return;

  // B is taken before this file's length is recorded, and held in 8 bits.
  PlaceSection(n, tag, static_cast<uint8_t>(BlockCount()));
}

bool CFlashImage::LoadFlashMap(InputFile& file, const std::string& path, bool binName) {
  const uint64_t length = file.Size();
  if (length < kSmallestImage || !binName) {
    m_dwFlashMapLen = 0;
    return false;
  }
  if (!IsStandardImageSize(length)) {
    m_dwFlashMapLen = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
    m_window.MessageBox("The flashmap is not the right type!", "Warning", BoxIcon::Warning);
    return false;
  }
  // Read apart first, so that a file that fails half-way leaves the image as it was.
  if (!m_pFlashMapWork) m_pFlashMapWork.reset(new uint8_t[kImageSize]);
  if (!file.ReadAt(0, m_pFlashMapWork.get(), length)) {
    CannotRead(path, file.Reason());
    return true;
  }
  std::memcpy(m_pFlashImage.get(), m_pFlashMapWork.get(), length);
  m_dwFlashMapLen = static_cast<uint32_t>(length);
  return true;
}

CFlashImage::ReadResult CFlashImage::ReadSectionFile(InputFile& file, const std::string& path, uint32_t& n,
                                                     uint8_t& tag) {
  const uint64_t length = file.Size();
  if (length == 0) {  // no tag byte at all
    PostError(kWrongType);
    return ReadResult::kRefused;
  }
  if (length > kSectionBufSize) {
    // Refused before anything reaches the buffer; only the tag is looked at, to name the section.
    uint8_t last = 0;
    if (!file.ReadAt(length - 1, &last, 1)) {
      CannotRead(path, file.Reason());
      return ReadResult::kUnreadable;
    }
    const char* tooLarge = TooLargeText(last);
    PostError(tooLarge ? tooLarge : kWrongType);
    return ReadResult::kRefused;
  }
  // Read apart, into the work area, so that a file that fails half-way leaves the section buffer
  // as it was; the two then change places.
  if (!file.ReadAt(0, m_pSectionWork.get(), length)) {
    CannotRead(path, file.Reason());
    return ReadResult::kUnreadable;
  }
  m_pSectionBuf.swap(m_pSectionWork);
  n = static_cast<uint32_t>(length);
  tag = m_pSectionBuf[length - 1];
  if (tag == 'C' || tag == 'P') {
    // A code or loader file carries its own length N = file length - 1 in its header (the form
    // a saved section has). Anything else is not such a file.
    if (n < 5 || GetBigEndian32(m_pSectionBuf.get()) != n - 1) {
      PostError(kWrongType);
      return ReadResult::kRefused;
    }
    m_dwCodeLen = n - 1;
  }
  return ReadResult::kRead;
}

void CFlashImage::PlaceSection(uint32_t n, uint8_t tag, uint8_t blocks) {
  uint8_t* image = m_pFlashImage.get();
  const uint8_t* section = m_pSectionBuf.get();
  const uint32_t imageEnd = uint32_t{blocks} * kBlockSize;
  const uint32_t logoLenBefore = m_dwLogoLen;

  // A refused logo stays recorded and moves the image end, with the pointer table, on; past the
  // 1 MiB image neither the table nor a logo can be written.
  auto imageEndFits = [&](const char* kind) {
    if (imageEnd <= kImageSize) return true;
    char text[320];
    std::snprintf(text, sizeof text,
                  "%s section is not placed: the logo recorded before it (0x%X bytes from 0x%X) puts the end of "
                  "the image at 0x%X, beyond the 1 MiB flash image.",
                  kind, logoLenBefore, m_dwLogoStart, imageEnd);
    PostError(text);
    return false;
  };

  // A font, bitmap or logo goes in as it is, tag byte included; its length is recorded even when
  // it is refused. Its pointer-table entry follows its bytes.
  auto refuse = [&](uint32_t refusedBit, const char* text) {
    m_dwRefused |= refusedBit;
    PostError(text);
  };
  auto placeOpaque = [&](uint32_t& recorded, uint32_t start, uint32_t bound, uint32_t entryBack, const char* kind,
                         uint32_t refusedBit) {
    recorded = n;
    if (n >= bound) return refuse(refusedBit, TooLargeText(tag));
    if (!imageEndFits(kind)) {
      m_dwRefused |= refusedBit;
      return;
    }
    m_dwRefused &= ~refusedBit;
    std::memcpy(image + start, section, n);
    PutBigEndian32(image + imageEnd - entryBack, start);
  };

  switch (tag) {
    case 'F':
      return placeOpaque(m_dwFontLen, m_dwFontStart, m_dwBmpStart - m_dwFontStart, 12, "Font", kRefusedFont);
    case 'B':
      return placeOpaque(m_dwBmpLen, m_dwBmpStart, m_dwLogoStart - m_dwBmpStart, 8, "Bitmap", kRefusedBitmap);
    case 'E':
      return placeOpaque(m_dwLogoLen, m_dwLogoStart, imageEnd - m_dwLogoStart, 4, "Logo", kRefusedLogo);
    case 'C':
    case 'P':
      // The header and the tag stay out of the image.
      if (m_dwCodeLen >= m_dwFontStart) return refuse(kRefusedCode, TooLargeText(tag));
      m_dwRefused &= ~kRefusedCode;
      std::memcpy(image + m_dwCodeStart, section + 4, m_dwCodeLen - 4);
      return;
    default:
      PostError(kWrongType);
  }
}

}  // namespace qr
