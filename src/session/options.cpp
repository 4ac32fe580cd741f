#include "session/options.h"

#include <cstdio>

#include "session/received_text.h"

namespace qr::session {

std::string ParsedArgs::Value(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

std::string ParsedArgs::Where(const std::string& name) const {
  auto it = origins.find(name);
  return it == origins.end() ? std::string() : it->second + ": ";
}

int UsageError(const char* command, const std::string& text) {
  std::fprintf(stderr, "Error: %s\nTry \"qr7430-flash %s --help\".\n", ShowBytes(text).c_str(), command);
  return kExitUsage;
}

std::optional<ParsedArgs> ParseArgs(const char* command, const Args& args, std::span<const OptionDef> options) {
  ParsedArgs parsed;
  bool optionsEnd = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnd || a.empty() || a[0] != '-' || a == "-") {
      parsed.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      parsed.help = true;
      return parsed;
    }
    const OptionDef* def = nullptr;
    for (const OptionDef& o : options)
      if (a == o.name || (o.alias && a == o.alias)) def = &o;
    if (!def) {
      UsageError(command, "unknown option \"" + a + "\".");
      return std::nullopt;
    }
    if (parsed.Has(def->name) && !def->repeatable) {
      UsageError(command, a + " is given twice.");
      return std::nullopt;
    }
    if (!def->takesValue) {
      parsed.flags.insert(def->name);
      continue;
    }
    if (i + 1 == args.size() || args[i + 1].empty()) {
      UsageError(command, a + " needs a value.");
      return std::nullopt;
    }
    parsed.values[def->name] = args[++i];
    if (def->repeatable) parsed.lists[def->name].push_back(args[i]);
  }
  return parsed;
}

}  // namespace qr::session
