#include "station/record_json.h"

namespace qr::cli {
namespace {

// Deeper than any record or event line; keeps a hostile line from exhausting the stack when it
// is walked.
constexpr int kMostDepth = 64;

// The reader's own words without its exception's name, its place (always line 1 here) or the
// bytes it last read, which may be anything.
std::string ReaderWords(const std::string& what) {
  std::string words = what;
  if (const size_t colon = words.find(": "); words.rfind("[json.exception", 0) == 0 && colon != std::string::npos)
    words.erase(0, colon + 2);
  if (const size_t last = words.find("; last read:"); last != std::string::npos) words.erase(last);
  return words;
}

bool Convert(const Json& from, JsonValue& to, int depth) {
  if (depth > kMostDepth) return false;
  switch (from.type()) {
    case Json::value_t::null: to.kind = JsonValue::Kind::Null; return true;
    case Json::value_t::boolean:
      to.kind = JsonValue::Kind::Bool;
      to.boolean = from.get<bool>();
      return true;
    case Json::value_t::string:
      to.kind = JsonValue::Kind::String;
      to.text = from.get_ref<const std::string&>();
      return true;
    case Json::value_t::array:
    case Json::value_t::object:
      to.kind = from.is_array() ? JsonValue::Kind::Array : JsonValue::Kind::Object;
      for (auto it = from.begin(); it != from.end(); ++it) {
        if (from.is_object()) to.names.push_back(it.key());
        to.items.emplace_back();
        if (!Convert(*it, to.items.back(), depth + 1)) return false;
      }
      return true;
    default:
      to.kind = JsonValue::Kind::Number;
      to.number = from.get<double>();
      to.text = from.dump();
      return true;
  }
}

// nlohmann-json's own tree builder, told to keep the reader's words instead of throwing them:
// most lines of a damaged record are no JSON, and an exception for each costs more than reading.
class QuietTreeBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  QuietTreeBuilder(Json& result, std::string* why) : json_sax_dom_parser(result, false), m_why(why) {}

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    if (m_why) *m_why = ReaderWords(error.what());
    return false;
  }

 private:
  std::string* m_why;
};

}  // namespace

std::optional<Json> ReadJson(std::string_view text, std::string* why) {
  Json result;
  QuietTreeBuilder builder(result, why);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return result;
}

std::string MemberText(const Json& object, std::string_view name) {
  if (!object.is_object()) return {};
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<uint64_t> MemberCount(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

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

std::optional<JsonValue> ParseJson(std::string_view text) {
  std::optional<Json> json = ReadJson(text);
  JsonValue value;
  if (!json || !Convert(*json, value, 0)) return std::nullopt;
  return value;
}

}  // namespace qr::cli
