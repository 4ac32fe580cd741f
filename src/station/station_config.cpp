#include "station/station_config.h"

#include <cstring>
#include <map>

#include "session/received_text.h"
#include "platform/profile.h"

namespace qr::station {

using namespace qr::session;
namespace {

constexpr char kSection[] = "STATION";
constexpr char kConfigOption[] = "--config";

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
    const size_t end = text.find_first_of(" \t", at);
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// The keys a file may hold: every option but --config itself, then the firmware files.
std::string KnownKeys(std::span<const OptionDef> options) {
  std::string keys;
  for (const OptionDef& o : options)
    if (std::strcmp(o.name, kConfigOption) != 0) keys += std::string(o.name + 2) + ", ";
  return keys + kFilesKey;
}

}  // namespace

bool ApplyStationConfig(const char* command, ParsedArgs& parsed, std::span<const OptionDef> options) {
  if (!parsed.Has(kConfigOption)) return true;
  const std::string path = parsed.Value(kConfigOption);
  const std::string shown = ShowBytes(path);
  bool read = false, found = false;
  const std::vector<ProfileLine> lines = GetPrivateProfileLines(kSection, path, read, found);
  if (!read) {
    UsageError(command, "cannot read the config file " + shown + " (a regular file this user may read).");
    return false;
  }
  if (!found) {
    UsageError(command, "the config file " + shown + " has no [" + std::string(kSection) + "] section.");
    return false;
  }
  std::map<std::string, size_t> seen;  // key -> its line
  for (const ProfileLine& line : lines) {
    const std::string where = shown + ", line " + std::to_string(line.number);
    auto mistake = [&](const std::string& text) {
      UsageError(command, where + ": " + text);
      return false;
    };
    // A configuration file's readers take "#" for a comment too, as most such files have it.
    if (line.text.find_first_not_of(" \t") == line.text.find('#')) continue;
    if (!line.isKey) return mistake("\"" + line.text + "\" is no key = value line.");
    const std::string key = Lower(line.key);
    if (auto [at, fresh] = seen.emplace(key, line.number); !fresh)
      return mistake("the key " + key + " is given twice (also on line " + std::to_string(at->second) +
                     "): give all its values on one line, separated by blanks.");
    const std::string origin = where + ", key " + key;
    if (key == kFilesKey) {
      // Files on the command line replace the file's list.
      if (parsed.operands.empty()) parsed.operands = Words(line.value);
      continue;
    }
    const OptionDef* def = nullptr;
    for (const OptionDef& o : options)
      if ("--" + key == o.name && key != kConfigOption + 2) def = &o;
    if (!def) return mistake("unknown key " + key + " in [" + kSection + "]; the keys are " + KnownKeys(options) + ".");
    const std::string name = def->name;
    if (!def->takesValue) {
      const std::string answer = Lower(line.value);
      if (answer != "yes" && answer != "no" && !answer.empty())
        return mistake("the key " + key + " is yes or no, not \"" + line.value + "\".");
      if (answer == "yes" && !parsed.Has(name)) parsed.flags.insert(name);
      continue;
    }
    // An empty value is as if the key were not there.
    if (line.value.empty() || parsed.Has(name)) continue;
    parsed.origins[name] = origin;
    if (!def->repeatable) {
      parsed.values[name] = line.value;
      continue;
    }
    parsed.lists[name] = Words(line.value);
    parsed.values[name] = parsed.lists[name].back();
  }
  return true;
}

}  // namespace qr::station
