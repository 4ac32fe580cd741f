#include "session/received_text.h"

#include <cstdint>
#include <cstdio>

#include "frontend/json_text.h"

namespace qr::session {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

void AppendEscaped(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<uint8_t>(c));
    out += escape;
  }
}

bool IsControl(std::string_view sequence) {
  const uint8_t b0 = static_cast<uint8_t>(sequence[0]);
  if (sequence.size() == 1) return (b0 < 0x20 && b0 != '\t') || b0 == 0x7F;
  // U+0080 to U+009F, the C1 controls: C2 80 to C2 9F.
  return sequence.size() == 2 && b0 == 0xC2 && static_cast<uint8_t>(sequence[1]) <= 0x9F;
}

}  // namespace

std::string ShowBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t valid = 0;
    size_t n = Utf8SequenceLength(bytes, &valid);
    if (n == 0) {
      out += kReplacement;
      bytes.remove_prefix(valid);
      continue;
    }
    std::string_view sequence = bytes.substr(0, n);
    if (IsControl(sequence))
      AppendEscaped(out, sequence);
    else
      out += sequence;
    bytes.remove_prefix(n);
  }
  return out;
}

std::vector<std::string> ReceivedLines(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    size_t feed = bytes.find('\n');
    std::string_view line = bytes.substr(0, feed);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(ShowBytes(line));
    bytes.remove_prefix(feed == std::string_view::npos ? bytes.size() : feed + 1);
  }
  return lines;
}

}  // namespace qr::session
