#include "station/sha256.h"

#include <openssl/evp.h>

#include <new>

#include "frontend/json_text.h"
#include "platform/file_io.h"

namespace qr::station {
namespace {

// Fetched once: EVP_sha256() is looked up among the providers again at every init, with
// allocations and locks each time, and every line of a record starts a hash. Shared by the
// threads of a station's ports, as a fetched method may be; kept to the end of the program.
const EVP_MD* Sha256Method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!method) throw std::bad_alloc();
  return method;
}

}  // namespace

Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
  // Only a failed allocation makes either fail.
  if (!m_context) throw std::bad_alloc();
  Restart();
}

void Sha256::Restart() {
  if (EVP_DigestInit_ex2(m_context, Sha256Method(), nullptr) != 1) throw std::bad_alloc();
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
  // A read error gives the empty string, never the digest of the part read so far; an empty file
  // gives the digest of no bytes.
  for (;;) {
    long n = file.Read(chunk, sizeof chunk);
    if (n < 0) return {};
    if (n == 0) return hash.HexDigest();
    hash.Add(std::string_view(chunk, static_cast<size_t>(n)));
  }
}

}  // namespace qr::station
