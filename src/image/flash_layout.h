#pragma once
// The flash layout header of the firmware build: four region sizes, read by key.

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <string_view>

namespace qr {

inline constexpr std::array<std::string_view, 4> kLayoutKeys = {"CodeBufSize", "FontBufSize", "BmpBufSize",
                                                                "EsLogoPicBufSize"};

struct FlashLayout {
  std::array<uint32_t, 4> bufSize{};  // in key order; 0 for a key that was not found
  std::array<bool, 4> found{};
};

// Looks for the keys one after the other, each from the line after the previous key's line on, as
// a case-sensitive substring anywhere in a line. Stops at the end of the input: `nextLine` hands
// out one line at a time without its line break, and false at the end.
FlashLayout ReadFlashLayout(const std::function<bool(std::string_view& line)>& nextLine);
FlashLayout ReadFlashLayout(std::istream& in);

// The value that follows a key on its line: blanks trimmed, the first two characters ("0x")
// dropped, the rest read as hexadecimal.
uint32_t LayoutValue(std::string_view restOfLine);

}  // namespace qr
