#pragma once
// The in-memory flash image the worker owns: the image buffer, the section buffer, the region
// layout and the recorded section lengths. Only the worker thread touches it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/main_window.h"
#include "platform/page_block.h"

namespace qr {

class InputFile;

class CFlashImage {
 public:
  static constexpr uint32_t kImageSize = 0x100000;       // 1 MiB
  static constexpr uint32_t kSectionBufSize = 0x80000;   // 512 KiB
  static constexpr uint32_t kBlockSize = 0x10000;        // the image grows in 64 KiB blocks
  // A section's data may reach up to here: 4 header bytes before it and its tag byte after it
  // still fit the section buffer.
  static constexpr uint32_t kMaxDataEnd = kSectionBufSize - 5;  // 0x7FFFB
  // Code sections shorter than this are loaders.
  static constexpr uint32_t kLoaderLimit = 0x4000;

  // The image sizes the meter's firmware knows: a whole flash map must have one of them, and a
  // saved image of another size is warned about.
  static bool IsStandardImageSize(uint64_t bytes);

  explicit CFlashImage(IMainWindow& window);

  // Reads the region sizes once, at worker start-up, and derives the region starts. Tells the user
  // (a "Warning" box naming the file) when the file is missing, lacks keys, or would put the image
  // end beyond 1 MiB; in the last case no size is taken.
  void LoadFlashLayout(const std::string& path);

  // The clear job: lengths 0, image 0xFF, section buffer 0. The layout stays.
  void ClearImage();

  // The load job: takes the file as a whole flash map or places it as one section. Every failure
  // is reported through the window; a file that cannot be read leaves everything as it was.
  void LoadImage(const std::string& path);

  // The save job: the assembled image, or the single code or loader section (a loader also as the
  // C header QrPgm.h beside the saved file), or the whole flash map that is all that was loaded.
  void SaveImage(const std::string& path);

  // S = B x 64 KiB with B in full 32 bits; warns when B is not a standard image size.
  uint32_t GetImageSaveSize();

  // B: the 64 KiB blocks up to and including the one after the logo's end, in full 32 bits.
  uint32_t BlockCount() const { return ((m_dwLogoStart + m_dwLogoLen) >> 16) + 1; }

 private:
  // The image, the section buffer and the section the S-record reader builds, in one block of
  // 2 MiB; declared before the views into it, so it outlives them.
  PageBlock m_buffers{kImageSize + 2 * kSectionBufSize};

 public:
  std::unique_ptr<uint8_t[], KeptByPageBlock> m_pFlashImage;  // kImageSize bytes, 0xFF where nothing was placed
  std::unique_ptr<uint8_t[], KeptByPageBlock> m_pSectionBuf;  // kSectionBufSize bytes, the last section file read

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

  // Sections whose length stays recorded although their bytes were refused (too large for their
  // region, or beyond the image end): a run would have the meter program bytes never loaded.
  enum RefusedSection : uint32_t { kRefusedCode = 1, kRefusedFont = 2, kRefusedBitmap = 4, kRefusedLogo = 8 };
  uint32_t RefusedSections() const { return m_dwRefused; }

 protected:
  IMainWindow& m_window;

 private:
  uint32_t m_dwRefused = 0;
  // Where the S-record reader builds a section (kSectionBufSize bytes); a section read whole
  // trades places with the section buffer.
  std::unique_ptr<uint8_t[], KeptByPageBlock> m_pSectionWork;
  // Where a whole flash map is read apart before it goes into the image; made at the first one and
  // kept, so that loading maps again and again takes no fresh memory.
  std::unique_ptr<uint8_t[]> m_pFlashMapWork;

  struct SRecordPass;
  enum class LineVerdict { kContinue, kStop };
  enum class ReadResult { kRead, kRefused, kUnreadable };

  void SetRegionSizes(const uint32_t (&sizes)[4]);

  // True when the file is a whole flash map: then the job ends there, loaded or not.
  bool LoadFlashMap(InputFile& file, const std::string& path, bool binName);
  // Reads a binary section file into the section buffer. Refusals and read failures have been
  // reported to the user when it returns.
  ReadResult ReadSectionFile(InputFile& file, const std::string& path, uint32_t& n, uint8_t& tag);
  // Reads an S-record file into the section buffer and sets m_dwCodeLen; the tag is C or P.
  ReadResult LoadSRecordFile(InputFile& file, const std::string& path, uint8_t& tag);
  LineVerdict ParseSRecordLine(std::string_view line, SRecordPass& pass);
  // One "Warning" box for a file that is damaged, cut short or holds no data; `stopped`: the
  // reading stopped before the end of the file.
  void ReportDamage(const SRecordPass& pass, bool stopped);
  void PlaceSection(uint32_t n, uint8_t tag, uint8_t blocks);

  void ExportLoaderHeader(const std::string& savePath);

  void PostError(const std::string& text);
  void CannotRead(const std::string& path, const std::string& reason);
  void CannotWrite(const std::string& path, const std::string& reason);
};

// The loader as a C array: CR LF line ends, "0x%02X," per byte, 33 values on the first line.
std::string LoaderHeaderText(const uint8_t* section, uint32_t n);
// QrPgm.h in the folder of the save file; a save path without a folder gives the current folder.
std::string LoaderHeaderPath(const std::string& savePath);

}  // namespace qr
