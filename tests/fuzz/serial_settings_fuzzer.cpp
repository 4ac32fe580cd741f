// The line settings text on any bytes: the strict parser takes it or not, and what it takes prints
// as a text that it takes again to the same settings.

#include <cstdlib>
#include <string_view>

#include "fuzz_support.h"
#include "platform/serial_settings.h"

namespace qr::fuzz {

int FuzzSerialSettings(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseSerialSettings(text);
  if (!parsed) return 0;
  const std::string printed = FormatSerialSettings(*parsed);
  const auto again = ParseSerialSettings(printed);
  if (!again || FormatSerialSettings(*again) != printed) std::abort();
  if (!IsStandardRate(parsed->rate)) std::abort();
  return 0;
}

}  // namespace qr::fuzz
