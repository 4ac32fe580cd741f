#pragma once
// Settings files with the semantics of Windows INI files: sections and keys match whatever their
// case, the first of duplicate sections or keys wins, and a write changes one line and keeps every
// other line of the file byte for byte.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qr {

// The key's value as a decimal number (leading sign and digits; no digits give 0). The default
// when the file, the section or the key is missing, or the value is empty.
int GetPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                         const std::string& path);

// The key's value with surrounding blanks (and one pair of double quotes) removed, or the default.
std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, const std::string& path);

// Sets the key: an existing key keeps its line and gets the new value; a new key goes after the
// last line of its section; a new section goes at the end. The file is created on the first write.
// The file is replaced as a whole (write to a temporary file, then rename), so a write that cannot
// be made leaves the old file as it was. Returns whether the write was made; callers that follow
// the platform's rules ignore it.
// Nothing is written when the section, the key or the value holds a line break (CR or LF) or a
// NUL: the file has no way to keep one, and the text after it would become lines of its own (a
// folder named "x\n[DEVICES]\ncom1=/dev/null" would map a port). Nor is a read-only file
// (IsReadOnlySettingsFile) replaced: its owner made it so, and a hard link to it would split off.
bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::string& path);

// The same for a settings file that may not exist yet: it then starts as a copy of `seedPath` (when
// that file exists) with the key set, so the lines the seed holds carry over. The seed is only read.
bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::string& path, const std::string& seedPath);

// Whether `path` is there and may not be written: this user lacks the right, or no one has a write
// bit (root may write anything, but a file of mode 0444 says it is to stay as it is).
bool IsReadOnlySettingsFile(const std::string& path);

// Every key of a section in file order, values as GetPrivateProfileString gives them; the first of
// duplicate keys only.
std::vector<std::pair<std::string, std::string>> GetPrivateProfileSection(std::string_view section,
                                                                          const std::string& path);

// One line of a section, for a reader that tells its user where a mistake is.
struct ProfileLine {
  size_t number = 0;    // from 1
  bool isKey = false;   // a key=value line; else `text` holds the line, which the INI rules ignore
  std::string key;      // as written
  std::string value;    // as GetPrivateProfileString gives it
  std::string text;
};

// Every line of the first section named `section` but blanks and comments, in file order,
// duplicate keys included. Nothing when the file cannot be read (a regular file only) or has no
// such section: `read` and `found` tell which.
std::vector<ProfileLine> GetPrivateProfileLines(std::string_view section, const std::string& path, bool& read,
                                                bool& found);

}  // namespace qr
