#pragma once
// A strict JSON reader (RFC 8259) for the station's record lines: the report reads them back, and
// a line that any JSON reader would reject is refused here too (invalid UTF-8, a raw control
// character, a lone surrogate, anything after the value).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qr::cli {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's UTF-8, a number as written
  std::vector<JsonValue> items;    // an array's items, or an object's member values
  std::vector<std::string> names;  // an object's member names, one for each of its items

  // The member of that name; null when there is none (or this is no object).
  const JsonValue* Find(std::string_view name) const;
  // A member's string, empty when it is missing or no string.
  std::string Text(std::string_view name) const;
};

// The one value `text` holds, with nothing but white space around it.
std::optional<JsonValue> ParseJson(std::string_view text);

}  // namespace qr::cli
