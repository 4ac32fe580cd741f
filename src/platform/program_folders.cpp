/*
 * Settles where the settings and data files lie and resolves reads and writes against that choice.
 * FindProgramFolders picks one of two layouts; an empty sharedSettingsFile marks the one-folder
 * layout, and reading, writing and describing the settings branch on it. Which settings file to
 * read is decided from the disk at each call, so a successful first WriteSetting turns later reads
 * to the user's file.
 */
#include "platform/program_folders.h"

#include <unistd.h>

#include "platform/profile.h"

namespace qr {
namespace {

constexpr char kFolderName[] = "qr7430";
// New folders of the user's own files are private to them, as the XDG rules ask.
constexpr unsigned kUserFolderMode = 0700;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

ProgramFolders ProgramFolders::InOneFolder(const std::string& folder) {
  return {folder + "/" + kSettingsFileName, {}, {folder}};
}

ProgramFolders ProgramFolders::ForUser(const std::string& programLib, const UserFolders& user) {
  return {user.config + "/" + kFolderName + "/" + kSettingsFileName, programLib + "/" + kSettingsFileName,
          {user.data + "/" + kFolderName + "/Lib", programLib}};
}

std::string ProgramFolders::SettingsFileToRead() const {
  // With neither file there the user's path comes back, and the profile readers then give their
  // defaults.
  if (sharedSettingsFile.empty() || Exists(settingsFile)) return settingsFile;
  return Exists(sharedSettingsFile) ? sharedSettingsFile : settingsFile;
}

std::string ProgramFolders::DataFile(std::string_view name) const {
  for (const std::string& folder : dataFolders) {
    std::string path = folder + "/" + std::string(name);
    // The order matters: a file in the user's folder hides one of the same name beside the
    // program.
    if (Exists(path)) return path;
  }
  return (dataFolders.empty() ? std::string(".") : dataFolders.front()) + "/" + std::string(name);
}

bool ProgramFolders::WriteSetting(std::string_view section, std::string_view key, std::string_view value) const {
  // Only the user's own folder is made: a Lib folder given or laid beside the program is theirs to make.
  if (!sharedSettingsFile.empty() && !MakeFolders(FolderOf(settingsFile), kUserFolderMode)) return false;
  // While settingsFile is missing, the shared file seeds it; an empty name means no seed, so the
  // new file starts with just this section and key.
  return WritePrivateProfileString(section, key, value, settingsFile, sharedSettingsFile);
}

std::vector<std::string> ProgramFolders::Describe() const {
  std::vector<std::string> lines{"Settings: " + settingsFile};
  if (!sharedSettingsFile.empty() && SettingsFileToRead() == sharedSettingsFile)
    lines.push_back("  read from " + sharedSettingsFile + " until the first change");
  for (size_t i = 0; i < dataFolders.size(); ++i)
    lines.push_back((i == 0 ? "Loaders and layout: " : "  then: ") + dataFolders[i]);
  return lines;
}

ProgramFolders FindProgramFolders(const std::string& programFolder, const std::string& libDir,
                                  const UserFolders& user) {
  // A given folder is taken untested, so it may be missing or not writable.
  if (!libDir.empty()) return ProgramFolders::InOneFolder(libDir);
  const std::string programLib = programFolder + "/Lib";
  if (IsWritableFolder(programLib)) return ProgramFolders::InOneFolder(programLib);
  return ProgramFolders::ForUser(programLib, user);
}

}  // namespace qr
