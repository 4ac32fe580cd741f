// The settings file on any text: one key is read, written and read back, as the window does when
// a choice changes. The write must change only its own line (or add its line, with its section
// header when the section is new), keeping every other line byte for byte, and the key must read
// back as written.
//
// Input: a byte picking the section, one picking the key, one for the value, then the file.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/file_io.h"
#include "platform/profile.h"

namespace qr::fuzz {
namespace {

constexpr const char* kSections[] = {"COM", "PLANT", "DEVICES", "com", "New"};
constexpr const char* kKeys[] = {"portno", "baudrate", "XTLO", "com1", "PortNo", "new key"};

// Lines with their line breaks, so that a break that changed shows as a changed line.
std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return lines;
}

// The line as it was, with a line break of the file's kind added.
bool GainedABreak(std::string_view line, std::string_view was) {
  return line.substr(0, was.size()) == was && (line.substr(was.size()) == "\n" || line.substr(was.size()) == "\r\n");
}

// The new file is the old one with one line changed, or with one or two lines added (a last line
// without a break may gain one, as the added line must start on a line of its own).
bool KeepsEveryOtherLine(std::string_view before, std::string_view after) {
  const auto a = LinesOf(before), b = LinesOf(after);
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  const size_t changed = a.size() - head - tail, added = b.size() - head - tail;
  if (changed == 0) return added <= 2;
  if (changed == 1 && added == 1) return true;  // the key's own line
  // The old last line, given a break, followed by the added lines.
  return changed == 1 && head + 1 == a.size() && added >= 2 && added <= 3 && a.back().back() != '\n' &&
         GainedABreak(b[head], a.back());
}

}  // namespace

int FuzzSettingsFile(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string section = kSections[data[0] % 5], key = kKeys[data[1] % 6];
  const std::string value = std::to_string(data[2]);
  const std::string before(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::string path = WriteFuzzFile("QR7430.ini", data + 3, size - 3);

  GetPrivateProfileInt(section, key, 0, path);
  if (!WritePrivateProfileString(section, key, value, path)) std::abort();
  InputFile written;
  if (!written.Open(path)) std::abort();
  std::string after(written.Size(), '\0');
  if (!written.ReadAt(0, reinterpret_cast<uint8_t*>(after.data()), after.size())) std::abort();

  if (!KeepsEveryOtherLine(before, after)) std::abort();
  if (GetPrivateProfileString(section, key, "", path) != value) std::abort();
  return 0;
}

}  // namespace qr::fuzz
