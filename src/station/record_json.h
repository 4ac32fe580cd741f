#pragma once
// Reading the station's record lines and the JSON event lines back, with nlohmann-json: strict
// RFC 8259 (invalid UTF-8, a lone surrogate, a raw control character or anything after the value
// is refused), and numbers keep their kind, so "7.0", "7e0" and "-1" are no count.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qr::station {

using Json = nlohmann::json;

// The one value `text` holds, with nothing but white space around it; nothing, with the reader's
// words in `why` when given, when it is no JSON.
std::optional<Json> ReadJson(std::string_view text, std::string* why = nullptr);
// A member's string; empty when it is missing or no string (or `object` is no object).
std::string MemberText(const Json& object, std::string_view name);
// A member written as a whole number without sign, fraction or exponent; nothing otherwise.
std::optional<uint64_t> MemberCount(const Json& object, std::string_view name);

// What the report and the station need of one record line, read in one pass without building a
// tree (a tree of every line cost more than the rest of the report).
struct RecordFields {
  bool object = false;  // the line is one JSON object
  std::string why;      // the reader's words when the line is no JSON
  // Whether the top level names them, what they hold as a whole number, and as written.
  bool hasFormat = false, hasSeq = false, hasPrev = false, hasResult = false, hasCutLine = false;
  std::optional<uint64_t> format, seq, cutLine;
  std::string formatWritten, seqWritten;
  bool prevIsText = false;
  std::string prev, station, operatorName, tool, port, device, variant, crystal, imageSha256, started, ended, result,
      reason, cause;
  std::vector<std::pair<std::string, std::string>> files;  // path and sha256
};

// The line's fields; `object` false (with `why` when it is no JSON at all) when it is no object.
RecordFields ReadRecordFields(std::string_view line);

// The same value as a plain tree, for checks that walk it (the tests' reading of event lines).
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

std::optional<JsonValue> ParseJson(std::string_view text);

}  // namespace qr::station
