// The S-record reader on any text. Pieces split at a line "@@" are loaded one after the other, as
// files chosen together are (the second starts from the first one's length), and the result is
// saved, which writes a loader's header.

#include <cstring>
#include <string_view>

#include "fuzz_support.h"
#include "image/flash_image.h"
#include "platform/messages.h"

namespace qr::fuzz {

int FuzzSRecord(const uint8_t* data, size_t size) {
  static SilentWindow window;
  static CFlashImage image(window);
  static const bool laidOut = [] {
    const char layout[] = "CodeBufSize 0x30000\nFontBufSize 0x10000\nBmpBufSize 0x8000\nEsLogoPicBufSize 0x8000\n";
    image.LoadFlashLayout(WriteFuzzFile("FlashAddrAssign.h", reinterpret_cast<const uint8_t*>(layout), sizeof layout - 1));
    return true;
  }();
  (void)laidOut;
  image.ClearImage();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int piece = 0; piece < 3 && !text.empty(); ++piece) {
    size_t cut = text.find("\n@@\n");
    std::string_view part = text.substr(0, cut);
    image.LoadImage(WriteFuzzFile("code.s", reinterpret_cast<const uint8_t*>(part.data()), part.size()));
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 4);
  }
  image.SaveImage(FuzzPath("FlashMap.bin"));
  return 0;
}

}  // namespace qr::fuzz
