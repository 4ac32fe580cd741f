// The S-record reader: application code and loaders from the firmware build, S3 data records and
// S7 entry records, turned into a section file in the section buffer.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>

#include "image/big_endian.h"
#include "image/flash_image.h"
#include "image/hex_text.h"
#include "platform/file_io.h"

namespace qr {
namespace {

constexpr uint32_t kLoaderGap = 0x1000;

// A field cut out of a record by position and converted by the strtoul rules; a record too short
// for the field gives what is there, or 0.
uint32_t HexField(std::string_view line, size_t pos, size_t len) {
  return pos < line.size() ? HexToU32(line.substr(pos, len)) : 0;
}

// Value of a hex digit, or -1: the fast path for the data bytes, which are nearly always two digits.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  return table;
}();

// A field of hex digits by table, the usual case; anything else by the strtoul rules.
uint32_t RecordField(std::string_view line, size_t pos, size_t len) {
  if (pos + len <= line.size()) {
    uint32_t value = 0;
    size_t i = 0;
    for (; i < len; ++i) {
      int digit = kHexValue[static_cast<unsigned char>(line[pos + i])];
      if (digit < 0) break;
      value = value << 4 | static_cast<uint32_t>(digit);
    }
    if (i == len) return value;
  }
  return HexField(line, pos, len);
}

// Which addresses of the section a record of this file has written, one bit each: 64 KiB for
// the whole section, so few pages are touched, and a record's range is checked a word at a time.
class AddressMap {
 public:
  // Zeroed in one memset; a vector would set its words one by one.
  AddressMap() : m_words(std::make_unique<uint64_t[]>(CFlashImage::kSectionBufSize / 64)) {}

  // The first taken address in [from, from + n), or -1 when none is.
  int64_t FirstTaken(uint32_t from, uint32_t n) const {
    int64_t first = -1;
    ForEachWord(from, n, [&](uint32_t word, uint64_t mask) {
      const uint64_t hits = m_words[word] & mask;
      if (hits) first = int64_t{word} * 64 + std::countr_zero(hits);
      return hits == 0;
    });
    return first;
  }

  void Take(uint32_t from, uint32_t n) {
    ForEachWord(from, n, [&](uint32_t word, uint64_t mask) {
      m_words[word] |= mask;
      return true;
    });
  }

 private:
  // Calls visit(word index, mask of the range's bits in it) word by word while it returns true.
  template <class Visit>
  static void ForEachWord(uint32_t from, uint32_t n, Visit visit) {
    for (uint32_t at = from, end = from + n; at < end;) {
      const uint32_t bit = at & 63, count = std::min<uint32_t>(64 - bit, end - at);
      const uint64_t ones = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
      if (!visit(at >> 6, ones << bit)) return;
      at += count;
    }
  }

  std::unique_ptr<uint64_t[]> m_words;
};

// A character for the user: as it is when printable, else as \xNN.
std::string Shown(char c) {
  char text[8];
  const auto byte = static_cast<unsigned char>(c);
  std::snprintf(text, sizeof text, byte >= 0x20 && byte < 0x7F ? "'%c'" : "\\x%02X", byte);
  return text;
}

// Why a record line (S and a digit) is no valid S-record, or nothing. Every character its count
// covers is a hex digit, the line holds them all (more may follow), the count leaves room for the
// address and the checksum, and the checksum completes the count, address and data bytes to 0xFF.
std::string RecordDamage(std::string_view line) {
  static constexpr unsigned kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};  // S0 ... S9
  char text[160];
  const size_t needed = line.size() < 4 ? 4 : 4 + 2 * size_t{RecordField(line, 2, 2)};
  for (size_t i = 2; i < std::min(line.size(), needed); ++i) {
    if (kHexValue[static_cast<unsigned char>(line[i])] < 0) {
      std::snprintf(text, sizeof text, "character %zu, %s, is not a hex digit", i + 1, Shown(line[i]).c_str());
      return text;
    }
  }
  if (line.size() < needed) {
    std::snprintf(text, sizeof text, "it is cut short: %zu characters, where its count calls for %zu", line.size(),
                  needed);
    return text;
  }
  const uint32_t count = RecordField(line, 2, 2);
  if (count < kAddressBytes[line[1] - '0'] + 1u) {
    std::snprintf(text, sizeof text, "its count 0x%02X leaves no room for its address and checksum", count);
    return text;
  }
  unsigned sum = 0;
  for (size_t i = 2; i + 2 < needed; i += 2) sum += RecordField(line, i, 2);
  const unsigned expected = ~sum & 0xFF, checksum = RecordField(line, needed - 2, 2);
  if (checksum != expected) {
    std::snprintf(text, sizeof text, "its checksum is 0x%02X, where its bytes call for 0x%02X", checksum, expected);
    return text;
  }
  return {};
}

}  // namespace

