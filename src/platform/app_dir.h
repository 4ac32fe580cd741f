#pragma once

#include <string>

namespace qr {

// Full path of the running executable, symlinks resolved ("" if unknown).
std::string ProgramFile();

// Folder of the running executable, symlinks resolved, without a trailing slash ("" if unknown).
std::string ProgramFolder();

// Folder part of a path: everything before its last '/', or "" when it has none.
std::string FolderOf(const std::string& path);

// The user's own folders by the XDG base directory rules: $XDG_CONFIG_HOME, else ~/.config, and
// $XDG_DATA_HOME, else ~/.local/share. A variable that is empty or no absolute path is ignored, as
// the rules say; the home folder is $HOME, else the user database's.
struct UserFolders {
  std::string config;
  std::string data;
};
UserFolders UserFoldersOfThisUser();

// Whether the program may keep its files in `folder`: this user can write it, and its mode lets
// someone write it at all (root may write anywhere, but a folder made read-only says it is not
// meant to be written). A folder that does not exist counts as its parent does.
bool IsWritableFolder(const std::string& folder);

// Makes `folder` and the folders above it that are missing, new ones with `mode`. True when it
// exists as a folder afterwards.
bool MakeFolders(const std::string& folder, unsigned mode);

}  // namespace qr
