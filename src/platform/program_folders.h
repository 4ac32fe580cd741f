#pragma once
// Where the programs keep their files. Beside a program whose Lib folder it may write (the build
// folder, a copied folder) everything is in that Lib folder. An installed program's folder is not
// writable: the settings are the user's own ($XDG_CONFIG_HOME/qr7430/QR7430.ini), and the layout
// and the loaders are looked up in the user's data folder ($XDG_DATA_HOME/qr7430/Lib), then in the
// Lib folder beside the program. `--lib DIR` puts everything in DIR.

#include <string>
#include <string_view>
#include <vector>

#include "platform/app_dir.h"

namespace qr {

inline constexpr char kSettingsFileName[] = "QR7430.ini";

struct ProgramFolders {
  std::string settingsFile;  // where the settings are written
  // Read while `settingsFile` does not exist, and copied into it by the first write, so settings
  // laid beside an installed program (its [DEVICES] map) carry over. "" for none.
  std::string sharedSettingsFile;
  std::vector<std::string> dataFolders;  // searched in this order for the layout and the loaders

  // Everything in one folder: `--lib DIR`, or a Lib folder the program may write.
  static ProgramFolders InOneFolder(const std::string& folder);
  // A program whose Lib folder it may not write: the user's own files first.
  static ProgramFolders ForUser(const std::string& programLib, const UserFolders& user);

  // The settings file to read now: the user's once it exists, else the shared one.
  std::string SettingsFileToRead() const;
  // A file of the data folders, such as "FlashAddrAssign.h" or "Qr7430C/Pgm_7430C.bin": the first
  // folder that holds it, else the path in the first folder (where the user can put it).
  std::string DataFile(std::string_view name) const;
  // Sets one key. The file's folder is made when missing; a write that cannot be made leaves every
  // file as it was.
  bool WriteSetting(std::string_view section, std::string_view key, std::string_view value) const;
  // What goes where, a line each, for the user to read.
  std::vector<std::string> Describe() const;
};

// The folders of a program in `programFolder`: `libDir` when given, else by the rules above.
ProgramFolders FindProgramFolders(const std::string& programFolder, const std::string& libDir,
                                  const UserFolders& user);

}  // namespace qr
