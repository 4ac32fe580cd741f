// qr7430-sample-firmware: made-up firmware for demonstrations with the simulated meter. Every
// byte is our own; the files only have the forms the updater reads. They must never reach a real
// meter, so they are written to a folder of their own, never to the Lib folder beside the
// programs.
//
//   qr7430-sample-firmware DIR
//
// DIR/app.s        application code as S-records (0x4000 bytes from address 0, entry 0)
// DIR/font.bin     font section     (data, tag 'F')
// DIR/bitmap.bin   bitmap section   (data, tag 'B')
// DIR/logo.bin     logo section     (data, tag 'E')
// DIR/Lib/FlashAddrAssign.h                 the flash layout these files are made for
// DIR/Lib/Qr7430C/Pgm_<crystal>.bin etc.    loader 1 for each crystal, loader 2, for C and M

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kCrystals[] = {"4M", "8M", "13.5M", "16M", "27M"};
constexpr uint32_t kCodeBytes = 0x4000;  // a code section; anything shorter would be a loader
constexpr size_t kRecordBytes = 32;

constexpr char kLayout[] =
    "/* Flash layout of the sample firmware (made-up data for demonstrations). */\n"
    "#define CodeBufSize         0x00030000\n"
    "#define FontBufSize         0x00010000\n"
    "#define BmpBufSize          0x00008000\n"
    "#define EsLogoPicBufSize    0x00008000\n";

// Made-up bytes that say what they are at the start, then a pattern that shows a shifted block.
std::string Filler(const std::string& label, size_t n, uint8_t seed) {
  std::string s = "QR7430 SAMPLE " + label + " - made-up bytes for a simulated meter, not firmware. ";
  s.resize(std::min(s.size(), n));
  for (size_t i = s.size(); i < n; ++i) s += static_cast<char>((i * 13 + seed + i / 253) & 0xFF);
  return s;
}

// The section file form: a 4-byte big-endian count N (the file's length less one), the data
// and the tag.
std::string WithLength(const std::string& data, char tag) {
  const uint32_t n = static_cast<uint32_t>(data.size() + 4);
  std::string header{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  return header + data + tag;
}

// S0 has a 2-byte address, S3 and S7 a 4-byte one.
std::string Record(char type, uint32_t address, const std::string& data) {
  const int addressBytes = type == '0' ? 2 : 4;
  const size_t count = addressBytes + data.size() + 1;
  unsigned sum = static_cast<unsigned>(count);
  char field[16];
  std::snprintf(field, sizeof field, "S%c%02zX%0*X", type, count, 2 * addressBytes, address);
  std::string line = field;
  for (int shift = 0; shift < 8 * addressBytes; shift += 8) sum += (address >> shift) & 0xFF;
  for (char c : data) {
    std::snprintf(field, sizeof field, "%02X", static_cast<uint8_t>(c));
    line += field;
    sum += static_cast<uint8_t>(c);
  }
  std::snprintf(field, sizeof field, "%02X\n", ~sum & 0xFF);
  return line + field;
}

std::string SRecordFile(const std::string& code) {
  std::string text = Record('0', 0, "qr7430-sample");
  for (size_t at = 0; at < code.size(); at += kRecordBytes)
    text += Record('3', static_cast<uint32_t>(at), code.substr(at, kRecordBytes));
  return text + Record('7', 0, "");
}

bool Write(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int error = errno;
  if (f && std::fclose(f) != 0) ok = false, error = errno;
  if (!ok) std::fprintf(stderr, "qr7430-sample-firmware: cannot write %s: %s\n", path.c_str(), std::strerror(error));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr,
                 "Usage: qr7430-sample-firmware DIR\n"
                 "Writes made-up firmware files and a Lib folder with made-up loaders to DIR, for\n"
                 "demonstrations with qr7430-meter-sim. Never give them to a real meter.\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  bool ok = Write(dir / "app.s", SRecordFile(Filler("APPLICATION", kCodeBytes, 1))) &&
            Write(dir / "font.bin", Filler("FONT", 1500, 2) + 'F') &&
            Write(dir / "bitmap.bin", Filler("BITMAP", 1000, 3) + 'B') &&
            Write(dir / "logo.bin", Filler("LOGO", 600, 4) + 'E') &&
            Write(dir / "Lib" / "FlashAddrAssign.h", kLayout);
  for (const char* variant : {"C", "M"}) {
    const std::filesystem::path folder = dir / "Lib" / (std::string("Qr7430") + variant);
    for (const char* crystal : kCrystals) {
      std::string label = std::string("LOADER 1 (") + variant + ", " + crystal + ")";
      ok = ok && Write(folder / (std::string("Pgm_") + crystal + ".bin"), WithLength(Filler(label, 1024, 5), 'P'));
    }
    std::string label = std::string("LOADER 2 (") + variant + ")";
    ok = ok && Write(folder / (std::string("Pgm_7430") + variant + ".bin"), WithLength(Filler(label, 3000, 6), 'P'));
  }
  return ok ? 0 : 1;
}
