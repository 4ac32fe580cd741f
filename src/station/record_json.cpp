#include "station/record_json.h"

namespace qr::station {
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

// `to` has to be a fresh value. The root is depth 0, so 64 levels below it pass and the 65th
// fails; after false `to` is half filled and must be dropped.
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
        // The recursion adds only inside this last item, so the reference to it stays valid. In an
        // object names[i] belongs to items[i], which Find relies on.
        to.items.emplace_back();
        if (!Convert(*it, to.items.back(), depth + 1)) return false;
      }
      return true;
    default:
      // After a successful parse, what is left here are the number kinds: signed, unsigned and
      // floating.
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

  // sax_parse is a template over the handler's type, so this hides the base's parse_error without
  // being virtual. It is a template itself because a syntax error and a number out of range arrive
  // as different exception types.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    if (m_why) *m_why = ReaderWords(error.what());
    return false;
  }

 private:
  std::string* m_why;
};

// The members the report reads, taken from the reader's events as they come.
class FieldCollector : public nlohmann::json_sax<Json> {
 public:
  explicit FieldCollector(RecordFields& fields) : m_fields(fields) {}

  bool null() override { return Value("null"); }
  bool boolean(bool value) override { return Value(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override { return Value(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override {
    // Negative numbers and fractions arrive through other events, so they leave these counts empty
    // and keep only their written form.
    if (m_depth == 1) {
      if (m_key == "format") m_fields.format = value;
      else if (m_key == "seq") m_fields.seq = value;
      else if (m_key == "cut_line") m_fields.cutLine = value;
    }
    return Value(std::to_string(value));
  }
  bool number_float(number_float_t, const string_t& written) override { return Value(written); }
  bool string(string_t& value) override {
    if (m_depth == 1) {
      if (std::string* field = TextField()) *field = value;
      if (m_key == "prev") m_fields.prevIsText = true;
    } else if (m_depth == 3 && m_inFiles) {
      // files.back() exists here: within "files", m_key becomes "path" or "sha256" only inside an
      // object that start_object has already added.
      if (m_key == "path") m_fields.files.back().first = value;
      else if (m_key == "sha256") m_fields.files.back().second = value;
    }
    if (Written()) Value("\"" + value + "\"");
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (m_depth == 0) m_fields.object = true;
    if (m_depth == 2 && m_inFiles) m_fields.files.emplace_back();
    // Runs before the depth goes up, so the object is judged as the value of the member that holds
    // it: "seq": {} puts "an object" in seqWritten.
    Value("an object");
    ++m_depth;
    return true;
  }
  bool end_object() override {
    --m_depth;
    return true;
  }
  bool start_array(std::size_t) override {
    // In "files": [{"path": "a"}] the array opens at depth 1, its object at depth 2, and "path" is
    // read at depth 3.
    if (m_depth == 1 && m_key == "files") m_inFiles = true;
    Value("an array");
    ++m_depth;
    return true;
  }
  bool end_array() override {
    if (--m_depth == 1) m_inFiles = false;
    return true;
  }
  bool key(string_t& name) override {
    if (m_depth == 1) {
      m_key = name;
      m_fields.hasFormat |= name == "format";
      m_fields.hasSeq |= name == "seq";
      m_fields.hasPrev |= name == "prev";
      m_fields.hasResult |= name == "result";
      m_fields.hasCutLine |= name == "cut_line";
    } else if (m_depth == 3) {
      // This overwrites the top-level name, which does no harm: the next top-level name replaces
      // it before its value comes.
      m_key = name;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    m_fields.why = ReaderWords(error.what());
    return false;
  }

 private:
  // Whether the value being read is one a break names as written.
  bool Written() const { return m_depth == 1 && (m_key == "format" || m_key == "seq"); }
  bool Value(const std::string& written) {
    if (Written()) (m_key == "format" ? m_fields.formatWritten : m_fields.seqWritten) = written;
    return true;
  }
  std::string* TextField() {
    static const std::pair<const char*, std::string RecordFields::*> kTexts[] = {
        {"prev", &RecordFields::prev},       {"station", &RecordFields::station},
        {"operator", &RecordFields::operatorName}, {"tool", &RecordFields::tool},
        {"port", &RecordFields::port},       {"device", &RecordFields::device},
        {"variant", &RecordFields::variant}, {"crystal", &RecordFields::crystal},
        {"image_sha256", &RecordFields::imageSha256}, {"started", &RecordFields::started},
        {"ended", &RecordFields::ended},     {"result", &RecordFields::result},
        {"reason", &RecordFields::reason},   {"cause", &RecordFields::cause}};
    for (const auto& [name, field] : kTexts)
      if (m_key == name) return &(m_fields.*field);
    return nullptr;
  }

  RecordFields& m_fields;
  int m_depth = 0;
  std::string m_key;  // the member being read, at the top level or in a file
  bool m_inFiles = false;
};

}  // namespace

RecordFields ReadRecordFields(std::string_view line) {
  RecordFields fields;
  FieldCollector collector(fields);
  if (!Json::sax_parse(line.begin(), line.end(), &collector)) {
    RecordFields none;  // a line that is no JSON holds nothing, whatever came before the fault
    none.why = std::move(fields.why);
    return none;
  }
  return fields;
}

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
  // 7 passes. -1 is kept as signed and 7.0 as floating, and so is 18446744073709551616, which does
  // not fit 64 bits; none of these is a count.
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

const JsonValue* JsonValue::Find(std::string_view name) const {
  // The result points into this tree, so it is good only while the tree lives and its items stay
  // put.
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
  // Text nested too deeply gives the same empty answer as text that is no JSON.
  if (!json || !Convert(*json, value, 0)) return std::nullopt;
  return value;
}

}  // namespace qr::station
