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
  if (value.size() <= 2) return 0;
  return HexToU32(value.substr(2));
}

FlashLayout ReadFlashLayout(std::istream& in) {
  FlashLayout layout;
  size_t key = 0;
  std::string line;
  while (key < kLayoutKeys.size() && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = line.find(kLayoutKeys[key]);
    if (at == std::string::npos) continue;
    layout.bufSize[key] = LayoutValue(std::string_view(line).substr(at + kLayoutKeys[key].size()));
    layout.found[key] = true;
    ++key;
  }
  return layout;
}

}  // namespace qr
