/*
 * Formats records as hex text, summing count, address and data bytes along the way for the
 * checksum, and generates repeatable test bytes.
 */
#include "support/srecord_text.h"

#include <algorithm>
#include <cstdio>

namespace qr::test {
namespace {

std::string Record(char type, uint32_t address, const Bytes& data) {
  // Counts four address bytes, the data and the checksum: 16 data bytes give 21, printed as 15.
  // Two digits hold at most 250 data bytes.
  const unsigned count = static_cast<unsigned>(data.size()) + 5;
  unsigned sum = count + (address >> 24) + ((address >> 16) & 0xFF) + ((address >> 8) & 0xFF) + (address & 0xFF);
  char head[16];
  std::snprintf(head, sizeof head, "S%c%02X%08X", type, count, address);
  std::string text = head;
  for (uint8_t b : data) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", b);
    text += hex;
    sum += b;
  }
  char check[3];
  // Ones' complement of the sum's low byte: S7(0) sums to 5, so it ends in FA.
  std::snprintf(check, sizeof check, "%02X", ~sum & 0xFF);
  return text + check;
}

}  // namespace

std::string S3(uint32_t address, const Bytes& data) { return Record('3', address, data); }

std::string S7(uint32_t entry) { return Record('7', entry, {}); }

std::string S3Lines(uint32_t address, const Bytes& data, size_t perLine) {
  std::string text;
  for (size_t at = 0; at < data.size(); at += perLine) {
    Bytes part(data.begin() + static_cast<long>(at),
               data.begin() + static_cast<long>(std::min(data.size(), at + perLine)));
    text += S3(address + static_cast<uint32_t>(at), part) + "\n";
  }
  return text;
}

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes bytes(n);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    // The low bits of this generator repeat quickly, so higher ones are used.
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

}  // namespace qr::test
