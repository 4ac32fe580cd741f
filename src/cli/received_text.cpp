#include "cli/received_text.h"

#include <cstdint>
#include <cstdio>

namespace qr::cli {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 with `valid` set to
// the length of its longest valid beginning, which one replacement character stands for.
size_t SequenceLength(std::string_view s, size_t& valid) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(0);
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
  valid = 1;
  if (length == 0) return 0;
  for (size_t i = 1; i < length; ++i, ++valid) {
    if (i >= s.size()) return 0;
    uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (byte(i) < lo || byte(i) > hi) return 0;
  }
  return length;
}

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
    size_t n = SequenceLength(bytes, valid);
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
    // Without a line feed, feed is npos and substr takes all that is left.
    std::string_view line = bytes.substr(0, feed);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(ShowBytes(line));
    bytes.remove_prefix(feed == std::string_view::npos ? bytes.size() : feed + 1);
  }
  return lines;
}

}  // namespace qr::cli
