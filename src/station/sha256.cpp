#include "station/sha256.h"

#include <openssl/evp.h>

#include <new>

#include "frontend/json_text.h"
#include "platform/file_io.h"

namespace qr::station {

Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
  // Only a failed allocation makes either fail.
  if (!m_context) throw std::bad_alloc();
  Restart();
}

void Sha256::Restart() {
  if (EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_context); }

void Sha256::Add(const uint8_t* data, size_t size) { EVP_DigestUpdate(m_context, data, size); }

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(m_context, digest, &size);
  return LowerHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string Sha256Of(std::string_view bytes) {
  Sha256 hash;
  hash.Add(bytes);
  return hash.HexDigest();
}

std::string FileSha256(const std::string& path) {
  InputFile file;
  if (!file.Open(path)) return {};
  Sha256 hash;
  char chunk[64 * 1024];
  for (;;) {
    long n = file.Read(chunk, sizeof chunk);
    if (n < 0) return {};
    if (n == 0) return hash.HexDigest();
    hash.Add(std::string_view(chunk, static_cast<size_t>(n)));
  }
}

}  // namespace qr::station