// What one file's reading works on. The section is built apart from the section buffer, so that
// a file that fails half-way leaves the image model as it was.
struct CFlashImage::SRecordPass {
  uint8_t* section = nullptr;  // section-file form: data byte for address a at 4 + a
  AddressMap taken;            // where a record of this file has put a byte
  uint32_t end = 0;            // highest end address seen, starting from m_dwCodeLen
  unsigned long line = 0;      // number of the line being parsed, for the user
  const std::string* path = nullptr;
  // What tells of a damaged or cut-short file. Only the first damaged record is named.
  unsigned long damagedLine = 0;
  std::string damage;
  unsigned long stoppedAt = 0;  // a damaged record whose placement stopped the reading
  bool dataSeen = false;        // an S3 record
  bool endSeen = false;         // an S7 record, with no S3 record after it
};

CFlashImage::ReadResult CFlashImage::LoadSRecordFile(InputFile& file, const std::string& path, uint8_t& tag) {
  std::memset(m_pSectionWork.get(), 0, kSectionBufSize);
  // A length carried over from an earlier file of the same choice counts as data up to there; it
  // may not push the tag past the buffer either.
  SRecordPass pass;
  pass.section = m_pSectionWork.get();
  pass.end = std::min(m_dwCodeLen, kMaxDataEnd);
  pass.path = &path;

  LineReader lines(file);
  std::string_view line;
  bool stopped = false;
  while (!stopped && lines.Next(line)) {
    ++pass.line;
    stopped = ParseSRecordLine(line, pass) == LineVerdict::kStop;
  }
  if (lines.Failed()) {
    CannotRead(path, file.Reason());
    return ReadResult::kUnreadable;
  }
  ReportDamage(pass, stopped);

  uint8_t* s = pass.section;
  uint32_t n = pass.end + 4;
  PutBigEndian32(s, n);
  if (n < kLoaderLimit) {
    tag = 'P';
    s[n] = tag;
    // A loader linked above a 4 KiB gap, recognised by zeros at addresses 4 to 15, is moved down
    // by the gap; its tag moves with it. Only a loader with data past the gap is moved: a shorter
    // one would be left with less than its own header.
    bool gapIsEmpty = std::all_of(s + 8, s + 20, [](uint8_t b) { return b == 0; });
    if (n >= kLoaderGap + 4 && gapIsEmpty) {
      n -= kLoaderGap;
      PutBigEndian32(s, n);
      std::memmove(s + 4, s + 4 + kLoaderGap, n);
    }
  } else {
    tag = 'C';
    s[n] = tag;
    s[4 + 0x17C] = 0;
    PutBigEndian32(s + 4 + 0x194, n);
  }
  m_pSectionBuf.swap(m_pSectionWork);
  m_dwCodeLen = n;
  return ReadResult::kRead;
}

