// A loader exported as a C array for the firmware build: QrPgm.h.

#include <string>

#include "image/flash_image.h"
#include "platform/file_io.h"

namespace qr {

std::string LoaderHeaderText(const uint8_t* section, uint32_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "static u8 const PgmBuffer[" + std::to_string(n) + "] =\r\n{\r\n";
  // An upper bound that saves regrowth: five characters a byte, two a line break, four to close; n
  // = 33 gives 165 + 2 + 4.
  text.reserve(text.size() + size_t{n} * 5 + n / 32 * 2 + 4);
  for (uint32_t i = 0; i < n; ++i) {
    const char value[5] = {'0', 'x', kDigits[section[i] >> 4], kDigits[section[i] & 15], ','};
    // value has no terminating null, so its size is passed. The last value keeps its comma too,
    // which C allows.
    text.append(value, sizeof value);
    // The firmware build's own headers break after index 32, 64, ...: 33 values on the first line.
    if (i % 32 == 0 && i != 0) text += "\r\n";
  }
  text += "\r\n};";
  return text;
}

std::string LoaderHeaderPath(const std::string& savePath) {
  size_t slash = savePath.find_last_of('/');
  return slash == std::string::npos ? "QrPgm.h" : savePath.substr(0, slash + 1) + "QrPgm.h";
}

void CFlashImage::ExportLoaderHeader(const std::string& savePath) {
  const std::string path = LoaderHeaderPath(savePath);
  // Equal exactly when the file name in savePath is QrPgm.h, since the folder part is copied
  // unchanged.
  if (path == savePath) {
    m_window.MessageBox("The loader header is not written: " + path +
                            " is the loader just saved, and the header would replace it.",
                        "Warning", BoxIcon::Warning);
    return;
  }
  // The array starts with the length field; the tag that LoadSRecordFile puts at index m_dwCodeLen
  // stays out.
  const std::string text = LoaderHeaderText(m_pSectionBuf.get(), m_dwCodeLen);
  OutputFile out;
  // Close must succeed too, as a write error may surface only there.
  if (out.Create(path) && out.Write(text.data(), text.size()) && out.Close()) return;
  m_window.MessageBox("Cannot write the loader header " + path + ": " + out.Reason() +
                          ".\nThe loader itself is still saved.",
                      "Warning", BoxIcon::Warning);
}

}  // namespace qr
