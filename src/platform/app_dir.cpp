#include "platform/app_dir.h"

#include <climits>
#include <cstdlib>

namespace qr {

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

std::string ProgramFile() {
  char resolved[PATH_MAX];
  if (!realpath("/proc/self/exe", resolved)) return {};
  return resolved;
}

std::string ProgramFolder() { return FolderOf(ProgramFile()); }

}  // namespace qr
