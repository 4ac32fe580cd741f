// The layout reader on any text, then a font, a bitmap and a logo placed in the regions it gives,
// and the image saved: whatever the layout says, nothing may land outside the image.

#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "image/flash_image.h"
#include "image/flash_layout.h"

namespace qr::fuzz {

int FuzzFlashLayout(const uint8_t* data, size_t size) {
  static SilentWindow window;
  static CFlashImage image(window);
  static const std::string sections[] = {
      WriteFuzzFile("font.bin", reinterpret_cast<const uint8_t*>("fontF"), 5),
      WriteFuzzFile("bmp.bin", reinterpret_cast<const uint8_t*>(std::string(0x3000, 'b').append("B").data()), 0x3001),
      WriteFuzzFile("logo.bin", reinterpret_cast<const uint8_t*>(std::string(0x11000, 'l').append("E").data()), 0x11001),
  };
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  ReadFlashLayout(in);

  image.LoadFlashLayout(WriteFuzzFile("FlashAddrAssign.h", data, size));
  image.ClearImage();
  for (const std::string& path : sections) image.LoadImage(path);
  image.SaveImage(FuzzPath("FlashMap.bin"));
  return 0;
}

}  // namespace qr::fuzz
