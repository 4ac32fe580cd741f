#pragma once
// Settings files with the semantics of Windows INI files: sections and keys match whatever their
// case, the first of duplicate sections or keys wins, and a write changes one line and keeps every
// other line of the file byte for byte.

#include <string>
#include <string_view>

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
bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::string& path);

}  // namespace qr
