#pragma once
// Runs a program as the user would, capturing what it prints and its exit status.

#include <string>
#include <vector>

namespace qr::test {

struct CommandResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// argv[0] is the program (searched in PATH when it has no slash). `cwd` empty: this folder.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& cwd = {});

}  // namespace qr::test
