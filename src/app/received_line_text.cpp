/*
 * Decodes the bytes first, then swaps control characters in place one for one, so a tab (0x09)
 * becomes U+2409.
 */
#include "app/received_line_text.h"

namespace qr {

QString ReceivedLineText(const std::string& bytes) {
  QString text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
  for (QChar& c : text) {
    const char16_t u = c.unicode();
    if (u < 0x20)
      c = QChar(char16_t(0x2400 + u));
    else if (u == 0x7F)
      c = QChar(char16_t(0x2421));
  }
  return text;
}

}  // namespace qr
