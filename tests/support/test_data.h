#pragma once
// Small pieces of data and measures that tests of several layers share.

#include <cstdint>
#include <string>

namespace qr::test {

// A flash layout as the firmware build writes it: code 0x30000, font 0x10000, bitmap and logo
// 0x8000 each, so the regions start at 0, 0x30000, 0x40000 and 0x48000.
inline constexpr char kSmallLayout[] =
    "#define CodeBufSize 0x30000\n#define FontBufSize 0x10000\n#define BmpBufSize 0x8000\n"
    "#define EsLogoPicBufSize 0x8000\n";

// Bytes that differ from their neighbours and repeat only after long runs, so a shifted, cut or
// misplaced block shows.
inline std::string Pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
  return s;
}

// The section file form of loaders and sections: a 4-byte big-endian count, the payload, a tag.
inline std::string SectionFile(const std::string& payload, char tag = 'P') {
  uint32_t n = static_cast<uint32_t>(payload.size() + 4);
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} + payload + tag;
}

}  // namespace qr::test
