#pragma once
// What the harnesses share: a window that answers every box at once, and files, which the engine
// reads and writes as the user's program does, held in memory (MemoryFiles) so no input touches
// the disk.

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

// A path among the harnesses' files in memory.
std::string FuzzPath(const std::string& name);
// Puts the bytes in the file FuzzPath(name) and returns that path.
std::string WriteFuzzFile(const std::string& name, const uint8_t* data, size_t size);

// The harnesses; each also becomes a libFuzzer entry point in the fuzzing build.
int FuzzSRecord(const uint8_t* data, size_t size);
int FuzzImageLoad(const uint8_t* data, size_t size);
int FuzzFlashLayout(const uint8_t* data, size_t size);
int FuzzSettingsFile(const uint8_t* data, size_t size);
int FuzzSerialSettings(const uint8_t* data, size_t size);
int FuzzMeterReplies(const uint8_t* data, size_t size);
int FuzzStationRecord(const uint8_t* data, size_t size);
int FuzzTrace(const uint8_t* data, size_t size);

}  // namespace qr::fuzz

#ifdef QR_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return QR_FUZZ_ENTRY(data, size); }

// AddressSanitizer keeps freed memory from reuse for a while, so that a use after the free hits
// poisoned memory: 256 MiB by default, sized for large programs. An input here allocates some tens
// of KiB, all freed by its end, so 16 MiB still holds what the last few hundred inputs freed and
// every use after a free within an input is caught; cycling through 256 MiB cost the harness that
// allocates most (station_record) a fifth of its inputs. ASAN_OPTIONS still overrides it.
extern "C" __attribute__((used, no_sanitize("address", "undefined"))) const char* __asan_default_options() {
  return "quarantine_size_mb=16";
}
#endif
