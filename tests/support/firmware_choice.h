#pragma once
// The engine's image of firmware files, made as the window's firmware choice makes it: the
// layout, one clear, then one load per file. What a front end sends or saves must match it.

#include <string>
#include <vector>

#include "image/flash_image.h"
#include "support/temp_dir.h"

namespace qr::test {

// The layout is Lib/FlashAddrAssign.h of `dir`, and the files are named within it.
inline void ChooseFirmware(CFlashImage& image, const TempDir& dir, const std::vector<std::string>& files) {
  image.LoadFlashLayout(dir.File("Lib/FlashAddrAssign.h"));
  image.ClearImage();
  for (const std::string& f : files) image.LoadImage(dir.File(f));
}

}  // namespace qr::test
