#include "fuzz_support.h"

#include "platform/file_io.h"

namespace qr::fuzz {
namespace {

// Every file of the harnesses lives in memory: a save on a disk syncs its file before the rename,
// which would cost the fuzzer most of its runs.
MemoryFiles& Files() {
  static MemoryFiles* files = [] {
    auto* set = new MemoryFiles;  // kept to the end: the engine's statics may read it at exit
    UseMemoryFiles(set);
    return set;
  }();
  return *files;
}

}  // namespace

std::string FuzzPath(const std::string& name) {
  Files();
  return "/qr7430-fuzz/" + name;
}

std::string WriteFuzzFile(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = FuzzPath(name);
  Files().Put(path, std::string_view(reinterpret_cast<const char*>(data), size));
  return path;
}

}  // namespace qr::fuzz
