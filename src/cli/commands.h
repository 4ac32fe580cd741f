#pragma once
// The commands of qr7430-flash. Each takes the arguments after its own name and returns the
// process exit status: 0 done, 1 failed, 2 usage error.

#include <string>
#include <vector>

namespace qr::cli {

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  const char* summary;
  int (*run)(const Args& args);
};

}  // namespace qr::cli
