#pragma once
// Hexadecimal text fields of the firmware build's files, converted as strtoul(text, 0, 16) does
// with a 32-bit unsigned long: leading blanks and an optional sign and "0x" are skipped,
// conversion stops at the first character that is not a hex digit, no digits give 0, and an
// overflow gives 0xFFFFFFFF.

#include <cstdint>
#include <string_view>

namespace qr {

uint32_t HexToU32(std::string_view text);

}  // namespace qr
