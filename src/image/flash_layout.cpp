/*
 * Finds the region sizes in one forward pass over lines from either a callback or a stream, and
 * converts the text after each key.
 */
#include "image/flash_layout.h"

#include <string>

#include "image/hex_text.h"

namespace qr {

uint32_t LayoutValue(std::string_view rest) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t b = rest.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return 0;
  size_t e = rest.find_last_not_of(kBlanks);
  std::string_view value = rest.substr(b, e - b + 1);
  // Two characters or fewer leave no digits after the prefix. " 0x40000 " is trimmed to "0x40000"
  // and read as 40000 hexadecimal.
  if (value.size() <= 2) return 0;
  return HexToU32(value.substr(2));
}

FlashLayout ReadFlashLayout(const std::function<bool(std::string_view& line)>& nextLine) {
  FlashLayout layout;
  size_t key = 0;
  std::string_view line;
  while (key < kLayoutKeys.size() && nextLine(line)) {
    size_t at = line.find(kLayoutKeys[key]);
    if (at == std::string_view::npos) continue;
    layout.bufSize[key] = LayoutValue(line.substr(at + kLayoutKeys[key].size()));
    layout.found[key] = true;
    ++key;
  }
  return layout;
}

FlashLayout ReadFlashLayout(std::istream& in) {
  std::string text;
  return ReadFlashLayout([&](std::string_view& line) {
    if (!std::getline(in, text)) return false;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // The view points into `text`, so it holds only until the next line is read.
    line = text;
    return true;
  });
}

}  // namespace qr
