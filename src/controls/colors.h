/*
 * Packs three 8-bit channels into one integer with red in the lowest byte, so RGB(255, 0, 0) is
 * 0x0000FF, and converts to and from QColor.
 */
#pragma once
// Colours as the window's controls keep them: 32-bit values 0x00BBGGRR.

#include <QColor>
#include <cstdint>

namespace qr {

using COLORREF = uint32_t;

constexpr COLORREF RGB(uint8_t red, uint8_t green, uint8_t blue) {
  return static_cast<COLORREF>(red) | static_cast<COLORREF>(green) << 8 | static_cast<COLORREF>(blue) << 16;
}
constexpr uint8_t GetRValue(COLORREF c) { return c & 0xFF; }
constexpr uint8_t GetGValue(COLORREF c) { return (c >> 8) & 0xFF; }
constexpr uint8_t GetBValue(COLORREF c) { return (c >> 16) & 0xFF; }

inline QColor ToQColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
// The colour's alpha is dropped, so a translucent colour comes back opaque.
inline COLORREF FromQColor(const QColor& c) { return RGB(c.red(), c.green(), c.blue()); }

}  // namespace qr
