/*
 * Turns arbitrary bytes into valid JSON by walking them one UTF-8 sequence at a time.
 * Utf8SequenceLength judges the front of a view, and both the validity check and the string writer
 * advance by its result. The field writer combines the two: the readable string, then a hex copy
 * when the check fails.
 */
#include "frontend/json_text.h"

#include <cstdio>

namespace qr {

// `text` must hold at least one byte, since the lead is read before any size check. For E2 82 41
// the third byte fails: the result is 0 and validPrefix is 2.
size_t Utf8SequenceLength(std::string_view text, size_t* validPrefix) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong form
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  }
  if (validPrefix) *validPrefix = 1;
  // Leads 80 to C1 and F5 to FF fall in no range above and end here.
  if (length == 0) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return 0;
    const unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (byte(i) < lo || byte(i) > hi) return 0;
    if (validPrefix) *validPrefix = i + 1;
  }
  return length;
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

bool IsUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(text.substr(at));
    if (!length) return false;
    at += length;
  }
  return true;
}

std::string JsonText(std::string_view text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(text.substr(at));
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const std::string_view sequence = text.substr(at, length);
    // Skips one byte, not the valid prefix: E2 82 41 gives two replacement characters, then "A".
    if (!length) {
      out += "\\ufffd";  // the byte is kept in the field's "_bytes" twin
      at += 1;
      continue;
    }
    at += length;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9") {
      // The line and paragraph separators end a line for some readers and a JavaScript string.
      out += sequence.back() == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out += sequence;
    }
  }
  return out + "\"";
}

// `name` is written unescaped, so it must need no escaping.
std::string JsonField(std::string_view name, std::string_view text) {
  std::string field = "\"" + std::string(name) + "\":" + JsonText(text);
  if (!IsUtf8(text)) field += ",\"" + std::string(name) + "_bytes\":\"" + LowerHex(text) + "\"";
  return field;
}

}  // namespace qr
