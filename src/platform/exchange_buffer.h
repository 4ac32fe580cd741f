#pragma once
// The 1,024-byte buffer that hands received bytes from the worker to the window. Its first byte
// is the handshake: non-zero while the window still holds a batch, zero once it has taken it.
// Every byte is atomic; the first byte is written last on store and on zeroing, so whoever sees
// the handshake change also sees the bytes behind it.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qr {

class ExchangeBuffer {
 public:
  static constexpr size_t kSize = 1024;

  ExchangeBuffer();

  uint8_t First() const { return m_bytes[0].load(std::memory_order_acquire); }
  uint8_t At(size_t i) const;

  // Stores n bytes (at most kSize) from the start.
  void Store(const uint8_t* data, size_t n);
  // Copies the first n bytes (at most kSize).
  std::vector<uint8_t> Copy(size_t n) const;
  // Zeroes the first n bytes (at most kSize).
  void Zero(size_t n = kSize);

 private:
  std::array<std::atomic<uint8_t>, kSize> m_bytes;
};

}  // namespace qr
