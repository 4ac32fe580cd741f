/*
 * Finds the program's own folder through /proc/self/exe and the user's folders through the
 * environment, and tests or creates folders. IsWritableFolder and MakeFolders climb with FolderOf
 * from a missing folder to its parents. An empty result ends the climb.
 */
#include "platform/app_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qr {
namespace {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// An XDG variable's folder, or `fallback` when it is unset, empty or relative.
std::string XdgFolder(const char* variable, const std::string& fallback) {
  const char* value = std::getenv(variable);
  // The test of the first character rejects an empty value as well.
  return value && value[0] == '/' ? value : fallback;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  // Both "x" and "/x" give an empty result, while "/a/b/" gives "/a/b".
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

UserFolders UserFoldersOfThisUser() {
  const std::string home = HomeFolder();
  return {XdgFolder("XDG_CONFIG_HOME", home + "/.config"), XdgFolder("XDG_DATA_HOME", home + "/.local/share")};
}

bool IsWritableFolder(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) {
    const std::string parent = FolderOf(folder);
    return errno == ENOENT && !parent.empty() && parent != folder && IsWritableFolder(parent);
  }
  // X_OK is needed besides W_OK: without search permission no file can be created in the folder.
  return S_ISDIR(st.st_mode) && (st.st_mode & 0222) != 0 && access(folder.c_str(), W_OK | X_OK) == 0;
}

bool MakeFolders(const std::string& folder, unsigned mode) {
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::string parent = FolderOf(folder);
  if (!parent.empty() && parent != folder && !MakeFolders(parent, mode)) return false;
  // EEXIST covers a folder made by another process since the stat, and "/a/b/", whose parent
  // "/a/b" was just made.
  return mkdir(folder.c_str(), mode) == 0 || errno == EEXIST;
}

}  // namespace qr