void CFlashImage::ReportDamage(const SRecordPass& pass, bool stopped) {
  const char* path = pass.path->c_str();
  char text[768];
  if (pass.damagedLine != 0) {
    int n = std::snprintf(text, sizeof text, "Line %lu of %s is no valid S-record: %s.", pass.damagedLine, path,
                          pass.damage.c_str());
    if (pass.stoppedAt == pass.damagedLine)
      std::snprintf(text + n, sizeof text - n, "\nReading stops there; the records before it form the section.");
    else if (pass.stoppedAt != 0)
      std::snprintf(text + n, sizeof text - n,
                    "\nReading stopped at line %lu, another damaged record; the records before it form the section.",
                    pass.stoppedAt);
    else
      std::snprintf(text + n, sizeof text - n, "\nThe section was built from the file as it stands.");
  } else if (stopped) {
    return;  // a sound record stopped the reading, and said why
  } else if (!pass.dataSeen) {
    std::snprintf(text, sizeof text, "%s holds no S3 data record: it is empty, or no S-record file of firmware.", path);
  } else if (!pass.endSeen) {
    std::snprintf(text, sizeof text,
                  "%s ends at line %lu without its S7 end record: the file may be cut short.\nThe section was built "
                  "from the file as it stands.",
                  path, pass.line);
  } else {
    return;
  }
  m_window.MessageBox(std::string(text) + "\nCheck the file before it goes to a meter.", "Warning", BoxIcon::Warning);
}

CFlashImage::LineVerdict CFlashImage::ParseSRecordLine(std::string_view line, SRecordPass& pass) {
  if (line.size() < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9') return LineVerdict::kContinue;
  // Every record is checked, whatever the reader makes of it; a damaged one is still read by the
  // reader's rules, and the user is told of the first.
  std::string damage = RecordDamage(line);
  const bool damaged = !damage.empty();
  if (damaged && pass.damagedLine == 0) {
    pass.damagedLine = pass.line;
    pass.damage = std::move(damage);
  }
  if (line[1] == '3') pass.dataSeen = true;
  if (line[1] == '3' || line[1] == '7') pass.endSeen = line[1] == '7';
  if (line[1] != '3' && line[1] != '7') return LineVerdict::kContinue;
  const uint32_t count = RecordField(line, 2, 2);
  if (count < 5) return LineVerdict::kContinue;  // no room for its address and checksum: skipped

  // The last five digits of the address: the meter's flash is addressed modulo 1 MiB.
  const uint32_t address = RecordField(line, 7, 5);
  const uint32_t d = count - 5;
  const uint64_t end = uint64_t{address} + d;
  // A damaged record's address and length mean nothing: where it would stop the reading, the
  // damage is what the user is told of (a cut last record is no conflict at address 0).
  if (damaged && (end > kMaxDataEnd || pass.taken.FirstTaken(address, d) >= 0)) {
    pass.stoppedAt = pass.line;
    return LineVerdict::kStop;
  }
  if (end > kMaxDataEnd) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "Line %lu of %s holds data from 0x%X that end at 0x%llX, past the 512 KiB section buffer "
                  "(data may end at 0x%X at most).\nReading stops there; the records before it form the section.",
                  pass.line, pass.path->c_str(), address, static_cast<unsigned long long>(end), kMaxDataEnd);
    m_window.MessageBox(text, "Warning", BoxIcon::Warning);
    return LineVerdict::kStop;
  }

  if (const int64_t clash = pass.taken.FirstTaken(address, d); clash >= 0) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "Section conflicted!\nLine %lu of %s writes address 0x%X a second time. Reading stops there; "
                  "the records before it form the section.",
                  pass.line, pass.path->c_str(), static_cast<uint32_t>(clash));
    m_window.MessageBox(text, "Warning", BoxIcon::Warning);
    return LineVerdict::kStop;
  }
  pass.taken.Take(address, d);

  uint8_t* out = pass.section + 4 + address;
  const auto* text = reinterpret_cast<const unsigned char*>(line.data());
  for (uint32_t k = 0; k < d; ++k) {
    const size_t at = 12 + 2 * size_t{k};
    int hi = -1, lo = -1;
    if (at + 1 < line.size()) {
      hi = kHexValue[text[at]];
      lo = kHexValue[text[at + 1]];
    }
    out[k] = static_cast<uint8_t>(hi >= 0 && lo >= 0 ? hi << 4 | lo : HexField(line, at, 2));
  }
  if (end > pass.end) pass.end = static_cast<uint32_t>(end);
  return LineVerdict::kContinue;
}

}  // namespace qr
