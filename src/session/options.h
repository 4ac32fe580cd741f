#pragma once
// The argument conventions every qr7430-flash command shares: long options with their value in
// the next argument, "--" ending the options, "-" an operand, and one way of saying what was wrong.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>


namespace qr::session {

// A command's arguments after its own name.
using Args = std::vector<std::string>;

// A command's exit status.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct OptionDef {
  const char* name;   // "--lib"
  const char* alias;  // another spelling ("-o" for "--output"), or nullptr
  bool takesValue;
  bool repeatable = false;  // may be given more than once (a station's --port): every value kept
};

struct ParsedArgs {
  std::map<std::string, std::string> values;  // by the option's name, for options with a value
  std::set<std::string> flags;                // names of the options without one that were given
  std::map<std::string, std::vector<std::string>> lists;  // every value of a repeatable option, in order
  std::vector<std::string> operands;
  bool help = false;                          // -h or --help: nothing else was looked at after it
  // Where an option's value came from when it was not the command line ("station.conf, line 4,
  // key silence"), so that a mistake in it names its line.
  std::map<std::string, std::string> origins;

  std::string Value(const std::string& name) const;
  // "FILE, line N, key KEY: " for an option taken from a file; empty for one given on the command line.
  std::string Where(const std::string& name) const;
  bool Has(const std::string& name) const { return values.count(name) || flags.count(name); }
};

// The options of a command, with -h and --help understood by all. On a mistake: nothing, after
// UsageError has said why.
std::optional<ParsedArgs> ParseArgs(const char* command, const Args& args, std::span<const OptionDef> options);

// Prints the mistake and where to read more; returns kExitUsage.
int UsageError(const char* command, const std::string& text);

}  // namespace qr::session
