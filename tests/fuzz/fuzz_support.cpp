#include "fuzz_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qr::fuzz {
namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    // In memory when the system offers it: every save syncs its file before the rename, which on a
    // disk would cost the fuzzer most of its runs.
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "qr7430-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    static std::string removeAtExit = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    return pattern;
  }();
  return folder;
}

}  // namespace

std::string FuzzPath(const std::string& name) { return Folder() + "/" + name; }

std::string WriteFuzzFile(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = FuzzPath(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

}  // namespace qr::fuzz
