#pragma once
// The made-up files the benchmarks run the updater with.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace qr::bench {

// A section file: 4-byte big-endian count N (its length less one), the data, the tag.
inline std::string SectionFile(size_t dataBytes, char tag, uint8_t seed) {
  const uint32_t n = static_cast<uint32_t>(dataBytes + 4);
  std::string s{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n)};
  for (size_t i = 0; i < dataBytes; ++i) s += static_cast<char>((i * 7 + seed) & 0xFF);
  return s + tag;
}

inline void Write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A flash layout, the loaders of variant C for a 27M crystal, and a code section of `blocks`
// whole blocks of 2,048 bytes (the code length is the count N, header included).
inline void WriteRunFiles(const std::filesystem::path& work, int blocks) {
  Write(work / "Lib/FlashAddrAssign.h",
        "#define CodeBufSize 0x30000\n#define FontBufSize 0x10000\n#define BmpBufSize 0x8000\n"
        "#define EsLogoPicBufSize 0x8000\n");
  Write(work / "Lib/Qr7430C/Pgm_27M.bin", SectionFile(1024, 'P', 1));
  Write(work / "Lib/Qr7430C/Pgm_7430C.bin", SectionFile(1000, 'P', 2));
  Write(work / "code.bin", SectionFile(blocks * 2048 - 4, 'C', 3));
}

}  // namespace qr::bench
