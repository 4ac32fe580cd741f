#include "station/record_json.h"

#include <cstdlib>

#include "frontend/json_text.h"

namespace qr::cli {
namespace {

// Deeper than any record line; keeps a hostile file from exhausting the stack.
constexpr int kMostDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view text) : m_text(text) {}

  std::optional<JsonValue> Document() {
    JsonValue value;
    if (!Value(value, 0)) return std::nullopt;
    SkipSpace();
    if (m_at != m_text.size()) return std::nullopt;
    return value;
  }

 private:
  bool AtEnd() const { return m_at >= m_text.size(); }
  char Peek() const { return AtEnd() ? '\0' : m_text[m_at]; }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++m_at;
  }
  bool Take(char c) {
    SkipSpace();
    if (Peek() != c) return false;
    ++m_at;
    return true;
  }
  bool Word(std::string_view word) {
    if (m_text.substr(m_at, word.size()) != word) return false;
    m_at += word.size();
    return true;
  }

  bool Value(JsonValue& value, int depth) {
    if (depth > kMostDepth) return false;
    SkipSpace();
    switch (Peek()) {
      case '{': return Object(value, depth);
      case '[': return Array(value, depth);
      case '"': value.kind = JsonValue::Kind::String; return String(value.text);
      case 't': value.kind = JsonValue::Kind::Bool; value.boolean = true; return Word("true");
      case 'f': value.kind = JsonValue::Kind::Bool; return Word("false");
      case 'n': value.kind = JsonValue::Kind::Null; return Word("null");
      default: return Number(value);
    }
  }

  bool Object(JsonValue& value, int depth) {
    value.kind = JsonValue::Kind::Object;
    ++m_at;
    if (Take('}')) return true;
    do {
      SkipSpace();
      std::string name;
      if (Peek() != '"' || !String(name) || !Take(':')) return false;
      JsonValue member;
      if (!Value(member, depth + 1)) return false;
      value.names.push_back(std::move(name));
      value.items.push_back(std::move(member));
    } while (Take(','));
    return Take('}');
  }

  bool Array(JsonValue& value, int depth) {
    value.kind = JsonValue::Kind::Array;
    ++m_at;
    if (Take(']')) return true;
    do {
      JsonValue item;
      if (!Value(item, depth + 1)) return false;
      value.items.push_back(std::move(item));
    } while (Take(','));
    return Take(']');
  }

  bool Digits() {
    const size_t from = m_at;
    while (Peek() >= '0' && Peek() <= '9') ++m_at;
    return m_at > from;
  }

  bool Number(JsonValue& value) {
    const size_t from = m_at;
    if (Peek() == '-') ++m_at;
    if (Peek() == '0') {
      ++m_at;
    } else if (!Digits()) {
      return false;
    }
    if (Peek() == '.') {
      ++m_at;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++m_at;
      if (Peek() == '+' || Peek() == '-') ++m_at;
      if (!Digits()) return false;
    }
    value.kind = JsonValue::Kind::Number;
    value.text = std::string(m_text.substr(from, m_at - from));
    value.number = std::strtod(value.text.c_str(), nullptr);
    return true;
  }

  bool Hex4(unsigned& code) {
    if (m_text.size() - m_at < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = m_text[m_at++];
      code <<= 4;
      if (c >= '0' && c <= '9') code |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') code |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') code |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool Escape(std::string& out) {
    const char c = Peek();
    ++m_at;
    switch (c) {
      case '"': case '\\': case '/': out += c; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    unsigned code = 0;
    if (!Hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
    if (code >= 0xD800 && code <= 0xDBFF) {
      unsigned low = 0;
      if (!Word("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(out, code);
    return true;
  }

  bool String(std::string& out) {
    ++m_at;  // the opening quote
    const size_t from = m_at;
    while (!AtEnd()) {
      const unsigned char c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++m_at;
        // The raw bytes between the escapes are checked once, at the end.
        return IsUtf8(m_text.substr(from, m_at - 1 - from));
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++m_at;
        if (!Escape(out)) return false;
        continue;
      }
      out += static_cast<char>(c);
      ++m_at;
    }
    return false;
  }

  std::string_view m_text;
  size_t m_at = 0;
};

}  // namespace

const JsonValue* JsonValue::Find(std::string_view name) const {
  if (kind != Kind::Object) return nullptr;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return &items[i];
  return nullptr;
}

std::string JsonValue::Text(std::string_view name) const {
  const JsonValue* value = Find(name);
  return value && value->kind == Kind::String ? value->text : std::string();
}

std::optional<JsonValue> ParseJson(std::string_view text) { return Parser(text).Document(); }

}  // namespace qr::cli
