#pragma once

#include <string>

namespace qr {

// Full path of the running executable, symlinks resolved ("" if unknown).
std::string ProgramFile();

// Folder of the running executable, symlinks resolved, without a trailing slash ("" if unknown).
std::string ProgramFolder();

// Folder part of a path: everything before its last '/', or "" when it has none.
std::string FolderOf(const std::string& path);

}  // namespace qr
