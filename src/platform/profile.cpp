#include "platform/profile.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/file_io.h"

namespace qr {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// One line of the file, with its line break (if any) kept apart so it can be written back as is.
// Both are views into the file's text, or into the new text of a line that is written.
struct Line {
  std::string_view text;   // without the line break
  std::string_view ending; // "\r\n", "\n" or "" for a last line without a break
};

std::vector<Line> SplitLines(std::string_view content) {
  std::vector<Line> lines;
  lines.reserve(static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1);
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({content.substr(pos), ""});
      break;
    }
    size_t end = nl;
    std::string_view ending = "\n";
    if (end > pos && content[end - 1] == '\r') {
      --end;
      ending = "\r\n";
    }
    lines.push_back({content.substr(pos, end - pos), ending});
    pos = nl + 1;
  }
  return lines;
}

// Only a regular file is read: a FIFO or a device in its place could hold the program for ever.
bool ReadWholeFile(const std::string& path, std::string& out) {
  InputFile in;
  if (!in.Open(path)) return false;
  std::string content(in.Size(), '\0');
  if (!in.ReadAt(0, reinterpret_cast<uint8_t*>(content.data()), content.size())) return false;
  out = std::move(content);
  return true;
}

// "[name]" gives name; anything else gives nothing.
bool SectionName(std::string_view line, std::string_view& name) {
  std::string_view t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  name = Trim(t.substr(1, close - 1));
  return true;
}

// "key=value" gives key and the offset just past '='; comments and other text give nothing.
bool KeyOfLine(std::string_view line, std::string_view& key, size_t& valueOffset) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return false;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(line.substr(0, eq));
  valueOffset = eq + 1;
  return true;
}

// Where a section's lines lie: [header, end) with end the next section's header or the file end.
struct SectionSpan {
  bool found = false;
  size_t header = 0;
  size_t end = 0;
};

SectionSpan FindSection(const std::vector<Line>& lines, std::string_view section) {
  SectionSpan span;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (!SectionName(lines[i].text, name)) continue;
    if (span.found) {
      span.end = i;
      return span;
    }
    if (EqualsNoCase(name, section)) {
      span.found = true;
      span.header = i;
    }
  }
  span.end = lines.size();
  return span;
}

bool FindKey(const std::vector<Line>& lines, const SectionSpan& span, std::string_view key, size_t& index,
             size_t& valueOffset) {
  for (size_t i = span.header + 1; i < span.end; ++i) {
    std::string_view k;
    size_t offset = 0;
    if (KeyOfLine(lines[i].text, k, offset) && EqualsNoCase(k, key)) {
      index = i;
      valueOffset = offset;
      return true;
    }
  }
  return false;
}

// A key's value without surrounding blanks and one pair of double quotes.
std::string ValueOf(const Line& line, size_t valueOffset) {
  std::string_view v = Trim(line.text.substr(valueOffset));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

bool LookUp(std::string_view section, std::string_view key, const std::string& path, std::string& value) {
  std::string content;
  if (!ReadWholeFile(path, content)) return false;
  std::vector<Line> lines = SplitLines(content);
  SectionSpan span = FindSection(lines, section);
  size_t index = 0, offset = 0;
  if (!span.found || !FindKey(lines, span, key, index, offset)) return false;
  value = ValueOf(lines[index], offset);
  return true;
}

// The new content replaces the file as a whole (written beside it, then renamed over it), keeping
// its permissions and a symlink to it.
bool ReplaceFile(const std::string& path, const std::string& content) {
  OutputFile out;
  return out.Create(path) && out.Write(content.data(), content.size()) && out.Close();
}

std::string Join(const std::vector<Line>& lines) {
  size_t size = 0;
  for (const Line& l : lines) size += l.text.size() + l.ending.size();
  std::string out;
  out.reserve(size);
  for (const Line& l : lines) out.append(l.text).append(l.ending);
  return out;
}

}  // namespace

int GetPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                         const std::string& path) {
  std::string value;
  if (!LookUp(section, key, path, value) || value.empty()) return defaultValue;
  return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
}

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, const std::string& path) {
  std::string value;
  if (!LookUp(section, key, path, value)) return std::string(defaultValue);
  return value;
}

bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::string& path) {
  return WritePrivateProfileString(section, key, value, path, {});
}

bool IsReadOnlySettingsFile(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return false;
  return access(path.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0;
}

bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::string& path, const std::string& seedPath) {
  for (std::string_view text : {section, key, value})
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  if (IsReadOnlySettingsFile(path)) return false;
  std::string content;
  bool exists = ReadWholeFile(path, content);
  if (!exists && access(path.c_str(), F_OK) == 0) return false;  // there but unreadable: leave it alone
  // A seed that is there but cannot be read would be lost to this user for good: write nothing.
  if (!exists && !seedPath.empty() && !ReadWholeFile(seedPath, content) && access(seedPath.c_str(), F_OK) == 0)
    return false;
  std::vector<Line> lines = SplitLines(content);
  // New lines follow the file's own line breaks.
  std::string eol = content.find("\r\n") != std::string::npos ? "\r\n" : "\n";

  SectionSpan span = FindSection(lines, section);
  size_t index = 0, offset = 0;
  std::string changed, header;  // the text of the key's line and of a new section's header
  if (span.found && FindKey(lines, span, key, index, offset)) {
    changed = std::string(lines[index].text.substr(0, offset)) + std::string(value);
    lines[index].text = changed;
  } else {
    changed = std::string(key) + "=" + std::string(value);
    std::vector<Line> added{{changed, eol}};
    size_t at = lines.size();
    if (span.found) {
      size_t last = span.header;  // after the section's last non-blank line
      for (size_t i = span.header + 1; i < span.end; ++i)
        if (!Trim(lines[i].text).empty()) last = i;
      at = last + 1;
    } else {
      header = "[" + std::string(section) + "]";
      added.insert(added.begin(), {header, eol});
    }
    // Lines added after the last one need it to end first; lines added anywhere else leave it as
    // it is, without a break.
    if (at == lines.size() && !lines.empty() && lines.back().ending.empty()) lines.back().ending = eol;
    lines.insert(lines.begin() + static_cast<long>(at), added.begin(), added.end());
  }
  return ReplaceFile(path, Join(lines));
}

std::vector<std::pair<std::string, std::string>> GetPrivateProfileSection(std::string_view section,
                                                                          const std::string& path) {
  std::vector<std::pair<std::string, std::string>> keys;
  std::string content;
  if (!ReadWholeFile(path, content)) return keys;
  std::vector<Line> lines = SplitLines(content);
  SectionSpan span = FindSection(lines, section);
  if (!span.found) return keys;
  for (size_t i = span.header + 1; i < span.end; ++i) {
    std::string_view key;
    size_t offset = 0;
    if (!KeyOfLine(lines[i].text, key, offset)) continue;
    bool seen = false;
    for (const auto& k : keys) seen = seen || EqualsNoCase(k.first, key);
    if (!seen) keys.emplace_back(std::string(key), ValueOf(lines[i], offset));
  }
  return keys;
}

std::vector<ProfileLine> GetPrivateProfileLines(std::string_view section, const std::string& path, bool& read,
                                                bool& found) {
  std::vector<ProfileLine> result;
  std::string content;
  read = ReadWholeFile(path, content);
  found = false;
  if (!read) return result;
  std::vector<Line> lines = SplitLines(content);
  SectionSpan span = FindSection(lines, section);
  found = span.found;
  if (!found) return result;
  for (size_t i = span.header + 1; i < span.end; ++i) {
    std::string_view trimmed = Trim(lines[i].text);
    if (trimmed.empty() || trimmed.front() == ';') continue;
    ProfileLine line;
    line.number = i + 1;
    line.text = std::string(lines[i].text);
    std::string_view key;
    size_t offset = 0;
    line.isKey = KeyOfLine(lines[i].text, key, offset);
    if (line.isKey) {
      line.key = std::string(key);
      line.value = ValueOf(lines[i], offset);
    }
    result.push_back(std::move(line));
  }
  return result;
}

}  // namespace qr
