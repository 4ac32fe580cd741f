/*
 * Converts hexadecimal text in one pass over the view, without needing a terminating null.
 */
#include "image/hex_text.h"

namespace qr {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

uint32_t HexToU32(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // "0x" is a prefix only when a hex digit follows it; otherwise the 0 is the number.
  if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      HexDigit(text[i + 2]) >= 0)
    i += 2;
  uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && HexDigit(text[i]) >= 0; ++i) {
    // `value` is at most 0xFFFFFFFF here, so the product plus a digit fits easily in 64 bits.
    value = value * 16 + static_cast<unsigned>(HexDigit(text[i]));
    if (value > 0xFFFFFFFFu) {
      overflow = true;
      // Clamping keeps that bound however many digits follow; the loop still runs to the last
      // digit.
      value = 0xFFFFFFFFu;
    }
  }
  // Overflow wins over a minus sign.
  if (overflow) return 0xFFFFFFFFu;
  uint32_t result = static_cast<uint32_t>(value);
  // Negation wraps modulo 2^32: "-1" gives 0xFFFFFFFF.
  return negative ? static_cast<uint32_t>(0u - result) : result;
}

}  // namespace qr
