#pragma once
// What the harnesses share: a window that answers every box at once, and files in a folder of
// this process, because the engine reads its input from files as the user's program does.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/main_window.h"

namespace qr::fuzz {

class SilentWindow : public IMainWindow {
 public:
  void PostMessage(uint32_t, uintptr_t, uintptr_t, std::string) override {}
  void MessageBox(const std::string&, const std::string&, BoxIcon) override {}
  std::string CrystalText() override { return "27M"; }
};

// A path in this process's own temporary folder (made on first use, removed at exit).
std::string FuzzPath(const std::string& name);
// Writes the bytes to FuzzPath(name) and returns that path.
std::string WriteFuzzFile(const std::string& name, const uint8_t* data, size_t size);

// The harnesses; each also becomes a libFuzzer entry point in the fuzzing build.
int FuzzSRecord(const uint8_t* data, size_t size);
int FuzzImageLoad(const uint8_t* data, size_t size);
int FuzzFlashLayout(const uint8_t* data, size_t size);

}  // namespace qr::fuzz

#ifdef QR_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return QR_FUZZ_ENTRY(data, size); }
#endif
