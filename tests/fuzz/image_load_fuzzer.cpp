// The load job on binary files and whole flash maps, with a layout of the input's choosing, then
// the save job. Input: three bytes for the code, font and bitmap sizes (in 4 KiB units, 1 to 256),
// then files, each a kind byte, a 16-bit big-endian length and that many bytes. The kind's low
// bits pick the name's ending, its high bits a length to pad the file to (its last byte, the tag,
// kept last), which reaches the flash-map sizes and the section buffer's edge.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "image/flash_image.h"

namespace qr::fuzz {
namespace {

constexpr const char* kNames[] = {"f.bin", "f.BIN", "f.s", "f.txt"};
constexpr size_t kPadTo[] = {0, 0, 0, 0x50000, 0x55000, 0x60000, 0x7FFFF, 0x80001};

}  // namespace

int FuzzImageLoad(const uint8_t* data, size_t size) {
  static SilentWindow window;
  static CFlashImage image(window);
  if (size < 3) return 0;
  char layout[200];
  std::snprintf(layout, sizeof layout, "CodeBufSize 0x%X\nFontBufSize 0x%X\nBmpBufSize 0x%X\nEsLogoPicBufSize 0x8000\n",
                (data[0] + 1u) * 0x1000, (data[1] + 1u) * 0x1000, (data[2] + 1u) * 0x1000);
  image.LoadFlashLayout(WriteFuzzFile("FlashAddrAssign.h", reinterpret_cast<const uint8_t*>(layout), std::strlen(layout)));
  image.ClearImage();

  size_t at = 3;
  for (int files = 0; files < 6 && at + 3 <= size; ++files) {
    const uint8_t kind = data[at];
    size_t len = std::min<size_t>(size - at - 3, size_t{data[at + 1]} << 8 | data[at + 2]);
    static std::vector<uint8_t> file;  // kept: fresh room for each padded file costs a fault per page
    file.assign(data + at + 3, data + at + 3 + len);
    at += 3 + len;
    size_t padTo = kPadTo[(kind >> 2) % 8];
    if (padTo > file.size()) {
      uint8_t tag = file.empty() ? 0 : file.back();
      file.resize(padTo, 0);
      file.back() = tag;
    }
    image.LoadImage(WriteFuzzFile(kNames[kind % 4], file.data(), file.size()));
  }
  image.SaveImage(FuzzPath("FlashMap.bin"));
  return 0;
}

}  // namespace qr::fuzz
