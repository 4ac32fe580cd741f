// The S-record reader: application code and loaders from the firmware build, S3 data records and
// S7 entry records, turned into a section file in the section buffer.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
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

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

}  // namespace

// What one file's reading works on. The section is built apart from the section buffer, so that
// a file that fails half-way leaves the image model as it was.
struct CFlashImage::SRecordPass {
  uint8_t* section;     // section-file form: data byte for address a at 4 + a
  uint8_t* taken;       // occupancy: 1 where a record of this file has put a byte
  uint32_t end;         // highest end address seen, starting from m_dwCodeLen
  unsigned long line;   // number of the line being parsed, for the user
  const std::string* path;
};

CFlashImage::ReadResult CFlashImage::LoadSRecordFile(InputFile& file, const std::string& path, uint8_t& tag) {
  // One zeroed allocation for the section and its occupancy map; calloc hands out fresh pages, so
  // only the addresses the file covers cost anything.
  std::unique_ptr<uint8_t, FreeDeleter> work(static_cast<uint8_t*>(std::calloc(2, kSectionBufSize)));
  if (!work) {
    CannotRead(path, "not enough memory");
    return ReadResult::kUnreadable;
  }
  // A length carried over from an earlier file of the same choice counts as data up to there; it
  // may not push the tag past the buffer either.
  SRecordPass pass{work.get(), work.get() + kSectionBufSize, std::min(m_dwCodeLen, kMaxDataEnd), 0, &path};

  LineReader lines(file);
  std::string_view line;
  while (lines.Next(line)) {
    ++pass.line;
    if (ParseSRecordLine(line, pass) == LineVerdict::kStop) break;
  }
  if (lines.Failed()) {
    CannotRead(path, file.Reason());
    return ReadResult::kUnreadable;
  }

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
  std::memcpy(m_pSectionBuf.get(), s, kSectionBufSize);
  m_dwCodeLen = n;
  return ReadResult::kRead;
}

CFlashImage::LineVerdict CFlashImage::ParseSRecordLine(std::string_view line, SRecordPass& pass) {
  if (line.size() < 2 || line[0] != 'S' || (line[1] != '3' && line[1] != '7')) return LineVerdict::kContinue;
  const uint32_t count = RecordField(line, 2, 2);
  if (count < 5) return LineVerdict::kContinue;  // no room for its address and checksum: skipped

  // The last five digits of the address: the meter's flash is addressed modulo 1 MiB.
  const uint32_t address = RecordField(line, 7, 5);
  const uint32_t d = count - 5;
  const uint64_t end = uint64_t{address} + d;
  if (end > kMaxDataEnd) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "Line %lu of %s holds data from 0x%X that end at 0x%llX, past the 512 KiB section buffer "
                  "(data may end at 0x%X at most).\nReading stops there; the records before it form the section.",
                  pass.line, pass.path->c_str(), address, static_cast<unsigned long long>(end), kMaxDataEnd);
    m_window.MessageBox(text, "Warning", BoxIcon::Warning);
    return LineVerdict::kStop;
  }

  uint8_t* taken = pass.taken + address;
  if (const void* clash = d ? std::memchr(taken, 1, d) : nullptr) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "Section conflicted!\nLine %lu of %s writes address 0x%X a second time. Reading stops there; "
                  "the records before it form the section.",
                  pass.line, pass.path->c_str(),
                  address + static_cast<uint32_t>(static_cast<const uint8_t*>(clash) - taken));
    m_window.MessageBox(text, "Warning", BoxIcon::Warning);
    return LineVerdict::kStop;
  }
  std::memset(taken, 1, d);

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
