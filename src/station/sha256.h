#pragma once
// SHA-256 for the station's record, from OpenSSL's libcrypto: the firmware files and the image as
// sent, so a record can be matched against the files a technician still has, and the chain of
// its lines.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace qr::station {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(const uint8_t* data, size_t size);
  void Add(std::string_view bytes) { Add(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }
  // The digest as 64 lower-case hex digits. Ends the hashing: nothing may be added after it
  // until Restart.
  std::string HexDigest();
  // Starts a new hash in the same context (cheaper than a new one for many short texts).
  void Restart();

 private:
  evp_md_ctx_st* m_context;
};

// The digest of `bytes` in one step.
std::string Sha256Of(std::string_view bytes);
// The digest of a whole file; empty when it cannot be read.
std::string FileSha256(const std::string& path);

}  // namespace qr::station
