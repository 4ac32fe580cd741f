#pragma once
// SHA-256 (FIPS 180-4), for the station's record: the firmware files and the image as sent, so a
// record can be matched against the files a technician still has.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qr::cli {

class Sha256 {
 public:
  Sha256();
  void Add(const uint8_t* data, size_t size);
  void Add(std::string_view bytes) { Add(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }
  // The digest as 64 lowercase hex digits. Ends the hashing: nothing may be added after it.
  std::string HexDigest();

 private:
  void Block(const uint8_t* block);

  std::array<uint32_t, 8> m_state;
  std::array<uint8_t, 64> m_pending{};
  size_t m_pendingSize = 0;
  uint64_t m_totalBytes = 0;
};

// The digest of a whole file; empty when it cannot be read.
std::string FileSha256(const std::string& path);

}  // namespace qr::cli
