#pragma once
// The program's bitmaps by their resource numbers: 128 icon, 130 logo, 133 grey lamp, 134 green lamp.

#include <QImage>

namespace qr {

inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDB_LOGO = 130;
inline constexpr int IDB_LAMP_GREY = 133;
inline constexpr int IDB_LAMP_GREEN = 134;

// The bitmap at its natural size; a null image for a number the program does not have.
QImage LoadBitmapResource(int id);

}  // namespace qr
